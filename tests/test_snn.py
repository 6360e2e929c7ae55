"""snn: shared-nearest-neighbour graph with Jaccard weights; index check and its message; the
mapped form; refused inputs; start-up bindings."""

import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import BEST_LEVEL, load

snn_module = load("snn")

THREADS = [0, 1, 3, 8, 2**32 - 1]


def run(neighbors, min_shared, *, mapping=None, num_full=None, key="neighbors", num_threads=1):
    n = len(neighbors) if mapping is None or len(mapping) == 0 else num_full
    indptr = np.full(n + 1, -5, np.int64)
    indices, data = snn_module.snn(neighbors, mapping, indptr, min_shared, key, num_threads)
    return indptr, indices, data


def reference(neighbors, min_shared):
    """The graph through scipy.sparse: with B the neighbour indicator plus self, B B^T holds the
    shared counts off the diagonal; on it a row's count is twice its own listings."""
    n, k = neighbors.shape
    M = sp.csr_matrix((np.ones(n * k), neighbors[:n].ravel(), np.arange(0, n * k + 1, k)),
                      shape=(n, n))
    M.sum_duplicates()
    B = (M + sp.identity(n, format="csr")).tocsr()
    S = (B @ B.T).tolil()
    S.setdiag(2 * M.diagonal())
    S = S.tocsr()
    S.eliminate_zeros()
    S.data[S.data < max(min_shared, 1)] = 0
    S.eliminate_zeros()
    S.sort_indices()
    s = S.data.astype(np.int64)
    twice = 2 * (k + 1)
    with np.errstate(divide="ignore"):
        weights = np.where(s >= twice, np.float32(np.inf),
                           s.astype(np.float32) / np.maximum(twice - s, 0).astype(np.float32))
    return S.indptr.astype(np.int64), S.indices.astype(np.uint32), weights.astype(np.float32)


def mapped_reference(neighbors, min_shared, mapping, num_full):
    indptr, indices, data = reference(neighbors[:len(mapping)], min_shared)
    counts = np.zeros(num_full + 1, np.int64)
    counts[mapping + 1] = np.diff(indptr)
    full_indptr = np.cumsum(counts)
    full_indices = np.empty_like(indices)
    full_data = np.empty_like(data)
    for i, row in enumerate(mapping):
        lo, hi = indptr[i], indptr[i + 1]
        at = full_indptr[row]
        full_indices[at:at + hi - lo] = mapping[indices[lo:hi]]
        full_data[at:at + hi - lo] = data[lo:hi]
    return full_indptr, full_indices, full_data


def assert_graph(got, expected):
    for name, a, b in zip(("indptr", "indices", "data"), got, expected):
        assert a.dtype == b.dtype, name
        np.testing.assert_array_equal(a, b, err_msg=name)


def knn_like(n, k, seed):
    """Rows of k distinct cells, never the row's own, with clustered structure."""
    rng = np.random.default_rng(seed)
    points = rng.standard_normal((n, 3))
    d2 = ((points[:, None] - points[None]) ** 2).sum(axis=2)
    np.fill_diagonal(d2, np.inf)
    return np.argsort(d2, axis=1)[:, :k].astype(np.uint32)


FOUR = np.array([[1, 2], [0, 2], [0, 1], [0, 1]], np.uint32)


# --- start-up -----------------------------------------------------------------------------------


def test_module_holds_only_snn():
    public = [name for name in dir(snn_module) if not name.startswith("_")]
    assert [name for name in public if callable(getattr(snn_module, name))] == ["snn"]


@pytest.mark.parametrize("change, outcome", [
    # Only the numbered keys, or only the element-type keys: enough.
    ("del exports['get_thread_offset[int32]']; del exports['get_thread_offset[int64]']", "ok"),
    ("del exports['get_thread_offset[0]']; del exports['get_thread_offset[1]']", "ok"),
    # Neither key of a variant.
    ("del exports['get_thread_offset[int64]']; del exports['get_thread_offset[1]']",
     "ImportError"),
    # An element-type key with another signature fails even though its numbered key matches.
    ("exports['get_thread_offset[int32]'] = exports['max_heap_sort']", "TypeError"),
])
def test_binding_of_get_thread_offset(change, outcome):
    code = (f"import importlib\n"
            f"exports = importlib.import_module('tamul.{BEST_LEVEL}.auxkit').native_exports\n"
            f"{change}\n"
            f"try:\n"
            f"    importlib.import_module('tamul.{BEST_LEVEL}.snn')\n"
            f"    print('ok')\n"
            f"except (ImportError, TypeError) as e:\n"
            f"    print(type(e).__name__, 'get_thread_offset' in str(e))\n"
            f"importlib.import_module('tamul.{BEST_LEVEL}.knn')\n"
            f"print('knn imports')\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=60)
    first = "ok" if outcome == "ok" else f"{outcome} True"
    assert result.stdout.split("\n")[:2] == [first, "knn imports"], result.stderr


def test_import_checks_numpy_type_objects():
    # snn makes arrays through NumPy's C interface and checks its type objects first (knn and
    # auxkit, imported before the change, do not look at this one).
    code = (f"import importlib, numpy\n"
            f"importlib.import_module('tamul.{BEST_LEVEL}.knn')\n"
            f"numpy.flatiter = 1\n"
            f"try:\n"
            f"    importlib.import_module('tamul.{BEST_LEVEL}.snn')\n"
            f"except TypeError as e:\n"
            f"    print('caught', 'flatiter' in str(e))\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=60)
    assert result.stdout.strip() == "caught True", result.stderr


# --- worked examples ------------------------------------------------------------------------------


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("min_shared", [0, 1, 2])
def test_four_cells(min_shared, num_threads):
    indptr, indices, data = run(FOUR, min_shared, num_threads=num_threads)
    np.testing.assert_array_equal(indptr, [0, 3, 6, 9, 12])
    np.testing.assert_array_equal(indices, [1, 2, 3, 0, 2, 3, 0, 1, 3, 0, 1, 2])
    np.testing.assert_array_equal(data, [1, 1, .5, 1, 1, .5, 1, 1, .5, .5, .5, .5])
    assert indices.dtype == np.uint32 and data.dtype == np.float32


@pytest.mark.parametrize("num_threads", THREADS)
def test_four_cells_threshold_three(num_threads):
    indptr, indices, data = run(FOUR, 3, num_threads=num_threads)
    np.testing.assert_array_equal(indptr, [0, 2, 4, 6, 6])
    np.testing.assert_array_equal(indices, [1, 2, 0, 2, 0, 1])
    np.testing.assert_array_equal(data, [1] * 6)


@pytest.mark.parametrize("num_threads", THREADS)
def test_four_cells_mapped(num_threads):
    mapping = np.array([1, 3, 4, 6], np.int64)
    indptr, indices, data = run(FOUR, 2, mapping=mapping, num_full=7, num_threads=num_threads)
    np.testing.assert_array_equal(indptr, [0, 0, 3, 3, 6, 9, 9, 12])
    np.testing.assert_array_equal(indices, [3, 4, 6, 1, 4, 6, 1, 3, 6, 1, 3, 4])
    np.testing.assert_array_equal(data, [1, 1, .5, 1, 1, .5, 1, 1, .5, .5, .5, .5])


def test_threshold_above_k_plus_one_empties_the_graph():
    indptr, indices, data = run(knn_like(50, 4, 0), 6)
    assert not indptr.any() and indices.size == 0 and data.size == 0


def test_one_sided_listing_weight():
    # Cell 0 lists 3, 3 lists neither 0 nor any of 0's neighbours: s = 1, weight 1 / (2k + 1).
    neighbors = np.array([[1, 3], [0, 2], [1, 0], [4, 5], [5, 3], [3, 4]], np.uint32)
    indptr, indices, data = run(neighbors, 1)
    row0 = dict(zip(indices[indptr[0]:indptr[1]], data[indptr[0]:indptr[1]]))
    row3 = dict(zip(indices[indptr[3]:indptr[4]], data[indptr[3]:indptr[4]]))
    assert row0[3] == row3[0] == np.float32(1) / np.float32(5)


# --- against scipy.sparse -------------------------------------------------------------------------


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("min_shared", [1, 2, 5, 9])
def test_knn_like_matches_scipy(min_shared, num_threads):
    neighbors = knn_like(700, 8, 1)
    got = run(neighbors, min_shared, num_threads=num_threads)
    assert_graph(got, reference(neighbors, min_shared))
    # Distinct neighbours without the own cell: symmetric, no diagonal, weights in (0, 1].
    G = sp.csr_matrix((got[2], got[1], got[0]), shape=(700, 700))
    assert (G != G.T).nnz == 0 and not G.diagonal().any()
    assert (got[2] > 0).all() and (got[2] <= 1).all()


@pytest.mark.parametrize("num_threads", [1, 4])
@pytest.mark.parametrize("min_shared", [1, 3, 7])
def test_repeated_and_own_entries_match_scipy(min_shared, num_threads):
    # Few cells, many columns: rows repeat cells and list their own, so shared counts pass k + 1,
    # reach 2(k + 1) and beyond (weight +inf), and diagonal entries appear.
    rng = np.random.default_rng(min_shared)
    neighbors = rng.integers(0, 6, (40, 5)).astype(np.uint32)
    neighbors[:6, :] = np.arange(6, dtype=np.uint32)[:, None]  # rows 0..5 list only themselves
    got = run(neighbors, min_shared, num_threads=num_threads)
    expected = reference(neighbors, min_shared)
    assert_graph(got, expected)
    assert np.isinf(expected[2]).any()


@pytest.mark.parametrize("k", [180, 181, 256])
@pytest.mark.parametrize("own", [False, True])
def test_rows_with_tens_of_thousands_of_candidates(k, own):
    # Rows 0 and 1 list cell 2 k times, row 2 lists cell 0: rows 0, 1 and 2 have 2k + 2k^2,
    # k + 2k^2 and 3k + k^2 candidates (65,160, 64,980 and 32,940 for k = 180, on both sides
    # of 65,536 for k = 181, all past it for k = 256), and s(0, 1) = k^2. With `own`, rows 0
    # and 2 list themselves in every other column: diagonal entries, and other counts.
    neighbors = np.zeros((3, k), np.uint32)
    neighbors[:2] = 2
    if own:
        neighbors[0, ::2] = 0
        neighbors[2, ::2] = 2
    for num_threads in (1, 3):
        assert_graph(run(neighbors, 2, num_threads=num_threads), reference(neighbors, 2))


def test_shared_count_beyond_twice_k_plus_one_is_infinite():
    # k = 3: cells 0 and 1 both list cell 2 three times, s(0, 1) = 9 > 2(k + 1) = 8.
    neighbors = np.array([[2, 2, 2], [2, 2, 2], [0, 1, 0]], np.uint32)
    indptr, indices, data = run(neighbors, 9)
    np.testing.assert_array_equal(indptr, [0, 1, 2, 2])
    np.testing.assert_array_equal(indices, [1, 0])
    np.testing.assert_array_equal(data, [np.inf, np.inf])


@pytest.mark.parametrize("num_threads", [0, 3, 100])
def test_mapped_form_matches_scipy(num_threads):
    # A map that is not increasing: each row's columns follow the order of the cells, and rows of
    # the full dataset outside the map are empty. Rows of neighbors beyond the map are not read.
    neighbors = knn_like(300, 6, 2)
    mapping = np.random.default_rng(3).permutation(450)[:300].astype(np.int64)
    tail = np.full((20, 6), 2**31, np.uint32)
    got = run(np.concatenate([neighbors, tail]), 3, mapping=mapping, num_full=450,
              num_threads=num_threads)
    assert_graph(got, mapped_reference(neighbors, 3, mapping, 450))


# --- the index check and refused inputs ----------------------------------------------------------


@pytest.mark.parametrize("key, shown", [("neighbors", "'neighbors'"), (None, "None"),
                                        ("it's", '"it\'s"')])
def test_index_message(key, shown):
    neighbors = knn_like(10, 3, 4)
    neighbors[9, 2] = 10
    indptr = np.full(11, 7, np.int64)
    with pytest.raises(ValueError) as e:
        snn_module.snn(neighbors, None, indptr, 1, key, 2)
    assert str(e.value) == (
        f"some nearest-neighbor indices in obsm[{shown}] are >= the total number of cells, 10. "
        "This may happen if you subset this SingleCell dataset between neighbors() and "
        "shared_neighbors(); if so, make sure to run neighbors() after, not before, subsetting.")
    assert (indptr == 7).all()


def test_index_message_thousands_and_mapped_bound():
    neighbors = np.zeros((12000, 2), np.uint32)
    neighbors[:, 0] = np.arange(1, 12001) % 12000
    neighbors[:, 1] = np.arange(2, 12002) % 12000
    neighbors[5000, 1] = 12000
    with pytest.raises(ValueError, match=r"obsm\['k'\] are >= the total number of cells, 12,000\. "):
        snn_module.snn(neighbors, None, np.zeros(12001, np.int64), 1, "k", 4)
    # Mapped: the bound is the map's length; rows past it are never read.
    neighbors = np.array([[1, 2], [0, 2], [0, 1], [4, 0], [3, 1], [99, 99], [7, 7], [9, 9]],
                         np.uint32)
    mapping = np.arange(5, dtype=np.int64)
    indptr, _, _ = run(neighbors, 1, mapping=mapping, num_full=5)
    assert indptr[-1] > 0
    neighbors[2, 0] = 5
    with pytest.raises(ValueError, match="number of cells, 5. "):
        run(neighbors, 1, mapping=mapping, num_full=5)


def refusals():
    good = knn_like(6, 2, 5)
    return [
        # neighbors, map, indptr, key, error, message
        (np.zeros((6, 0), np.uint32), None, np.zeros(7, np.int64), "k", ValueError, "no entries"),
        (np.zeros((0, 2), np.uint32), np.zeros(0, np.int64), np.zeros(1, np.int64), "k",
         ValueError, "no entries"),
        (None, None, np.zeros(1, np.int64), "k", ValueError, "no entries"),
        (None, np.arange(3, dtype=np.int64), np.zeros(4, np.int64), "k", TypeError,
         "'NoneType' is not iterable"),
        (good, None, np.zeros(7, np.int64), 3, TypeError, "neighbors_key"),
        (good, None, np.zeros(7, np.int64), b"k", TypeError, "neighbors_key"),
        (good, None, np.zeros(6, np.int64), "k", ValueError, "indptr has 6 entries"),
        (good, None, np.zeros(8, np.int64), "k", ValueError, "indptr has 8 entries"),
        (good, None, None, "k", ValueError, "indptr has 0 entries"),
        (good, None, np.zeros(7, np.int32), "k", ValueError, "dtype mismatch"),
        (good.astype(np.int32), None, np.zeros(7, np.int64), "k", ValueError, "dtype mismatch"),
        (good, np.arange(7, dtype=np.int64), np.zeros(9, np.int64), "k", ValueError,
         "neighbors has 6 rows, but cellchecked_to_full_map has 7"),
        (good, np.array([0, 1, 2, 3, 4, 9], np.int64), np.zeros(9, np.int64), "k", ValueError,
         r"cellchecked_to_full_map\[5\] is 9, outside the 8 rows"),
        (good, np.array([0, 1, 2, 3, -1, 5], np.int64), np.zeros(9, np.int64), "k", ValueError,
         r"cellchecked_to_full_map\[4\] is -1"),
        (good, np.array([0, 1, 2, 3, 1, 5], np.int64), np.zeros(9, np.int64), "k", ValueError,
         "lists row 1 more than once"),
        (good, np.arange(6, dtype=np.int64), np.zeros(0, np.int64), "k", ValueError,
         "indptr has no entries"),
    ]


@pytest.mark.parametrize("neighbors, mapping, indptr, key, error, message", refusals())
def test_refused_before_any_write(neighbors, mapping, indptr, key, error, message):
    if indptr is not None:
        indptr[:] = 7
    with pytest.raises(error, match=message):
        snn_module.snn(neighbors, mapping, indptr, 1, key, 2)
    if indptr is not None:
        assert (indptr == 7).all()


def test_read_only_indptr_and_argument_errors():
    neighbors = knn_like(6, 2, 6)
    indptr = np.zeros(7, np.int64)
    indptr.flags.writeable = False
    with pytest.raises(ValueError):
        snn_module.snn(neighbors, None, indptr, 1, "k", 1)
    indptr = np.zeros(7, np.int64)
    with pytest.raises(OverflowError):
        snn_module.snn(neighbors, None, indptr, -1, "k", 1)
    with pytest.raises(OverflowError):
        snn_module.snn(neighbors, None, indptr, 1, "k", 2**32)
    with pytest.raises(TypeError):
        snn_module.snn(neighbors, None, indptr, 1, "k")
    with pytest.raises(TypeError):
        snn_module.snn(neighbors, None, indptr, 1, "k", 1, num_threads=1)
    # Read-only neighbors and map are fine.
    neighbors.flags.writeable = False
    mapping = np.arange(6, dtype=np.int64)
    mapping.flags.writeable = False
    indices, data = snn_module.snn(neighbors=neighbors, cellchecked_to_full_map=mapping,
                                   indptr=indptr, min_shared_neighbors=1, neighbors_key=None,
                                   num_threads=1)
    assert indptr[-1] == len(indices) == len(data) > 0
