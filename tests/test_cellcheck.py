"""cellcheck: per-cell totals, stored entries, mitochondrial fractions and masks, MALAT1 masks.

References are written with NumPy to the module's arithmetic: every stored count becomes an
unsigned 32-bit value (integers keep their low 32 bits, floats truncate toward zero, with NaN and
negative floats giving 0 and floats of 2**32 or more giving 2**32 - 1), sums wrap modulo 2**32,
and the fraction is one float32 division of the two sums rounded to float32.
"""

import numpy as np
import pytest

from conftest import load

cellcheck = load("cellcheck")

DATA_TYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
INDEX_TYPES = [np.int32, np.int64]
THREADS = [0, 1, 2, 3, 8, 1000]


# ---- references ---------------------------------------------------------------------------------


def count32(data):
    """Stored counts as the unsigned 32-bit values that are summed."""
    data = np.asarray(data)
    if data.dtype.kind == "f":
        x = data.astype(np.float64)
        out = np.zeros(x.shape, np.uint64)
        ok = x >= 0  # False for NaN
        big = ok & (x >= 2.0**32)
        mid = ok & ~big
        out[mid] = np.trunc(x[mid]).astype(np.uint64)
        out[big] = 2**32 - 1
        return out.astype(np.uint32)
    return (data.astype(np.int64).view(np.uint64) & np.uint64(0xFFFFFFFF)).astype(np.uint32)


def cell_sums(data, indices, indptr, mt_genes, layout, num_cells):
    """(row_sum, mt_sum, entries) per cell, each modulo 2**32."""
    indptr = np.asarray(indptr, np.int64)
    lengths = np.diff(indptr)
    major = np.repeat(np.arange(len(lengths)), lengths)
    minor = np.asarray(indices, np.int64)[: indptr[-1]]
    v = count32(np.asarray(data)[: indptr[-1]]).astype(np.uint64)
    if layout == "csr":
        cell, gene = major, minor
    else:
        cell, gene = minor, major
    mt = np.asarray(mt_genes).view(np.uint8)[gene] != 0
    row_sum = np.zeros(num_cells, np.uint64)
    mt_sum = np.zeros(num_cells, np.uint64)
    entries = np.zeros(num_cells, np.uint64)
    np.add.at(row_sum, cell, v)
    np.add.at(mt_sum, cell[mt], v[mt])
    np.add.at(entries, cell, np.uint64(1))
    wrap = lambda a: (a & np.uint64(0xFFFFFFFF)).astype(np.uint32)
    return wrap(row_sum), wrap(mt_sum), wrap(entries)


def fraction(mt_sum, row_sum):
    with np.errstate(divide="ignore", invalid="ignore"):
        return mt_sum.astype(np.float32) / row_sum.astype(np.float32)


# ---- matrices -----------------------------------------------------------------------------------


def random_matrix(rng, num_major, num_minor, nnz_per_major, data_type, index_type, duplicates=False):
    """Arrays of a compressed matrix with empty majors, explicit zeros and (optionally) repeated
    minor indices; values exercise the conversions of data_type."""
    lengths = rng.integers(0, 2 * nnz_per_major + 1, num_major)
    lengths[rng.random(num_major) < 0.1] = 0
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(index_type)
    nnz = int(indptr[-1])
    indices = np.empty(nnz, index_type)
    for k in range(num_major):
        s, e = int(indptr[k]), int(indptr[k + 1])
        if duplicates:
            indices[s:e] = rng.integers(0, num_minor, e - s)
        else:
            indices[s:e] = np.sort(rng.choice(num_minor, min(e - s, num_minor), replace=False))[: e - s]
    values = rng.integers(0, 30, nnz).astype(np.float64)
    values[rng.random(nnz) < 0.1] = 0
    kind = np.dtype(data_type).kind
    if kind == "f":
        values += rng.random(nnz)  # fractions truncate
        values[rng.random(nnz) < 0.02] = 2.0**33  # saturates
    data = values.astype(data_type)
    if kind == "i":
        data[rng.random(nnz) < 0.05] = -3  # wraps to 2**32 - 3
    if np.dtype(data_type).itemsize == 8 and kind in "iu":
        data[rng.random(nnz) < 0.05] = 2**32 + 7  # keeps its low 32 bits
    return data, indices, indptr


def run_metrics(layout, data, indices, indptr, mt_genes, num_cells, num_threads):
    num_counts = np.full(num_cells, 77, np.uint32)
    num_genes_per_cell = np.full(num_cells, 77, np.uint32)
    mito_fraction = np.full(num_cells, 7.0, np.float32)
    fn = getattr(cellcheck, f"cellcheck_metrics_{layout}")
    assert fn(data, indices, indptr, mt_genes, num_counts, num_genes_per_cell, mito_fraction,
              num_threads) is None
    return num_counts, num_genes_per_cell, mito_fraction


def run_mask(layout, data, indices, indptr, mt_genes, threshold, num_cells, num_threads):
    mask = np.full(num_cells, 9, np.uint8)
    fn = getattr(cellcheck, f"mito_mask_{layout}")
    assert fn(data, indices, indptr, mt_genes, threshold, mask, num_threads) is None
    return mask


def same_bits(a, b):
    return a.dtype == b.dtype and a.tobytes() == b.tobytes()


# ---- per-cell metrics and mitochondrial mask ----------------------------------------------------


@pytest.mark.parametrize("layout", ["csr", "csc"])
@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("data_type", DATA_TYPES)
def test_metrics_and_mask_match_reference_for_every_thread_count(layout, data_type, index_type):
    rng = np.random.default_rng([DATA_TYPES.index(data_type), INDEX_TYPES.index(index_type)])
    num_cells, num_genes = 97, 41
    num_major = num_cells if layout == "csr" else num_genes
    num_minor = num_genes if layout == "csr" else num_cells
    data, indices, indptr = random_matrix(rng, num_major, num_minor, 6, data_type, index_type,
                                          duplicates=True)
    mt_genes = (rng.random(num_genes) < 0.2).astype(np.uint8) * rng.integers(1, 256, num_genes).astype(np.uint8)
    row_sum, mt_sum, entries = cell_sums(data, indices, indptr, mt_genes, layout, num_cells)
    expected_fraction = fraction(mt_sum, row_sum)
    threshold = np.float32(0.2)
    expected_mask = ((row_sum != 0) & (threshold >= expected_fraction)).astype(np.uint8)

    first = None
    for t in THREADS:
        got = run_metrics(layout, data, indices, indptr, mt_genes, num_cells, t)
        np.testing.assert_array_equal(got[0], row_sum)
        np.testing.assert_array_equal(got[1], entries)
        np.testing.assert_array_equal(got[2], expected_fraction)
        mask = run_mask(layout, data, indices, indptr, mt_genes, 0.2, num_cells, t)
        np.testing.assert_array_equal(mask, expected_mask)
        if first is None:
            first = got
        else:
            assert all(same_bits(a, b) for a, b in zip(first, got)), t


@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("data_type", DATA_TYPES)
def test_long_sorted_rows_match_reference(data_type, index_type):
    # Rows long enough, and sorted, to be searched for the few mitochondrial genes rather than
    # looked up entry by entry; repeated genes stand next to each other; a few rows are unsorted.
    rng = np.random.default_rng([7, DATA_TYPES.index(data_type), INDEX_TYPES.index(index_type)])
    num_cells, num_genes = 60, 3000
    data, indices, indptr = random_matrix(rng, num_cells, num_genes, 300, data_type, index_type,
                                          duplicates=True)
    for r in range(num_cells):
        s, e = indptr[r], indptr[r + 1]
        if r % 7:
            order = np.argsort(indices[s:e], kind="stable")
            indices[s:e], data[s:e] = indices[s:e][order], data[s:e][order]
    mt_genes = np.zeros(num_genes, np.uint8)
    mt_genes[[0, 1, 5, 1500, 2998, 2999]] = [1, 2, 255, 1, 1, 7]
    mt_genes[1501] = 1  # never stored
    r = next(r for r in range(1, num_cells) if r % 7 and indptr[r + 1] - indptr[r] >= 10)
    s, e = indptr[r], indptr[r + 1]
    indices[s:e] = np.sort(np.r_[[0, 0, 1, 2999, 2999], indices[s + 5:e]])
    row_sum, mt_sum, entries = cell_sums(data, indices, indptr, mt_genes, "csr", num_cells)
    expected_fraction = fraction(mt_sum, row_sum)
    expected_mask = ((row_sum != 0) & (np.float32(0.05) >= expected_fraction)).astype(np.uint8)
    for t in (1, 4):
        got = run_metrics("csr", data, indices, indptr, mt_genes, num_cells, t)
        np.testing.assert_array_equal(got[0], row_sum)
        np.testing.assert_array_equal(got[1], entries)
        np.testing.assert_array_equal(got[2], expected_fraction)
        mask = run_mask("csr", data, indices, indptr, mt_genes, 0.05, num_cells, t)
        np.testing.assert_array_equal(mask, expected_mask)
    # A sorted row that ends, or starts, outside mt_genes is refused at its first bad entry.
    long_rows = [r for r in range(1, num_cells) if r % 7 and indptr[r + 1] - indptr[r] >= 10]
    for position, value in [(indptr[long_rows[1] + 1] - 1, num_genes), (indptr[long_rows[2]], -1)]:
        bad = indices.copy()
        bad[position] = value
        with pytest.raises(ValueError, match=rf"indices\[{position:,}\] is {value:,}"):
            run_metrics("csr", data, bad, indptr, mt_genes, num_cells, 2)


def csr_of_rows(rows, data_type=np.int64, index_type=np.int32):
    """CSR arrays from a list of rows of (gene, count) pairs, in the given order."""
    indptr = np.cumsum([0] + [len(r) for r in rows]).astype(index_type)
    indices = np.array([g for r in rows for g, _ in r], index_type)
    data = np.array([v for r in rows for _, v in r], data_type)
    return data, indices, indptr


def csc_of_rows(rows, num_genes, data_type=np.int64, index_type=np.int32):
    """The same matrix in CSC form (entries of one column in row order)."""
    columns = [[] for _ in range(num_genes)]
    for cell, r in enumerate(rows):
        for g, v in r:
            columns[g].append((cell, v))
    return csr_of_rows(columns, data_type, index_type)


MT = np.array([0, 1, 0, 2, 0], np.uint8)  # genes 1 and 3 are mitochondrial

# (rows of (gene, count), data type, expected num_counts, num_genes_per_cell, mito_fraction)
METRIC_CASES = {
    "empty cell": ([[]], np.int32, [0], [0], [np.nan]),
    "explicit zeros only": ([[(0, 0), (1, 0)]], np.int32, [0], [2], [np.nan]),
    "no mitochondrial counts": ([[(0, 4), (2, 1)]], np.int32, [5], [2], [0.0]),
    "all mitochondrial": ([[(1, 4), (3, 9)]], np.int32, [13], [2], [1.0]),
    "int32 -1 wraps": ([[(0, -1), (1, 2)]], np.int32, [1], [2], [np.float32(2) / np.float32(1)]),
    "int64 keeps low 32 bits": ([[(1, 2**32 + 5), (0, 5)]], np.int64, [10], [2], [0.5]),
    "total 2**32 + 3 reads 3": ([[(0, 2**32 - 1), (1, 4)]], np.uint64, [3], [2],
                                [np.float32(4) / np.float32(3)]),
    "total wraps to 0": ([[(1, 2**31), (0, 2**31)]], np.uint32, [0], [2], [np.inf]),
    "floats truncate": ([[(0, 2.9), (1, 0.7)]], np.float64, [2], [2], [0.0]),
    "floats below 1": ([[(0, 0.9), (1, 0.5)]], np.float32, [0], [2], [np.nan]),
    "repeated gene counts twice": ([[(1, 2), (1, 3), (0, 5)]], np.int32, [10], [3], [0.5]),
    "any non-zero byte": ([[(3, 1), (0, 3)]], np.uint32, [4], [2], [0.25]),
    # The rule for values that are not counts: NaN and negatives add 0, 2**32 or more saturates.
    "NaN and negative floats add 0": ([[(0, np.nan), (1, -5.5), (2, 3.0)]], np.float64, [3], [3],
                                      [0.0]),
    "floats from 2**31 to 2**32": ([[(0, 3e9), (1, 2.0**31)]], np.float64, [852_516_352], [2],
                                   [np.float32(2.0**31) / np.float32(852_516_352)]),
    "huge floats saturate": ([[(1, 1e20), (0, 1.0)]], np.float32, [0], [2], [np.inf]),
    "infinity saturates": ([[(1, np.inf), (0, 2.0)]], np.float64, [1], [2],
                           [np.float32(2**32 - 1) / np.float32(1)]),
}


@pytest.mark.parametrize("layout", ["csr", "csc"])
@pytest.mark.parametrize("case", list(METRIC_CASES), ids=list(METRIC_CASES))
def test_metric_cases(case, layout):
    rows, data_type, counts, entries, fractions = METRIC_CASES[case]
    if layout == "csr":
        data, indices, indptr = csr_of_rows(rows, data_type)
    else:
        data, indices, indptr = csc_of_rows(rows, len(MT), data_type)
    for t in (1, 4):
        got = run_metrics(layout, data, indices, indptr, MT, len(rows), t)
        np.testing.assert_array_equal(got[0], np.array(counts, np.uint32))
        np.testing.assert_array_equal(got[1], np.array(entries, np.uint32))
        np.testing.assert_array_equal(got[2], np.array(fractions, np.float32))


# (threshold, expected mask of the cells below)
MASK_ROWS = [
    [(0, 9), (1, 1)],  # fraction 0.1
    [(0, 5)],  # fraction 0
    [(1, 5)],  # fraction 1
    [],  # no counts
    [(0, 0), (1, 0)],  # explicit zeros only
    [(1, 0.5), (0, 0.9)],  # float counts below 1
]
MASK_CASES = [
    (0.1, [1, 1, 0, 0, 0, 0]),
    (0.0, [0, 1, 0, 0, 0, 0]),
    (-0.5, [0, 0, 0, 0, 0, 0]),
    (float("inf"), [1, 1, 1, 0, 0, 0]),
    (float("nan"), [0, 0, 0, 0, 0, 0]),
    (1, [1, 1, 1, 0, 0, 0]),
]


@pytest.mark.parametrize("layout", ["csr", "csc"])
@pytest.mark.parametrize("threshold, expected", MASK_CASES)
def test_mito_mask_thresholds(layout, threshold, expected):
    if layout == "csr":
        data, indices, indptr = csr_of_rows(MASK_ROWS, np.float64)
    else:
        data, indices, indptr = csc_of_rows(MASK_ROWS, len(MT), np.float64)
    for t in (0, 3):
        mask = run_mask(layout, data, indices, indptr, MT, threshold, len(MASK_ROWS), t)
        np.testing.assert_array_equal(mask, expected)


def test_one_byte_flag_arrays_of_every_kind():
    data, indices, indptr = csr_of_rows([[(1, 1), (0, 9)], [(0, 2)]], np.int32)
    for mt_type, mask_type in [(np.bool_, np.int8), (np.int8, np.bool_), (np.uint8, np.uint8)]:
        mt = MT.astype(mt_type)
        mask = np.zeros(2, mask_type)
        cellcheck.mito_mask_csr(data, indices, indptr, mt, 0.1, mask, 1)
        np.testing.assert_array_equal(mask.view(np.uint8), [1, 1])


@pytest.mark.parametrize("num_threads", [0, 1, 5])
def test_no_rows_or_no_cells_write_nothing(num_threads):
    empty = np.zeros(0, np.int32)
    indptr = np.zeros(1, np.int32)
    # CSR without rows.
    outputs = run_metrics("csr", empty, empty, indptr, MT, 0, num_threads)
    assert all(len(o) == 0 for o in outputs)
    mask = np.full(3, 9, np.uint8)
    cellcheck.mito_mask_csr(empty, empty, indptr, MT, 0.5, mask, num_threads)
    np.testing.assert_array_equal(mask, 9)
    # CSC without cells (empty num_counts / mito_mask), whatever the genes.
    data, indices, col_ptr = csc_of_rows([[(0, 1)], [(2, 3)]], len(MT))
    num_genes_per_cell = np.full(2, 5, np.uint32)
    mito_fraction = np.full(2, 5, np.float32)
    cellcheck.cellcheck_metrics_csc(data, indices, col_ptr, MT, np.zeros(0, np.uint32),
                                    num_genes_per_cell, mito_fraction, num_threads)
    np.testing.assert_array_equal(num_genes_per_cell, 5)
    np.testing.assert_array_equal(mito_fraction, 5)
    cellcheck.mito_mask_csc(data, indices, col_ptr, MT, 0.5, np.zeros(0, np.uint8), num_threads)


@pytest.mark.parametrize("num_threads", [0, 1, 5])
def test_csc_without_genes_gives_empty_cells(num_threads):
    empty = np.zeros(0, np.int64)
    indptr = np.zeros(1, np.int64)
    counts, entries, fractions = run_metrics("csc", empty, empty, indptr, MT, 4, num_threads)
    np.testing.assert_array_equal(counts, 0)
    np.testing.assert_array_equal(entries, 0)
    assert np.isnan(fractions).all()
    mask = run_mask("csc", empty, empty, indptr, MT, 1.0, 4, num_threads)
    np.testing.assert_array_equal(mask, 0)


# ---- MALAT1 masks -------------------------------------------------------------------------------

MALAT1_FUNCTIONS = ["malat1_mask_csr", "malat1_mask_csr_scan", "malat1_mask_csr_check"]

# (rows of column numbers, MALAT1_index, masks by search, scan and check, check's flags)
MALAT1_CASES = {
    "sorted rows": ([[1, 5, 9], [2, 3], [5]], 5, [1, 0, 1], [1, 0, 1], (True, True)),
    "stored twice in order": ([[5, 5, 7]], 5, [1], [1], (False, True)),
    "unsorted row": ([[5, 3]], 5, [0], [1], (False, False)),
    "neighbours across rows": ([[7], [2]], 2, [0, 1], [0, 1], (True, True)),
    "empty rows": ([[], [4], []], 4, [0, 1, 0], [0, 1, 0], (True, True)),
    "negative index": ([[0, 1], [2]], -1, [0, 0], [0, 0], (True, True)),
    "last entry": ([[1, 2, 3, 8]], 8, [1], [1], (True, True)),
    "first entry": ([[8, 9]], 8, [1], [1], (True, True)),
}


@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("case", list(MALAT1_CASES), ids=list(MALAT1_CASES))
def test_malat1_cases(case, index_type):
    rows, malat1, searched, scanned, flags = MALAT1_CASES[case]
    indptr = np.cumsum([0] + [len(r) for r in rows]).astype(index_type)
    indices = np.array([c for r in rows for c in r], index_type)
    for t in (0, 1, 2, 8):
        results = []
        for name in MALAT1_FUNCTIONS:
            mask = np.full(len(rows) + 1, 7, np.uint8)
            results.append(getattr(cellcheck, name)(indices, indptr, malat1, mask, t))
            np.testing.assert_array_equal(mask[-1], 7)  # beyond the rows: untouched
            expected = searched if name == "malat1_mask_csr" else scanned
            np.testing.assert_array_equal(mask[:-1], expected, err_msg=name)
        assert results[0] is None and results[1] is None
        assert results[2] == flags and all(type(f) is bool for f in results[2])


@pytest.mark.parametrize("index_type", INDEX_TYPES)
def test_malat1_masks_on_a_larger_matrix(index_type):
    rng = np.random.default_rng(5)
    num_cells, num_genes, malat1 = 3000, 50, 17
    _, indices, indptr = random_matrix(rng, num_cells, num_genes, 8, np.int32, index_type)
    expected = np.array([malat1 in indices[indptr[r]:indptr[r + 1]] for r in range(num_cells)], np.uint8)
    for t in (0, 3, 64):
        for name in MALAT1_FUNCTIONS:
            mask = np.zeros(num_cells, np.bool_)
            flags = getattr(cellcheck, name)(indices, indptr, malat1, mask, t)
            np.testing.assert_array_equal(mask, expected)
        assert flags == (True, True)
    # One decreasing pair in the middle of one row clears both flags, whatever the split.
    row = next(r for r in range(num_cells // 2, num_cells) if indptr[r + 1] - indptr[r] >= 2)
    shuffled = indices.copy()
    shuffled[indptr[row]], shuffled[indptr[row] + 1] = indices[indptr[row] + 1], indices[indptr[row]]
    for t in (1, 7):
        mask = np.zeros(num_cells, np.uint8)
        assert cellcheck.malat1_mask_csr_check(shuffled, indptr, malat1, mask, t) == (False, False)
        np.testing.assert_array_equal(mask, expected)


def test_malat1_without_cells():
    indptr = np.zeros(1, np.int32)
    empty = np.zeros(0, np.int32)
    assert cellcheck.malat1_mask_csr_check(empty, indptr, 0, np.zeros(0, np.uint8), 4) == (True, True)
    assert cellcheck.malat1_mask_csr(empty, indptr, 0, np.zeros(0, np.uint8), 4) is None


# ---- dispatch and argument errors ---------------------------------------------------------------


def small_csr(data_type=np.int32, index_type=np.int32):
    return csr_of_rows([[(0, 1), (1, 2)], [(2, 3)]], data_type, index_type)


def metrics_args(data, indices, indptr):
    return (data, indices, indptr, MT.copy(), np.zeros(2, np.uint32), np.zeros(2, np.uint32),
            np.zeros(2, np.float32), 1)


@pytest.mark.parametrize("data, indices, message", [
    (np.zeros(3, np.bool_), np.zeros(3, np.int32), "Function call with ambiguous argument types"),
    (np.zeros(3, np.int16), np.zeros(3, np.int64), "Function call with ambiguous argument types"),
    (np.zeros(3, np.float16), np.zeros(3, np.int32), "Function call with ambiguous argument types"),
    (np.zeros(3, np.int32), np.zeros(3, np.uint32), "Function call with ambiguous argument types"),
    (np.zeros(3, np.float64), np.zeros((3, 1), np.int32), "Function call with ambiguous argument types"),
    (None, np.zeros(3, np.int32), "Function call with ambiguous argument types"),
])
@pytest.mark.parametrize("name", ["cellcheck_metrics_csr", "cellcheck_metrics_csc", "mito_mask_csr",
                                  "mito_mask_csc"])
def test_two_type_parameters_refuse_unknown_types_as_ambiguous(name, data, indices, message):
    fn = getattr(cellcheck, name)
    with pytest.raises(TypeError, match=message):
        if name.startswith("mito"):
            fn(data, indices, np.zeros(3, np.int32), MT, 0.5, np.zeros(2, np.uint8), 1)
        else:
            fn(*metrics_args(data, indices, np.zeros(3, np.int32)))


@pytest.mark.parametrize("indices", [np.zeros(2, np.uint32), np.zeros(2, np.int16),
                                     np.zeros(2, np.float64), [0, 1], "ab"])
@pytest.mark.parametrize("name", MALAT1_FUNCTIONS)
def test_malat1_refuses_unknown_index_types_as_no_match(name, indices):
    with pytest.raises(TypeError, match="No matching signature found"):
        getattr(cellcheck, name)(indices, np.zeros(2, np.int32), 0, np.zeros(1, np.uint8), 1)


def test_variant_tables_are_keyed_by_c_type_names():
    assert "unsigned int|int" in cellcheck.mito_mask_csr.__self__
    assert "double|long long" in cellcheck.cellcheck_metrics_csc.__self__
    assert len(cellcheck.cellcheck_metrics_csr.__self__) == 12
    assert sorted(cellcheck.malat1_mask_csr.__self__) == ["int", "long long"]


def test_byte_order_does_not_choose_the_variant_the_view_refuses_it():
    data, indices, indptr = small_csr(np.float32, np.int32)
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        cellcheck.cellcheck_metrics_csr(*metrics_args(data.astype(">f4"), indices, indptr))


def test_variant_chosen_by_keyword_and_later_arrays_refused_by_their_view():
    data, indices, indptr = small_csr(np.float32, np.int64)
    counts = np.zeros(2, np.uint32)
    cellcheck.cellcheck_metrics_csr(indices=indices, data=data, indptr=indptr, mt_genes=MT.copy(),
                                    num_counts=counts, num_genes_per_cell=np.zeros(2, np.uint32),
                                    mito_fraction=np.zeros(2, np.float32), num_threads=2)
    np.testing.assert_array_equal(counts, [3, 3])
    with pytest.raises(ValueError):  # int64 indices with an int32 indptr
        cellcheck.cellcheck_metrics_csr(*metrics_args(data, indices, indptr.astype(np.int32)))
    with pytest.raises(ValueError):
        cellcheck.malat1_mask_csr(indices.astype(np.int32), indptr, 0, np.zeros(2, np.uint8), 1)


@pytest.mark.parametrize("position, value, error", [
    (3, np.ones(5, np.uint8), ValueError),  # read-only mt_genes (made below)
    (4, np.zeros(2, np.int32), ValueError),  # num_counts of the wrong type
    (6, np.zeros(2, np.float64), ValueError),
    (6, np.zeros((2, 1), np.float32), ValueError),
    (7, -1, OverflowError),
    (7, 2**32, OverflowError),
    (7, "x", TypeError),
])
def test_metric_argument_errors(position, value, error):
    args = list(metrics_args(*small_csr()))
    outputs = [a.copy() for a in args[4:7]]
    if position == 3:
        value.flags.writeable = False
    args[position] = value
    with pytest.raises(error):
        cellcheck.cellcheck_metrics_csr(*args)
    for before, after in zip(outputs, args[4:7]):
        if isinstance(after, np.ndarray) and after.shape == before.shape and after.dtype == before.dtype:
            np.testing.assert_array_equal(after, before)


def test_argument_counts_and_keywords():
    args = metrics_args(*small_csr())
    with pytest.raises(TypeError):
        cellcheck.cellcheck_metrics_csr(*args[:7])
    with pytest.raises(TypeError):
        cellcheck.cellcheck_metrics_csr(*args, 1)
    with pytest.raises(TypeError):
        cellcheck.cellcheck_metrics_csr(*args[:7], threads=1)
    with pytest.raises(TypeError):  # max_mito_fraction that is no number
        cellcheck.mito_mask_csr(*args[:4], "x", np.zeros(2, np.uint8), 1)
    with pytest.raises(OverflowError):
        cellcheck.malat1_mask_csr(np.zeros(1, np.int32), np.array([0, 1], np.int32), 2**31,
                                  np.zeros(1, np.uint8), 1)
    readonly = np.zeros(2, np.uint8)
    readonly.flags.writeable = False
    with pytest.raises(ValueError):
        cellcheck.mito_mask_csr(*args[:4], 0.5, readonly, 1)


# ---- refused inputs write nothing ---------------------------------------------------------------


def bad_matrices(layout):
    """(name, data, indices, indptr) of malformed matrices over 2 cells and 5 genes."""
    i32 = lambda *v: np.array(v, np.int32)
    if layout == "csr":
        good = (i32(1, 2, 3), i32(0, 1, 2), i32(0, 2, 3))
    else:
        good = (i32(1, 2, 3), i32(0, 0, 1), i32(0, 1, 2, 2, 3, 3))
    data, indices, indptr = good
    cases = [
        ("empty indptr", data, indices, i32()),
        ("negative start", data, indices, np.concatenate([i32(-1), indptr[1:]])),
        ("decreasing", data, indices, np.concatenate([indptr[:1], i32(3), indptr[2:-1], i32(2)])),
        ("beyond indices", data, indices[:2], indptr),
        ("beyond data", data[:2], indices, indptr),
        ("negative stored index", data, np.concatenate([indices[:-1], i32(-1)]), indptr),
        ("stored index too large", data, np.concatenate([indices[:-1], i32(5 if layout == "csr" else 2)]), indptr),
    ]
    return cases


@pytest.mark.parametrize("num_threads", [1, 4])
@pytest.mark.parametrize("layout", ["csr", "csc"])
def test_malformed_matrices_are_refused(layout, num_threads):
    for name, data, indices, indptr in bad_matrices(layout):
        outputs = (np.full(2, 9, np.uint32), np.full(2, 9, np.uint32), np.full(2, 9, np.float32))
        with pytest.raises(ValueError):
            getattr(cellcheck, f"cellcheck_metrics_{layout}")(data, indices, indptr, MT, *outputs,
                                                               num_threads)
        mask = np.full(2, 9, np.uint8)
        with pytest.raises(ValueError):
            getattr(cellcheck, f"mito_mask_{layout}")(data, indices, indptr, MT, 0.5, mask,
                                                      num_threads)
        # Only the CSR forms write rows as they go; everything else is refused untouched.
        if layout == "csc" or "stored index" not in name:
            assert all((o == 9).all() for o in outputs), name
            assert (mask == 9).all(), name


@pytest.mark.parametrize("num_threads", [1, 4])
def test_short_arrays_are_refused_before_writing(num_threads):
    data, indices, indptr = small_csr()
    full = lambda n, t: np.full(n, 9, t)
    cases = [
        ("csr", MT, full(1, np.uint32), full(2, np.uint32), full(2, np.float32)),
        ("csr", MT, full(2, np.uint32), full(1, np.uint32), full(2, np.float32)),
        ("csr", MT, full(2, np.uint32), full(2, np.uint32), full(1, np.float32)),
        ("csr", MT[:2], full(2, np.uint32), full(2, np.uint32), full(2, np.float32)),  # gene 2
    ]
    c_data, c_indices, c_indptr = csc_of_rows([[(0, 1), (1, 2)], [(2, 3)]], 5, np.int32)
    cases += [
        ("csc", MT[:4], full(2, np.uint32), full(2, np.uint32), full(2, np.float32)),
        ("csc", MT, full(2, np.uint32), full(1, np.uint32), full(2, np.float32)),
        ("csc", MT, full(2, np.uint32), full(2, np.uint32), full(1, np.float32)),
        ("csc", MT, full(1, np.uint32), full(2, np.uint32), full(2, np.float32)),  # cell 1
    ]
    for layout, mt, *outputs in cases:
        args = (data, indices, indptr) if layout == "csr" else (c_data, c_indices, c_indptr)
        with pytest.raises(ValueError):
            getattr(cellcheck, f"cellcheck_metrics_{layout}")(*args, mt.copy(), *outputs, num_threads)
        if layout == "csc":
            assert all((o == 9).all() for o in outputs)
    with pytest.raises(ValueError):
        cellcheck.mito_mask_csr(data, indices, indptr, MT, 0.5, np.zeros(1, np.uint8), num_threads)
    for name in MALAT1_FUNCTIONS:
        mask = np.full(1, 9, np.uint8)
        with pytest.raises(ValueError):
            getattr(cellcheck, name)(indices, indptr, 0, mask, num_threads)
        assert mask[0] == 9
        mask = np.full(2, 9, np.uint8)
        with pytest.raises(ValueError):  # row pointers beyond indices
            getattr(cellcheck, name)(indices[:2], indptr, 0, mask, num_threads)
        with pytest.raises(ValueError):  # decreasing row pointers
            getattr(cellcheck, name)(indices, indptr[::-1].copy(), 0, mask, num_threads)
        assert (mask == 9).all()


def test_bad_stored_index_message_names_the_entry():
    data, indices, indptr = csr_of_rows([[(0, 1)], [(1, 2), (7, 1)]], np.int32)
    with pytest.raises(ValueError, match=r"indices\[2\] is 7, outside \[0, 5\)"):
        cellcheck.cellcheck_metrics_csr(data, indices, indptr, MT, np.zeros(2, np.uint32),
                                        np.zeros(2, np.uint32), np.zeros(2, np.float32), 2)
