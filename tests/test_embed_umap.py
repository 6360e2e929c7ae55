"""embed, UMAP half: start-up, membership weights of neighbour edges, layout optimisation."""

import ctypes
import ctypes.util
import math
import os
import signal
import subprocess
import sys
import tempfile
import textwrap

import numpy as np
import pytest

from conftest import BEST_LEVEL, load

embed = load("embed")

F = np.float32
FLT_MAX = F(np.finfo(np.float32).max)
# Without fused multiply-adds (the lowest level) the layout's arithmetic is reproduced bit for
# bit; the higher levels may fuse products into sums and differ in the last bits.
EXACT = BEST_LEVEL == "x86_64_v2"

libm = ctypes.CDLL(ctypes.util.find_library("m"))
for _name in ("expf", "logf", "log2f", "cosf"):
    getattr(libm, _name).restype = ctypes.c_float
    getattr(libm, _name).argtypes = [ctypes.c_float]
libm.powf.restype = ctypes.c_float
libm.powf.argtypes = [ctypes.c_float, ctypes.c_float]
libm.pow.restype = ctypes.c_double
libm.pow.argtypes = [ctypes.c_double, ctypes.c_double]


def expf(x):
    return F(libm.expf(float(x)))


def powf(x, y):
    return F(libm.powf(float(x), float(y)))


# --- PCG32 streams as the kernel defines them ----------------------------------------------------

MASK = (1 << 64) - 1
MULT = 6364136223846793005
INC = 1442695040888963407


def srand(seed):
    return (seed * MULT + INC * MULT + INC) & MASK


def rand(states, k):
    old = states[k]
    states[k] = (old * MULT + INC) & MASK
    x = (((old >> 18) ^ old) >> 27) & 0xFFFFFFFF
    r = old >> 59
    return ((x >> r) | (x << ((32 - r) & 31))) & 0xFFFFFFFF


def randint(bound, states, k):
    m = rand(states, k) * bound
    if (m & 0xFFFFFFFF) < bound:
        t = ((1 << 32) - bound) % bound
        while (m & 0xFFFFFFFF) < t:
            m = rand(states, k) * bound
    return m >> 32


def random_uniform(states, k):
    return F(rand(states, k)) * F(2.0 ** -32)


def random_normal(states, k):
    u1 = random_uniform(states, k)
    while u1 == 0:
        u1 = random_uniform(states, k)
    u2 = random_uniform(states, k)
    radius = F(math.sqrt(-2.0 * float(libm.logf(float(u1)))))
    angle = F(float(u2) * 6.283185307179586)
    return F(radius * F(libm.cosf(float(angle))))


def seeded(seed, count):
    return [srand((seed + k) & 0xFFFFFFFF) for k in range(count)]


# --- float32 references --------------------------------------------------------------------------


def fuzzy_row(d):
    k = len(d)
    rho = d[0]
    target = F(libm.log2f(float(k)))
    ith_sum = F(0)
    for v in d:
        ith_sum = F(ith_sum + v)
    floor = float(ith_sum * (F(1) / F(k))) * 0.001

    def memberships(mid):
        r = F(1) / mid
        return [F(1) if F(v - rho) <= 0 or mid == 0 else expf(F((rho - v) * r)) for v in d]

    lo, mid, hi = F(0), F(1), FLT_MAX
    for _ in range(64):
        psum = F(0)
        for m in memberships(mid):
            psum = F(psum + m)
        if float(abs(F(psum - target))) < 1e-5:
            break
        if psum > target:
            hi, mid = mid, F((lo + mid) * F(0.5))
        else:
            lo = mid
            mid = F(mid + mid) if hi == FLT_MAX else F((hi + mid) * F(0.5))
    if floor > float(mid):
        mid = F(floor)
    return memberships(mid)


def fuzzy_reference(distances):
    with np.errstate(all="ignore"):
        return np.array([fuzzy_row(list(row)) for row in distances], F).ravel()


def rescale_reference(X, states):
    X = X.astype(F).copy()
    m = np.abs(X).max()
    with np.errstate(all="ignore"):
        s = F(10) / m
    if not m > 0 or np.isinf(s):
        s = F(1)
    for i in range(len(X)):
        for c in range(2):
            noise = float(random_normal(states, i)) * 0.0001
            X[i, c] = F(noise + float(F(s * X[i, c])))
    for c in range(2):
        lo, hi = X[:, c].min(), X[:, c].max()
        factor = F(10) / F(hi - lo) if hi > lo else F(0)
        X[:, c] = (X[:, c] - lo) * factor
    return X


def clip(v):
    return F(max(min(v, F(4)), F(-4)))


def edge_reference(X, h, j, w, n_vertices, a, b, coefficients, nsr, states, k):
    attraction, repulsion, b_minus_one = coefficients
    if random_uniform(states, k) > w:
        return
    y = X[h].copy()
    diff = X[h] - X[j]
    d = F(diff[0] * diff[0]) + F(diff[1] * diff[1])
    if d > 0:
        p = F(libm.pow(float(d), b_minus_one))
        c = F(attraction * p) / F(F(F(d * a) * p) + F(1))
        force = np.array([clip(F(diff[0] * c)), clip(F(diff[1] * c))], F)
        y = X[h] + force
        X[j] = X[j] - force
    for _ in range(nsr):
        n = randint(n_vertices, states, k)
        if n == h:
            continue
        e = y - X[n]
        d = F(e[0] * e[0]) + F(e[1] * e[1])
        if d > 0:
            q = powf(d, b)
            c = repulsion / F((float(F(q * a)) + 1.0) * (float(d) + 0.001))
            y = y + np.array([clip(F(e[0] * c)), clip(F(e[1] * c))], F)
    X[h] = y


def layout_reference(X, head, tail, weights, num_iterations, a, b, gamma, alpha0, nsr, seed,
                     team=1, reseed=True):
    """The serial form (team 1), or the parallel one replayed worker after worker: exact when
    the workers' edges touch disjoint rows and draw no negative samples."""
    n = len(X)
    a, b, gamma, alpha0 = F(a), F(b), F(gamma), F(alpha0)
    states = seeded(seed, n)
    with np.errstate(all="ignore"):
        X = rescale_reference(X, states)
        if team > 1 and reseed:
            states[:team] = seeded(seed, team)
        for epoch in range(num_iterations):
            alpha = F(F(1) - F(epoch) * (F(1) / F(num_iterations))) * alpha0
            coefficients = (F(-2.0 * float(a) * float(b) * float(alpha)),
                            F(2.0 * float(gamma) * float(b) * float(alpha)), float(b) - 1.0)
            for t in range(team):
                size, rest = divmod(len(head), team)
                begin = t * size + min(t, rest)
                for e in range(begin, begin + size + (t < rest)):
                    h, j = int(head[e]), int(tail[e])
                    edge_reference(X, h, j, weights[e], n, a, b, coefficients, nsr, states,
                                   h if team == 1 else t)
    return X


def assert_layout(actual, expected):
    if EXACT:
        np.testing.assert_array_equal(actual, expected)
    else:
        np.testing.assert_allclose(actual, expected, rtol=0, atol=2e-3)


# --- inputs --------------------------------------------------------------------------------------


def sorted_distances(n, k, seed=0):
    rng = np.random.default_rng(seed)
    return np.sort(rng.gamma(2.0, 1.0, (n, k)), axis=1).astype(F)


def random_graph(n, num_edges, seed=0, index=np.int32):
    rng = np.random.default_rng(seed)
    head = rng.integers(0, n, num_edges).astype(index)
    tail = rng.integers(0, n, num_edges).astype(index)
    weights = rng.uniform(0, 1, num_edges).astype(F)
    X = rng.standard_normal((n, 2)).astype(F)
    return X, head, tail, weights


def csr_graph(n, run_lengths, seed=0):
    """Edges grouped by head: run r has run_lengths[r] edges of one head (heads distinct)."""
    rng = np.random.default_rng(seed)
    heads = rng.choice(n, len(run_lengths), replace=False)
    head = np.repeat(heads, run_lengths).astype(np.int32)
    tail = rng.integers(0, n, len(head)).astype(np.int32)
    weights = rng.uniform(0.1, 1, len(head)).astype(F)
    X = rng.standard_normal((n, 2)).astype(F)
    return X, head, tail, weights


LAYOUT = dict(num_iterations=5, a=1.577, b=0.895, gamma=1.0, initial_alpha=1.0,
              negative_sample_rate=3, seed=7)


def optimize(X, head, tail, weights, num_threads=1, **changes):
    args = dict(LAYOUT, **changes)
    out = X.copy()
    embed.umap_optimize(out, head, tail, weights, num_threads=num_threads, **args)
    return out


# --- start-up ------------------------------------------------------------------------------------


def test_functions_and_their_order():
    # A fresh interpreter: other tests replace and restore module attributes, which moves them
    # to the end of the module's dictionary.
    code = (f"import importlib; m = importlib.import_module('tamul.{BEST_LEVEL}.embed'); "
            "print(' '.join(n for n, v in vars(m).items() if callable(v) and not n.startswith('_')))")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    names = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                           check=True, timeout=120).stdout.split()
    assert names[-2:] == ["umap_fuzzy_weights", "umap_optimize"]
    # The PaCMAP half's functions come before these, in their own order.
    pacmap_half = [name for name in names if name in ("sample_mid_near_pairs", "pacmap", "localmap")]
    assert names[:-2] == pacmap_half
    assert pacmap_half == sorted(pacmap_half, key=["sample_mid_near_pairs", "pacmap", "localmap"].index)


def test_variant_table_and_names():
    table = embed.umap_optimize.__self__
    assert list(table) == ["int", "long long"]
    assert table["int"].__name__ == "umap_optimize[const int[::1],const int[::1]]"
    assert table["long long"].__name__ == "umap_optimize[const long long[::1],const long long[::1]]"
    # The variant objects are callable themselves.
    X, head, tail, weights = random_graph(20, 50, seed=1, index=np.int64)
    out = X.copy()
    table["long long"](out, head, tail, weights, **LAYOUT, num_threads=1)
    np.testing.assert_array_equal(out, optimize(X, head, tail, weights))


@pytest.mark.parametrize("change, error, name", [
    ("del exports['random_normal']", "ImportError", "random_normal"),
    ("del exports['max_heap_replace_top']", "ImportError", "max_heap_replace_top"),
    # Same name, the signature text of another export.
    ("exports['randint'] = exports['rand']", "TypeError", "randint"),
    ("exports['max_heap_sort'] = exports['max_heap_replace_top']", "TypeError", "max_heap_sort"),
])
def test_import_fails_on_missing_or_mismatched_export(change, error, name):
    # A fresh interpreter: a module that imported once cannot be initialised again.
    code = textwrap.dedent(f"""\
        import importlib, traceback
        exports = importlib.import_module('tamul.{BEST_LEVEL}.auxkit').native_exports
        {change}
        try:
            importlib.import_module('tamul.{BEST_LEVEL}.embed')
        except {error} as e:
            print('caught', {name!r} in str(e),
                  'init tamul.{BEST_LEVEL}.embed' in ''.join(traceback.format_tb(e.__traceback__)))
        """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=60)
    assert result.stdout.strip() == "caught True True", result.stderr


def test_errors_name_the_function():
    X, head, tail, weights = random_graph(10, 20)
    with pytest.raises(ValueError) as info:
        embed.umap_optimize(X[:0].copy(), head[:0], tail[:0], weights[:0], **LAYOUT,
                            num_threads=1)
    names = [entry.name for entry in info.traceback]
    assert f"tamul.{BEST_LEVEL}.embed.umap_optimize" in names


# --- umap_fuzzy_weights --------------------------------------------------------------------------


def distance_cases():
    return {
        "random-k15": sorted_distances(23, 15, seed=1),
        "random-k2": sorted_distances(9, 2, seed=2),
        "random-k30": sorted_distances(5, 30, seed=3),
        # log2(1) = 0 and the sum is always 1: the bandwidth halves 64 times, the weight is 1.
        "k1": sorted_distances(6, 1, seed=4),
        # Every distance equals rho: every weight is 1.
        "constant-rows": np.repeat(np.array([[0.0], [2.5], [7.0]], F), 8, axis=1),
        # rho = 0, the others positive.
        "rho-zero": np.hstack([np.zeros((4, 1), F), sorted_distances(4, 9, seed=5)]),
        # Ties at rho keep the sum above log2(K) whatever the bandwidth: the floor takes over.
        "floor": np.array([[1, 1, 1, 5], [3, 3, 3, 300]], F),
        # The sum at bandwidth 1 is already within 1e-5 of log2(2) = 1: bandwidth 1.
        "first-step": np.array([[0, 20], [1, 30]], F),
        "large": np.sort(np.random.default_rng(6).uniform(1e3, 1e6, (4, 12)), axis=1).astype(F),
    }


@pytest.mark.parametrize("case", list(distance_cases()))
@pytest.mark.parametrize("num_threads", [1, 0, 3, 64])
def test_fuzzy_weights_match_float32_reference(case, num_threads):
    distances = distance_cases()[case]
    data = np.full(distances.size, -1.0, F)
    assert embed.umap_fuzzy_weights(distances, data, num_threads) is None
    np.testing.assert_array_equal(data, fuzzy_reference(distances))


def test_fuzzy_weights_edge_values():
    distances = np.array([[1, 1, 1, 1], [0, 1, 2, 3], [1, 1, 1, 5]], F)
    data = np.zeros(12, F)
    embed.umap_fuzzy_weights(distances, data, 1)
    assert (data[:4] == 1).all()
    assert data[4] == 1 and (np.diff(data[4:8]) < 0).all()
    # Floor: bandwidth 0.001 x mean distance 2, so the far neighbour's weight vanishes.
    assert (data[8:11] == 1).all() and data[11] == 0


@pytest.mark.parametrize("num_threads", [1, 0, 4])
def test_fuzzy_weights_same_for_every_team(num_threads):
    distances = sorted_distances(1000, 15, seed=9)
    expected = np.zeros(distances.size, F)
    embed.umap_fuzzy_weights(distances, expected, 1)
    data = np.zeros(distances.size, F)
    embed.umap_fuzzy_weights(distances=distances, data=data, num_threads=num_threads)
    np.testing.assert_array_equal(data, expected)


@pytest.mark.parametrize("num_threads", [1, 0, 5])
@pytest.mark.parametrize("shape", [(0, 15), (0, 0), (6, 0)])
def test_fuzzy_weights_nothing_to_do(shape, num_threads):
    # No rows or no neighbours: nothing is read or written, even past a longer data.
    data = np.full(4, 7.0, F)
    embed.umap_fuzzy_weights(np.zeros(shape, F), data, num_threads)
    assert (data == 7).all()


def test_fuzzy_weights_longer_data_keeps_its_tail():
    distances = sorted_distances(4, 3)
    data = np.full(20, 7.0, F)
    embed.umap_fuzzy_weights(distances, data, 2)
    np.testing.assert_array_equal(data[:12], fuzzy_reference(distances))
    assert (data[12:] == 7).all()


@pytest.mark.parametrize("args, error, message", [
    ((sorted_distances(4, 3), np.zeros(11, F), 1), ValueError, r"^data has 11 elements, but"),
    ((sorted_distances(4, 3), np.zeros(11, F), 0), ValueError, r"^data has 11 elements, but"),
    ((sorted_distances(4, 3).astype(np.float64), np.zeros(12, F), 1), ValueError, None),
    ((sorted_distances(4, 3), np.zeros(12, np.float64), 1), ValueError, None),
    ((sorted_distances(4, 3), np.zeros((4, 3), F), 1), ValueError, None),
    ((sorted_distances(4, 3).ravel(), np.zeros(12, F), 1), ValueError, None),
    ((np.asfortranarray(sorted_distances(4, 3)), np.zeros(12, F), 1), ValueError, None),
    ((sorted_distances(4, 3), np.zeros(12, F)), TypeError, None),
    ((sorted_distances(4, 3), np.zeros(12, F), -1), OverflowError, None),
    ((sorted_distances(4, 3), np.zeros(12, F), 2 ** 32), OverflowError, None),
])
def test_fuzzy_weights_refused(args, error, message):
    data = args[1]
    before = data.copy()
    with pytest.raises(error, match=message):
        embed.umap_fuzzy_weights(*args)
    np.testing.assert_array_equal(data, before)


def test_fuzzy_weights_read_only_data_refused():
    data = np.zeros(12, F)
    data.flags.writeable = False
    with pytest.raises(ValueError):
        embed.umap_fuzzy_weights(sorted_distances(4, 3), data, 1)


# --- umap_optimize: rescale ----------------------------------------------------------------------


@pytest.mark.parametrize("num_threads", [1, 3, 0])
@pytest.mark.parametrize("X", [
    pytest.param(np.random.default_rng(0).standard_normal((40, 2)).astype(F) * 3, id="random"),
    pytest.param(np.array([[1, 5], [2, 5], [3, 5]], F), id="constant-column"),
    pytest.param(np.array([[-3.5, 2.0]], F), id="one-row"),
    # No scale to give: the noise alone spreads the cells, and nothing becomes NaN.
    pytest.param(np.zeros((7, 2), F), id="all-zero"),
    pytest.param(np.full((5, 2), 1e-44, F), id="subnormal"),
])
def test_zero_iterations_only_rescale(X, num_threads):
    X_ref = X.copy()
    head = np.zeros(3, np.int32)
    out = optimize(X, head, head, np.ones(3, F), num_threads, num_iterations=0, seed=11)
    expected = rescale_reference(X_ref, seeded(11, len(X)))
    np.testing.assert_array_equal(out, expected)
    assert np.isfinite(out).all()
    assert (out.min(axis=0) == 0).all()
    assert (out.max(axis=0) <= F(10.000001)).all()
    if len(X) == 1:
        assert (out == 0).all()


@pytest.mark.parametrize("num_threads", [1, 4, 0])
def test_no_edges_leave_the_rescaled_layout(num_threads):
    X = np.random.default_rng(3).standard_normal((30, 2)).astype(F)
    empty = np.zeros(0, np.int64)
    out = optimize(X, empty, empty, np.zeros(0, F), num_threads, num_iterations=50)
    np.testing.assert_array_equal(out, rescale_reference(X, seeded(LAYOUT["seed"], 30)))


def test_seeds_wrap_in_32_bits():
    X = np.random.default_rng(3).standard_normal((5, 2)).astype(F)
    out = optimize(X, np.zeros(0, np.int32), np.zeros(0, np.int32), np.zeros(0, F),
                   num_iterations=0, seed=2 ** 32 - 2)
    np.testing.assert_array_equal(out, rescale_reference(X, seeded(2 ** 32 - 2, 5)))


# --- umap_optimize: the serial form against the float32 reference --------------------------------


def layout_cases():
    X, head, tail, weights = random_graph(30, 120, seed=5)
    self_edges = head.copy()
    return {
        "default": (X, head, tail, weights, {}),
        "int64": (X, head.astype(np.int64), tail.astype(np.int64), weights, {}),
        "no-negative-samples": (X, head, tail, weights, dict(negative_sample_rate=0)),
        # Steps this large are clipped to 4 in every coordinate.
        "clipped": (X, head, tail, weights, dict(initial_alpha=300.0, gamma=50.0)),
        "weights-at-least-one": (X, head, tail, np.full(120, 1.5, F), dict(num_iterations=3)),
        "weights-zero": (X, head, tail, np.zeros(120, F), {}),
        # d = 0: no attraction, but the negative samples still push the head.
        "self-edges": (X, self_edges, self_edges, weights, {}),
        "other-curve": (X, head, tail, weights, dict(a=0.583, b=1.334, gamma=2.0, seed=123)),
        # b - 1 = 0, and b - 1 beyond the exponents whose powers are approximated and checked.
        "flat-curve": (X, head, tail, weights, dict(b=1.0)),
        "steep-curve": (X, head, tail, weights, dict(a=0.01, b=9.5, num_iterations=2)),
        # More negative samples per edge than the runs planned ahead hold.
        "many-negative-samples": (X, head, tail, weights, dict(negative_sample_rate=23)),
        # Edges grouped by head, as a CSR graph lists them: runs of one head longer than a plan,
        # split into consecutive runs of one head that must not overlap.
        "grouped-by-head": (*csr_graph(40, [1, 70, 3, 33, 2, 45, 5]), {}),
        # Many cells, few edges each: most consecutive runs touch disjoint rows and overlap.
        "sparse": (*random_graph(3000, 2500, seed=6), dict(num_iterations=2)),
        "sparse-grouped": (*csr_graph(3000, [3] * 900, seed=7), dict(num_iterations=2)),
        # More taken edges in an epoch than the edges drawn ahead at once.
        "many-taken-edges": (*random_graph(3000, 4000, seed=9)[:3], np.ones(4000, F),
                             dict(num_iterations=2)),
        # Three cells: every edge depends on the one before, a chain longer than the levels that
        # edges drawn ahead are ordered by. Small steps, so that the fused multiply-adds of the
        # higher levels do not grow into large differences along the chain.
        "one-long-chain": (*random_graph(3, 700, seed=10)[:3], np.ones(700, F),
                           dict(num_iterations=2, initial_alpha=0.01)),
        # More negative samples than edges drawn ahead take: edge after edge.
        "edge-by-edge": (*random_graph(30, 40, seed=11), dict(num_iterations=2,
                                                             negative_sample_rate=300)),
    }


@pytest.mark.parametrize("case", list(layout_cases()))
def test_serial_layout_matches_float32_reference(case):
    X, head, tail, weights, changes = layout_cases()[case]
    if not EXACT:
        # Cells of this small graph come close enough for the repulsion to magnify a difference
        # in the last bit within a few epochs; one epoch stays comparable.
        changes = dict(changes, num_iterations=1)
    args = dict(LAYOUT, **changes)
    out = optimize(X, head, tail, weights, 1, **changes)
    expected = layout_reference(X, head, tail, weights, args["num_iterations"], args["a"],
                                args["b"], args["gamma"], args["initial_alpha"],
                                args["negative_sample_rate"], args["seed"])
    assert_layout(out, expected)
    assert np.isfinite(out).all()


def test_zero_weights_move_nothing_but_rescale():
    X, head, tail, _ = random_graph(30, 120, seed=5)
    out = optimize(X, head, tail, np.zeros(120, F), 1)
    # Only an edge whose uniform draw is exactly 0 could be taken; none is here.
    np.testing.assert_array_equal(out, rescale_reference(X, seeded(LAYOUT["seed"], 30)))


def test_clipped_steps_move_at_most_four():
    X = np.array([[0, 0], [10, 10]], F)
    head = np.array([0], np.int32)
    tail = np.array([1], np.int32)
    # One attraction with a huge coefficient: each coordinate moves by exactly 4.
    out = optimize(X, head, tail, np.ones(1, F), 1, num_iterations=1, negative_sample_rate=0,
                   initial_alpha=1e6)
    start = rescale_reference(X, seeded(LAYOUT["seed"], 2))
    np.testing.assert_allclose(out - start, [[4, 4], [-4, -4]], atol=1e-5)


def test_serial_layout_reproducible():
    X, head, tail, weights = random_graph(500, 4000, seed=8)
    first = optimize(X, head, tail, weights, 1, num_iterations=30)
    second = optimize(X, head, tail, weights, 1, num_iterations=30)
    np.testing.assert_array_equal(first, second)
    # One row is always the serial form, whatever num_threads says.
    one = np.array([[1.0, 2.0]], F)
    edge = np.zeros(4, np.int32)
    serial = optimize(one, edge, edge, np.ones(4, F), 1)
    for num_threads in (0, 2, 17):
        np.testing.assert_array_equal(optimize(one, edge, edge, np.ones(4, F), num_threads),
                                      serial)


def test_longer_tail_and_weights_read_only_first_edges():
    X, head, tail, weights = random_graph(30, 120, seed=5)
    expected = optimize(X, head, tail, weights)
    longer_tail = np.concatenate([tail, np.full(5, 10 ** 6, np.int32)])
    longer_weights = np.concatenate([weights, np.full(5, np.nan, F)])
    np.testing.assert_array_equal(optimize(X, head, longer_tail, longer_weights), expected)


# --- umap_optimize: the parallel form ------------------------------------------------------------


def split_graph(team, per_part=40, cells=12, seed=2):
    """Edges grouped so that worker t of a team of `team` visits only rows of part t."""
    rng = np.random.default_rng(seed)
    head, tail = [], []
    for t in range(team):
        head.append(rng.integers(0, cells, per_part) + t * cells)
        tail.append(rng.integers(0, cells, per_part) + t * cells)
    X = rng.standard_normal((team * cells, 2)).astype(F)
    weights = rng.uniform(0.2, 1, team * per_part).astype(F)
    return X, np.concatenate(head).astype(np.int32), np.concatenate(tail).astype(np.int32), weights


@pytest.mark.parametrize("team", [2, 3])
def test_parallel_workers_draw_from_fresh_streams(team):
    # Without negative samples the workers' rows are disjoint, so the result is exact.
    X, head, tail, weights = split_graph(team)
    out = optimize(X, head, tail, weights, team, negative_sample_rate=0, num_iterations=4)
    expected = layout_reference(X, head, tail, weights, 4, LAYOUT["a"], LAYOUT["b"],
                                LAYOUT["gamma"], LAYOUT["initial_alpha"], 0, LAYOUT["seed"],
                                team=team)
    assert_layout(out, expected)


def optimize_in_child(X, head, tail, weights, num_threads, env, **changes):
    """umap_optimize in a fresh interpreter with the environment changes `env`."""
    args = dict(LAYOUT, **changes, num_threads=num_threads)
    code = textwrap.dedent(f"""\
        import sys, numpy as np, importlib
        embed = importlib.import_module('tamul.{BEST_LEVEL}.embed')
        data = np.load(sys.argv[1])
        X = data['X'].copy()
        embed.umap_optimize(X, data['head'], data['tail'], data['weights'], **{args!r})
        sys.stdout.write(X.tobytes().hex())
        """)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "graph.npz")
        np.savez(path, X=X, head=head, tail=tail, weights=weights)
        env = dict(os.environ, **env, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        result = subprocess.run([sys.executable, "-c", code, path], capture_output=True,
                                text=True, env=env, timeout=120)
    assert result.returncode == 0, result.stderr
    return np.frombuffer(bytes.fromhex(result.stdout), F).reshape(X.shape)


def test_zero_threads_continue_the_streams_of_the_noise():
    # The runtime's maximum, fixed at 2 in a fresh interpreter: worker t continues state t.
    X, head, tail, weights = split_graph(2)
    out = optimize_in_child(X, head, tail, weights, 0, {"OMP_NUM_THREADS": "2"},
                            num_iterations=4, gamma=1.0, initial_alpha=1.0,
                            negative_sample_rate=0)
    expected = layout_reference(X, head, tail, weights, 4, LAYOUT["a"], LAYOUT["b"], 1.0, 1.0, 0,
                                LAYOUT["seed"], team=2, reseed=False)
    assert_layout(out, expected)


@pytest.mark.parametrize("team", [3, 9])
def test_parallel_workers_on_one_os_thread_replay_the_team(team):
    # With one OS thread the workers run one after another, each over its share of the edges
    # with its own stream and its own negative samples: the result is the team's, exactly.
    X, head, tail, weights = random_graph(60, 400, seed=12)
    # The fused multiply-adds of the higher levels part from the reference in the last bits,
    # which the repulsion between close cells magnifies over epochs.
    epochs = 3 if EXACT else 1
    out = optimize_in_child(X, head, tail, weights, team, {"OMP_THREAD_LIMIT": "1"},
                            num_iterations=epochs)
    expected = layout_reference(X, head, tail, weights, epochs, LAYOUT["a"], LAYOUT["b"],
                                LAYOUT["gamma"], LAYOUT["initial_alpha"],
                                LAYOUT["negative_sample_rate"], LAYOUT["seed"], team=team)
    assert_layout(out, expected)


def test_parallel_workers_sharing_os_threads_keep_their_streams():
    # 100 workers: more than the OS threads a region starts and than the windows of edges drawn
    # ahead; disjoint rows make the result exact.
    X, head, tail, weights = split_graph(100)
    out = optimize(X, head, tail, weights, 100, negative_sample_rate=0, num_iterations=3)
    expected = layout_reference(X, head, tail, weights, 3, LAYOUT["a"], LAYOUT["b"],
                                LAYOUT["gamma"], LAYOUT["initial_alpha"], 0, LAYOUT["seed"],
                                team=100)
    assert_layout(out, expected)


@pytest.mark.parametrize("num_threads", [2, 7, 0, 1000])
def test_parallel_layout_is_sound(num_threads):
    # Shared rows race, so only the soundness of the result can be compared: finite, inside a
    # span like the serial layout's, and a layout that keeps the graph's two clusters apart.
    rng = np.random.default_rng(4)
    n = 400
    half = n // 2
    head = rng.integers(0, n, 6000)
    tail = np.where(head < half, rng.integers(0, half, 6000), rng.integers(half, n, 6000))
    weights = np.ones(6000, F)
    X = rng.standard_normal((n, 2)).astype(F)
    out = optimize(X, head.astype(np.int32), tail.astype(np.int32), weights, num_threads,
                   num_iterations=60)
    assert np.isfinite(out).all()
    left, right = out[:half].mean(axis=0), out[half:].mean(axis=0)
    spread = max(out[:half].std(axis=0).max(), out[half:].std(axis=0).max())
    assert np.linalg.norm(left - right) > 2 * spread


# --- umap_optimize: interruption -----------------------------------------------------------------


@pytest.mark.parametrize("num_threads", [1, 3, 0])
def test_signal_ends_the_epochs(num_threads):
    X, head, tail, weights = random_graph(2000, 30000, seed=3)

    class Stop(Exception):
        pass

    def handler(*_):
        raise Stop

    out = X.copy()
    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    try:
        with pytest.raises(Stop):
            embed.umap_optimize(out, head, tail, weights, **dict(LAYOUT, num_iterations=10 ** 9),
                                num_threads=num_threads)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    # The epochs completed so far stay: a layout that moved away from the rescaled start.
    assert np.isfinite(out).all()
    start = rescale_reference(X[:50], seeded(LAYOUT["seed"], 50))
    assert not np.array_equal(out[:50], start)


# --- umap_optimize: refused inputs ---------------------------------------------------------------


def refused_cases():
    X, head, tail, weights = random_graph(10, 20)
    cases = []

    def case(id_, error, message, **change):
        arrays = dict(embedding=X.copy(), head=head, tail=tail, weights=weights)
        scalars = dict(LAYOUT, num_threads=2)
        for key, value in change.items():
            (arrays if key in arrays else scalars)[key] = value
        cases.append(pytest.param(arrays, scalars, error, message, id=id_))

    case("three-columns", ValueError, r"^embedding has 3 columns", embedding=np.zeros((10, 3), F))
    case("one-column", ValueError, r"^embedding has 1 columns", embedding=np.zeros((10, 1), F))
    case("no-rows", ValueError, r"^embedding has no rows", embedding=np.zeros((0, 2), F),
         head=head[:0], tail=tail[:0], weights=weights[:0])
    case("embedding-float64", ValueError, None, embedding=X.astype(np.float64))
    case("embedding-fortran", ValueError, None, embedding=np.asfortranarray(np.zeros((10, 2), F)))
    case("embedding-1d", ValueError, None, embedding=np.zeros(20, F))
    case("short-tail", ValueError, r"^tail has 19 elements, but head has 20", tail=tail[:19])
    case("short-weights", ValueError, r"^weights has 0 elements, but head has 20",
         weights=weights[:0])
    bad = head.copy()
    bad[13] = 10
    case("head-too-large", ValueError, r"^head\[13\] is 10, but embedding has 10 rows", head=bad)
    bad = tail.astype(np.int64)
    bad[19] = -1
    case("tail-negative", ValueError, r"^tail\[19\] is -1, but embedding has 10 rows",
         head=head.astype(np.int64), tail=bad)
    bad = tail.astype(np.int64)
    bad[0] = 2 ** 40
    case("tail-huge", ValueError, r"^tail\[0\] is 1,099,511,627,776, but",
         head=head.astype(np.int64), tail=bad)
    case("tail-other-type", ValueError, None, tail=tail.astype(np.int64))
    case("weights-float64", ValueError, None, weights=weights.astype(np.float64))
    case("head-uint32", TypeError, None, head=head.astype(np.uint32), tail=tail.astype(np.uint32))
    case("head-float", TypeError, None, head=head.astype(F))
    case("head-list", TypeError, None, head=[0, 1])
    case("negative-threads", OverflowError, None, num_threads=-1)
    case("seed-too-large", OverflowError, None, seed=2 ** 32)
    case("negative-iterations", OverflowError, None, num_iterations=-1)
    case("a-not-a-number", TypeError, None, a="1.5")
    return cases


@pytest.mark.parametrize("arrays, scalars, error, message", refused_cases())
def test_optimize_refused(arrays, scalars, error, message):
    before = arrays["embedding"].copy()
    with pytest.raises(error, match=message):
        embed.umap_optimize(**arrays, **scalars)
    np.testing.assert_array_equal(arrays["embedding"], before)


def test_optimize_argument_count():
    X, head, tail, weights = random_graph(10, 20)
    args = [X.copy(), head, tail, weights, 5, 1.5, 0.9, 1.0, 1.0, 5, 0, 1]
    assert embed.umap_optimize(*args) is None
    with pytest.raises(TypeError):
        embed.umap_optimize(*args[:11])
    with pytest.raises(TypeError):
        embed.umap_optimize(*args, 1)
    with pytest.raises(TypeError):
        embed.umap_optimize(*args[:11], threads=1)


# --- quality against umap-learn from the same graph ----------------------------------------------


def fuzzy_graph(X, k=15, epochs=200):
    """The weighted edges that a layout of X starts from: tamul's weights of the exact k nearest
    neighbours, their fuzzy union W + W^T - W o W^T, edges below max / epochs dropped."""
    import scipy.sparse
    from sklearn.neighbors import NearestNeighbors

    distances, indices = NearestNeighbors(n_neighbors=k + 1).fit(X).kneighbors(X)
    distances = np.ascontiguousarray(distances[:, 1:], F)
    indices = indices[:, 1:]
    n = len(X)
    weights = np.zeros(n * k, F)
    embed.umap_fuzzy_weights(distances, weights, 0)
    W = scipy.sparse.csr_matrix((weights, indices.ravel(), np.arange(0, n * k + 1, k)), (n, n))
    P = (W + W.T - W.multiply(W.T)).tocoo()
    keep = P.data >= P.data.max() / epochs
    return P.row[keep].astype(np.int32), P.col[keep].astype(np.int32), P.data[keep].astype(F)


def quality_data(name):
    if name == "digits":
        from sklearn.datasets import load_digits
        return load_digits().data.astype(F)
    rng = np.random.default_rng(0)
    centers = rng.uniform(-6, 6, (12, 10))
    which = rng.integers(0, 12, 2500)
    return (centers[which] + rng.standard_normal((2500, 10))).astype(F)


@pytest.mark.parametrize("name", ["digits", "mixture"])
def test_trustworthiness_close_to_umap_learn(name):
    layouts = pytest.importorskip("umap.layouts")
    make_epochs_per_sample = pytest.importorskip("umap.umap_").make_epochs_per_sample
    from sklearn.manifold import trustworthiness

    X = quality_data(name)
    head, tail, weights = fuzzy_graph(X)
    centred = X - X.mean(axis=0)
    init = np.ascontiguousarray((centred @ np.linalg.svd(centred, full_matrices=False)[2][:2].T)
                                .astype(F))
    a, b = 1.5769434, 0.8950608

    reference = (10 * (init - init.min(axis=0)) / np.ptp(init, axis=0)).astype(F)
    reference = layouts.optimize_layout_euclidean(
        reference, reference, head, tail, 200, len(X),
        make_epochs_per_sample(weights.astype(np.float64), 200), a, b,
        np.array([12345, 678, 91011], np.int64), 1.0, 1.0, 5, parallel=False, move_other=True,
        optimizer="compatibility")
    expected = trustworthiness(X, reference, n_neighbors=15)
    for num_threads in (1, 0):
        out = init.copy()
        embed.umap_optimize(out, head, tail, weights, 200, a, b, 1.0, 1.0, 5, 3, num_threads)
        assert trustworthiness(X, out, n_neighbors=15) >= expected - 0.01, num_threads
