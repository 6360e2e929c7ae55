"""embed: sample_mid_near_pairs, pacmap and localmap.

Pair selection and sampling are compared with a Python emulation of the generator, the heaps and
the sampling rules; the optimisation with a NumPy emulation of its single- and double-precision
steps; the parallel forms with the serial form that shares their arithmetic."""

import math

import numpy as np
import pytest

from conftest import load
from pcg import MASK, srand, rand, randint, sift_down
from signals import run_with_timer_signal

embed = load("embed")

f32 = np.float32
FLT_MAX = float(np.finfo(np.float32).max)

# --- the max-heap's sort as the kernel defines it -----------------------------------------------


def heap_sort(ids, keys, n):
    for size in range(n, 0, -1):
        top = ids[0], keys[0]
        sift_down(ids, keys, ids[size - 1], keys[size - 1], size)
        ids[size - 1], keys[size - 1] = top


# --- emulation of the pair selection --------------------------------------------------------------


def emulate_scales(distances):
    r = np.sqrt(distances[:, 3:6])
    s = (r[:, 0] + r[:, 1]) + r[:, 2]
    a = (s.astype(np.float64) * 0.3333333333333333).astype(f32)
    return np.where(a.astype(np.float64) < 1e-10, f32(1e-10), a)


def emulate_neighbor_pairs(neighbors, distances, n, start=None):
    """Rows of neighbor_pairs as the heap leaves them (start: the rows' contents before)."""
    scales = emulate_scales(distances)
    N, k = distances.shape
    out = np.zeros((N, n), np.uint32) if start is None else start.copy()
    for i in range(N):
        ids, keys, worst = list(out[i]), [FLT_MAX] * n, FLT_MAX
        for j in range(k):
            c = int(neighbors[i, j])
            d = float(distances[i, j] / scales[c])
            if d < worst:
                sift_down(ids, keys, c, d, n)
                worst = keys[0]
        heap_sort(ids, keys, n)
        out[i] = ids
    return scales, out


def emulate_mid_near(X, m, seed):
    N = len(X)
    out = np.zeros((N, m), np.uint32)
    for i in range(N):
        state = [srand(seed + i)]
        for j in range(m):
            sampled = []
            for _ in range(6):
                c = randint(N, state)
                while c == i or c in sampled or c in out[i, :j]:
                    c = randint(N, state)
                sampled.append(c)
            smallest = second = FLT_MAX
            closest = second_closest = None
            for c in sampled:
                diff = X[i] - X[c]
                dist = f32(0)
                for x in diff:
                    dist = f32(dist + f32(x * x))
                if smallest > dist:
                    second, second_closest = smallest, closest
                    smallest, closest = dist, c
                elif second > dist:
                    second, second_closest = dist, c
            out[i, j] = second_closest
    return out


def emulate_further(neighbor_pairs, f, base):
    N = len(neighbor_pairs)
    out = np.zeros((N, f), np.uint32)
    for i in range(N):
        state = [srand(base + i)]
        for j in range(f):
            c = randint(N, state)
            while c == i or c in neighbor_pairs[i] or c in out[i, :j]:
                c = randint(N, state)
            out[i, j] = c
    return out


def emulate_index(pair_list):
    R, m = pair_list.shape
    indptr = np.full(R + 1, m, np.int64)
    indptr[0] = 0
    for k in pair_list.ravel():
        indptr[k + 1] += 1
    indptr = np.cumsum(np.concatenate([[0], indptr[1:]]))
    cursor = indptr[:-1].copy()
    indices = np.zeros(2 * R * m, np.uint32)
    for j in range(R):
        for k in pair_list[j]:
            indices[cursor[j]] = k
            cursor[j] += 1
            indices[cursor[k]] = j
            cursor[k] += 1
    return indptr.astype(np.uint32), indices


def emulate_redraw(embedding, neighbor_pairs, further_pairs, seed, t, R):
    N = len(embedding)
    out = further_pairs.copy()
    for i in range(N):
        state = [srand(seed + t + i)]
        for j in range(out.shape[1]):
            for _ in range(100):
                c = randint(N, state)
                if c == i or c in neighbor_pairs[i] or c in out[i, :j]:
                    continue
                d0 = f32(embedding[i, 0] - embedding[c, 0])
                d1 = f32(embedding[i, 1] - embedding[c, 1])
                if f32(f32(d0 * d0) + f32(d1 * d1)) > R:
                    continue
                out[i, j] = c
                break
    return out


# --- emulation of the optimisation ---------------------------------------------------------------


def phase_weights(t, p1, p2, r):
    if t < p1:
        s = f32(f32(t) * r)
        return f32(2), f32((1.0 - float(s)) * 1000.0 + float(s) * 3.0)
    if t < p1 + p2:
        return f32(3), f32(3)
    return f32(1), f32(0)


def adam_rate(t, learning_rate):
    b1 = math.exp((t + 1) * -0.10536054214877988)
    b2 = math.exp((t + 1) * -0.0010004874460928543)
    return f32(math.sqrt(1.0 - b2) * float(f32(learning_rate)) / (1.0 - b1))


def pair_term(y, i, k, kind, w, L):
    d0 = f32(y[i, 0] - y[k, 0])
    d1 = f32(y[i, 1] - y[k, 1])
    D = f32((float(f32(d0 * d0)) + float(f32(d1 * d1))) + 1.0)
    if kind in ("neighbor", "local"):
        x = float(D) + 10.0
        c = f32(20.0 / (x * x) * float(w))
        if kind == "local":
            rho = f32(1) / np.sqrt(D)
            c = f32(f32(rho * L) * c)
    elif kind == "mid_near":
        x = float(D) + 10000.0
        c = f32(20000.0 / (x * x) * float(w))
    else:
        x = float(D) + 1.0
        c = f32(2.0 / (x * x))
    return f32(c * d0), f32(c * d1)


def emulate_optimize(PCs, pairs, iterations, learning_rate, form, max_distance=None, seed=0):
    """The stage on one thread: form 'per_cell' sums over the per-cell index, 'pair_list' walks
    the pair lists. With max_distance, LocalMAP. Returns the four arrays and further_pairs."""
    nb, mn, fp = (p.copy() for p in pairs)
    N = len(PCs)
    p1, p2, p3 = iterations
    y = (PCs[:, :2].astype(np.float64) * 0.01).astype(f32)
    mom = np.zeros((N, 2), f32)
    vel = np.zeros((N, 2), f32)
    grad = np.full((N, 2), f32(-7.5))
    local = max_distance is not None
    L = f32(0.5 * float(f32(max_distance))) if local else f32(0)
    R = f32(f32(max_distance) * f32(max_distance)) if local else f32(0)
    r = f32(f32(1) / f32(p1)) if p1 else f32(0)
    index = {name: emulate_index(p) for name, p in (("nb", nb), ("mn", mn), ("fp", fp))}
    for t in range(p1 + p2 + p3):
        w_nb, w_mn = phase_weights(t, p1, p2, r)
        nb_kind = "local" if local and t >= p1 + p2 else "neighbor"
        lists = (("nb", nb, nb_kind, w_nb, 1), ("mn", mn, "mid_near", w_mn, 1),
                 ("fp", fp, "further", f32(1), -1))
        if form == "per_cell":
            for i in range(N):
                g = [f32(0), f32(0)]
                for name, _, kind, w, sign in lists:
                    indptr, indices = index[name]
                    for k in indices[indptr[i]:indptr[i + 1]]:
                        v = pair_term(y, i, k, kind, w, L)
                        g = [f32(g[0] + v[0]), f32(g[1] + v[1])] if sign > 0 else \
                            [f32(g[0] - v[0]), f32(g[1] - v[1])]
                grad[i] = g
        else:
            grad[:] = 0
            for i in range(N):
                a = [f32(0), f32(0)]
                for _, plist, kind, w, sign in lists:
                    for k in plist[i]:
                        v = pair_term(y, i, k, kind, w, L)
                        for c in range(2):
                            if sign > 0:
                                grad[k, c] = f32(grad[k, c] - v[c])
                                a[c] = f32(a[c] + v[c])
                            else:
                                grad[k, c] = f32(grad[k, c] + v[c])
                                a[c] = f32(a[c] - v[c])
                for c in range(2):
                    grad[i, c] = f32(grad[i, c] + a[c])
        lr_t = adam_rate(t, learning_rate)
        for i in range(N):
            for c in range(2):
                g, m, v = grad[i, c], mom[i, c], vel[i, c]
                m2 = f32(float(f32(g - m)) * 0.10000002384185791 + float(m))
                v2 = f32(float(f32(f32(g * g) - v)) * 0.0009999871253967285 + float(v))
                mom[i, c], vel[i, c] = m2, v2
                step = f32(m2 * lr_t)
                y[i, c] = f32(float(y[i, c]) - float(step) / (float(np.sqrt(v2)) + 1e-7))
        if local and t >= p1 + p2 and t % 10 == 0:
            fp = emulate_redraw(y, nb, fp, seed, t, R)
            index["fp"] = emulate_index(fp)
    return dict(embedding=y, momentum=mom, velocity=vel, gradients=grad, further_pairs=fp)


def test_emulated_constants_match_the_documented_values():
    r = f32(f32(1) / f32(100))
    assert [float(phase_weights(t, 100, 100, r)[1]) for t in (0, 1, 50, 99)] == \
        [1000.0, 990.030029296875, 501.5, 12.970049858093262]
    assert float(adam_rate(0, 1.0)) == 0.31622564792633057


# --- calling the functions ------------------------------------------------------------------------


def make_data(N, d=5, k=8, seed=0, spread=3.0):
    """PCs and a neighbour matrix of each cell's k nearest other cells (squared distances)."""
    rng = np.random.default_rng(seed)
    PCs = (rng.standard_normal((N, d)) * spread).astype(f32)
    diff = PCs[:, None, :].astype(np.float64) - PCs[None, :, :]
    d2 = (diff ** 2).sum(axis=2)
    np.fill_diagonal(d2, np.inf)
    order = np.argsort(d2, axis=1, kind="stable")[:, :k]
    return PCs, order.astype(np.uint32), np.take_along_axis(d2, order, 1).astype(f32)


def fake_data(N, d=4, k=8, seed=0):
    """Large inputs quickly: random other cells as neighbours, increasing distances."""
    rng = np.random.default_rng(seed)
    PCs = (rng.standard_normal((N, d)) * 5).astype(f32)
    neighbors = rng.integers(0, N - 1, (N, k))
    neighbors += neighbors >= np.arange(N)[:, None]
    distances = np.sort(rng.random((N, k)), axis=1).astype(f32) + f32(0.5)
    return PCs, neighbors.astype(np.uint32), distances


def outputs(N, n, m, f, fill=0):
    def full(shape):
        return np.full(shape, fill, np.uint32)
    return dict(
        embedding=np.full((N, 2), -1, f32), momentum=np.full((N, 2), -1, f32),
        velocity=np.full((N, 2), -1, f32), gradients=np.full((N, 2), f32(-7.5)),
        average_distances=np.full(N, -1, f32), neighbor_pairs=full((N, n)),
        mid_near_pairs=full((N, m)), further_pairs=full((N, f)),
        neighbor_pair_indices=full(2 * N * n), neighbor_pair_indptr=full(N + 1),
        mid_near_pair_indices=full(2 * N * m), mid_near_pair_indptr=full(N + 1),
        further_pair_indices=full(2 * N * f), further_pair_indptr=full(N + 1))


def call(fn, PCs, neighbors, distances, *, n=3, m=2, f=3, iterations=(0, 0, 0),
         learning_rate=1.0, max_distance=2.0, seed=0, match_parallel=True, num_threads=1,
         neighbors_key="neighbors", out=None, num_mid_near_pairs=None, **change):
    N = len(PCs)
    out = outputs(N, n, m, f) if out is None else out
    kw = dict(PCs=PCs, **out, neighbors=neighbors, distances=distances, num_neighbors=n,
              num_extra_neighbors=distances.shape[1],
              num_mid_near_pairs=m if num_mid_near_pairs is None else num_mid_near_pairs,
              num_further_pairs=f, num_phase_1_iterations=iterations[0],
              num_phase_2_iterations=iterations[1], num_phase_3_iterations=iterations[2],
              learning_rate=learning_rate, seed=seed, match_parallel=match_parallel,
              neighbors_key=neighbors_key, num_threads=num_threads)
    if fn == "localmap":
        kw["max_distance"] = max_distance
    kw.update(change)
    assert getattr(embed, fn)(**kw) is None
    return out


METHODS = ["pacmap", "localmap"]
# (num_threads, match_parallel) of every form: pair list, serial per-cell (1 and 0), parallel.
PER_CELL_FORMS = [(1, True), (0, False), (2, False), (3, True), (8, False)]


# --- start-up -------------------------------------------------------------------------------------


def test_functions_and_signatures():
    import inspect
    assert list(inspect.signature(embed.sample_mid_near_pairs).parameters) == \
        ["X", "mid_near_pairs", "seed", "num_threads"]
    pacmap_params = list(inspect.signature(embed.pacmap).parameters)
    localmap_params = list(inspect.signature(embed.localmap).parameters)
    assert len(pacmap_params) == 29 and len(localmap_params) == 30
    assert localmap_params[25] == "max_distance"
    assert pacmap_params == localmap_params[:25] + localmap_params[26:]
    # Created in this order, before the UMAP functions.
    names = [name for name in vars(embed) if not name.startswith("_")]
    assert names[:3] == ["sample_mid_near_pairs", "pacmap", "localmap"]


# --- sample_mid_near_pairs ------------------------------------------------------------------------


@pytest.mark.parametrize("num_threads", [1, 0, 3, 8])
@pytest.mark.parametrize("N, m, seed", [(40, 4, 5), (11, 5, 2**64 - 3), (7, 1, 0)])
def test_mid_near_pairs_match_emulation(N, m, seed, num_threads):
    # Small integers keep every squared distance exact, and make ties common.
    rng = np.random.default_rng(N)
    X = rng.integers(-3, 4, (N, 3)).astype(f32)
    out = np.full((N + 2, m), 0xDEAD, np.uint32)
    assert embed.sample_mid_near_pairs(X, out, seed, num_threads) is None
    expected = emulate_mid_near(X, m, seed)
    np.testing.assert_array_equal(out[:N], expected)
    assert (out[N:] == 0xDEAD).all()
    for i in range(N):
        assert len(set(out[i])) == m and i not in out[i]


def test_mid_near_equal_distances_keep_the_second_drawn():
    # All cells at one point: the first candidate is closest, the second ties it and becomes
    # second closest, and later ties leave it.
    N, m, seed = 30, 3, 9
    X = np.zeros((N, 4), f32)
    out = np.zeros((N, m), np.uint32)
    embed.sample_mid_near_pairs(X, out, seed, 1)
    for i in range(N):
        state = [srand(seed + i)]
        for j in range(m):
            sampled = []
            while len(sampled) < 6:
                c = randint(N, state)
                if c != i and c not in sampled and c not in out[i, :j]:
                    sampled.append(c)
            assert out[i, j] == sampled[1]


def test_mid_near_seed_shifts_streams_by_one_cell():
    N, m = 30, 2
    X = np.random.default_rng(1).standard_normal((N, 3)).astype(f32)
    a = np.zeros((N, m), np.uint32)
    b = np.zeros((N, m), np.uint32)
    embed.sample_mid_near_pairs(X, a, 100, 1)
    embed.sample_mid_near_pairs(X, b, 101, 1)
    # Cell 0 under seed 101 drew from cell 1's stream under seed 100: the same candidates,
    # except that cell 1 rejected itself where cell 0 rejects cell 0.
    assert not np.array_equal(a, b)
    np.testing.assert_array_equal(b, emulate_mid_near(X, m, 101))


def test_mid_near_infinite_distances_still_give_candidates():
    N, m = 12, 3
    X = np.full((N, 2), 1e30, f32)
    X[::2] *= -1  # every distance between the two halves overflows to infinity
    out = np.full((N, m), 0xFFFFFFFF, np.uint32)
    embed.sample_mid_near_pairs(X, out, 3, 1)
    assert (out < N).all()
    for i in range(N):
        assert len(set(out[i])) == m and i not in out[i]


@pytest.mark.parametrize("N, m", [(0, 3), (5, 0), (0, 0)])
def test_mid_near_nothing_to_do(N, m):
    out = np.full((max(N, 1), m), 7, np.uint32)
    embed.sample_mid_near_pairs(np.zeros((N, 2), f32), out, 0, 4)
    assert (out == 7).all()


def test_mid_near_exactly_enough_cells():
    # m + 6 cells: the last slot's six candidates are the six cells still admissible.
    N, m = 10, 4
    X = np.random.default_rng(2).standard_normal((N, 3)).astype(f32)
    out = np.zeros((N, m), np.uint32)
    embed.sample_mid_near_pairs(X, out, 1, 2)
    np.testing.assert_array_equal(out, emulate_mid_near(X, m, 1))


@pytest.mark.parametrize("args, error, message", [
    ((np.zeros((8, 2), f32), np.zeros((8, 3), np.uint32), 0, 1), ValueError,
     "3 mid-near pairs per cell need at least 9 cells"),
    ((np.zeros((20, 2), f32), np.zeros((19, 3), np.uint32), 0, 1), ValueError,
     "mid_near_pairs has 19 rows, but there are 20 cells"),
    ((np.zeros((20, 2), np.float64), np.zeros((20, 3), np.uint32), 0, 1), ValueError, None),
    ((np.zeros((20, 2), f32), np.zeros((20, 3), np.int32), 0, 1), ValueError, None),
    ((np.zeros((20, 2), f32), np.zeros((20, 3), np.uint32), -1, 1), OverflowError, None),
    ((np.zeros((20, 2), f32), np.zeros((20, 3), np.uint32), 0, -1), OverflowError, None),
    ((np.zeros((20, 2), f32), np.zeros((20, 3), np.uint32), 0), TypeError, None),
])
def test_mid_near_refused(args, error, message):
    with pytest.raises(error) as info:
        embed.sample_mid_near_pairs(*args)
    if message:
        assert message in str(info.value)


# --- neighbour pairs ------------------------------------------------------------------------------


@pytest.mark.parametrize("num_threads", [1, 0, 4])
@pytest.mark.parametrize("n", [1, 3, 8])
def test_neighbor_pairs_and_scales(n, num_threads):
    PCs, neighbors, distances = make_data(60, k=8, seed=n)
    out = call("pacmap", PCs, neighbors, distances, n=n, m=2, f=3, num_threads=num_threads)
    scales, expected = emulate_neighbor_pairs(neighbors, distances, n)
    np.testing.assert_array_equal(out["average_distances"], scales)
    np.testing.assert_array_equal(out["neighbor_pairs"], expected)
    # Ascending scaled distance, taken from the row's candidates.
    for i in range(60):
        scaled = [distances[i, list(neighbors[i]).index(c)] / scales[c] for c in
                  out["neighbor_pairs"][i]]
        assert scaled == sorted(scaled)


def test_neighbor_pairs_ties_and_scale_floor():
    PCs, neighbors, distances = make_data(20, k=7, seed=4)
    # Cell 0: its 4th to 6th squared distances are 0, so its scale is the floor, 1e-10.
    distances[0, :6] = 0
    # Cell 1: two candidates of equal scaled distance (same cell twice); the earlier column wins
    # with one pair per cell.
    neighbors[1, :2] = [5, 5]
    distances[1, :2] = [0.25, 0.25]
    out = call("pacmap", PCs, neighbors, distances, n=1, m=2, f=3)
    assert out["average_distances"][0] == f32(1e-10)
    scales, expected = emulate_neighbor_pairs(neighbors, distances, 1)
    np.testing.assert_array_equal(out["neighbor_pairs"], expected)


def test_neighbor_pairs_k_equal_n_reorders_by_scale():
    PCs, neighbors, distances = make_data(30, k=6, seed=5)
    out = call("pacmap", PCs, neighbors, distances, n=6, m=2, f=3)
    _, expected = emulate_neighbor_pairs(neighbors, distances, 6)
    np.testing.assert_array_equal(out["neighbor_pairs"], expected)
    np.testing.assert_array_equal(np.sort(out["neighbor_pairs"], axis=1), np.sort(neighbors, axis=1))
    assert (out["neighbor_pairs"] != neighbors).any(axis=1).sum() > 0


def too_large_text(fn, key, rows):
    return (f"some nearest-neighbor indices in obsm[{key!r}] are >= the total number of cells, "
            f"{rows:,}. This may happen if you subset this SingleCell dataset between "
            f"neighbors() and {fn}(); if so, make sure to run neighbors() after, not before, "
            f"subsetting.")


def self_text(key):
    return (f"some nearest-neighbor indices in obsm[{key!r}] indicate that a cell is its own "
            f"neighbor, i.e. obsm[{key!r}][i, j] == i for some i and j. This may happen if you "
            f"created obsm[{key!r}] manually rather than following the recommended approach of "
            f"running neighbors().")


@pytest.mark.parametrize("fn", METHODS)
@pytest.mark.parametrize("key", ["neighbors", None, "it's"])
def test_bad_neighbor_indices(fn, key):
    PCs, neighbors, distances = fake_data(1000, k=8)
    bad = neighbors.copy()
    bad[500, 4] = 1000
    out = outputs(1000, 3, 2, 3)
    with pytest.raises(ValueError) as info:
        call(fn, PCs, bad, distances, neighbors_key=key, out=out)
    assert str(info.value) == too_large_text(fn, key, 1000)
    # Nothing after the neighbour pairs ran; the scales were all written.
    assert (out["mid_near_pairs"] == 0).all() and (out["embedding"] == -1).all()
    np.testing.assert_array_equal(out["average_distances"], emulate_scales(distances))
    bad = neighbors.copy()
    bad[7, 2] = 7
    with pytest.raises(ValueError) as info:
        call(fn, PCs, bad, distances, neighbors_key=key)
    assert str(info.value) == self_text(key)


@pytest.mark.parametrize("num_threads, expected", [(1, "self"), (4, "too_large")])
def test_first_offending_entry_per_form(num_threads, expected):
    PCs, neighbors, distances = fake_data(1000, k=8)
    neighbors[3, 2] = 3        # self entry, column 2
    neighbors[3, 5] = 5000     # too large, later in the same row: the serial scan stops first
    neighbors[900, 1] = 5000   # too large in another thread's share
    with pytest.raises(ValueError) as info:
        call("pacmap", PCs, neighbors, distances, num_threads=num_threads)
    assert str(info.value) == (self_text("neighbors") if expected == "self"
                               else too_large_text("pacmap", "neighbors", 1000))


def emulate_index_check(neighbors, team):
    """The message the check of the neighbour indices leads to with a team of `team`: each
    share of the static split stops at its own first offending entry."""
    N = len(neighbors)
    too_large = self_neighbor = False
    for t in range(max(team, 1)):
        lo = t * (N // team) + min(t, N % team) if team > 1 else 0
        hi = lo + N // team + (t < N % team) if team > 1 else N
        for i in range(lo, hi):
            row = [int(c) for c in neighbors[i]]
            bad = next((c for c in row if c >= N or c == i), None)
            if bad is not None:
                too_large |= bad >= N
                self_neighbor |= bad == i
                break
    return "too_large" if too_large else "self" if self_neighbor else None


@pytest.mark.parametrize("N", [40, 256, 600, 5000])
@pytest.mark.parametrize("num_threads, expected", [(1, "self"), (0, "self"), (4, "too_large")])
def test_offending_entries_seen_by_the_team_whatever_its_size(N, num_threads, expected):
    # Row 0 names its own cell, the last row a cell past the end: four workers each meet their
    # share's first offending entry, however few OS threads the cells keep busy.
    PCs, neighbors, distances = fake_data(N, k=8)
    neighbors[0, 0] = 0
    neighbors[N - 1, 3] = N
    with pytest.raises(ValueError) as info:
        call("localmap", PCs, neighbors, distances, num_threads=num_threads)
    assert str(info.value) == (self_text("neighbors") if expected == "self"
                               else too_large_text("localmap", "neighbors", N))


@pytest.mark.parametrize("N, num_threads", [(40, 3), (40, 7), (600, 7), (600, 64), (5000, 5),
                                            (5000, 2**32 - 1)])
def test_offending_entries_match_a_model_of_the_team(N, num_threads):
    PCs, neighbors, distances = fake_data(N, k=8)
    rng = np.random.default_rng(N + num_threads % 1000)
    team = min(N, num_threads)
    for trial in range(12):
        bad = neighbors.copy()
        for _ in range(rng.integers(1, 6)):
            i, j = rng.integers(0, N), rng.integers(0, 8)
            bad[i, j] = i if rng.random() < 0.5 else N + rng.integers(0, 3)
        expected = emulate_index_check(bad, team)
        with pytest.raises(ValueError) as info:
            call("pacmap", PCs, bad, distances, num_threads=num_threads)
        assert str(info.value) == (self_text("neighbors") if expected == "self"
                                   else too_large_text("pacmap", "neighbors", N)), trial


@pytest.mark.parametrize("num_threads", [1, 4])
@pytest.mark.parametrize("where, value", [
    ((40, 1), np.inf),    # an infinite scaled distance is never taken
    ((40, 1), np.nan),
    ((3, 4), -1.0),       # a negative squared distance makes the scale of cell 3 NaN
])
def test_too_few_finite_scaled_distances(where, value, num_threads):
    PCs, neighbors, distances = fake_data(500, k=6)
    # n = k: every candidate of the row must be taken.
    distances[where] = value
    first = 40
    if where == (3, 4):
        neighbors[40] = 3  # cell 40 sees only cell 3, whose scale is NaN
        first = min(i for i in range(500) if 3 in neighbors[i])
    with pytest.raises(ValueError, match=f"cell {first} has fewer than 6 nearest neighbors in "
                                         r"obsm\['neighbors'\] with a finite scaled distance"):
        call("pacmap", PCs, neighbors, distances, n=6, num_threads=num_threads)


def test_str_subclass_key_refused():
    class Key(str):
        pass
    PCs, neighbors, distances = fake_data(100)
    with pytest.raises(TypeError, match="neighbors_key"):
        call("pacmap", PCs, neighbors, distances, neighbors_key=Key("neighbors"))
    with pytest.raises(TypeError, match="neighbors_key"):
        call("localmap", PCs, neighbors, distances, neighbors_key=b"neighbors")


# --- refused shapes and arguments -----------------------------------------------------------------


def shape_cases():
    N = 30

    def case(message, error=ValueError, **change):
        return pytest.param(change, error, message,
                            id=(message or error.__name__ + "-" + "-".join(change))[:40])

    def out_with(**arrays):
        o = outputs(N, 3, 2, 3)
        o.update(arrays)
        return o

    PCs, neighbors, distances = fake_data(N)
    return [
        case("distances has 5 columns, but at least 6", distances=distances[:, :5].copy(),
             neighbors=neighbors[:, :5].copy()),
        case("neighbors has 7 columns, but distances has 8", neighbors=neighbors[:, :7].copy()),
        case("neighbors has 29 rows", neighbors=neighbors[:29].copy()),
        case("distances has 29 rows", distances=distances[:29].copy()),
        case("neighbor_pairs has 9 columns, more than the 8",
             out=out_with(neighbor_pairs=np.zeros((N, 9), np.uint32))),
        case("neighbor_pairs has 29 rows", out=out_with(neighbor_pairs=np.zeros((29, 3), np.uint32))),
        case("mid_near_pairs has 29 rows", out=out_with(mid_near_pairs=np.zeros((29, 2), np.uint32))),
        case("further_pairs has 29 rows", out=out_with(further_pairs=np.zeros((29, 3), np.uint32))),
        case("PCs has 1 columns", PCs=PCs[:, :1].copy()),
        case("embedding has 3 columns", out=out_with(embedding=np.zeros((N, 3), f32))),
        case("velocity has 29 rows", out=out_with(velocity=np.zeros((29, 2), f32))),
        case("gradients has 1 columns", out=out_with(gradients=np.zeros((N, 1), f32))),
        case("average_distances has 29 elements",
             out=out_with(average_distances=np.zeros(29, f32))),
        case("neighbor_pair_indices has 179 elements",
             out=out_with(neighbor_pair_indices=np.zeros(179, np.uint32))),
        case("further_pair_indptr has 30 elements",
             out=out_with(further_pair_indptr=np.zeros(30, np.uint32))),
        case("mid_near_pair_indptr has 30 elements",
             out=out_with(mid_near_pair_indptr=np.zeros(30, np.uint32))),
        case("further pairs from", out=outputs(N, 3, 2, 27)),
        case("25 mid-near pairs per cell need at least 31 cells", out=outputs(N, 3, 25, 3)),
        case(None, PCs=PCs.astype(np.float64)),
        case(None, out=out_with(further_pairs=np.zeros((N, 3), np.int32))),
        case(None, error=OverflowError, num_phase_1_iterations=-1),
        case(None, error=OverflowError, num_neighbors=-1),
        case(None, error=OverflowError, seed=2**64),
        case(None, error=TypeError, learning_rate="fast"),
    ]


@pytest.mark.parametrize("fn", METHODS)
@pytest.mark.parametrize("change, error, message", shape_cases())
def test_refused_shapes(fn, change, error, message):
    PCs, neighbors, distances = fake_data(30)
    args = dict(PCs=PCs, neighbors=neighbors, distances=distances)
    change = dict(change)
    out = change.pop("out", None)
    for key in ("PCs", "neighbors", "distances"):
        if key in change:
            args[key] = change.pop(key)
    with pytest.raises(error) as info:
        call(fn, args["PCs"], args["neighbors"], args["distances"], out=out, **change)
    if message:
        assert message in str(info.value)


def test_pair_matrix_without_columns_refused_after_the_scales():
    PCs, neighbors, distances = fake_data(30)
    out = outputs(30, 0, 2, 3)
    with pytest.raises(ValueError, match="neighbor_pairs has no columns"):
        call("pacmap", PCs, neighbors, distances, n=0, out=out)
    np.testing.assert_array_equal(out["average_distances"], emulate_scales(distances))


def test_index_arrays_unchecked_and_untouched_by_the_pair_list_form():
    PCs, neighbors, distances = fake_data(40)
    out = outputs(40, 3, 2, 3, fill=9)
    out["further_pair_indices"] = np.full(5, 9, np.uint32)  # too short, but never used
    call("pacmap", PCs, neighbors, distances, out=out, match_parallel=False, iterations=(2, 2, 2))
    for name in ("neighbor", "mid_near", "further"):
        assert (out[f"{name}_pair_indices"] == 9).all() and (out[f"{name}_pair_indptr"] == 9).all()


@pytest.mark.parametrize("name, value", [("num_neighbors", 2**32 - 1), ("num_extra_neighbors", 0),
                                         ("num_further_pairs", 12345)])
def test_ignored_counts(name, value):
    PCs, neighbors, distances = fake_data(50)
    a = call("pacmap", PCs, neighbors, distances, iterations=(2, 2, 2))
    b = call("pacmap", PCs, neighbors, distances, iterations=(2, 2, 2), **{name: value})
    for key in a:
        np.testing.assert_array_equal(a[key], b[key])


def test_positional_call_and_argument_count():
    PCs, neighbors, distances = fake_data(20)
    out = outputs(20, 3, 2, 3)
    args = [PCs, *out.values(), neighbors, distances, 3, 8, 2, 3, 1, 1, 1, 1.0, 0, True, None, 2]
    assert embed.pacmap(*args) is None
    with pytest.raises(TypeError):
        embed.pacmap(*args[:-1])
    with pytest.raises(TypeError):
        embed.localmap(*args)
    assert embed.localmap(*args[:25], 2.0, *args[25:]) is None
    with pytest.raises(TypeError):
        embed.pacmap(*args, num_threads=1)


# --- mid-near and further pairs inside the pipeline -----------------------------------------------


@pytest.mark.parametrize("num_threads", [1, 0, 3])
def test_pipeline_pairs_match_emulation(num_threads):
    N, n, m, f, seed = 50, 3, 2, 4, 2**64 - 10
    PCs, neighbors, distances = make_data(N, k=8, seed=3)
    out = call("localmap", PCs, neighbors, distances, n=n, m=m, f=f, seed=seed,
               num_threads=num_threads, num_mid_near_pairs=7)
    np.testing.assert_array_equal(out["mid_near_pairs"], emulate_mid_near(PCs, m, seed))
    base = (seed + (7 * N) % 2**32) & MASK
    further = emulate_further(out["neighbor_pairs"], f, base)
    np.testing.assert_array_equal(out["further_pairs"], further)
    for i in range(N):
        assert len(set(further[i])) == f and i not in further[i]
        assert not set(further[i]) & set(out["neighbor_pairs"][i])


def test_num_mid_near_pairs_moves_the_further_seeds():
    PCs, neighbors, distances = fake_data(60)
    a = call("pacmap", PCs, neighbors, distances, num_mid_near_pairs=2)
    b = call("pacmap", PCs, neighbors, distances, num_mid_near_pairs=3)
    np.testing.assert_array_equal(a["mid_near_pairs"], b["mid_near_pairs"])
    assert not np.array_equal(a["further_pairs"], b["further_pairs"])


def test_no_further_or_mid_near_pairs():
    PCs, neighbors, distances = fake_data(12)
    out = call("pacmap", PCs, neighbors, distances, m=0, f=0, iterations=(3, 3, 3))
    assert np.isfinite(out["embedding"]).all()


def test_sampler_is_looked_up_at_every_call(monkeypatch):
    PCs, neighbors, distances = fake_data(40)
    original = embed.sample_mid_near_pairs
    calls = []

    def sampler(*args, **kwargs):
        calls.append((args, kwargs))
        return original(*args)

    monkeypatch.setattr(embed, "sample_mid_near_pairs", sampler)
    out = outputs(40, 3, 2, 3)
    call("pacmap", PCs, neighbors, distances, out=out, seed=2**64 - 1, num_threads=5)
    (args, kwargs), = calls
    assert kwargs == {} and args[0] is PCs and args[1] is out["mid_near_pairs"]
    assert args[2:] == (2**64 - 1, 5) and all(type(a) is int for a in args[2:])

    def raising(*args):
        raise KeyError("sampler")

    monkeypatch.setattr(embed, "sample_mid_near_pairs", raising)
    out = outputs(40, 3, 2, 3)
    with pytest.raises(KeyError, match="sampler"):
        call("localmap", PCs, neighbors, distances, out=out)
    assert (out["further_pairs"] == 0).all()

    def out_of_range(X, pairs, seed, num_threads):
        pairs[:] = 40

    monkeypatch.setattr(embed, "sample_mid_near_pairs", out_of_range)
    with pytest.raises(ValueError, match=r"mid_near_pairs\[0, 0\] is 40 after"):
        call("pacmap", PCs, neighbors, distances)

    monkeypatch.delattr(embed, "sample_mid_near_pairs")
    with pytest.raises(NameError, match="sample_mid_near_pairs"):
        call("pacmap", PCs, neighbors, distances)


# --- per-cell pair index --------------------------------------------------------------------------


def test_index_of_a_small_list():
    # Three cells whose neighbour pairs are [[1], [0], [1]].
    PCs = np.zeros((3, 2), f32)
    neighbors = np.array([[1, 2] * 3, [0, 2] * 3, [1, 0] * 3], np.uint32)
    distances = np.tile(np.array([1, 2, 3, 4, 5, 6], f32), (3, 1))
    out = call("pacmap", PCs, neighbors, distances, n=1, m=0, f=0)
    np.testing.assert_array_equal(out["neighbor_pairs"], [[1], [0], [1]])
    np.testing.assert_array_equal(out["neighbor_pair_indptr"], [0, 2, 5, 6])
    np.testing.assert_array_equal(out["neighbor_pair_indices"], [1, 1, 0, 0, 2, 1])


@pytest.mark.parametrize("num_threads, tail", [(1, 9), (0, 9), (2, 0), (5, 0)])
def test_index_matches_emulation_and_tails(num_threads, tail):
    N, n, m, f = 45, 3, 2, 3
    PCs, neighbors, distances = make_data(N, seed=8)
    out = outputs(N, n, m, f, fill=9)
    for name, cols in (("neighbor", n), ("mid_near", m), ("further", f)):
        out[f"{name}_pair_indices"] = np.full(2 * N * cols + 4, 9, np.uint32)
        out[f"{name}_pair_indptr"] = np.full(N + 3, 9, np.uint32)
    call("pacmap", PCs, neighbors, distances, out=out, num_threads=num_threads,
         match_parallel=num_threads == 1)
    for name, cols in (("neighbor", n), ("mid_near", m), ("further", f)):
        indptr, indices = emulate_index(out[f"{name}_pairs"])
        np.testing.assert_array_equal(out[f"{name}_pair_indptr"][:N + 1], indptr)
        np.testing.assert_array_equal(out[f"{name}_pair_indices"][:2 * N * cols], indices)
        assert (out[f"{name}_pair_indptr"][N + 1:] == tail).all()
        assert (out[f"{name}_pair_indices"][2 * N * cols:] == tail).all()


def test_no_cells():
    PCs = np.zeros((0, 3), f32)
    neighbors = np.zeros((0, 8), np.uint32)
    distances = np.zeros((0, 8), f32)
    for fn in METHODS:
        for num_threads, mp in [(1, False), (1, True), (0, False), (4, False)]:
            out = call(fn, PCs, neighbors, distances, iterations=(2, 2, 2),
                       num_threads=num_threads, match_parallel=mp)
            if (num_threads, mp) != (1, False):
                assert out["neighbor_pair_indptr"][0] == 0


# --- the optimisation -----------------------------------------------------------------------------


@pytest.mark.parametrize("fn", METHODS)
@pytest.mark.parametrize("num_threads, match_parallel", [(1, False)] + PER_CELL_FORMS)
def test_no_iterations(fn, num_threads, match_parallel):
    PCs, neighbors, distances = fake_data(30, d=3)
    out = call(fn, PCs, neighbors, distances, num_threads=num_threads,
               match_parallel=match_parallel)
    expected = (PCs[:, :2].astype(np.float64) * 0.01).astype(f32)
    np.testing.assert_array_equal(out["embedding"], expected)
    assert (out["momentum"] == 0).all() and (out["velocity"] == 0).all()
    assert (out["gradients"] == f32(-7.5)).all()


def tiny_case(fn, num_threads, match_parallel, iterations, max_distance, seed=4):
    N, n, m, f = 12, 3, 2, 3
    PCs, neighbors, distances = make_data(N, d=3, k=6, seed=seed, spread=1.0)
    start = call(fn, PCs, neighbors, distances, n=n, m=m, f=f, seed=seed)
    pairs = start["neighbor_pairs"], start["mid_near_pairs"], start["further_pairs"]
    out = call(fn, PCs, neighbors, distances, n=n, m=m, f=f, seed=seed, iterations=iterations,
               max_distance=max_distance, learning_rate=0.7, num_threads=num_threads,
               match_parallel=match_parallel)
    form = "pair_list" if (num_threads, match_parallel) == (1, False) else "per_cell"
    expected = emulate_optimize(PCs, pairs, iterations, 0.7, form,
                                max_distance if fn == "localmap" else None, seed)
    return out, expected


@pytest.mark.parametrize("fn", METHODS)
@pytest.mark.parametrize("num_threads, match_parallel", [(1, False), (1, True), (0, False),
                                                         (3, False)])
@pytest.mark.parametrize("iterations, max_distance", [
    ((4, 3, 6), 2.0),     # every phase, one redrawing of further pairs (t = 10)
    ((0, 2, 11), 0.5),    # no phase 1; a redrawing at t = 10
    ((0, 0, 12), 0.02),   # phase 3 only: redrawings at t = 0 and 10, many cells too far
    ((3, 0, 0), 2.0),     # phase 1 only
])
def test_iterations_match_emulation(fn, num_threads, match_parallel, iterations, max_distance):
    out, expected = tiny_case(fn, num_threads, match_parallel, iterations, max_distance)
    for key, value in expected.items():
        np.testing.assert_array_equal(out[key], value, err_msg=key)


def test_localmap_without_phase_3_is_pacmap():
    PCs, neighbors, distances = fake_data(300)
    for num_threads, mp in [(1, False), (1, True), (4, False)]:
        a = call("pacmap", PCs, neighbors, distances, iterations=(5, 5, 0),
                 num_threads=num_threads, match_parallel=mp)
        b = call("localmap", PCs, neighbors, distances, iterations=(5, 5, 0), max_distance=-3.0,
                 num_threads=num_threads, match_parallel=mp)
        for key in a:
            np.testing.assert_array_equal(a[key], b[key], err_msg=key)


def test_forms_close_to_each_other():
    PCs, neighbors, distances = fake_data(2000)
    a = call("pacmap", PCs, neighbors, distances, iterations=(10, 10, 10), match_parallel=False)
    b = call("pacmap", PCs, neighbors, distances, iterations=(10, 10, 10), match_parallel=True)
    assert not np.array_equal(a["embedding"], b["embedding"])
    # Adam divides by the gradient's own scale, so rounding differences grow where it is small.
    np.testing.assert_allclose(a["embedding"], b["embedding"], rtol=1e-2, atol=2e-2)


@pytest.fixture(scope="module")
def large():
    # Enough cells for every requested thread to get cells of its own.
    return fake_data(20000, d=4, k=8, seed=11)


@pytest.mark.parametrize("fn", METHODS)
def test_parallel_equals_serial_bit_for_bit(fn, large):
    PCs, neighbors, distances = large
    kw = dict(n=5, m=3, f=6, iterations=(4, 3, 14), max_distance=3.0, seed=77)
    serial = call(fn, PCs, neighbors, distances, num_threads=1, match_parallel=True, **kw)
    for num_threads in (2, 3, 8, 0):
        other = call(fn, PCs, neighbors, distances, num_threads=num_threads, **kw)
        for key in serial:
            np.testing.assert_array_equal(other[key], serial[key], err_msg=f"{key} {num_threads}")
    # Redrawn at t = 10 and t = 20: the pairs differ from those sampled before the stage.
    start = call(fn, PCs, neighbors, distances, num_threads=4, **dict(kw, iterations=(0, 0, 0)))
    assert np.array_equal(start["further_pairs"], serial["further_pairs"]) == (fn == "pacmap")


def test_two_cells_eight_threads():
    PCs = np.array([[0, 1], [2, 3]], f32)
    neighbors = np.array([[1] * 6, [0] * 6], np.uint32)
    distances = np.ones((2, 6), f32)
    a = call("pacmap", PCs, neighbors, distances, n=1, m=0, f=0, iterations=(2, 2, 2),
             num_threads=8)
    b = call("pacmap", PCs, neighbors, distances, n=1, m=0, f=0, iterations=(2, 2, 2),
             num_threads=1)
    for key in a:
        np.testing.assert_array_equal(a[key], b[key])


# --- LocalMAP's redrawing of further pairs --------------------------------------------------------


@pytest.mark.parametrize("match_parallel", [False, True])
@pytest.mark.parametrize("p12, n_it, redrawn_at", [
    (200, 201, 200), (200, 205, 200), (200, 200, None), (205, 210, None), (205, 211, 210),
])
def test_redraw_schedule(p12, n_it, redrawn_at, match_parallel):
    N, seed = 40, 12
    PCs, neighbors, distances = make_data(N, d=3, seed=1, spread=0.3)
    kw = dict(n=3, m=2, f=3, seed=seed, max_distance=0.5, match_parallel=match_parallel,
              learning_rate=0.05)
    before = call("localmap", PCs, neighbors, distances, **kw)
    out = call("localmap", PCs, neighbors, distances, iterations=(p12 // 2, p12 - p12 // 2,
                                                                   n_it - p12), **kw)
    if redrawn_at is None:
        np.testing.assert_array_equal(out["further_pairs"], before["further_pairs"])
        return
    # The embedding after iteration redrawn_at is the final one when nothing runs after it.
    last = call("localmap", PCs, neighbors, distances,
                iterations=(p12 // 2, p12 - p12 // 2, redrawn_at + 1 - p12), **kw)
    expected = emulate_redraw(last["embedding"], before["neighbor_pairs"],
                              before["further_pairs"], seed, redrawn_at, f32(0.5) * f32(0.5))
    assert not np.array_equal(expected, before["further_pairs"])
    np.testing.assert_array_equal(out["further_pairs"], expected)
    if match_parallel:
        indptr, indices = emulate_index(expected)
        np.testing.assert_array_equal(out["further_pair_indptr"], indptr)
        np.testing.assert_array_equal(out["further_pair_indices"], indices)


@pytest.mark.parametrize("max_distance", [0.0, -0.0])
def test_zero_radius_keeps_further_pairs(max_distance):
    PCs, neighbors, distances = fake_data(200)
    before = call("localmap", PCs, neighbors, distances)
    out = call("localmap", PCs, neighbors, distances, iterations=(2, 2, 9),
               max_distance=max_distance)
    np.testing.assert_array_equal(out["further_pairs"], before["further_pairs"])


# --- signal checks --------------------------------------------------------------------------------


@pytest.mark.parametrize("fn", METHODS)
@pytest.mark.parametrize("num_threads, match_parallel", [(1, False), (1, True), (4, False)])
def test_signal_checks_every_eight_iterations(fn, num_threads, match_parallel, large):
    PCs, neighbors, distances = large
    kw = dict(n=5, m=3, f=6, seed=3, max_distance=3.0, num_threads=num_threads,
              match_parallel=match_parallel)

    def run(n_it):
        return call(fn, PCs, neighbors, distances, iterations=(0, 0, n_it), **kw)

    reference = {n_it: run(n_it)["embedding"] for n_it in (7, 8, 16)}

    def interrupted(n_it):
        """Which reference the interrupted run's layout equals; None when the layout is
        untouched: the signal was handled before the call began (on a busy machine the timer
        can fire before it), or, in the per-cell forms, at the check after the index is built.
        The untouched outcome tells nothing and is tried again."""
        for _ in range(5):
            out = outputs(len(PCs), 5, 3, 6)
            run_with_timer_signal(lambda: call(fn, PCs, neighbors, distances,
                                               iterations=(0, 0, n_it), out=out, **kw))
            if not (out["embedding"] == -1).all():
                return [k for k, e in reference.items() if np.array_equal(out["embedding"], e)]
        return None

    # Seven iterations make no check: the run ends, and the handler runs after it.
    assert interrupted(7) in ([7], None)
    # Thirty: the signal stops the run at a check, after iteration 7 or 15.
    assert interrupted(30) in ([8], [16], None)


# --- quality against the pacmap package -----------------------------------------------------------


def clustered(N, d, clusters, seed=0):
    rng = np.random.default_rng(seed)
    centers = rng.normal(0, 1.0, (clusters, d))
    labels = rng.integers(0, clusters, N)
    X = centers[labels] + rng.uniform(0.5, 1.0, clusters)[labels, None] * rng.standard_normal((N, d))
    X -= X.mean(axis=0)
    _, _, vt = np.linalg.svd(X, full_matrices=False)
    return (X @ vt.T).astype(f32), labels


def layout_quality(PCs, labels, Y):
    from sklearn.manifold import trustworthiness
    from sklearn.model_selection import cross_val_score
    from sklearn.neighbors import KNeighborsClassifier
    trust = trustworthiness(PCs, Y, n_neighbors=10)
    knn = cross_val_score(KNeighborsClassifier(10), Y, labels, cv=5).mean()
    t = np.random.default_rng(5).integers(0, len(PCs), (50000, 3))

    def closer(Z):
        Z = Z.astype(np.float64)
        return ((Z[t[:, 0]] - Z[t[:, 1]]) ** 2).sum(1) < ((Z[t[:, 0]] - Z[t[:, 2]]) ** 2).sum(1)

    return np.array([trust, knn, (closer(PCs) == closer(Y)).mean()])


@pytest.mark.parametrize("fn", METHODS)
def test_quality_against_the_pacmap_package(fn):
    pytest.importorskip("pacmap")
    from pacmap import pacmap as package
    from sklearn.neighbors import NearestNeighbors
    PCs, labels = clustered(3000, 20, 8)
    dist, ind = NearestNeighbors(n_neighbors=17, algorithm="kd_tree").fit(PCs).kneighbors(PCs)
    neighbors, distances = ind[:, 1:].astype(np.uint32), (dist[:, 1:] ** 2).astype(f32)
    kw = dict(n=10, m=5, f=20, max_distance=10.0, match_parallel=False)
    start = call(fn, PCs, neighbors, distances, **kw)
    ours = call(fn, PCs, neighbors, distances, iterations=(100, 100, 250), **kw)["embedding"]
    pairs = [np.column_stack([np.repeat(np.arange(len(PCs)), p.shape[1]), p.ravel()])
             .astype(np.int32) for p in (start["neighbor_pairs"], start["mid_near_pairs"],
                                         start["further_pairs"])]
    args = (PCs, 2, *pairs, 1.0, (100, 100, 250), "pca", False, False, [], True)
    # The package redraws LocalMAP's further pairs from numba's generator: seeded for a
    # repeatable comparison.
    import numba

    @numba.njit
    def seed_numba(seed):
        np.random.seed(seed)

    seed_numba(0)
    theirs = package.pacmap(*args)[0] if fn == "pacmap" else package.localmap(*args, 10.0)[0]
    difference = layout_quality(PCs, labels, ours) - layout_quality(PCs, labels, theirs)
    assert (np.abs(difference) <= 0.01).all(), difference
