"""labels: placement of text labels with leader lines on matplotlib axes.

Most tests draw on real Agg axes. A plain-Python model of the layout (float32 scalars, written
from the layout's rules) checks the placement of small layouts; fake axes appear only where a
failure must be injected or a degenerate axes box is needed.
"""

import inspect
import signal

import matplotlib

matplotlib.use("Agg")

import numpy as np
import pytest
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure

from conftest import RUNNABLE_LEVELS, load

labels = load("labels")
label = labels.label
# The level without fused multiply-adds rounds every step as the layout's rules do.
unfused = load("labels", "x86_64_v2").label if "x86_64_v2" in RUNNABLE_LEVELS else None

f32 = np.float32


# --- axes and data -------------------------------------------------------------------------------


def make_axes(size=(6, 6), dpi=100, pixel_data=False):
    """Fresh Agg axes. With pixel_data the axes fill the figure and data units are pixels."""
    fig = Figure(figsize=size, dpi=dpi)
    FigureCanvasAgg(fig)
    if pixel_data:
        ax = fig.add_axes((0, 0, 1, 1))
        ax.set_xlim(0, size[0] * dpi)
        ax.set_ylim(0, size[1] * dpi)
    else:
        ax = fig.add_subplot()
    return ax


def clustered_points(num_points, seed=0, num_clusters=6):
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-10, 10, (num_clusters, 2))
    which = rng.integers(0, num_clusters, num_points)
    return centres[which] + rng.normal(0, 1.2, (num_points, 2))


def scatter_with_labels(num_labels, num_points=1500, size=(6, 6), seed=0):
    ax = make_axes(size)
    pts = clustered_points(num_points, seed)
    ax.scatter(pts[:, 0], pts[:, 1], s=2)
    idx = np.random.default_rng(seed + 1).choice(num_points, num_labels, replace=False)
    texts = [f"g{k}" + "x" * (k % 5) for k in range(num_labels)]
    return ax, pts, idx, texts


def placed(ax, n):
    """Texts and leader lines that label drew last: n of each."""
    return ax.texts[-n:], ax.lines[-n:]


def text_boxes(ax, texts):
    """Pixel extents (x0, y0, x1, y1) of drawn texts."""
    renderer = ax.figure.canvas.get_renderer()
    return np.array([t.get_window_extent(renderer).extents for t in texts])


def overlapping_pairs(boxes):
    x0, y0, x1, y1 = boxes.T
    ox = np.minimum(x1[:, None], x1[None]) - np.maximum(x0[:, None], x0[None])
    oy = np.minimum(y1[:, None], y1[None]) - np.maximum(y0[:, None], y0[None])
    hit = (ox > 0) & (oy > 0)
    np.fill_diagonal(hit, False)
    return int(hit.sum() // 2)


def centres_px(ax, texts):
    return ax.transData.transform(np.array([t.get_position() for t in texts]))


# --- a plain-Python model of the layout ----------------------------------------------------------


def _nearest(c, h, a):
    return c - h if c - h > a else min(c + h, a)


def _clamp(c, h, lo, hi):
    return lo + h if lo + h > c else min(hi - h, c)


def _cross(v, w):
    return v[0] * w[1] - v[1] * w[0]


def _sub(p, q):
    return (p[0] - q[0], p[1] - q[1])


def _crossing(P, A, Q, B):
    return (_cross(_sub(B, Q), _sub(P, Q)) * _cross(_sub(B, Q), _sub(A, Q)) < 0
            and _cross(_sub(A, P), _sub(Q, P)) * _cross(_sub(A, P), _sub(B, P)) < 0)


def _push(dx, dy, g, min_sep2):
    d2 = dy * dy + dx * dx
    if not d2 > min_sep2:
        d2 = min_sep2
    s = g / (d2 * np.sqrt(d2))
    px, py = dx * s, dy * s
    if abs(dx) > abs(dy):
        return px, f32(2) * py
    return f32(2) * px, py


def model_forces(C, hw, hh, A, E, box, attraction, strength, min_sep2, P, width, max_iter):
    n = len(C)
    if max_iter == 0 or n == 0:
        return
    bx0, by0, bx1, by1 = box
    V = [[f32(0), f32(0)] for _ in range(n)]
    a = attraction * f32(0.9999)
    r = strength * f32(0.99999)
    F = f32(float(r) * (float(E) * 100.0))
    E2 = E * E
    k = 1
    while True:
        c = 0
        for l in range(n):
            cx, cy = C[l]
            fx = fy = f32(0)
            u = 0
            for v in range(n):
                dx, dy = cx - C[v][0], cy - C[v][1]
                if v != l and abs(dx) < hw[l] + hw[v] and abs(dy) < hh[l] + hh[v]:
                    px, py = _push(dx, dy, r, min_sep2)
                    fx, fy, u = fx + px, fy + py, u + 1
            for qx, qy in list(A) + list(P):
                dx, dy = cx - qx, cy - qy
                if abs(dx) <= E + hw[l] and abs(dy) <= E + hh[l]:
                    gx, gy = max(abs(dx) - hw[l], f32(0)), max(abs(dy) - hh[l], f32(0))
                    if gx * gx + gy * gy <= E2:
                        px, py = _push(dx, dy, F, min_sep2)
                        fx, fy, u = fx + px, fy + py, u + 1
            c += u
            ax_, ay_ = A[l]
            if u == 0:
                fx, fy = a * (ax_ - cx), a * (ay_ - cy)
            q = 1.0 + 0.05 * u if u <= 10 else 1.5
            damp = f32((float(width[l]) + 1e-6) * 0.7 * q)
            V[l] = [fx + V[l][0] * damp, fy + V[l][1] * damp]
            x = _clamp(cx + V[l][0], hw[l], bx0, bx1)
            y = _clamp(cy + V[l][1], hh[l], by0, by1)
            dx, dy = x - ax_, y - ay_
            dist = np.sqrt(dy * dy + dx * dx)
            if dist > f32(2) * hw[l]:
                x = dx / dist * (f32(2) * hw[l]) + ax_
                y = dy / dist * (f32(2) * hw[l]) + ay_
            C[l] = [x, y]
            if c == 0 or k % 5 == 0:
                for j in range(n):
                    if j != l and _crossing(C[l], A[l], C[j], A[j]):
                        C[l], C[j] = C[j], C[l]
                        c += 1
        if c == 0 or k >= max_iter:
            return
        a, r, k = a * f32(0.9999), r * f32(0.99999), k + 1
        F = f32(float(r) * (float(E) * 100.0))


def model_finalize(C, A, hw, hh, box, E, P):
    n = len(C)
    bx0, by0, bx1, by1 = box
    ends = lambda i: (_nearest(C[i][0], hw[i], A[i][0]), _nearest(C[i][1], hh[i], A[i][1]))
    for cycle in range(1, 6 * (n + 1) + 1):
        Pe = [ends(i) for i in range(n)]
        changed = False
        for l in range(n - 1):
            for m in range(l + 1, n):
                if _crossing(A[l], Pe[l], A[m], Pe[m]):
                    C[l], C[m] = C[m], C[l]
                    Pe[l], Pe[m] = ends(l), ends(m)
                    changed = True
        for k in range(n):
            (ax_, ay_), (ex, ey) = A[k], Pe[k]
            length = np.sqrt((ex - ax_) ** 2 + (ey - ay_) ** 2)
            if float(length) < 1e-6:
                continue
            nx, ny = (ay_ - ey) / length, (ex - ax_) / length
            d = (ex - ax_, ey - ay_)
            for l in range(n):
                if l == k:
                    continue
                cx, cy = C[l]
                x0, x1 = float(cx - hw[l]) - 0.5, float(cx + hw[l]) + 0.5
                y0, y1 = float(cy - hh[l]) - 0.5, float(cy + hh[l]) + 0.5
                if not (max(ex, ax_) >= x0 and min(ex, ax_) <= x1
                        and max(ey, ay_) >= y0 and min(ey, ay_) <= y1):
                    continue
                t0, t1, hit = 0.0, 1.0, True
                for p, q in ((-d[0], ax_ - x0), (d[0], x1 - ax_),
                             (-d[1], ay_ - y0), (d[1], y1 - ay_)):
                    p, q = float(p), float(q)
                    if abs(p) < 1e-12:
                        if q < 0:
                            hit = False
                            break
                        continue
                    rho = q / p
                    if p < 0:
                        if rho > t1:
                            hit = False
                            break
                        t0 = max(t0, rho)
                    else:
                        if rho < t0:
                            hit = False
                            break
                        t1 = min(t1, rho)
                if not (hit and t0 < t1):
                    continue
                s = (cy - ay_) * ny + (cx - ax_) * nx
                need = float(abs(hw[l] * nx) + abs(hh[l] * ny)) + 1.5
                push = f32(need - abs(float(s)))
                if push > 0:
                    if s < 0:
                        push = -push
                    C[l] = [nx * push + cx, push * ny + cy]
                    changed = True
        for i in range(n):
            cx, cy = C[i]

            def off(cx, cy, dx, dy, px, py):
                if py >= px:
                    return (cx + px if dx >= 0 else cx - px), cy
                return cx, (cy + py if dy >= 0 else cy - py)

            for j in range(n):
                dx, dy = cx - A[j][0], cy - A[j][1]
                if j != i and abs(dx) < hw[i] and abs(dy) < hh[i]:
                    cx, cy = off(cx, cy, dx, dy, hw[i] - abs(dx), hh[i] - abs(dy))
                    changed = True
            start = next((j for j, q in enumerate(P) if not q[0] < cx - hw[i]), len(P))
            for qx, qy in P[start:]:
                if cx - qx < -hw[i]:
                    break
                dx, dy = cx - qx, cy - qy
                if abs(dy) < hh[i]:
                    cx, cy = off(cx, cy, dx, dy, hw[i] - abs(dx), hh[i] - abs(dy))
                    changed = True
            ax_, ay_ = A[i]
            if abs(cx - ax_) < hw[i] + E and abs(cy - ay_) < hh[i] + E:
                best = None
                for s, (x, y) in enumerate(((ax_ + E + hw[i], cy), (ax_ - E - hw[i], cy),
                                            (cx, ay_ + E + hh[i]), (cx, ay_ - E - hh[i]))):
                    if (x - hw[i] >= bx0 and x + hw[i] <= bx1
                            and y - hh[i] >= by0 and y + hh[i] <= by1):
                        cost = abs(x - cx) if s < 2 else abs(y - cy)
                        if best is None or cost < best[0]:
                            best = (cost, x, y)
                if best is not None:
                    cx, cy = best[1], best[2]
                    changed = True
            C[i] = [cx, cy]
        first = False
        for sweep in range(200):
            moved = False
            for l in range(n - 1):
                for m in range(l + 1, n):
                    ox = (hw[l] + hw[m]) - abs(C[l][0] - C[m][0])
                    oy = (hh[l] + hh[m]) - abs(C[l][1] - C[m][1])
                    if ox > 0 and oy > 0:
                        axis, o = (0, ox) if oy >= ox else (1, oy)
                        h = o * f32(0.5)
                        if C[l][axis] - C[m][axis] < 0:
                            h = -h
                        C[l][axis] += h
                        C[m][axis] -= h
                        moved = True
            for i in range(n):
                C[i] = [_clamp(C[i][0], hw[i], bx0, bx1), _clamp(C[i][1], hh[i], by0, by1)]
            if sweep == 0:
                first = moved
            if not moved:
                break
        if not first and not changed:
            return


def model_label(ax, x, y, texts, x_scatter=None, y_scatter=None, *, attraction=0.05,
                repulsion=1e-6, max_iter=4000, seed=0, padding=4.0, box_padding=4.0,
                fontsize=10.0):
    """Label centres in pixels, as the layout's rules place them (float32 throughout)."""
    ax.figure.canvas.draw()
    renderer = ax.figure.canvas.get_renderer()
    xy = np.c_[x, y]
    xy_px = ax.transData.transform(xy).astype(f32)
    probe = ax.text(0, 0, "", fontsize=fontsize)
    sizes = np.empty((len(texts), 2), f32)
    for i, t in enumerate(texts):
        probe.set_text(t)
        sizes[i] = probe.get_window_extent(renderer).size
    probe.remove()
    hw = f32(0.5) * sizes[:, 0] + f32(box_padding)
    hh = f32(0.5) * sizes[:, 1] + f32(box_padding)
    bx0, by0, bw, bh = (f32(v) for v in ax.bbox.bounds)
    P = []
    if x_scatter is not None:
        sc = np.c_[x_scatter, y_scatter]
        sc = sc[~((sc[:, 0:1] == x) & (sc[:, 1:2] == y)).any(axis=1)]
        if len(sc):
            sp = ax.transData.transform(sc).astype(f32)
            sp = sp[np.isfinite(sp).all(axis=1)]
            P = [tuple(r) for r in sp[np.argsort(sp[:, 0], kind="stable")]]
    width = f32(2) * hw
    ptp = np.ptp(width)
    width = (width - width.min()) / ptp if ptp > 0 else np.full_like(width, 0.5)
    start = xy_px + np.random.default_rng(seed).normal(0, repulsion, (len(texts), 2)).astype(f32)
    C = [[r[0], r[1]] for r in start]
    A = [tuple(r) for r in xy_px]
    S = bw * bh
    strength = f32(repulsion * float(S ** f32(1.5)))
    box = (bx0, by0, bx0 + bw, by0 + bh)
    model_forces(C, list(hw), list(hh), A, f32(padding), box, f32(attraction), strength,
                 S * f32(0.0004), P, width, max_iter)
    model_finalize(C, A, list(hw), list(hh), box, f32(padding), P)
    return np.array(C, dtype=np.float64)


# --- placement -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs",
    [
        pytest.param(dict(), id="defaults"),
        pytest.param(dict(max_iter=0), id="finishing-only"),
        pytest.param(dict(max_iter=7, repulsion=0.5, seed=3, padding=2.0), id="jitter"),
        pytest.param(dict(max_iter=12, attraction=0.2, box_padding=1.0, fontsize=8), id="small"),
    ],
)
@pytest.mark.parametrize("with_scatter", [False, True])
def test_placement_follows_the_layout_rules(kwargs, with_scatter):
    # Pixel-unit axes, six labels near one another and a few points among them.
    x = np.array([60.0, 70.0, 75.0, 160.0, 165.0, 240.0])
    y = np.array([80.0, 85.0, 70.0, 100.0, 104.0, 30.0])
    texts = ["alpha", "b", "gamma ray", "d", "epsilon", "zeta"]
    xs = ys = None
    if with_scatter:
        xs = np.array([62.0, 90.0, 150.0, 170.0, 70.0, 239.0, 60.0])
        ys = np.array([95.0, 75.0, 96.0, 110.0, 60.0, 36.0, 80.0])  # the last one is an anchor
    expected = model_label(make_axes(size=(3, 2), pixel_data=True), x, y, texts, xs, ys,
                           **kwargs)

    def run(fn):
        ax = make_axes(size=(3, 2), pixel_data=True)
        fn(ax, x, y, texts, xs, ys, **kwargs)
        return centres_px(ax, placed(ax, len(texts))[0])

    if unfused is not None:
        np.testing.assert_array_equal(run(unfused), expected)
    # Fused multiply-adds round differently; over a few iterations that stays in the last bits,
    # over thousands it can tip a decision.
    if kwargs.get("max_iter", 4000) <= 12:
        np.testing.assert_allclose(run(label), expected, atol=2e-3)


@pytest.mark.parametrize("max_iter", [0, 6])
def test_placement_of_a_crowd_follows_the_layout_rules(max_iter):
    # Twenty labels on a small plot: many overlaps for the finishing pass to split.
    rng = np.random.default_rng(7)
    x, y = rng.uniform(20, 280, 21), rng.uniform(20, 180, 21)
    xs, ys = rng.uniform(0, 300, 40), rng.uniform(0, 200, 40)
    texts = [f"t{i}" + "w" * (i % 4) for i in range(21)]
    expected = model_label(make_axes(size=(3, 2), pixel_data=True), x, y, texts, xs, ys,
                           max_iter=max_iter)
    for fn in (unfused, label):
        if fn is None:
            continue
        ax = make_axes(size=(3, 2), pixel_data=True)
        fn(ax, x, y, texts, xs, ys, max_iter=max_iter)
        got = centres_px(ax, placed(ax, len(texts))[0])
        if fn is unfused:
            np.testing.assert_array_equal(got, expected)
        elif max_iter == 0:
            # Without the force iteration no product is fused differently that decides a move.
            np.testing.assert_allclose(got, expected, atol=2e-3)


@pytest.mark.parametrize("num_labels,size", [(30, (6, 6)), (100, (9, 9)), (300, (16, 16))])
def test_typical_layouts_do_not_overlap(num_labels, size):
    ax, pts, idx, texts = scatter_with_labels(num_labels, size=size)
    label(ax, pts[idx, 0], pts[idx, 1], texts, pts[:, 0], pts[:, 1])
    drawn, lines = placed(ax, num_labels)
    assert [t.get_text() for t in drawn] == texts
    boxes = text_boxes(ax, drawn)
    assert overlapping_pairs(boxes) == 0
    x0, y0, w, h = ax.bbox.bounds
    assert (boxes[:, 0] >= x0 - 0.5).all() and (boxes[:, 2] <= x0 + w + 0.5).all()
    assert (boxes[:, 1] >= y0 - 0.5).all() and (boxes[:, 3] <= y0 + h + 0.5).all()
    # The labels leave their own anchors clear too.
    anchors = ax.transData.transform(pts[idx])
    inside = ((anchors[:, 0] > boxes[:, 0]) & (anchors[:, 0] < boxes[:, 2])
              & (anchors[:, 1] > boxes[:, 1]) & (anchors[:, 1] < boxes[:, 3]))
    assert inside.sum() <= num_labels // 50


def test_leader_lines_run_from_the_anchor_to_the_nearest_point_of_the_text():
    ax, pts, idx, texts = scatter_with_labels(40, size=(5, 5))
    x, y = pts[idx, 0], pts[idx, 1]
    label(ax, x, y, texts, pts[:, 0], pts[:, 1], linewidth=1.5, linecolor="red")
    drawn, lines = placed(ax, len(texts))
    boxes = text_boxes(ax, drawn)
    anchors = ax.transData.transform(np.c_[x, y])
    moved = 0
    for i, line in enumerate(lines):
        xd, yd = line.get_data()
        assert (xd[0], yd[0]) == (x[i], y[i])  # the anchor exactly as given
        assert line.get_linewidth() == 1.5 and line.get_color() == "red"
        end = ax.transData.transform([[xd[1], yd[1]]])[0]
        nearest = np.clip(anchors[i], boxes[i, :2], boxes[i, 2:])
        np.testing.assert_allclose(end, nearest, atol=0.05)
        moved += np.hypot(*(end - anchors[i])) > 1
    assert moved >= len(texts) // 2


def test_one_label_and_equal_widths():
    ax = make_axes()
    label(ax, [1.0], [2.0], ["only"])
    (text,), (line,) = placed(ax, 1)
    assert text.get_text() == "only" and text.get_ha() == "center" and text.get_va() == "center"
    assert line.get_data()[0][0] == 1.0 and line.get_data()[1][0] == 2.0
    # Equal texts at distinct anchors: placed clear of each other.
    ax = make_axes()
    label(ax, [0.0, 0.05, 0.1], [0.0, 0.0, 0.0], ["same"] * 3)
    assert overlapping_pairs(text_boxes(ax, placed(ax, 3)[0])) == 0


def test_same_arguments_give_the_same_layout_and_the_seed_moves_the_start():
    def run(**kwargs):
        ax, pts, idx, texts = scatter_with_labels(25, size=(5, 5))
        label(ax, pts[idx, 0], pts[idx, 1], texts, pts[:, 0], pts[:, 1], **kwargs)
        drawn, lines = placed(ax, 25)
        return np.array([t.get_position() for t in drawn]), [l.get_xydata() for l in lines]

    a, lines_a = run(seed=5, repulsion=2.0)
    b, lines_b = run(seed=5, repulsion=2.0)
    np.testing.assert_array_equal(a, b)
    for la, lb in zip(lines_a, lines_b):
        np.testing.assert_array_equal(la, lb)
    c, _ = run(seed=6, repulsion=2.0)
    assert not np.array_equal(a, c)


def test_scatter_points_are_kept_clear_and_anchors_among_them_ignored():
    ax = make_axes(size=(4, 4), pixel_data=True)
    x, y = np.array([200.0]), np.array([200.0])
    # A dense block of points right of the anchor, the anchor itself among them.
    gx, gy = np.meshgrid(np.arange(200, 260, 3.0), np.arange(180, 222, 3.0))
    xs = np.r_[gx.ravel(), 200.0]
    ys = np.r_[gy.ravel(), 200.0]
    label(ax, x, y, ["label"], xs, ys, max_iter=200)
    box = text_boxes(ax, placed(ax, 1)[0])[0]
    inside = (xs > box[0]) & (xs < box[2]) & (ys > box[1]) & (ys < box[3])
    assert not inside.any()


@pytest.mark.parametrize(
    "extra",
    [
        pytest.param(([np.nan, 1.0], [1.0, np.nan]), id="nan"),
        pytest.param(([np.inf, -np.inf, 3.0], [0.0, 1.0, np.inf]), id="inf"),
    ],
)
def test_points_that_cannot_be_placed_are_left_out(extra):
    def run(xs, ys):
        ax, pts, idx, texts = scatter_with_labels(20, size=(5, 5))
        sx, sy = pts[:, 0], pts[:, 1]
        if xs is not None:
            sx, sy = np.r_[xs, sx[:50], xs, sx[50:]], np.r_[ys, sy[:50], ys, sy[50:]]
        label(ax, pts[idx, 0], pts[idx, 1], texts, sx, sy)
        return centres_px(ax, placed(ax, 20)[0])

    with_bad = run(*extra)
    assert np.isfinite(with_bad).all()
    np.testing.assert_array_equal(with_bad, run(None, None))


def test_scatter_equal_to_an_anchor_is_dropped_and_partial_matches_stay():
    x, y = np.array([100.0, 200.0]), np.array([100.0, 150.0])

    def run(xs, ys):
        ax = make_axes(size=(3, 3), pixel_data=True)
        label(ax, x, y, ["first", "second"], xs, ys)
        return centres_px(ax, placed(ax, 2)[0])

    alone = run(None, None)
    # Points equal to an anchor in both coordinates: as if there were none.
    np.testing.assert_array_equal(run([100.0, 200.0], [100.0, 150.0]), alone)
    # y_scatter is not looked at without x_scatter.
    np.testing.assert_array_equal(run(None, [1.0, 2.0]), alone)
    # x of one anchor with y of the other, and a shared x alone, are real points.
    assert not np.array_equal(run([100.0, 100.0], [150.0, 104.0]), alone)


# --- arguments -----------------------------------------------------------------------------------


def test_signature_and_keyword_defaults():
    sig = inspect.signature(label)
    params = sig.parameters
    assert list(params) == ["ax", "x", "y", "texts", "x_scatter", "y_scatter", "attraction",
                            "repulsion", "max_iter", "seed", "padding", "box_padding",
                            "fontsize", "linewidth", "linecolor"]
    assert params["x_scatter"].default is None and params["y_scatter"].default is None
    defaults = {k: p.default for k, p in params.items()
                if p.kind is inspect.Parameter.KEYWORD_ONLY}
    assert defaults == dict(attraction=0.05, repulsion=1e-6, max_iter=4000, seed=0,
                            padding=4.0, box_padding=4.0, fontsize=10.0, linewidth=0.6,
                            linecolor="0.45")
    assert label.__defaults__ == (None, None)
    assert label.__kwdefaults__ == defaults
    assert label.__annotations__ == dict(
        attraction="float", repulsion="float", max_iter="int", seed="int", padding="float",
        box_padding="float", fontsize="float", linewidth="float", **{"return": "None"})
    assert label.__name__ == "label" and label.__module__ == labels.__name__
    # Those defaults are the ones used.
    def run(**kwargs):
        ax, pts, idx, texts = scatter_with_labels(12, size=(4, 4))
        label(ax, pts[idx, 0], pts[idx, 1], texts, pts[:, 0], pts[:, 1], **kwargs)
        drawn, lines = placed(ax, 12)
        return (centres_px(ax, drawn), [t.get_fontsize() for t in drawn],
                [(l.get_linewidth(), l.get_color()) for l in lines])

    implicit = run()
    explicit = run(**defaults)
    np.testing.assert_array_equal(implicit[0], explicit[0])
    assert implicit[1:] == explicit[1:]
    assert implicit[1][0] == 10.0 and implicit[2][0] == (0.6, "0.45")


class Spy:
    """Wraps real axes and records what label asks of them."""

    def __init__(self, ax):
        self._ax = ax
        self.calls = []

    def __getattr__(self, name):
        return getattr(self._ax, name)

    @property
    def figure(self):
        spy = self

        class Canvas:
            def draw(self):
                spy.calls.append(("draw",))
                spy._ax.figure.canvas.draw()

            def get_renderer(self):
                return spy._ax.figure.canvas.get_renderer()

        class Fig:
            canvas = Canvas()

        return Fig()

    def text(self, *args, **kwargs):
        self.calls.append(("text", args, kwargs))
        return self._ax.text(*args, **kwargs)

    def plot(self, *args, **kwargs):
        self.calls.append(("plot", args, kwargs))
        return self._ax.plot(*args, **kwargs)


def test_what_reaches_the_axes():
    ax = Spy(make_axes())
    color = (0.1, 0.2, 0.3)
    label(ax, [0.0, 1.0], [0.0, 1.0], ["a", "b"], fontsize=9, linewidth=2, linecolor=color)
    names = [c[0] for c in ax.calls]
    assert names == ["draw", "text", "text", "plot", "text", "plot"]
    probe = ax.calls[1]
    assert probe[1] == (0, 0, "") and probe[2] == {"fontsize": 9.0}
    for call in ax.calls[2::2]:
        assert call[2] == {"fontsize": 9.0, "ha": "center", "va": "center"}
        assert type(call[2]["fontsize"]) is float
    for call in ax.calls[3::2]:
        assert call[2]["lw"] == 2.0 and type(call[2]["lw"]) is float
        assert call[2]["color"] is color
        assert isinstance(call[1][0], list) and len(call[1][0]) == 2
    assert len(ax.texts) == 2  # the probe is gone


@pytest.mark.parametrize(
    "args,kwargs,error",
    [
        pytest.param((), {}, TypeError, id="none"),
        pytest.param((None, [0], [0]), {}, TypeError, id="three"),
        pytest.param((None, [0], [0], ["a"], None, None, 0.1), {}, TypeError, id="seven"),
        pytest.param((None, [0], [0], ["a"]), {"nope": 1}, TypeError, id="unknown-keyword"),
        pytest.param((None, [0], [0], ["a"]), {"x": [0]}, TypeError, id="repeated"),
        pytest.param((None, [0], [0], ["a"]), {"max_iter": "100"}, TypeError, id="text-max_iter"),
        pytest.param((None, [0], [0], ["a"]), {"seed": None}, TypeError, id="none-seed"),
        pytest.param((None, [0], [0], ["a"]), {"padding": "4"}, TypeError, id="text-padding"),
        pytest.param((None, [0], [0], ["a"]), {"attraction": None}, TypeError, id="none-float"),
    ],
)
def test_argument_errors_come_before_the_axes_are_touched(args, kwargs, error):
    # The axes argument is None: using it would raise AttributeError.
    with pytest.raises(error):
        label(*args, **kwargs)


def test_integer_arguments_take_numbers():
    ax = Spy(make_axes())
    with pytest.raises(TypeError, match="max_iter.*expected int, got str"):
        label(ax, [0.0], [0.0], ["a"], max_iter="100")
    assert ax.calls == []

    def run(**kwargs):
        ax, pts, idx, texts = scatter_with_labels(10, size=(4, 4))
        label(ax, pts[idx, 0], pts[idx, 1], texts, **kwargs)
        return centres_px(ax, placed(ax, 10)[0])

    np.testing.assert_array_equal(run(max_iter=100.9, seed=True, repulsion=1.0),
                                  run(max_iter=100, seed=1, repulsion=1.0))
    np.testing.assert_array_equal(run(max_iter=np.int64(7), seed=np.uint8(3), repulsion=1.0),
                                  run(max_iter=7, seed=3, repulsion=1.0))


def test_max_iter_range_is_checked_after_the_figure_is_drawn():
    ax = Spy(make_axes())
    with pytest.raises(OverflowError):
        label(ax, [0.0], [0.0], ["a"], max_iter=-1)
    assert [c[0] for c in ax.calls] == ["draw", "text"]
    assert len(ax.texts) == 0
    with pytest.raises(OverflowError):
        label(make_axes(), [0.0], [0.0], ["a"], max_iter=2**32)


def test_empty_texts_raise_after_measuring_and_draw_nothing():
    ax = Spy(make_axes())
    with pytest.raises(ValueError, match="zero-size array"):
        label(ax, [], [], [])
    assert [c[0] for c in ax.calls] == ["draw", "text"]
    assert len(ax.texts) == 0 and len(ax.lines) == 0


@pytest.mark.parametrize(
    "x,y,num_texts",
    [
        pytest.param([1.0], [1.0], 3, id="one-anchor-three-texts"),
        pytest.param([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], 1, id="three-anchors-one-text"),
        pytest.param(1.0, 2.0, 2, id="scalars"),
        pytest.param([1.0, 2.0], [1.0, 2.0], 3, id="fewer-anchors"),
        pytest.param([[1.0, 2.0], [3.0, 4.0]], [1.0, 2.0], 2, id="two-columns-of-x"),
        pytest.param([1.0, 2.0], [1.0, 2.0, 3.0], 2, id="x-and-y-differ"),
    ],
)
def test_anchor_count_must_match_the_texts(x, y, num_texts):
    ax = Spy(make_axes())
    with pytest.raises(ValueError):
        label(ax, x, y, ["t"] * num_texts)
    assert ax.calls == []


def test_transformed_coordinates_of_any_layout_are_accepted():
    class Strided:
        """transData whose results are Fortran-ordered, float64 and not contiguous."""

        def __init__(self, inner):
            self.inner = inner

        def transform(self, a):
            out = np.asfortranarray(self.inner.transform(a))
            wide = np.zeros((out.shape[0], 4), order="F")
            wide[:, ::2] = out
            return wide[:, ::2]

        def inverted(self):
            return Strided(self.inner.inverted())

    def run(strided):
        ax, pts, idx, texts = scatter_with_labels(15, size=(4, 4))
        spy = Spy(ax)
        if strided:
            spy.transData = Strided(ax.transData)
        label(spy, pts[idx, 0], pts[idx, 1], texts, pts[:, 0], pts[:, 1])
        return centres_px(ax, placed(ax, 15)[0])

    np.testing.assert_array_equal(run(True), run(False))


# --- failures and degenerate axes ----------------------------------------------------------------


class Unprintable:
    def __str__(self):
        raise RuntimeError("cannot print this label")


def test_probe_is_removed_when_measuring_fails():
    ax = make_axes()
    before = len(ax.texts)
    with pytest.raises(RuntimeError, match="cannot print"):
        label(ax, [0.0, 1.0], [0.0, 1.0], ["fine", Unprintable()])
    assert len(ax.texts) == before and len(ax.lines) == 0


def test_original_error_stands_when_removing_the_probe_fails_too():
    class Probe:
        def set_text(self, s):
            raise KeyError("measuring failed")

        def remove(self):
            raise OSError("removing failed")

    class Axes(Spy):
        def text(self, *args, **kwargs):
            return Probe()

    with pytest.raises(KeyError, match="measuring failed"):
        label(Axes(make_axes()), [0.0], [0.0], ["a"])


class FakeAxes:
    """Identity transforms, fixed text sizes (8 px per character, 12 px high) and a chosen
    axes box: what degenerate geometry needs."""

    def __init__(self, bounds):
        fake = self
        self.drawn = []

        class Extent:
            def __init__(self, s):
                self.size = np.array([8.0 * len(s), 12.0])

        class Probe:
            text = ""

            def set_text(self, s):
                self.text = s

            def get_window_extent(self, renderer):
                return Extent(self.text)

            def remove(self):
                pass

        class Identity:
            def transform(self, a):
                return np.array(a, dtype=np.float64)

            def inverted(self):
                return self

        class Canvas:
            def draw(self):
                pass

            def get_renderer(self):
                return None

        class Bbox:
            pass

        self.figure = type("Fig", (), {"canvas": Canvas()})()
        self.transData = Identity()
        self.bbox = Bbox()
        self.bbox.bounds = bounds
        self._probe = Probe

    def text(self, x, y, s, **kwargs):
        if "ha" in kwargs:
            self.drawn.append((x, y))
        return self._probe()

    def plot(self, xs, ys, **kwargs):
        pass


@pytest.mark.parametrize(
    "bounds",
    [(0.0, 0.0, 0.0, 0.0), (10.0, 10.0, 0.0, 200.0), (10.0, 10.0, 200.0, 0.0),
     (0.0, 0.0, 50.0, 20.0)],
)
@pytest.mark.parametrize("repulsion", [0.0, 1e-6])
def test_coincident_labels_and_degenerate_boxes_stay_finite(bounds, repulsion):
    ax = FakeAxes(bounds)
    x = [5.0, 5.0, 5.0, 6.0]
    y = [5.0, 5.0, 5.0, 5.0]
    xs = [5.0, 5.0, 5.5]
    ys = [5.5, 5.0, 5.0]
    label(ax, x, y, ["aa", "aa", "bbbbbbbbbbbbbbbbbbbbbbbb", "c"], xs, ys, repulsion=repulsion,
          max_iter=300)
    assert np.isfinite(np.array(ax.drawn, dtype=float)).all()


# --- interruption --------------------------------------------------------------------------------


class Stop(Exception):
    pass


def interrupted_in_layout(fn, *args, **kwargs):
    """Runs fn(*args, **kwargs) while SIGALRM arrives every millisecond; the handler raises only
    when it runs in this function's own frame at the line of the call, i.e. at a signal check of
    fn's native code (anywhere else, inside matplotlib or NumPy, or here once fn has returned, it
    lets the call go on)."""
    here = interrupted_in_layout.__code__
    call_line = here.co_firstlineno + CALL_OFFSET

    def handler(signum, frame):
        if frame is not None and frame.f_code is here and frame.f_lineno == call_line:
            raise Stop

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
        try:
            fn(*args, **kwargs)  # the line at CALL_OFFSET
            outcome = "finished"
        except Stop:
            outcome = "stopped"
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    return outcome


CALL_OFFSET = next(i for i, line in enumerate(inspect.getsource(interrupted_in_layout).splitlines())
                   if "# the line at CALL_OFFSET" in line)


@pytest.mark.parametrize("max_iter", [pytest.param(4000, id="forces"), pytest.param(0, id="finish")])
def test_signal_ends_the_call_after_a_layout_phase(max_iter):
    # Long enough phases (many labels in a crowded plot) for the timer to land in one. On a busy
    # machine a whole phase can still run between two ticks, so a few attempts are allowed; a
    # layout that never checks for signals finishes every time.
    for _ in range(5):
        ax, pts, idx, texts = scatter_with_labels(120, size=(5, 5))
        before = (len(ax.texts), len(ax.lines))
        outcome = interrupted_in_layout(label, ax, pts[idx, 0], pts[idx, 1], texts, pts[:, 0],
                                        pts[:, 1], max_iter=max_iter)
        if outcome == "stopped":
            break
        assert len(ax.texts) > before[0]
    assert outcome == "stopped"
    assert (len(ax.texts), len(ax.lines)) == before


@pytest.mark.parametrize(
    "bounds,match",
    [((0.0, 0.0, 100.0), "not enough values"), ((0.0, 0.0, 100.0, 100.0, 1.0), "too many")],
)
def test_axes_box_needs_four_bounds(bounds, match):
    with pytest.raises(ValueError, match=match):
        label(FakeAxes(bounds), [1.0], [1.0], ["a"])


@pytest.mark.parametrize(
    "result,error",
    [
        pytest.param(lambda a: np.asarray(a).tolist(), TypeError, id="list"),
        pytest.param(lambda a: np.asarray(a, float)[:-1], ValueError, id="fewer-rows"),
        pytest.param(lambda a: np.c_[a, a], ValueError, id="four-columns"),
        pytest.param(lambda a: np.asarray(a, float).ravel(), ValueError, id="flat"),
    ],
)
def test_transforms_must_return_arrays_of_the_points_shape(result, error):
    ax = FakeAxes((0.0, 0.0, 300.0, 200.0))
    ax.transData.transform = result
    with pytest.raises(error):
        label(ax, [1.0, 2.0, 3.0], [1.0, 2.0, 3.0], ["a", "b", "c"])
    assert ax.drawn == []
