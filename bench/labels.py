"""labels.label against adjustText and textalloc: the same embedding-like scatter, the same
anchors and texts, each on fresh axes of the same figure size. Prints each method's wall time
(the call that places and draws the labels, the scatter already on the axes), the number of
overlapping label pairs, the number of labels whose text covers a scatter point and the number
of labels reaching outside the axes; ratios are peer time / tamul time (above 1: tamul is
faster). Writes one PNG per method under bench/out/ to look at.

    python bench/labels.py [--labels 100] [--points 5000] [--size 8] [--repeat 1] [--small]

--small runs 30 labels on 3,000 points. A peer that is not installed is left out, one that fails
(adjustText runs out of memory on some 20,000 points) is reported with its error.
"""

import argparse
import os
import pathlib
import time

import matplotlib

matplotlib.use("Agg")

import numpy as np
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure

from common import load

OUT = pathlib.Path(__file__).resolve().parent / "out"


def embedding_like(num_points, seed=0):
    """Clusters of different sizes, spreads and elongations, as a UMAP of cells looks."""
    rng = np.random.default_rng(seed)
    num_clusters = 14
    centres = rng.uniform(-12, 12, (num_clusters, 2))
    weights = rng.dirichlet(np.full(num_clusters, 1.5))
    which = rng.choice(num_clusters, num_points, p=weights)
    pts = np.empty((num_points, 2))
    for c in range(num_clusters):
        rows = which == c
        angle = rng.uniform(0, np.pi)
        rot = np.array([[np.cos(angle), -np.sin(angle)], [np.sin(angle), np.cos(angle)]])
        scale = rng.uniform(0.4, 1.6, 2)
        pts[rows] = centres[c] + (rng.standard_normal((rows.sum(), 2)) * scale) @ rot.T
    return pts


def gene_names(count, seed=0):
    rng = np.random.default_rng(seed)
    letters = "ABCDEFGHIKLMNPRSTVWXYZ"
    return ["".join(rng.choice(list(letters), rng.integers(3, 6))) + str(rng.integers(1, 20))
            for _ in range(count)]


def new_axes(pts, size):
    fig = Figure(figsize=(size, size), dpi=100)
    FigureCanvasAgg(fig)
    ax = fig.add_subplot()
    ax.scatter(pts[:, 0], pts[:, 1], s=1, c="0.7", linewidths=0)
    return ax


def run_tamul(labels, ax, x, y, texts, pts):
    labels.label(ax, x, y, texts, pts[:, 0], pts[:, 1])


def run_adjusttext(ax, x, y, texts, pts):
    from adjustText import adjust_text

    artists = [ax.text(a, b, t, fontsize=10) for a, b, t in zip(x, y, texts)]
    adjust_text(artists, x=pts[:, 0], y=pts[:, 1], ax=ax,
                arrowprops=dict(arrowstyle="-", color="0.45", lw=0.6))


def run_textalloc(ax, x, y, texts, pts):
    import textalloc

    textalloc.allocate(ax, x, y, texts, x_scatter=pts[:, 0], y_scatter=pts[:, 1], textsize=10,
                       linecolor="0.45", linewidth=0.6)


def quality(ax, texts_before, pts):
    """(overlapping label pairs, labels covering a point, labels outside the axes)."""
    ax.figure.canvas.draw()
    renderer = ax.figure.canvas.get_renderer()
    placed = [t for t in ax.texts[texts_before:] if t.get_text()]
    boxes = np.array([t.get_window_extent(renderer).extents for t in placed])
    x0, y0, x1, y1 = boxes.T
    ox = np.minimum(x1[:, None], x1[None]) - np.maximum(x0[:, None], x0[None])
    oy = np.minimum(y1[:, None], y1[None]) - np.maximum(y0[:, None], y0[None])
    hit = (ox > 0) & (oy > 0)
    np.fill_diagonal(hit, False)
    pairs = int(hit.sum() // 2)
    px = ax.transData.transform(pts)
    order = np.argsort(px[:, 0])
    sx, sy = px[order, 0], px[order, 1]
    covering = 0
    for bx0, by0, bx1, by1 in boxes:
        lo, hi = np.searchsorted(sx, [bx0, bx1])
        ys = sy[lo:hi]
        covering += bool(((ys > by0) & (ys < by1)).any())
    ax0, ay0, w, h = ax.bbox.bounds
    outside = int(((x0 < ax0 - 0.5) | (y0 < ay0 - 0.5) | (x1 > ax0 + w + 0.5)
                   | (y1 > ay0 + h + 0.5)).sum())
    return len(placed), pairs, covering, outside


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--labels", type=int, default=100)
    parser.add_argument("--points", type=int, default=5000)
    parser.add_argument("--size", type=float, default=8.0, help="figure width and height, inches")
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--small", action="store_true")
    args = parser.parse_args()
    if args.small:
        args.labels, args.points = 30, 3000

    level, labels = load("labels")
    pts = embedding_like(args.points)
    rng = np.random.default_rng(1)
    idx = rng.choice(args.points, args.labels, replace=False)
    x, y = pts[idx, 0], pts[idx, 1]
    texts = gene_names(args.labels)
    print(f"level {level}; {args.labels} labels on {args.points:,} points; figure "
          f"{args.size:g} x {args.size:g} in at 100 dpi; best of {args.repeat}; "
          f"{os.cpu_count()} cores (shared: timings are noisy)")

    methods = [("tamul", lambda ax: run_tamul(labels, ax, x, y, texts, pts))]
    for name, module, fn in (("adjustText", "adjustText", run_adjusttext),
                             ("textalloc", "textalloc", run_textalloc)):
        try:
            __import__(module)
        except ImportError:
            print(f"{name}: not installed, left out")
            continue
        methods.append((name, lambda ax, fn=fn: fn(ax, x, y, texts, pts)))

    OUT.mkdir(exist_ok=True)
    results = {}
    for name, fn in methods:
        times = []
        try:
            for _ in range(args.repeat):
                ax = new_axes(pts, args.size)
                before = len(ax.texts)
                start = time.perf_counter()
                fn(ax)
                times.append(time.perf_counter() - start)
        except (MemoryError, ValueError, RuntimeError) as e:
            print(f"{name:>10}: failed: {type(e).__name__}: {str(e)[:100]}")
            continue
        placed, pairs, covering, outside = quality(ax, before, pts)
        ax.set_title(f"{name}: {placed} labels, {pairs} overlapping pairs, "
                     f"{covering} covering points", fontsize=9)
        path = OUT / f"labels_{name.lower()}.png"
        ax.figure.savefig(path)
        results[name] = min(times)
        print(f"{name:>10}: {min(times):8.3f} s  placed {placed:4d}  overlapping pairs "
              f"{pairs:4d}  covering points {covering:4d}  outside axes {outside:3d}  -> {path}")
    for name, seconds in results.items():
        if name != "tamul":
            print(f"{name} / tamul time: {seconds / results['tamul']:.1f}x")


if __name__ == "__main__":
    main()
