"""knn: cluster-pruned neighbour search of cells among themselves and of queries against a
reference; nearest centroids, ties, thread forms, refused inputs."""

import functools
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
from threadpoolctl import threadpool_limits

from conftest import BEST_LEVEL, load
from pcg import sift_down

knn = load("knn")

FLT_MAX = float(np.finfo(np.float32).max)
NO_CLUSTER = 0xFFFFFFFF
UNTOUCHED = 0xDEADBEEF

# Serial form; a team of one, three and eight (fewer when there are fewer chunks); the runtime's
# maximum.
FORMS = [
    pytest.param(dict(num_threads=1, is_mac=False), id="serial"),
    pytest.param(dict(num_threads=1, is_mac=True), id="team1"),
    pytest.param(dict(num_threads=3, is_mac=False), id="team3"),
    pytest.param(dict(num_threads=8, is_mac=True), id="team8"),
    pytest.param(dict(num_threads=0, is_mac=True), id="team-max"),
]


@pytest.fixture(autouse=True)
def one_blas_thread():
    # Bit-for-bit comparisons of float data need every sgemm to add in the same order.
    with threadpool_limits(limits=1, user_api="blas"):
        yield


# --- the heap routines and the search, modelled in Python -----------------------------------------


def heap_sort(ids, keys):
    for n in range(len(ids), 0, -1):
        top = ids[0], keys[0]
        sift_down(ids, keys, ids[n - 1], keys[n - 1], n)
        ids[n - 1], keys[n - 1] = top


def model(queries, X, centroids, sizes, m, k, sorted_order=None):
    """The search on integer-valued data, where every float32 sum is exact."""
    Q = queries.astype(np.int64)
    R = X.astype(np.int64)
    C = centroids.astype(np.int64)
    offsets = np.concatenate([[0], np.cumsum(sizes, dtype=np.int64)])
    cnorms = (C ** 2).sum(axis=1)
    rnorms = (R ** 2).sum(axis=1)
    nearest, keys_out, neighbors, distances = [], [], [], []
    for r, q in enumerate(Q):
        ids, keys = [NO_CLUSTER] * m, [FLT_MAX] * m
        for c in range(len(C)):
            key = int(cnorms[c] - 2 * q @ C[c])
            if key < keys[0]:
                sift_down(ids, keys, c, key, m)
        heap_sort(ids, keys)
        nearest.append(ids)
        keys_out.append(keys)
        qnorm = int(q @ q)
        nids, nkeys = [UNTOUCHED] * k, [FLT_MAX] * k
        for c in sorted(ids):
            for p in range(offsets[c], offsets[c + 1]):
                if sorted_order is not None and p == r:
                    continue
                dist = qnorm + int(rnorms[p] - 2 * q @ R[p])
                if dist < nkeys[0]:
                    sift_down(nids, nkeys, int(sorted_order[p]) if sorted_order is not None else p,
                              dist, k)
        heap_sort(nids, nkeys)
        neighbors.append(nids)
        distances.append(nkeys)
    as_f = lambda v: np.array(v, np.float64).astype(np.float32)
    return dict(nearest_clusters=np.array(nearest, np.uint32).reshape(len(Q), m),
                centroid_distances=as_f(keys_out).reshape(len(Q), m),
                neighbors=np.array(neighbors, np.uint32).reshape(len(Q), k),
                distances=as_f(distances).reshape(len(Q), k))


# --- building a cluster-grouped layout ------------------------------------------------------------


def layout(n, d, num_clusters, seed=0, low=-4, high=5, empty=(), integer=True):
    """Rows grouped by a random labelling (clusters in `empty` get none), centroids the cluster
    means rounded (integer data) or the means, norms in float32."""
    rng = np.random.default_rng(seed)
    if integer:
        cells = rng.integers(low, high, (n, d)).astype(np.float32)
    else:
        cells = rng.standard_normal((n, d)).astype(np.float32)
    allowed = np.array([c for c in range(num_clusters) if c not in empty])
    labels = allowed[rng.integers(0, len(allowed), n)]
    order = np.argsort(labels, kind="stable").astype(np.uint32)
    X = np.ascontiguousarray(cells[order])
    sizes = np.bincount(labels, minlength=num_clusters).astype(np.uint32)
    centroids = np.zeros((num_clusters, d), np.float32)
    for c in range(num_clusters):
        if sizes[c]:
            mean = cells[labels == c].mean(axis=0)
            centroids[c] = np.round(mean) if integer else mean
        else:
            centroids[c] = rng.integers(low, high, d) if integer else rng.standard_normal(d)
    norms = (X.astype(np.float64) ** 2).sum(axis=1).astype(np.float32)
    return dict(X=X, sorted_order=order, centroids=centroids, num_cells_per_cluster=sizes,
                cell_norms=norms, cells=cells)


def self_outputs(n, k, m, fill=UNTOUCHED):
    return dict(neighbors=np.full((n, k), fill, np.uint32),
                distances=np.full((n, k), fill, np.float32),
                centroid_distances=np.full((n, m), fill, np.float32),
                nearest_clusters=np.full((n, m), fill, np.uint32))


def run_self(L, k, m, *, chunk_size_kmeans=64, chunk_size_search=16, is_mac=False, num_threads=1,
             out=None):
    n = len(L["X"])
    out = self_outputs(n, k, m) if out is None else out
    knn.knn_self(X=L["X"], sorted_order=L["sorted_order"], centroids=L["centroids"],
                 num_cells_per_cluster=L["num_cells_per_cluster"], cell_norms=L["cell_norms"],
                 num_neighbors=k, num_clusters_searched=m, chunk_size_kmeans=chunk_size_kmeans,
                 chunk_size_search=chunk_size_search, is_mac=is_mac, num_threads=num_threads,
                 **out)
    return out


def run_cross(Y, L, k, m, *, chunk_size_kmeans=64, chunk_size_search=16, is_mac=False,
              num_threads=1, out=None):
    n = len(Y)
    if out is None:
        out = self_outputs(n, k, m)
        out["query_norms"] = np.zeros(n, np.float32)
    knn.knn_cross(Y=Y, X=L["X"], centroids=L["centroids"],
                  num_cells_per_cluster=L["num_cells_per_cluster"], cell_norms=L["cell_norms"],
                  num_neighbors=k, num_clusters_searched=m, chunk_size_kmeans=chunk_size_kmeans,
                  chunk_size_search=chunk_size_search, is_mac=is_mac, num_threads=num_threads,
                  **out)
    return out


def assert_same(a, b):
    for key in a:
        assert a[key].tobytes() == b[key].tobytes(), key


# --- start-up --------------------------------------------------------------------------------------


def test_module_holds_the_two_searches():
    public = [name for name in dir(knn) if not name.startswith("_")]
    assert [name for name in public if callable(getattr(knn, name))] == ["knn_cross", "knn_self"]


@pytest.mark.parametrize("change, error", [
    ("del exports['max_heap_sort']", "ImportError"),
    ("exports['max_heap_replace_top'] = exports['max_heap_sort']", "TypeError"),
    ("del exports['partial_distances']", "ImportError"),
])
def test_import_fails_on_missing_or_mismatched_export(change, error):
    name = change.split("'")[1]
    code = (f"import importlib\n"
            f"exports = importlib.import_module('tamul.{BEST_LEVEL}.auxkit').native_exports\n"
            f"{change}\n"
            f"try:\n"
            f"    importlib.import_module('tamul.{BEST_LEVEL}.knn')\n"
            f"except {error} as e:\n"
            f"    print('caught', {name!r} in str(e), 'auxkit' in str(e))\n"
            f"importlib.import_module('tamul.{BEST_LEVEL}.snn')\n"
            f"print('snn imports')\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=60)
    assert result.stdout.split("\n")[:2] == ["caught True True", "snn imports"], result.stderr


def test_positional_call_and_argument_count():
    L = layout(50, 3, 4)
    out = self_outputs(50, 5, 2)
    args = [L["X"], L["sorted_order"], L["centroids"], L["num_cells_per_cluster"],
            out["neighbors"], out["distances"], L["cell_norms"], out["centroid_distances"],
            out["nearest_clusters"], 5, 2, 64, 16, False, 1]
    assert knn.knn_self(*args) is None
    with pytest.raises(TypeError):
        knn.knn_self(*args[:14])
    with pytest.raises(TypeError):
        knn.knn_self(*args, 1)
    with pytest.raises(OverflowError):
        knn.knn_self(*args[:14], -1)
    with pytest.raises(OverflowError):
        knn.knn_self(*args[:9], 2**32, *args[10:])


# --- worked examples ---------------------------------------------------------------------------------


@pytest.mark.parametrize("form", FORMS)
def test_self_worked_example(form):
    # Cells 0, 1, 2 at 0, 1, 3, one cluster, grouped as cells 2, 0, 1.
    L = dict(X=np.array([[3], [0], [1]], np.float32), sorted_order=np.array([2, 0, 1], np.uint32),
             centroids=np.array([[1.5]], np.float32),
             num_cells_per_cluster=np.array([3], np.uint32),
             cell_norms=np.array([9, 0, 1], np.float32))
    out = run_self(L, 2, 1, **form)
    np.testing.assert_array_equal(out["neighbors"], [[1, 0], [1, 2], [0, 2]])
    np.testing.assert_array_equal(out["distances"], [[4, 9], [1, 9], [1, 4]])
    # Three neighbours: two candidates and a last slot left at FLT_MAX with its old id.
    out = run_self(L, 3, 1, **form)
    np.testing.assert_array_equal(out["neighbors"],
                                  [[1, 0, UNTOUCHED], [1, 2, UNTOUCHED], [0, 2, UNTOUCHED]])
    np.testing.assert_array_equal(out["distances"][:, 2], [FLT_MAX] * 3)
    np.testing.assert_array_equal(out["distances"][:, :2], [[4, 9], [1, 9], [1, 4]])


@pytest.mark.parametrize("form", FORMS)
def test_cross_worked_example(form):
    L = dict(X=np.array([[0], [1], [3]], np.float32), centroids=np.array([[0.5], [3]], np.float32),
             num_cells_per_cluster=np.array([2, 1], np.uint32),
             cell_norms=np.array([0, 1, 9], np.float32))
    Y = np.array([[1], [3]], np.float32)
    out = run_cross(Y, L, 2, 1, **form)
    np.testing.assert_array_equal(out["query_norms"], [1, 9])
    np.testing.assert_array_equal(out["nearest_clusters"], [[0], [1]])
    np.testing.assert_array_equal(out["centroid_distances"], [[-0.75], [-9]])
    np.testing.assert_array_equal(out["neighbors"], [[1, 0], [2, UNTOUCHED]])
    np.testing.assert_array_equal(out["distances"], [[0, 1], [0, FLT_MAX]])
    out = run_cross(Y, L, 2, 2, **form)
    np.testing.assert_array_equal(out["nearest_clusters"], [[0, 1], [1, 0]])
    np.testing.assert_array_equal(out["centroid_distances"], [[-0.75, 3], [-9, -2.75]])
    np.testing.assert_array_equal(out["neighbors"], [[1, 0], [2, 1]])
    np.testing.assert_array_equal(out["distances"], [[0, 1], [0, 4]])


@pytest.mark.parametrize("form", FORMS)
def test_tie_for_last_place_follows_the_heap(form):
    # Distances 4, 4, 1 in visiting order with k = 2: the first 4 that entered is evicted and the
    # second stays (cells 10, 11, 12 hold the rows at 2, -2, 1 from the query at 0).
    L = dict(X=np.array([[0], [2], [-2], [1]], np.float32),
             sorted_order=np.array([9, 10, 11, 12], np.uint32),
             centroids=np.array([[0.0]], np.float32),
             num_cells_per_cluster=np.array([4], np.uint32),
             cell_norms=np.array([0, 4, 4, 1], np.float32))
    out = run_self(L, 2, 1, **form)
    np.testing.assert_array_equal(out["neighbors"][0], [12, 11])
    np.testing.assert_array_equal(out["distances"][0], [1, 4])


# --- against the model ---------------------------------------------------------------------------


CASES = [
    # n, d, clusters, k, m, chunk_size_kmeans, chunk_size_search, empty clusters
    pytest.param(301, 3, 7, 5, 2, 64, 16, (3,), id="empty-cluster"),
    pytest.param(250, 2, 12, 4, 3, 1, 1, (), id="chunks-of-one"),
    pytest.param(180, 4, 5, 200, 5, 1000, 1000, (0, 4), id="all-searched-short-rows"),
    pytest.param(200, 1, 6, 3, 1, 7, 300, (), id="one-dimension"),
    # One chunk and one block whatever the rows: scratch follows the rows, not the chunk sizes.
    pytest.param(150, 3, 6, 4, 2, 2**32 - 1, 2**32 - 1, (), id="largest-chunks"),
]


@pytest.mark.parametrize("n, d, clusters, k, m, cks, css, empty", CASES)
@pytest.mark.parametrize("form", FORMS)
def test_self_matches_model(n, d, clusters, k, m, cks, css, empty, form):
    L = layout(n, d, clusters, seed=n, empty=empty)
    out = run_self(L, k, m, chunk_size_kmeans=cks, chunk_size_search=css, **form)
    ref = model(L["X"], L["X"], L["centroids"], L["num_cells_per_cluster"], m, k,
                sorted_order=L["sorted_order"])
    for key in ref:
        np.testing.assert_array_equal(out[key], ref[key], err_msg=key)
    # No row lists its own cell.
    assert not (out["neighbors"] == L["sorted_order"][:, None]).any()


@pytest.mark.parametrize("n, d, clusters, k, m, cks, css, empty", CASES)
@pytest.mark.parametrize("form", FORMS)
def test_cross_matches_model(n, d, clusters, k, m, cks, css, empty, form):
    L = layout(n, d, clusters, seed=n, empty=empty)
    Y = np.random.default_rng(1).integers(-4, 5, (n // 2 + 3, d)).astype(np.float32)
    Y[:5] = L["X"][:5]  # queries equal to reference rows are candidates of their own
    out = run_cross(Y, L, k, m, chunk_size_kmeans=cks, chunk_size_search=css, **form)
    ref = model(Y, L["X"], L["centroids"], L["num_cells_per_cluster"], m, k)
    for key in ref:
        np.testing.assert_array_equal(out[key], ref[key], err_msg=key)
    np.testing.assert_array_equal(out["query_norms"], (Y.astype(np.float64) ** 2).sum(axis=1))


@pytest.mark.parametrize("search", ["self", "cross"])
def test_forms_identical_bit_for_bit(search):
    # Float data, 2,003 rows of 13 dimensions, 40 clusters (one empty): 287 chunks of 7 (past the
    # parallel signal cadence) and 401 blocks of 5 (past the block cadence); tiles of 40.
    L = layout(2003, 13, 40, seed=5, empty=(17,), integer=False)
    Y = np.random.default_rng(2).standard_normal((1501, 13)).astype(np.float32)
    common = dict(chunk_size_kmeans=7, chunk_size_search=5)
    go = (lambda **f: run_self(L, 10, 3, **common, **f)) if search == "self" else \
        (lambda **f: run_cross(Y, L, 10, 3, **common, **f))
    serial = go(num_threads=1, is_mac=False)
    for form in (dict(num_threads=1, is_mac=True), dict(num_threads=3, is_mac=False),
                 dict(num_threads=8, is_mac=False), dict(num_threads=0, is_mac=True),
                 dict(num_threads=2**32 - 1, is_mac=False)):
        assert_same(serial, go(**form))


def test_all_clusters_searched_is_exact():
    # Searching every cluster finds the exact neighbours (distinct float distances).
    L = layout(400, 6, 9, seed=3, integer=False)
    out = run_self(L, 7, 9, chunk_size_kmeans=50, chunk_size_search=33, num_threads=4)
    X = L["X"].astype(np.float64)
    d2 = ((X[:, None, :] - X[None, :, :]) ** 2).sum(axis=2)
    np.fill_diagonal(d2, np.inf)
    nearest = np.argsort(d2, axis=1)[:, :7]
    np.testing.assert_array_equal(out["neighbors"], L["sorted_order"][nearest])
    np.testing.assert_allclose(out["distances"], np.take_along_axis(d2, nearest, 1), atol=1e-4)


@pytest.mark.parametrize("chunk_size_kmeans, tiles", [(4096, [50]), (16384, [16, 16, 16, 2]),
                                                      (262145, [1] * 50)])
def test_centroid_tiles_see_every_centroid(chunk_size_kmeans, tiles):
    # 50 centroids in tiles of 1048576 / (4 x chunk) (one centroid above 262,144 rows): every
    # row still finds its nearest centroids among all of them.
    assert sum(tiles) == 50
    L = layout(300, 2, 50, seed=8, low=-20, high=21)
    out = run_self(L, 3, 4, chunk_size_kmeans=chunk_size_kmeans, num_threads=2, is_mac=True)
    ref = model(L["X"], L["X"], L["centroids"], L["num_cells_per_cluster"], 4, 3,
                sorted_order=L["sorted_order"])
    np.testing.assert_array_equal(out["nearest_clusters"], ref["nearest_clusters"])
    np.testing.assert_array_equal(out["centroid_distances"], ref["centroid_distances"])


def test_kmeans_layout_end_to_end():
    # The data flow: k-means labels and final centroids, grouped by the caller, searched, and put
    # back in cell order; recall against exact search is high.
    kmeans = load("kmeans")
    rng = np.random.default_rng(4)
    centers = rng.uniform(-10, 10, (20, 8))
    cells = (centers[rng.integers(0, 20, 3000)] + rng.standard_normal((3000, 8))).astype(np.float32)
    k_clusters = 20
    labels = np.zeros(3000, np.uint32)
    cents = [np.zeros((k_clusters, 8), np.float32) for _ in range(2)]
    sizes = np.zeros(k_clusters, np.uint32)
    count = kmeans.kmeans(cells, labels, cents[0], cents[1], sizes, np.zeros(3000, np.float32),
                          None, True, 3, 20, 1e-4, 2.0, 256, 0, False, 4)
    order = np.argsort(labels, kind="stable").astype(np.uint32)
    L = dict(X=np.ascontiguousarray(cells[order]), sorted_order=order,
             centroids=cents[count % 2], num_cells_per_cluster=sizes,
             cell_norms=(cells[order].astype(np.float64) ** 2).sum(1).astype(np.float32))
    out = run_self(L, 10, 3, chunk_size_kmeans=256, chunk_size_search=64, num_threads=4)
    neighbors = np.empty_like(out["neighbors"])
    neighbors[order] = out["neighbors"]
    X = cells.astype(np.float64)
    sq = (X ** 2).sum(axis=1)
    d2 = sq[:, None] + sq[None, :] - 2 * X @ X.T
    np.fill_diagonal(d2, np.inf)
    exact = np.argsort(d2, axis=1)[:, :10]
    recall = np.mean([len(set(a) & set(b)) / 10 for a, b in zip(neighbors, exact)])
    assert recall > 0.95


# --- rows the search cannot place, and outputs wider than needed -------------------------------


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("search", ["self", "cross"])
def test_non_finite_row_searches_nothing(form, search):
    # A NaN row has no nearest centroid: its cluster slots keep the id no cluster has and the
    # largest key, the search skips them, its neighbours stay unfilled, and no other row lists it.
    L = layout(120, 3, 5, seed=9)
    if search == "self":
        L["X"][7] = np.nan
        L["cell_norms"][7] = np.nan
        out = run_self(L, 4, 2, chunk_size_kmeans=16, chunk_size_search=8, **form)
        row = 7
        assert not (out["neighbors"] == L["sorted_order"][7]).any()
    else:
        Y = L["X"][:40].copy()
        Y[11, 1] = np.nan
        out = run_cross(Y, L, 4, 2, chunk_size_kmeans=16, chunk_size_search=8, **form)
        row = 11
    np.testing.assert_array_equal(out["nearest_clusters"][row], [NO_CLUSTER] * 2)
    np.testing.assert_array_equal(out["centroid_distances"][row], [FLT_MAX] * 2)
    np.testing.assert_array_equal(out["neighbors"][row], [UNTOUCHED] * 4)
    np.testing.assert_array_equal(out["distances"][row], [FLT_MAX] * 4)
    others = np.delete(out["distances"], row, axis=0)
    assert (others < FLT_MAX).all()


@pytest.mark.parametrize("form", FORMS)
def test_outputs_wider_and_longer_than_needed(form):
    # Rows are addressed by each output's own row length; only the first k (or m) entries of the
    # first n rows change.
    L = layout(90, 2, 4, seed=10)
    narrow = run_self(L, 3, 2, **form)
    wide = dict(neighbors=np.full((95, 7), 5, np.uint32), distances=np.full((93, 4), 5, np.float32),
                centroid_distances=np.full((90, 6), 5, np.float32),
                nearest_clusters=np.full((91, 3), 5, np.uint32))
    run_self(L, 3, 2, out=wide, **form)
    for key, out in wide.items():
        cols = narrow[key].shape[1]
        np.testing.assert_array_equal(out[:90, :cols], narrow[key], err_msg=key)
        assert (out[:, cols:] == 5).all() and (out[90:] == 5).all(), key


@pytest.mark.parametrize("form", FORMS)
def test_no_query_rows_is_nothing_to_do(form):
    L = layout(60, 2, 3, seed=11)
    Y = np.zeros((0, 2), np.float32)
    out = run_cross(Y, L, 3, 2, **form)
    assert all(v.size == 0 for v in out.values())
    # Every cluster empty and no cells: nothing to do either.
    empty = dict(X=np.zeros((0, 2), np.float32), sorted_order=np.zeros(0, np.uint32),
                 centroids=L["centroids"], num_cells_per_cluster=np.zeros(3, np.uint32),
                 cell_norms=np.zeros(0, np.float32))
    run_self(empty, 3, 2, **form)
    run_cross(Y, empty, 3, 2, **form)


# --- refused inputs --------------------------------------------------------------------------------


def refused_self_cases():
    return [
        ("chunk_size_kmeans", 0, "chunk_size_kmeans must be at least 1"),
        ("chunk_size_search", 0, "chunk_size_search must be at least 1"),
        ("num_neighbors", 0, "num_neighbors must be at least 1"),
        ("num_clusters_searched", 0, r"num_clusters_searched \(0\) must be between 1 and"),
        ("num_clusters_searched", 6, r"num_clusters_searched \(6\) must be between 1 and "
                                     r"num_clusters \(5\)"),
        ("centroids", np.zeros((0, 3), np.float32), "centroids has no rows"),
        ("centroids", np.zeros((5, 2), np.float32), "centroids has 2 columns, but X has 3"),
        ("X", np.zeros((100, 0), np.float32), "X has no columns"),
        ("num_cells_per_cluster", np.full(4, 25, np.uint32), "num_cells_per_cluster has 4"),
        ("num_cells_per_cluster", np.array([20, 20, 20, 20, 21], np.uint32),
         "sums to 101, but X has 100 rows"),
        ("num_cells_per_cluster", np.array([20, 20, 20, 20, 19], np.uint32),
         "sums to 99, but X has 100 rows"),
        ("num_cells_per_cluster", np.array([2**32 - 1, 2, 0, 0, 0], np.uint32),
         "sums to more than"),
        ("sorted_order", np.zeros(99, np.uint32), "sorted_order has 99 elements"),
        ("cell_norms", np.zeros(99, np.float32), "cell_norms has 99 elements"),
        ("neighbors", np.zeros((99, 4), np.uint32), "neighbors has 99 rows"),
        ("distances", np.zeros((100, 3), np.float32), "distances has 3 columns"),
        ("centroid_distances", np.zeros((100, 1), np.float32), "centroid_distances has 1 col"),
        ("nearest_clusters", np.zeros((50, 2), np.uint32), "nearest_clusters has 50 rows"),
        ("neighbors", np.zeros((100, 4), np.int32), "dtype mismatch"),
        ("X", np.zeros((100, 3), np.float64), "dtype mismatch"),
        ("distances", np.zeros((100, 4), np.float32)[:, ::-1], "contiguous"),
        ("nearest_clusters", np.zeros((100, 2), np.uint32).T.copy().T, "contiguous"),
    ]


def self_arguments():
    L = layout(100, 3, 5, seed=12)
    L["num_cells_per_cluster"] = np.array([20] * 5, np.uint32)
    out = self_outputs(100, 4, 2, fill=7)
    args = dict(X=L["X"], sorted_order=L["sorted_order"], centroids=L["centroids"],
                num_cells_per_cluster=L["num_cells_per_cluster"], cell_norms=L["cell_norms"],
                num_neighbors=4, num_clusters_searched=2, chunk_size_kmeans=16,
                chunk_size_search=8, is_mac=False, num_threads=1, **out)
    return args, out


@pytest.mark.parametrize("num_threads, is_mac", [(1, False), (4, True)])
@pytest.mark.parametrize("name, value, message", refused_self_cases())
def test_self_refuses_before_any_work(name, value, message, num_threads, is_mac):
    args, out = self_arguments()
    args.update({name: value, "num_threads": num_threads, "is_mac": is_mac})
    with pytest.raises(ValueError, match=message):
        knn.knn_self(**args)
    for key, v in out.items():
        assert (v == 7).all(), key


def test_self_refuses_read_only_output():
    args, _ = self_arguments()
    args["neighbors"].flags.writeable = False
    with pytest.raises(ValueError):
        knn.knn_self(**args)


@pytest.mark.parametrize("name, value, message", [
    ("Y", np.zeros((10, 2), np.float32), "Y has 2 columns, but X has 3"),
    ("query_norms", np.zeros(9, np.float32), "query_norms has 9 elements"),
    ("num_cells_per_cluster", np.array([20, 20, 20, 20, 21], np.uint32),
     "sums to 101, but X has 100 rows"),
    ("num_cells_per_cluster", np.zeros(5, np.uint32), "every cluster is empty"),
    ("cell_norms", np.zeros(50, np.float32), "cell_norms has 50 elements"),
    ("neighbors", np.zeros((9, 4), np.uint32), "neighbors has 9 rows"),
])
@pytest.mark.parametrize("num_threads, is_mac", [(1, False), (4, True)])
def test_cross_refuses_before_any_work(name, value, message, num_threads, is_mac):
    L = layout(100, 3, 5, seed=13)
    L["num_cells_per_cluster"] = np.array([20] * 5, np.uint32)
    out = self_outputs(10, 4, 2, fill=7)
    out["query_norms"] = np.full(10, 7, np.float32)
    args = dict(Y=L["X"][:10].copy(), X=L["X"], centroids=L["centroids"],
                num_cells_per_cluster=L["num_cells_per_cluster"], cell_norms=L["cell_norms"],
                num_neighbors=4, num_clusters_searched=2, chunk_size_kmeans=2,
                chunk_size_search=3, is_mac=is_mac, num_threads=num_threads, **out)
    args[name] = value
    with pytest.raises(ValueError, match=message):
        knn.knn_cross(**args)
    assert (out["query_norms"] == 7).all() and (out["nearest_clusters"] == 7).all()


def test_cross_accepts_a_longer_reference():
    # Only the rows the clusters name are read: X and cell_norms may hold more.
    L = layout(100, 3, 5, seed=14)
    Y = L["X"][::3].copy()
    a = run_cross(Y, L, 4, 2)
    longer = dict(L, X=np.concatenate([L["X"], np.full((7, 3), 1e6, np.float32)]),
                  cell_norms=np.concatenate([L["cell_norms"], np.zeros(7, np.float32)]))
    assert_same(a, run_cross(Y, longer, 4, 2))


# --- paths and signals -----------------------------------------------------------------------------


@functools.cache
def path_layout():
    return layout(20000, 16, 30, seed=15, integer=False)


@pytest.mark.parametrize("num_threads, is_mac, chunk_size_kmeans, serial", [
    (1, False, 1000, True),
    (0, False, 1000, True),
    (8, False, 20000, True),     # one chunk: serial whatever num_threads says
    (8, False, 1000, False),     # 20 chunks: 8 workers
    (2, False, 10000, False),    # two chunks: 2 workers
    (1, True, 1000, False),      # a team of one
    (0, True, 1000, False),      # the runtime's maximum
    (8, True, 20000, False),     # one chunk, team of one
])
def test_path_table(num_threads, is_mac, chunk_size_kmeans, serial):
    # The serial path holds the interpreter lock throughout; the parallel path releases it, so
    # another thread gets to run during the call.
    L = path_layout()
    out = self_outputs(20000, 15, 3)  # NumPy may release the lock while it fills arrays
    ticks = []
    started = threading.Event()
    done = threading.Event()

    def tick():
        started.set()
        while not done.is_set():
            ticks.append(1)
            time.sleep(0)

    old = sys.getswitchinterval()
    sys.setswitchinterval(30.0)  # the ticker never takes the lock from a running caller
    t = threading.Thread(target=tick)
    try:
        t.start()
        started.wait()
        before = len(ticks)
        run_self(L, 15, 3, chunk_size_kmeans=chunk_size_kmeans, chunk_size_search=64,
                 num_threads=num_threads, is_mac=is_mac, out=out)
        during = len(ticks) - before
    finally:
        done.set()
        t.join()
        sys.setswitchinterval(old)
    assert (during == 0) == serial, during


@pytest.mark.parametrize("form", FORMS)
def test_signal_stops_the_search(form):
    L = layout(60000, 8, 64, seed=16, integer=False)

    class Stop(Exception):
        pass

    def handler(*_):
        raise Stop

    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.05)
    try:
        with pytest.raises(Stop):
            run_self(L, 15, 16, chunk_size_kmeans=64, chunk_size_search=4, **form)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
