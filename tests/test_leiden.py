"""leiden: Leiden runs at one and many resolutions, the final labelling of small clusters, the
progress lines, interruption, and refused graphs."""

import collections
import os
import signal
import threading
import time
from fractions import Fraction

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import load
from pcg import srand, rand, randint

leiden_module = load("leiden")
leiden = leiden_module.leiden
multires = leiden_module.leiden_multiresolution

# --- PCG32, to predict the node order of a level -------------------------------------------


def fma(a, b, c):
    return float(Fraction(a) * Fraction(b) + Fraction(c))


# --- A plain reference of a run: community identifier of every cell -------------------------


def reference_communities(indptr, indices, data, resolution, seed):
    """The run written out plainly in Python, node by node. Weights should be dyadic so that
    sums are exact whatever their order."""
    ip = [int(x) for x in indptr]
    ix = [int(x) for x in indices]
    dat = [float(x) for x in np.asarray(data, np.float32)]
    n = len(ip) - 1
    state = [srand(seed)]
    wd = [sum(dat[ip[i]:ip[i + 1]]) for i in range(n)]
    cw = wd[:]
    comm = list(range(n))
    sr = float(np.float32(resolution)) / sum(wd)
    nodes, it, cellmap = n, 0, None
    order = [0] * n
    acc = [0.0] * n

    def row(i):
        s, e = ip[i], ip[i + 1]
        if it > 0 and s < e and ix[s] == i:
            s += 1
        return s, e

    while nodes > 0:
        for i in range(nodes):
            j = randint(i + 1, state)
            order[i] = order[j]
            order[j] = i
        queue, waiting = collections.deque(), set()

        def evaluate(i):
            s, e = row(i)
            c, k = comm[i], wd[i]
            kc = cw[c]
            for j in range(s, e):
                acc[comm[ix[j]]] += dat[j]
            sk = sr * k
            base = fma(k - kc, sk, acc[c])
            acc[c] = 0.0
            if s == e:
                return False
            best, new = base, c
            for j in range(s, e):
                d = comm[ix[j]]
                w = acc[d]
                if w > 0:
                    acc[d] = 0.0
                    delta = fma(-sk, cw[d], w)
                    if delta > best:
                        best, new = delta, d
            if not best > base:
                return False
            cw[new] += k
            comm[i] = new
            cw[c] -= k
            for j in range(s, e):
                v = ix[j]
                if comm[v] != new and v not in waiting:
                    waiting.add(v)
                    queue.append(v)
            return True

        moved = False
        for p in range(nodes):
            moved |= evaluate(order[p])
        if not moved:
            break
        while queue:
            v = queue.popleft()
            waiting.discard(v)
            evaluate(v)

        ref = list(range(nodes))
        rcw = wd[:nodes]
        size = [1] * nodes
        o2c, c2o = {}, []
        for i in range(nodes):
            r = ref[i]
            if size[r] != 1:
                o2c[r] = len(c2o)
                c2o.append(r)
                continue
            cc = comm[i]
            s, e = row(i)
            for j in range(s, e):
                acc[ref[ix[j]]] += dat[j]
            acc[r] = 0.0
            sk = sr * wd[i]
            best, new = 0.0, r
            for j in range(s, e):
                v = ix[j]
                rr = ref[v]
                w = acc[rr]
                if w > 0:
                    acc[rr] = 0.0
                    if comm[v] == cc:
                        delta = fma(-sk, rcw[rr], w)
                        if delta > best:
                            best, new = delta, rr
            if best > 0:
                rcw[new] += wd[i]
                ref[i] = new
                size[new] += 1
                size[r] = 0
            else:
                o2c[r] = len(c2o)
                c2o.append(r)
        nr = len(c2o)
        ref = [o2c[r] for r in ref]
        cellmap = ref[:] if it == 0 else [ref[x] for x in cellmap]
        blocks = [[] for _ in range(nr)]
        for i in range(nodes):
            blocks[ref[i]].append(i)
        nip, nix, nd = [0], [], []
        for c in range(nr):
            sums = {}
            for u in blocks[c]:
                s, e = ip[u], ip[u + 1]
                if it > 0 and s < e and ix[s] == u:
                    sums[c] = sums.get(c, 0.0) + 2 * dat[s]
                    s += 1
                for j in range(s, e):
                    d = ref[ix[j]]
                    sums[d] = sums.get(d, 0.0) + dat[j]
            x = 0.5 * sums.get(c, 0.0)
            if x != 0:
                nix.append(c)
                nd.append(float(np.float32(x)))
            for d, w in sums.items():
                if d != c:
                    nix.append(d)
                    nd.append(float(np.float32(w)))
            nip.append(len(nix))
        ip, ix, dat = nip, nix, nd
        comm[:nr] = [comm[c2o[c]] for c in range(nr)]
        wd[:nr] = [rcw[c2o[c]] for c in range(nr)]
        nodes = nr
        it += 1
    if it == 0:
        return None
    return np.array([comm[x] for x in cellmap])


def labels_of(identifiers):
    """Labels 0 .. K-1 in increasing order of identifier (every community kept)."""
    return np.unique(identifiers, return_inverse=True)[1]


# --- Graphs --------------------------------------------------------------------------------


def csr(n, edges, weights=None, index=np.int32, symmetric=True):
    """(data, indices, indptr) of a graph from an edge list, rows in order of the list."""
    weights = [1.0] * len(edges) if weights is None else weights
    rows = [[] for _ in range(n)]
    for (u, v), w in zip(edges, weights):
        rows[u].append((v, w))
        if symmetric and u != v:
            rows[v].append((u, w))
    indptr = np.zeros(n + 1, index)
    indptr[1:] = np.cumsum([len(r) for r in rows])
    indices = np.array([v for r in rows for v, _ in r], index)
    data = np.array([w for r in rows for _, w in r], np.float32)
    return data, indices, indptr


def clique_edges(first, size):
    return [(first + a, first + b) for a in range(size) for b in range(a + 1, size)]


def random_dyadic_graph(rng, n, degree, self_loops=False, duplicates=False, zero_fraction=0.0):
    """A symmetric random graph with weights in multiples of 1/4 (exact sums), unsorted rows;
    duplicates repeat an edge in both of its rows, zero weights are zero in both."""
    m = n * degree // 2
    u = rng.integers(0, n, m)
    v = rng.integers(0, n, m)
    if not self_loops:
        keep = u != v
        u, v = u[keep], v[keep]
    w = rng.integers(1, 9, len(u)) / 4.0
    if duplicates:
        extra = rng.integers(0, len(u), len(u) // 5)
        u, v, w = (np.concatenate([a, a[extra]]) for a in (u, v, w))
    w[rng.random(len(w)) < zero_fraction] = 0.0
    off = u != v
    rows = np.concatenate([u, v[off]])
    cols = np.concatenate([v, u[off]])
    vals = np.concatenate([w, w[off]]).astype(np.float32)
    perm = rng.permutation(len(rows))
    rows, cols, vals = rows[perm], cols[perm], vals[perm]
    order = np.argsort(rows, kind="stable")
    indptr = np.zeros(n + 1, np.int32)
    indptr[1:] = np.cumsum(np.bincount(rows, minlength=n))
    return vals[order], cols[order].astype(np.int32), indptr


def snn_graph(rng, n, k=15, num_clusters=12, dims=10, spread=4.0):
    """Shared-neighbour graph (Jaccard weights) of a Gaussian mixture, with its kNN matrix;
    clusters have unit spread around centres spread by `spread`."""
    centers = rng.normal(0, spread, (num_clusters, dims))
    X = centers[rng.integers(0, num_clusters, n)] + rng.normal(0, 1, (n, dims))
    sq = (X * X).sum(1)
    neighbors = np.empty((n, k), np.uint32)
    for start in range(0, n, 2048):
        block = sq[start:start + 2048, None] - 2 * X[start:start + 2048] @ X.T + sq[None, :]
        block[np.arange(len(block)), np.arange(start, start + len(block))] = np.inf
        part = np.argpartition(block, k, axis=1)[:, :k]
        dist = np.take_along_axis(block, part, 1)
        neighbors[start:start + 2048] = np.take_along_axis(part, np.argsort(dist, 1), 1)
    A = sp.csr_matrix((np.ones(n * k, np.float32), neighbors.ravel().astype(np.int64),
                       np.arange(0, n * k + 1, k)), shape=(n, n))
    shared = (A @ A.T).tocsr()
    shared.setdiag(0)
    shared.eliminate_zeros()
    shared.data = shared.data / (2 * k - shared.data)
    shared = shared.astype(np.float32).tocsr()
    # The product leaves rows unsorted, and scipy sorts them in place on first use (sum()
    # does): sort now, and hand the run copies, so data and indices can never fall out of step.
    shared.sort_indices()
    return (shared.data.copy(), shared.indices.astype(np.int32), shared.indptr.astype(np.int32),
            neighbors, shared)


@pytest.fixture(scope="module")
def snn3000():
    return snn_graph(np.random.default_rng(7), 3000)


def modularity(matrix, labels, resolution):
    """Modularity with a resolution parameter, one evaluator for every method."""
    total = matrix.sum()
    degrees = np.asarray(matrix.sum(1)).ravel()
    coo = matrix.tocoo()
    inside = coo.data[labels[coo.row] == labels[coo.col]].sum()
    community = np.bincount(labels, weights=degrees)
    return inside / total - resolution * (community ** 2).sum() / total ** 2


def run(graph, neighbors=None, resolution=1.0, min_cluster_size=1, seed=0, verbose=False,
        out=None):
    data, indices, indptr = graph
    n = len(indptr) - 1
    out = np.full(n, 0xFFFFFFFF, np.uint32) if out is None else out
    result = leiden(data, indices, indptr, neighbors, out, resolution, min_cluster_size, seed,
                    verbose)
    return result, out


def run_multi(graph, resolutions, neighbors=None, min_cluster_size=1, seed=0, num_threads=2):
    data, indices, indptr = graph
    n = len(indptr) - 1
    resolutions = np.asarray(resolutions, np.float32)
    out = np.full((len(resolutions), n), 0xFFFFFFFF, np.uint32)
    counts = np.full(len(resolutions), 0xFFFFFFFF, np.uint32)
    flags = multires(data, indices, indptr, neighbors, out, counts, resolutions,
                     min_cluster_size, seed, num_threads)
    return flags, out, counts


# --- The run against the plain reference ---------------------------------------------------


@pytest.mark.parametrize("index", [np.int32, np.int64])
@pytest.mark.parametrize("case", [
    dict(n=60, degree=4, seed=1, resolution=1.0),
    dict(n=120, degree=6, seed=2, resolution=0.5),
    dict(n=200, degree=3, seed=3, resolution=1.7, self_loops=True),
    dict(n=150, degree=8, seed=4, resolution=0.3, duplicates=True),
    dict(n=250, degree=2, seed=5, resolution=1.0),
    # the aggregated graphs outgrow their first allocation at levels 0 and 1
    dict(n=3000, degree=6, seed=8, resolution=2.0),
])
def test_run_equals_plain_reference(case, index):
    rng = np.random.default_rng(case["seed"])
    data, indices, indptr = random_dyadic_graph(rng, case["n"], case["degree"],
                                                case.get("self_loops", False),
                                                case.get("duplicates", False))
    expected = reference_communities(indptr, indices, data, case["resolution"], case["seed"])
    (k, too_large, self_neighbors), out = run(
        (data, indices.astype(index), indptr.astype(index)),
        resolution=case["resolution"], seed=case["seed"])
    assert not too_large and not self_neighbors
    assert k == len(np.unique(expected))
    np.testing.assert_array_equal(out, labels_of(expected))


def test_ring_of_cliques_goes_through_several_levels(capsys):
    """Cliques joined in a ring by single edges: cliques merge first, then neighbouring
    cliques at later levels, so both buffer sets of aggregated graphs are written and reused."""
    size, count = 4, 40
    edges = [e for c in range(count) for e in clique_edges(c * size, size)]
    edges += [(c * size, ((c + 1) % count) * size + 1) for c in range(count)]
    graph = csr(size * count, edges)
    (k, _, _), out = run(graph, resolution=0.05, seed=3, verbose=True)
    lines = capsys.readouterr().out.splitlines()
    assert sum("aggregation" in line for line in lines) >= 3
    expected = reference_communities(graph[2], graph[1], graph[0], 0.05, 3)
    np.testing.assert_array_equal(out, labels_of(expected))


# --- Worked examples and messages ----------------------------------------------------------


@pytest.mark.parametrize("resolution", [0.0, 1.0, 1.99])
@pytest.mark.parametrize("seed", [0, 1, 2, 3])
def test_two_cells_join(resolution, seed):
    (k, too_large, self_neighbors), out = run(csr(2, [(0, 1)], [2.5]), resolution=resolution,
                                              seed=seed)
    assert (k, too_large, self_neighbors) == (1, False, False)
    np.testing.assert_array_equal(out, [0, 0])


NO_MOVE = "every cell ended up in a cluster by itself"
UNSET = 0xFFFFFFFF


@pytest.mark.parametrize("graph, resolution, message", [
    (csr(0, []), 1.0, NO_MOVE),
    (csr(4, []), 1.0, NO_MOVE),
    (csr(2, [(0, 1)]), 2.0, NO_MOVE + "; consider decreasing resolution"),
    (csr(3, [(0, 1), (1, 2)], [0.0, 0.0]), 1.0, NO_MOVE),
    (csr(1, [(0, 0)]), 1.0, NO_MOVE),
])
def test_no_move_at_first_level(graph, resolution, message):
    with pytest.raises(ValueError) as info:
        run(graph, resolution=resolution)
    assert str(info.value) == message


def test_resolution_one_adds_no_hint():
    # A cell alone with a self-loop never moves, whatever the resolution.
    with pytest.raises(ValueError, match=r"^every cell ended up in a cluster by itself$"):
        run(csr(1, [(0, 0)]), resolution=1.0)
    with pytest.raises(ValueError, match="; consider decreasing resolution$"):
        run(csr(1, [(0, 0)]), resolution=1.5)


def test_progress_lines(capsys):
    # Two cliques: level 0 merges each, level 1 moves nothing.
    graph = csr(8, clique_edges(0, 4) + clique_edges(4, 4))
    result, out = run(graph, verbose=True)
    lines = capsys.readouterr().out.splitlines()
    assert lines == ["Leiden iteration 0, move phase: 8 nodes", "Leiden iteration 0, refinement",
                     "Leiden iteration 0, aggregation", "Leiden iteration 1, move phase: 2 nodes"]
    for quiet in (False, 0, None):
        again, out2 = run(graph, verbose=quiet)
        assert again == result
        np.testing.assert_array_equal(out, out2)
    assert capsys.readouterr().out == ""


def test_progress_counts_have_separators(capsys):
    n = 1500
    graph = csr(n, [(2 * i, 2 * i + 1) for i in range(n // 2)])
    run(graph, verbose=True)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "Leiden iteration 0, move phase: 1,500 nodes"
    assert lines[-1] == "Leiden iteration 1, move phase: 750 nodes"


@pytest.mark.parametrize("indptr", [np.zeros(1, np.int32), np.zeros(0, np.int32)])
def test_no_lines_before_the_level_loop(capsys, indptr):
    error = RuntimeError if len(indptr) == 0 else ValueError
    with pytest.raises(error):
        leiden(np.zeros(0, np.float32), np.zeros(0, np.int32), indptr, None,
               np.zeros(0, np.uint32), 1.0, 1, 0, True)
    assert capsys.readouterr().out == ""


def test_first_level_without_move_prints_one_line(capsys):
    with pytest.raises(ValueError):
        run(csr(3, []), verbose=True)
    assert capsys.readouterr().out == "Leiden iteration 0, move phase: 3 nodes\n"


def test_failing_print_ends_the_call(monkeypatch):
    class Closed:
        def write(self, s):
            raise OSError("stdout closed")

        def flush(self):
            pass

    monkeypatch.setattr("sys.stdout", Closed())
    out = np.full(4, UNSET, np.uint32)
    with pytest.raises(OSError, match="stdout closed"):
        run(csr(4, clique_edges(0, 4)), verbose=True, out=out)
    assert (out == UNSET).all()  # the first line failed, before any work


# --- Final labelling of small clusters -----------------------------------------------------

# Two 5-cliques (cells 0-4 and 5-9) and two isolated cells 10 and 11: with min_cluster_size 2
# the cliques become clusters 0 and 1, and 10 and 11 need a neighbour's label.
CLIQUES = csr(12, clique_edges(0, 5) + clique_edges(5, 5))


def neighbor_matrix(rows, k=3, n=12):
    """Every row points at cells of the first clique, except the rows given."""
    m = np.tile(np.array([1, 2, 3][:k], np.uint32), (n, 1))
    m[0] = [1, 2, 3][:k]
    m[1:5] = np.array([0, 2, 3][:k], np.uint32)
    for i, r in rows.items():
        m[i] = r
    return m


@pytest.mark.parametrize("rows, expected_result, expected_tail", [
    # a later small neighbour is skipped, an earlier cell gives its label
    ({10: [11, 3, 7], 11: [7, 0, 1]}, (2, False, False), [0, 1]),
    # the larger index takes a label through the smaller one, whose community was small
    ({10: [6, 11, 0], 11: [10, 0, 1]}, (2, False, False), [1, 1]),
    # an index past the cells before any acceptable neighbour stops the labelling there
    ({10: [12, 3, 7]}, (2, True, False), [10, 11]),
    # the same index after an accepted neighbour is never seen
    ({10: [3, 12, 7], 11: [7, 99, 99]}, (2, False, False), [0, 1]),
    # a row listing its own cell first
    ({10: [10, 3, 7]}, (2, False, True), [10, 11]),
    # a row listing its own cell after an accepted neighbour
    ({10: [8, 10, 7], 11: [11, 1, 1]}, (2, False, True), [1, 11]),
])
def test_small_clusters_take_a_neighbor_label(rows, expected_result, expected_tail):
    result, out = run(CLIQUES, neighbor_matrix(rows), min_cluster_size=2)
    assert result == expected_result
    assert list(out[:5]) == [0] * 5 and list(out[5:10]) == [1] * 5
    assert list(out[10:]) == expected_tail


def test_min_cluster_size_zero_and_one():
    (k, _, _), out = run(CLIQUES, None, min_cluster_size=0)
    assert k == 12
    # Each cell's label is its community's identifier: a cell of its own clique.
    assert len(set(out[:5])) == 1 and out[0] < 5
    assert len(set(out[5:10])) == 1 and 5 <= out[5] < 10
    assert list(out[10:]) == [10, 11]
    (k, _, _), out = run(CLIQUES, None, min_cluster_size=1)
    assert k == 4
    assert list(out) == [0] * 5 + [1] * 5 + [2, 3]


@pytest.mark.parametrize("min_cluster_size, k, resolution, message", [
    (100, 3, 1.0, "cell 0 and all of its 3 nearest neighbors are in clusters smaller than "
                  "min_cluster_size (100), so it cannot be assigned a cluster label; consider "
                  "decreasing min_cluster_size"),
    (1000, 3, 1.25, "cell 0 and all of its 3 nearest neighbors are in clusters smaller than "
                    "min_cluster_size (1,000), so it cannot be assigned a cluster label; "
                    "consider decreasing min_cluster_size and/or resolution"),
    (2, 0, 1.0, "cell 10 and all of its 0 nearest neighbors are in clusters smaller than "
                "min_cluster_size (2), so it cannot be assigned a cluster label; consider "
                "decreasing min_cluster_size"),
])
def test_cell_without_acceptable_neighbor(min_cluster_size, k, resolution, message):
    neighbors = neighbor_matrix({}, k=k)
    out = np.full(12, UNSET, np.uint32)
    with pytest.raises(ValueError) as info:
        run(CLIQUES, neighbors, resolution=resolution, min_cluster_size=min_cluster_size,
            out=out)
    assert str(info.value) == message
    if min_cluster_size == 2:
        assert list(out[:10]) == [0] * 5 + [1] * 5 and list(out[10:]) == [10, 11]


def test_neighbors_none():
    with pytest.raises(TypeError, match="^'NoneType' is not iterable$"):
        run(CLIQUES, None, min_cluster_size=2)
    # Not needed when no cluster is small.
    assert run(CLIQUES, None, min_cluster_size=1)[0] == (4, False, False)


def test_neighbors_without_the_row_needed():
    # Rows are read only for cells that need them; a missing one is refused, not read.
    short = neighbor_matrix({10: [3, 3, 3]})[:11]
    with pytest.raises(ValueError, match="^cell 11 is in a cluster smaller than "
                                         "min_cluster_size .* neighbors has only 11 rows$"):
        run(CLIQUES, short, min_cluster_size=2)
    assert run(CLIQUES, short[:5], min_cluster_size=1)[0] == (4, False, False)


# --- Determinism and the multi-resolution form ---------------------------------------------


def test_same_seed_same_labels(snn3000):
    data, indices, indptr, neighbors, _ = snn3000
    first = run((data, indices, indptr), neighbors, seed=5, min_cluster_size=5)
    again = run((data, indices, indptr), neighbors, seed=5, min_cluster_size=5)
    assert first[0] == again[0]
    np.testing.assert_array_equal(first[1], again[1])
    wide = run((data, indices.astype(np.int64), indptr.astype(np.int64)), neighbors, seed=5,
               min_cluster_size=5)
    np.testing.assert_array_equal(first[1], wide[1])


@pytest.mark.parametrize("num_threads", [1, 2, 8, 0, 2 ** 32 - 1])
def test_multiresolution_rows_equal_single_runs(snn3000, num_threads):
    data, indices, indptr, neighbors, _ = snn3000
    resolutions = [0.2, 1.0, 0.5, 1.0, 2.0, 5.0]
    flags, out, counts = run_multi((data, indices, indptr), resolutions, neighbors,
                                   min_cluster_size=10, seed=11, num_threads=num_threads)
    assert flags == (False, False)
    for r, resolution in enumerate(resolutions):
        (k, _, _), single = run((data, indices, indptr), neighbors, resolution=resolution,
                                min_cluster_size=10, seed=11)
        assert counts[r] == k
        np.testing.assert_array_equal(out[r], single)
    np.testing.assert_array_equal(out[1], out[3])


def test_multiresolution_empty_resolutions():
    data, indices, indptr = CLIQUES
    out = np.full((0, 0), UNSET, np.uint32)
    assert multires(data, indices, indptr, None, out, np.zeros(0, np.uint32),
                    np.zeros(0, np.float32), 1, 0, 4) == (False, False)


def test_multiresolution_larger_outputs_and_other_thread():
    data, indices, indptr = CLIQUES
    out = np.full((3, 20), UNSET, np.uint32)
    counts = np.full(4, UNSET, np.uint32)
    box = {}

    def call():
        box["flags"] = multires(data, indices, indptr, None, out, counts,
                                np.array([1.0, 0.5], np.float32), 1, 0, 3)

    worker = threading.Thread(target=call)
    worker.start()
    worker.join()
    assert box["flags"] == (False, False)
    assert list(counts) == [4, 4, UNSET, UNSET]
    assert list(out[0, :12]) == [0] * 5 + [1] * 5 + [2, 3]
    assert (out[0, 12:] == UNSET).all() and (out[2] == UNSET).all()


# A 5-clique, a pair and another 5-clique: at resolution 10 the cliques stay apart and only the
# pair merges; at 1 everything is kept; at 100 nothing moves.
MIXED = csr(12, clique_edges(0, 5) + [(5, 6)] + clique_edges(7, 5))


def test_multiresolution_flags_and_messages():
    neighbors = np.tile(np.array([5, 6, 1], np.uint32), (12, 1))
    neighbors[0] = [99, 5, 6]
    flags, out, counts = run_multi(MIXED, [1.0, 10.0], neighbors, min_cluster_size=2)
    assert flags == (True, False)
    assert list(counts) == [3, 1]
    assert list(out[0]) == [0] * 5 + [1, 1] + [2] * 5
    assert out[1, 0] == 0  # the flag stopped the labelling at cell 0: an identifier remains

    with pytest.raises(ValueError) as info:
        run_multi(MIXED, [1.0, 10.0, 100.0], neighbors, min_cluster_size=2, num_threads=1)
    assert str(info.value) == (NO_MOVE + "; consider decreasing resolution "
                               "(resolution = 100.0)")


@pytest.mark.parametrize("resolution, text", [
    (0.3, NO_MOVE + " (resolution = 0.30000001192092896)"),
    (2.0, NO_MOVE + "; consider decreasing resolution (resolution = 2.0)"),
])
def test_multiresolution_message_suffix(resolution, text):
    with pytest.raises(ValueError) as info:
        run_multi(csr(2, [(0, 1)], [1.0]) if resolution == 2.0 else csr(3, []), [resolution])
    assert str(info.value) == text


def test_multiresolution_label_failure_suffix():
    neighbors = np.tile(np.array([1, 2, 3], np.uint32), (12, 1))
    with pytest.raises(ValueError, match=r"consider decreasing min_cluster_size and/or "
                                         r"resolution \(resolution = 1.5\)$"):
        run_multi(CLIQUES, [1.5], neighbors, min_cluster_size=50)
    with pytest.raises(TypeError, match="^'NoneType' is not iterable$"):
        run_multi(CLIQUES, [1.0], None, min_cluster_size=2)


# --- Refused arguments and malformed graphs ------------------------------------------------


def good_graph():
    return csr(4, [(0, 1), (1, 2), (2, 3)])


def mutate(change):
    data, indices, indptr = (a.copy() for a in good_graph())
    return change(data, indices, indptr) or (data, indices, indptr)


def set_at(name, position, value):
    def change(data, indices, indptr):
        {"data": data, "indices": indices, "indptr": indptr}[name][position] = value
    return change


MALFORMED = [
    pytest.param(set_at("indptr", 0, 1), ValueError, r"indptr\[0\] is 1", id="first-pointer"),
    pytest.param(set_at("indptr", 2, 0), ValueError, "indptr decreases at row 1", id="decreasing"),
    pytest.param(set_at("indptr", 4, 7), ValueError, "indptr ends at 7, but indices has only 6",
                 id="past-indices"),
    pytest.param(lambda d, i, p: (d[:5], i, p), ValueError, "data has only 5", id="past-data"),
    pytest.param(set_at("indices", 3, -1), ValueError, r"indices\[3\] is -1", id="negative"),
    pytest.param(set_at("indices", 5, 4), ValueError, r"indices\[5\] is 4, outside \[0, 4\)",
                 id="index-past-cells"),
    pytest.param(set_at("data", 2, np.nan), ValueError, r"data\[2\] is nan", id="nan"),
    pytest.param(set_at("data", 1, np.inf), ValueError, r"data\[1\] is inf", id="inf"),
    pytest.param(set_at("data", 0, -0.5), ValueError, r"data\[0\] is -0.5", id="negative-weight"),
    pytest.param(lambda d, i, p: (d, i, p[:0]), RuntimeError, "indptr is empty", id="empty-indptr"),
    pytest.param(lambda d, i, p: (d, i, None), RuntimeError, "indptr is empty", id="none-indptr"),
    pytest.param(lambda d, i, p: (d, i, p.astype(np.int64)), ValueError, None, id="mixed-types"),
    pytest.param(lambda d, i, p: (d, i.astype(np.uint32), p), TypeError, None, id="uint32-indices"),
    pytest.param(lambda d, i, p: (d, None, p), ValueError, "indices has only 0", id="none-indices"),
    pytest.param(lambda d, i, p: (d.astype(np.float64), i, p), ValueError, None, id="float64-data"),
    pytest.param(lambda d, i, p: (np.lib.stride_tricks.as_strided(d, writeable=False), i, p),
                 ValueError, None, id="read-only-data"),
    pytest.param(lambda d, i, p: (None, i, p), ValueError, "data has only 0", id="none-data"),
]


@pytest.mark.parametrize("change, error, message", MALFORMED)
def test_malformed_graph_is_refused(change, error, message):
    data, indices, indptr = mutate(change)
    with pytest.raises(error, match=message):
        leiden(data, indices, indptr, None, np.zeros(4, np.uint32), 1.0, 1, 0, False)
    out = np.full((1, 4), UNSET, np.uint32)
    counts = np.full(1, UNSET, np.uint32)
    with pytest.raises(error, match=message):
        multires(data, indices, indptr, None, out, counts, np.ones(1, np.float32), 1, 0, 2)
    assert (out == UNSET).all() and (counts == UNSET).all()


BETWEEN = [(a, b) for a in range(3) for b in range(3, 6)]


@pytest.mark.parametrize("edges, weights", [
    # one zero-weight edge inside a clique and one between the cliques
    (clique_edges(0, 3) + clique_edges(3, 3) + [(2, 3)], [1.0] * 3 + [0.0, 1.0, 1.0] + [0.0]),
    # every pair of the two cliques joined by a zero weight: the next level has 2 nodes and room
    # for 4 entries, so each pair of refined communities may be written once only
    (clique_edges(0, 3) + clique_edges(3, 3) + BETWEEN, [1.0] * 6 + [0.0] * 9),
], ids=["few", "all-pairs"])
def test_zero_weights_are_accepted(edges, weights):
    data, indices, indptr = csr(6, edges, weights)
    (k, _, _), out = run((data, indices, indptr))
    assert k == 2 and list(out) == [0, 0, 0, 1, 1, 1]


@pytest.mark.parametrize("resolution", [0.5, 1.0])
@pytest.mark.parametrize("seed", range(4))
def test_many_zero_weights(seed, resolution):
    """Zero-weight entries to a refined community must not give it two entries in one row of
    the next graph (the aggregated buffers hold one per pair); the run equals the reference."""
    rng = np.random.default_rng(seed)
    data, indices, indptr = random_dyadic_graph(rng, 300, 12, duplicates=True, zero_fraction=0.6)
    (k, _, _), out = run((data, indices, indptr), resolution=resolution, seed=seed)
    expected = reference_communities(indptr, indices, data, resolution, seed)
    np.testing.assert_array_equal(out, labels_of(expected))


@pytest.mark.parametrize("seed", range(4))
def test_joined_node_is_never_alone(seed):
    """Cell 0 (weight 1) joins cell 1's refined community, whose weight 1e30 + 1 does not change
    by adding 1: cell 1 must still count as joined, found its refined community and stay."""
    graph = csr(3, [(0, 1), (1, 2)], [1.0, 1e30])
    (k, _, _), out = run(graph, resolution=0.5, seed=seed)
    assert k == 1 and list(out) == [0, 0, 0]
    expected = reference_communities(graph[2], graph[1], graph[0], 0.5, seed)
    np.testing.assert_array_equal(out, labels_of(expected))


def test_output_arrays_too_small():
    data, indices, indptr = good_graph()
    with pytest.raises(ValueError, match="final_communities has 3 elements, but the graph has 4"):
        leiden(data, indices, indptr, None, np.zeros(3, np.uint32), 1.0, 1, 0, False)
    res = np.ones(2, np.float32)
    with pytest.raises(ValueError, match=r"final_communities has shape \(1, 4\)"):
        multires(data, indices, indptr, None, np.zeros((1, 4), np.uint32),
                 np.zeros(2, np.uint32), res, 1, 0, 1)
    with pytest.raises(ValueError, match=r"final_communities has shape \(2, 3\)"):
        multires(data, indices, indptr, None, np.zeros((2, 3), np.uint32),
                 np.zeros(2, np.uint32), res, 1, 0, 1)
    with pytest.raises(ValueError, match="num_final_communities has 1 elements"):
        multires(data, indices, indptr, None, np.zeros((2, 4), np.uint32),
                 np.zeros(1, np.uint32), res, 1, 0, 1)


@pytest.mark.parametrize("position, value, error", [
    (6, -1, OverflowError),           # min_cluster_size
    (6, 2 ** 32, OverflowError),
    (6, "3", TypeError),
    (7, -1, OverflowError),           # seed
    (7, 2 ** 64, OverflowError),
    (7, None, TypeError),
    (5, "fast", TypeError),           # resolution
])
def test_scalar_arguments(position, value, error):
    args = list(good_graph()) + [None, np.zeros(4, np.uint32), 1.0, 1, 0, False]
    args[position] = value
    with pytest.raises(error):
        leiden(*args)


def test_argument_forms():
    data, indices, indptr = good_graph()
    out = np.zeros(4, np.uint32)
    by_keyword = leiden(data=data, indices=indices, indptr=indptr, neighbors=None,
                        final_communities=out, resolution=np.float64(0.1),
                        min_cluster_size=1.9, seed=2 ** 64 - 1, verbose=False)
    again = np.zeros(4, np.uint32)
    assert leiden(data, indices, indptr, None, again, np.float32(0.1), 1, 2 ** 64 - 1, 0) == by_keyword
    np.testing.assert_array_equal(out, again)
    neighbors = np.zeros((4, 2), np.uint32)
    neighbors.flags.writeable = False
    leiden(data, indices, indptr, neighbors, out, 1.0, 1, 0, False)
    with pytest.raises(TypeError):
        leiden(data, indices, indptr, None, out, 1.0, 1, 0)
    with pytest.raises(TypeError):
        multires(data, indices, indptr, None, out, 1.0, 1, 0, 1, 1, extra=1)
    with pytest.raises(OverflowError):
        multires(data, indices, indptr, None, np.zeros((1, 4), np.uint32),
                 np.zeros(1, np.uint32), np.ones(1, np.float32), 1, 0, -1)


# --- Interruption --------------------------------------------------------------------------


class Interrupted(Exception):
    pass


@pytest.fixture(scope="module")
def big_graph():
    """A sparse random graph of 400,000 cells: every pass of a level crosses several poll
    points."""
    rng = np.random.default_rng(3)
    n = 400_000
    data, indices, indptr = random_dyadic_graph(rng, n, 8)
    return data, indices, indptr


def test_single_resolution_stops_at_a_poll_point(big_graph):
    data, indices, indptr = big_graph
    n = len(indptr) - 1
    start = time.perf_counter()
    run(big_graph)
    full = time.perf_counter() - start

    def handler(signum, frame):
        raise Interrupted

    previous = signal.signal(signal.SIGALRM, handler)
    out = np.full(n, UNSET, np.uint32)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.002)
        start = time.perf_counter()
        with pytest.raises(Interrupted):
            leiden(data, indices, indptr, None, out, 1.0, 1, 0, False)
        stopped = time.perf_counter() - start
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert stopped < full / 2


def test_multiresolution_interrupt_gives_one_keyboard_interrupt(big_graph):
    data, indices, indptr = big_graph
    n = len(indptr) - 1
    resolutions = np.array([0.5, 1.0, 2.0, 4.0], np.float32)
    out = np.full((4, n), UNSET, np.uint32)
    counts = np.full(4, UNSET, np.uint32)
    receiver, sender = socket_pair()
    original = signal.set_wakeup_fd(sender.fileno())
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    try:
        timer.start()
        start = time.perf_counter()
        with pytest.raises(KeyboardInterrupt):
            multires(data, indices, indptr, None, out, counts, resolutions, 1, 0, 2)
        stopped = time.perf_counter() - start
        # The previous wake-up descriptor is back and got the signal's byte.
        assert signal.set_wakeup_fd(sender.fileno()) == sender.fileno()
        assert receiver.recv(16) == bytes([signal.SIGINT])
    finally:
        timer.cancel()
        signal.set_wakeup_fd(original)
        receiver.close()
        sender.close()
    # Interrupted runs leave their counts unwritten.
    assert (counts == UNSET).sum() >= 1
    assert stopped < 30


def socket_pair():
    import socket

    receiver, sender = socket.socketpair()
    receiver.setblocking(False)
    sender.setblocking(False)
    return receiver, sender


# --- Quality against the peer --------------------------------------------------------------


@pytest.mark.parametrize("resolution", [0.2, 0.5, 1.0, 2.0, 5.0])
def test_modularity_matches_peer(snn3000, resolution):
    leidenalg = pytest.importorskip("leidenalg")
    igraph = pytest.importorskip("igraph")
    data, indices, indptr, neighbors, matrix = snn3000
    upper = sp.triu(matrix, 1).tocoo()
    g = igraph.Graph(n=matrix.shape[0], edges=np.column_stack([upper.row, upper.col]).tolist(),
                     edge_attrs={"weight": upper.data.astype(float)})
    peer = []
    for seed in range(5):
        p = leidenalg.find_partition(g, leidenalg.RBConfigurationVertexPartition,
                                     weights="weight", resolution_parameter=resolution,
                                     seed=seed)
        peer.append(modularity(matrix, np.array(p.membership), resolution))
    # The evaluator must not have reordered the rows under the arrays the run reads.
    np.testing.assert_array_equal(indices, matrix.indices)
    np.testing.assert_array_equal(data, matrix.data)
    _, out = run((data, indices, indptr), neighbors, resolution=resolution, seed=0)
    ours = modularity(matrix, out.astype(np.int64), resolution)
    assert ours >= 0.995 * np.median(peer)


# --- Start-up ------------------------------------------------------------------------------


def run_python(code, **environment):
    import subprocess
    import sys
    import textwrap

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in __import__("sys").path if p),
               **environment)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, timeout=120)


def test_module_globals():
    import socket

    assert leiden_module.threading is threading
    assert leiden_module.set_wakeup_fd is signal.set_wakeup_fd
    assert leiden_module.socketpair is socket.socketpair
    assert load("leiden") is leiden_module


def test_start_up_refusals():
    path = leiden_module.__name__
    aux_path = path.rsplit(".", 1)[0] + ".auxkit"
    result = run_python(f"""
        import ctypes, importlib.util, sys
        import {aux_path} as aux
        get_name = ctypes.pythonapi.PyCapsule_GetName
        get_name.restype = ctypes.c_char_p
        get_name.argtypes = [ctypes.py_object]
        get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
        get_pointer.restype = ctypes.c_void_p
        get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
        new = ctypes.pythonapi.PyCapsule_New
        new.restype = ctypes.py_object
        new.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
        good = aux.native_exports["srand"]
        name = get_name(good)
        bad_name = ctypes.create_string_buffer(name.replace(b"uint64_t (", b"uint32_t ("))
        aux.native_exports["srand"] = new(get_pointer(good, name), ctypes.addressof(bad_name), None)
        try:
            import {path}
        except TypeError as e:
            print("TYPE:", "srand" in str(e))
        aux.native_exports["srand"] = good
        spec = importlib.util.find_spec("{path}")
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(first)
        try:
            spec.loader.exec_module(second)
        except RuntimeError as e:
            print("REFUSED:", e)
        print("DOC:", first.__doc__)
    """)
    assert "TYPE: True" in result.stdout, result.stderr
    assert ("REFUSED: Module 'leiden' has already been imported. Re-initialisation is not "
            "supported.") in result.stdout, result.stderr
    assert "DOC: Leiden community detection at one or many resolutions." in result.stdout


# --- Several failing runs ---------------------------------------------------------------------


def first_failing_resolution(n):
    """The message of a team of two over resolutions [1.0, 1000.0] on a random graph of n cells
    with min_cluster_size above n: worker 0's run at 1.0 fails in its labelling (every cluster
    is too small), worker 1's at 1000.0 already at its first level, on a large graph long before
    worker 0's."""
    graph = random_dyadic_graph(np.random.default_rng(5), n, 8)
    neighbors = ((np.arange(n)[:, None] + np.arange(1, 4)) % n).astype(np.uint32)
    with pytest.raises(ValueError) as info:
        run_multi(graph, [1.0, 1000.0], neighbors, min_cluster_size=n + 1, num_threads=2)
    return str(info.value), (
        f"cell 0 and all of its 3 nearest neighbors are in clusters smaller than "
        f"min_cluster_size ({n + 1:,}), so it cannot be assigned a cluster label; consider "
        f"decreasing min_cluster_size (resolution = 1.0)")


@pytest.mark.parametrize("n", [40, 100_000])
def test_the_first_failing_resolution_is_raised(n):
    message, expected = first_failing_resolution(n)
    assert message == expected


def test_the_first_failing_resolution_is_raised_on_one_os_thread():
    # OMP_THREAD_LIMIT=1: the runtime grants one OS thread, which runs both workers in turn.
    out = run_python(
        "import sys\n"
        f"sys.path.insert(0, {os.path.dirname(__file__)!r})\n"
        "import test_leiden as t\n"
        "for n in (40, 100_000):\n"
        "    message, expected = t.first_failing_resolution(n)\n"
        "    assert message == expected, (n, message)\n"
        "print('ok')\n",
        OMP_THREAD_LIMIT="1")
    assert out.stdout.strip() == "ok", out.stderr
