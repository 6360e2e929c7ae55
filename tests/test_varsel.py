"""varsel: per-gene means, variances, entry counts and clipped sums.

References are written in Python to the module's arithmetic: stored values become unsigned 64-bit
integers (signed values sign-extended and wrapped, floats truncated toward zero, NaN and negative
floats giving 0, floats of 2**64 or more giving 2**64 - 1), sums and squares wrap modulo 2**64,
and only the per-gene finalisation rounds, with its fused multiply-adds computed exactly here.
"""

import math
from fractions import Fraction

import numpy as np
import pytest

from conftest import load

varsel = load("varsel")

DATA_TYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
INDEX_TYPES = [np.int32, np.int64]
THREADS = [0, 1, 2, 3, 8, 1000]
M64 = 2**64


# ---- exact rounding -----------------------------------------------------------------------------


def to_f32(x):
    """x (int, Fraction or float) rounded once to the nearest float32, ties to even."""
    if isinstance(x, float) and not math.isfinite(x):
        return np.float32(x)
    exact = Fraction(x)
    guess = np.float32(float(exact))  # within one float32 step of the answer
    best = None
    for c in (np.nextafter(guess, np.float32(-np.inf)), guess, np.nextafter(guess, np.float32(np.inf))):
        if not np.isfinite(c):
            continue
        d = abs(Fraction(float(c)) - exact)
        even = int(np.array(c).view(np.uint32)) % 2 == 0
        key = (d, not even)
        if best is None or key < best[0]:
            best = (key, c)
    return best[1]


def fma64(a, b, c):
    """a * b + c with one rounding to double."""
    return float(Fraction(a) * Fraction(b) + Fraction(c))


def fma32(a, b, c):
    """a * b + c of float32 values with one rounding to float32."""
    values = [float(a), float(b), float(c)]
    if not all(math.isfinite(v) for v in values):
        return np.float32(np.float32(a) * np.float32(b) + np.float32(c))
    return to_f32(Fraction(values[0]) * Fraction(values[1]) + Fraction(values[2]))


def count64(value, dtype):
    """A stored value as the unsigned 64-bit integer that is summed."""
    if np.dtype(dtype).kind == "f":
        v = float(value)
        if not v >= 0:
            return 0
        if v >= 2.0**64:
            return M64 - 1
        return int(v)
    return int(value) % M64


def moments(sums, squares, n):
    """(mean, var) of one gene from its exact sums over n cells."""
    inv_num_cells = np.float32(1.0 / n) if n else np.float32(np.inf)
    pairs = (n * (n - 1)) % M64
    inv_num_pairs = np.float32(1.0 / pairs) if pairs else np.float32(np.inf)
    with np.errstate(invalid="ignore"):
        mean = to_f32(sums) * inv_num_cells
    s = float(sums)
    spread = fma64(float(squares), float(n), -(s * s))
    var = np.float32(float(inv_num_pairs) * spread)
    return np.float32(mean), var


def clipped(num_out, sums, squares, clip):
    """(batch_counts_sum, squared_batch_counts_sum) of one gene."""
    clip = np.float32(clip)
    n, s, q = to_f32(num_out), to_f32(sums), to_f32(squares)
    return fma32(n, clip, s), fma32(np.float32(clip * clip), n, q)


# ---- matrices -----------------------------------------------------------------------------------


def random_matrix(rng, num_major, num_minor, data_type, index_type):
    """Arrays of a compressed matrix with empty majors, explicit zeros, repeated minor indices and
    values that exercise the conversions of data_type."""
    lengths = rng.integers(0, 12, num_major)
    lengths[rng.random(num_major) < 0.1] = 0
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(index_type)
    nnz = int(indptr[-1])
    indices = rng.integers(0, num_minor, nnz).astype(index_type)
    values = rng.integers(0, 40, nnz).astype(np.float64)
    values[rng.random(nnz) < 0.1] = 0
    kind = np.dtype(data_type).kind
    if kind == "f":
        values += rng.random(nnz)
    data = values.astype(data_type)
    if kind == "i":
        data[rng.random(nnz) < 0.03] = -2  # wraps to 2**64 - 2
    if kind in "iu" and np.dtype(data_type).itemsize == 8:
        data[rng.random(nnz) < 0.03] = 2**40 + 3  # squares wrap modulo 2**64
    if kind == "f":
        data[rng.random(nnz) < 0.02] = 2.0**30 + 0.5
    return data, indices, indptr


def entries_by_cell(data, indices, indptr, layout):
    """List of (cell, gene, value) for every stored entry."""
    out = []
    for major in range(len(indptr) - 1):
        for k in range(int(indptr[major]), int(indptr[major + 1])):
            minor = int(indices[k])
            cell, gene = (major, minor) if layout == "csr" else (minor, major)
            out.append((cell, gene, data[k]))
    return out


def reference_moments(entries, weights, num_genes, n, dtype):
    """weights[cell]: how many times the cell is selected."""
    sums = [0] * num_genes
    squares = [0] * num_genes
    counts = [0] * num_genes
    for cell, gene, value in entries:
        w = weights[cell]
        v = count64(value, dtype)
        sums[gene] = (sums[gene] + w * v) % M64
        squares[gene] = (squares[gene] + w * v * v) % M64
        counts[gene] += w
    mean = np.zeros(num_genes, np.float32)
    var = np.zeros(num_genes, np.float32)
    for g in range(num_genes):
        mean[g], var[g] = moments(sums[g], squares[g], n)
    return mean, var, np.array(counts, np.uint32)


def reference_clipped(entries, weights, clip_val, dtype):
    num_genes = len(clip_val)
    totals = [[0, 0, 0] for _ in range(num_genes)]
    for cell, gene, value in entries:
        for _ in range(weights[cell]):
            v = count64(value, dtype)
            t = totals[gene]
            if to_f32(v) > np.float32(clip_val[gene]):
                t[0] += 1
            else:
                t[1] = (t[1] + v) % M64
                t[2] = (t[2] + v * v) % M64
    out = np.zeros((2, num_genes), np.float32)
    for g, (n, s, q) in enumerate(totals):
        out[0, g], out[1, g] = clipped(n, s, q, clip_val[g])
    return out[0], out[1]


def run_moments(layout, data, indices, indptr, subset, num_cells, num_genes, num_threads, extra=0):
    mean = np.full(num_genes + extra, 5.0, np.float32)
    var = np.full(num_genes + extra, 5.0, np.float32)
    nonzero = np.full(num_genes + extra, 5, np.uint32)
    fn = getattr(varsel, f"gene_mean_and_variance_{layout}")
    assert fn(data, indices, indptr, subset, num_cells, num_genes, mean, var, nonzero,
              num_threads) is None
    return mean, var, nonzero


def run_clipped(layout, data, indices, indptr, subset, num_cells, clip_val, num_threads, extra=0):
    num_genes = len(clip_val)
    sums = np.full(num_genes + extra, 5.0, np.float32)
    squares = np.full(num_genes + extra, 5.0, np.float32)
    clip_val = np.asarray(clip_val, np.float32)
    if layout == "csr":
        result = varsel.clipped_sum_csr(data, indices, indptr, num_cells, num_genes, subset, clip_val,
                                        sums, squares, num_threads)
    else:
        result = varsel.clipped_sum_csc(data, indices, indptr, subset, clip_val, sums, squares,
                                        num_threads)
    assert result is None
    return sums, squares


def same_bits(a, b):
    return a.dtype == b.dtype and a.tobytes() == b.tobytes()


def assert_same_floats(got, expected):
    np.testing.assert_array_equal(got.view(np.uint32)[np.isfinite(got)],
                                  np.asarray(expected, np.float32).view(np.uint32)[np.isfinite(got)])
    np.testing.assert_array_equal(got, expected)


# ---- mean, variance, entry counts ---------------------------------------------------------------


@pytest.mark.parametrize("subset", ["all", "subset", "empty subset"])
@pytest.mark.parametrize("layout", ["csr", "csc"])
@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("data_type", DATA_TYPES)
def test_moments_match_reference_for_every_thread_count(data_type, index_type, layout, subset):
    rng = np.random.default_rng([DATA_TYPES.index(data_type), INDEX_TYPES.index(index_type), 1])
    num_cells, num_genes = 60, 23
    num_major, num_minor = (num_cells, num_genes) if layout == "csr" else (num_genes, num_cells)
    data, indices, indptr = random_matrix(rng, num_major, num_minor, data_type, index_type)
    entries = entries_by_cell(data, indices, indptr, layout)
    weights = [1] * num_cells
    n = num_cells
    if subset == "empty subset":
        chosen = np.zeros(0, np.int64 if layout == "csr" else np.uint8)
    elif subset == "subset" and layout == "csr":
        chosen = rng.integers(0, num_cells, 25).astype(np.int64)  # with repeats
        weights = np.bincount(chosen, minlength=num_cells).tolist()
        n = len(chosen)
    elif subset == "subset":
        chosen = (rng.random(num_cells) < 0.5).astype(np.bool_)
        weights = chosen.astype(int).tolist()
        n = int(chosen.sum())
    else:
        chosen = None
    expected = reference_moments(entries, weights, num_genes, n, data_type)
    first = None
    for t in THREADS:
        got = run_moments(layout, data, indices, indptr, chosen, n, num_genes, t)
        for g, e in zip(got, expected):
            assert_same_floats(g, e) if g.dtype == np.float32 else np.testing.assert_array_equal(g, e)
        if first is None:
            first = got
        assert all(same_bits(a, b) for a, b in zip(first, got)), t


WORKED_ROWS = [[3, 0, 1], [1, 2, 0]]


def dense_to_arrays(rows, layout, data_type=np.int32, index_type=np.int32, keep_zeros=False):
    dense = np.array(rows)
    if layout == "csc":
        dense = dense.T
    indptr, indices, data = [0], [], []
    for r in dense:
        for j, v in enumerate(r):
            if v != 0 or keep_zeros:
                indices.append(j)
                data.append(v)
        indptr.append(len(indices))
    return np.array(data, data_type), np.array(indices, index_type), np.array(indptr, index_type)


@pytest.mark.parametrize("layout", ["csr", "csc"])
def test_worked_example(layout):
    arrays = dense_to_arrays(WORKED_ROWS, layout)
    for t in (1, 8):
        mean, var, nonzero = run_moments(layout, *arrays, None, 2, 3, t, extra=2)
        np.testing.assert_array_equal(mean[:3], [2.0, 1.0, 0.5])
        np.testing.assert_array_equal(var[:3], [2.0, 2.0, 0.5])
        np.testing.assert_array_equal(nonzero[:3], [2, 1, 1])
        np.testing.assert_array_equal(mean[3:], 5.0)  # beyond the genes: untouched
        np.testing.assert_array_equal(var[3:], 5.0)


# (rows of the dense matrix, data type, num_cells, expected mean, var, nonzero_count)
MOMENT_CASES = {
    "explicit zero counts an entry": ([[0, 2], [0, 4]], np.int32, 2, [0, 3], [0, 2], [2, 2]),
    "floats truncate": ([[0.75, 2.9]], np.float64, 1, [0, 2], [np.nan, np.nan], [1, 1]),
    "one cell gives NaN variance": ([[3, 1 << 20]], np.int64, 1, [3, 1 << 20], [np.nan, np.nan], [1, 1]),
    "no cells": ([[1, 0]], np.int32, 0, [np.inf, np.nan], [-np.inf, np.nan], [1, 0]),
    "negative int wraps": ([[-1, 1], [0, 1]], np.int32, 2, [2.0**63, 1], None, [1, 2]),
    "floats from 2**63 to 2**64": ([[1e19, 2.0**63]], np.float64, 1, [1e19, 2.0**63], None, [1, 1]),
    "huge floats saturate": ([[1e30, 2.0**64]], np.float64, 1, [2.0**64, 2.0**64], None, [1, 1]),
}


@pytest.mark.parametrize("layout", ["csr", "csc"])
@pytest.mark.parametrize("case", list(MOMENT_CASES), ids=list(MOMENT_CASES))
def test_moment_cases(case, layout):
    rows, data_type, n, mean, var, nonzero = MOMENT_CASES[case]
    arrays = dense_to_arrays(rows, layout, data_type, keep_zeros=("explicit" in case))
    entries = entries_by_cell(*arrays, layout)
    expected = reference_moments(entries, [1] * len(rows), 2, n, data_type)
    for t in (0, 4):
        got = run_moments(layout, *arrays, None, n, 2, t)
        np.testing.assert_array_equal(got[0], np.array(mean, np.float32))
        if var is not None:
            np.testing.assert_array_equal(got[1], np.array(var, np.float32))
        np.testing.assert_array_equal(got[2], nonzero)
        for g, e in zip(got, expected):
            np.testing.assert_array_equal(g, e)


def test_variance_uses_the_fused_form():
    # Large, nearly equal counts: S*S and Q*n round in double and the difference cancels, so
    # the fused n*Q - (S*S) differs from the form with two roundings, and the module gives the
    # fused one.
    rng = np.random.default_rng(11)
    values = 10**8 + rng.integers(0, 4, (5, 40))
    arrays = dense_to_arrays(values.tolist(), "csr", np.int64)
    sums, squares = values.sum(0).tolist(), (values.astype(object) ** 2).sum(0).tolist()
    unfused = [np.float32(float(np.float32(1 / 20)) * (float(q) * 5.0 - float(s) * float(s)))
               for s, q in zip(sums, squares)]
    entries = entries_by_cell(*arrays, "csr")
    mean, var, _ = reference_moments(entries, [1] * 5, 40, 5, np.int64)
    assert (np.array(unfused, np.float32) != var).any()
    for t in (1, 3):
        got = run_moments("csr", *arrays, None, 5, 40, t)
        np.testing.assert_array_equal(got[0], mean)
        np.testing.assert_array_equal(got[1], var)


def test_csc_mask_selects_cells():
    arrays = dense_to_arrays(WORKED_ROWS, "csc")
    for mask, expected in [([0, 0], [0, 0, 0]), ([0, 1], [1, 1, 0]), ([], [2, 1, 1])]:
        for t in (1, 3):
            _, _, nonzero = run_moments("csc", *arrays, np.array(mask, np.uint8), 2, 3, t)
            np.testing.assert_array_equal(nonzero, expected)


def test_no_genes_writes_nothing():
    arrays = dense_to_arrays(WORKED_ROWS, "csr")
    for layout in ("csr", "csc"):
        for t in (0, 1, 4):
            mean, var, nonzero = run_moments(layout, *arrays, None, 2, 0, t, extra=3)
            assert (mean == 5).all() and (var == 5).all() and (nonzero == 5).all()
    for t in (0, 1, 4):
        sums, squares = run_clipped("csr", *arrays, None, 2, [], t, extra=2)
        assert (sums == 5).all() and (squares == 5).all()
        empty = np.zeros(0, np.int32)
        sums, squares = run_clipped("csc", empty, empty, np.zeros(1, np.int32), None, 0, [], t, extra=2)
        assert (sums == 5).all() and (squares == 5).all()


# ---- clipped sums -------------------------------------------------------------------------------


@pytest.mark.parametrize("subset", ["all", "subset", "empty subset"])
@pytest.mark.parametrize("layout", ["csr", "csc"])
@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("data_type", DATA_TYPES)
def test_clipped_sums_match_reference_for_every_thread_count(data_type, index_type, layout, subset):
    rng = np.random.default_rng([DATA_TYPES.index(data_type), INDEX_TYPES.index(index_type), 2])
    num_cells, num_genes = 50, 19
    num_major, num_minor = (num_cells, num_genes) if layout == "csr" else (num_genes, num_cells)
    data, indices, indptr = random_matrix(rng, num_major, num_minor, data_type, index_type)
    clip_val = rng.uniform(-1, 30, num_genes).astype(np.float32)
    clip_val[:3] = [3.0, 0.0, 2.0**31]
    entries = entries_by_cell(data, indices, indptr, layout)
    weights = [1] * num_cells
    n = num_cells
    if subset == "empty subset":
        chosen = np.zeros(0, np.int64 if layout == "csr" else np.int8)
    elif subset == "subset" and layout == "csr":
        chosen = rng.integers(0, num_cells, 30).astype(np.int64)
        weights = np.bincount(chosen, minlength=num_cells).tolist()
        n = len(chosen)
    elif subset == "subset":
        chosen = (rng.random(num_cells) < 0.5).astype(np.int8)
        weights = chosen.astype(int).tolist()
    else:
        chosen = None
    expected = reference_clipped(entries, weights, clip_val, data_type)
    first = None
    for t in THREADS:
        got = run_clipped(layout, data, indices, indptr, chosen, n, clip_val, t)
        for g, e in zip(got, expected):
            assert_same_floats(g, e)
        if first is None:
            first = got
        assert all(same_bits(a, b) for a, b in zip(first, got)), t


@pytest.mark.parametrize("mask, expected_sums, expected_squares", [
    (None, [1.0, 4.5], [1.0, 10.25]),
    ([1, 1], [1.0, 4.5], [1.0, 10.25]),
    ([0, 1], [0.0, 2.0], [0.0, 4.0]),
])
def test_clipped_worked_example(mask, expected_sums, expected_squares):
    csr = (np.array([1, 5, 2], np.int32), np.array([0, 1, 1], np.int32), np.array([0, 2, 3], np.int32))
    csc = (np.array([1, 5, 2], np.int32), np.array([0, 0, 1], np.int32), np.array([0, 1, 3], np.int32))
    clip_val = [3.0, 2.5]
    for t in (0, 1, 2, 5):
        got = run_clipped("csc", *csc, None if mask is None else np.array(mask, np.uint8), 2,
                          clip_val, t, extra=1)
        np.testing.assert_array_equal(got[0], expected_sums + [5.0])
        np.testing.assert_array_equal(got[1], expected_squares + [5.0])
        if mask is None:
            got = run_clipped("csr", *csr, None, 2, clip_val, t, extra=1)
        else:  # the batch as a list of rows
            rows = np.flatnonzero(mask).astype(np.int64)
            got = run_clipped("csr", *csr, rows, len(rows), clip_val, t, extra=1)
        np.testing.assert_array_equal(got[0], expected_sums + [5.0])
        np.testing.assert_array_equal(got[1], expected_squares + [5.0])


# (values of one gene, data type, clip value, expected sum, expected sum of squares)
CLIP_CASES = {
    "equal to the clip value is summed": ([3, 1], np.int32, 3.0, 4.0, 10.0),
    "floats truncate, then clip": ([3.7, 4.2], np.float32, 3.5, 6.5, 21.25),
    "negative int is clipped": ([-4, 2], np.int64, 10.0, 12.0, 104.0),
    "explicit zero with a negative clip": ([0], np.int32, -1.0, -1.0, 1.0),
    "infinite clip gives NaN": ([1, 2], np.uint32, np.inf, np.nan, np.nan),
    "total rounded to float first": ([2**24, 1], np.int64, 2.0**30, 2.0**24, np.float32(2.0**48 + 1)),
    "count rounded before comparing": ([2**24 + 1], np.int64, 2.0**24, 2.0**24, 2.0**48 + 2.0**25),
    "negative and NaN floats count 0": ([-7.5, np.nan, 2.0], np.float64, 1.0, 1.0, 1.0),
}


@pytest.mark.parametrize("layout", ["csr", "csc"])
@pytest.mark.parametrize("case", list(CLIP_CASES), ids=list(CLIP_CASES))
def test_clip_cases(case, layout):
    values, data_type, clip, expected_sum, expected_square = CLIP_CASES[case]
    rows = [[v] for v in values]  # one gene, one stored value per cell
    arrays = dense_to_arrays(rows, layout, data_type, keep_zeros=True)
    for t in (1, 3):
        sums, squares = run_clipped(layout, *arrays, None, len(rows), [clip], t)
        np.testing.assert_array_equal(sums, np.array([expected_sum], np.float32))
        np.testing.assert_array_equal(squares, np.array([expected_square], np.float32))


# ---- dispatch and argument errors ---------------------------------------------------------------


def moment_args(data=None, indices=None):
    csr = dense_to_arrays(WORKED_ROWS, "csr")
    data = csr[0] if data is None else data
    indices = csr[1] if indices is None else indices
    return [data, indices, csr[2], None, 2, 3, np.zeros(3, np.float32), np.zeros(3, np.float32),
            np.zeros(3, np.uint32), 1]


@pytest.mark.parametrize("name", ["gene_mean_and_variance_csr", "gene_mean_and_variance_csc",
                                  "clipped_sum_csr", "clipped_sum_csc"])
@pytest.mark.parametrize("data, indices", [
    (np.zeros(4, np.int8), np.zeros(4, np.int32)),
    (np.zeros(4, np.bool_), np.zeros(4, np.int64)),
    (np.zeros(4, np.float16), np.zeros(4, np.int32)),
    (np.zeros(4, np.int32), np.zeros(4, np.uint32)),
    (np.zeros((4, 2), np.float32), np.zeros(4, np.int32)),
])
def test_unknown_types_are_ambiguous(name, data, indices):
    num_params = 8 if name == "clipped_sum_csc" else 10
    with pytest.raises(TypeError, match="Function call with ambiguous argument types"):
        getattr(varsel, name)(data, indices, *([None] * (num_params - 2)))


def test_float32_data_with_int64_indices_runs():
    arrays = dense_to_arrays(WORKED_ROWS, "csr", np.float32, np.int64)
    mean, _, _ = run_moments("csr", *arrays, None, 2, 3, 2)
    np.testing.assert_array_equal(mean, [2.0, 1.0, 0.5])


@pytest.mark.parametrize("position, value, error", [
    (2, np.array([0, 2, 3], np.int64), ValueError),  # indptr of another index type
    (3, np.array([0.0]), ValueError),  # cell_indices of the wrong type
    (4, -1, OverflowError),
    (5, 2**32, OverflowError),
    (6, np.zeros(3, np.float64), ValueError),
    (8, np.zeros(3, np.int32), ValueError),
    (9, -1, OverflowError),
])
def test_argument_errors(position, value, error):
    args = moment_args()
    args[position] = value
    with pytest.raises(error):
        varsel.gene_mean_and_variance_csr(*args)


def test_read_only_arrays_that_must_be_writable():
    arrays = dense_to_arrays(WORKED_ROWS, "csc")
    mask = np.ones(2, np.uint8)
    mask.flags.writeable = False
    with pytest.raises(ValueError):
        run_moments("csc", *arrays, mask, 2, 3, 1)
    with pytest.raises(ValueError):
        run_clipped("csc", *arrays, mask, 2, [1.0, 1.0, 1.0], 1)
    out = np.zeros(3, np.float32)
    out.flags.writeable = False
    with pytest.raises(ValueError):
        varsel.clipped_sum_csc(*arrays, None, np.ones(3, np.float32), out, np.zeros(3, np.float32), 1)


def test_argument_count_and_keywords():
    args = moment_args()
    with pytest.raises(TypeError):
        varsel.gene_mean_and_variance_csr(*args[:9])
    with pytest.raises(TypeError):
        varsel.gene_mean_and_variance_csr(*args, 1)
    kwargs = dict(zip(["data", "indices", "indptr", "cell_indices", "num_cells",
                       "num_dataset_genes", "mean", "var", "nonzero_count", "num_threads"], args))
    varsel.gene_mean_and_variance_csr(**kwargs)
    np.testing.assert_array_equal(kwargs["mean"], [2.0, 1.0, 0.5])
    with pytest.raises(TypeError):
        varsel.gene_mean_and_variance_csr(**kwargs, cells=1)


# ---- refused inputs write nothing ---------------------------------------------------------------


def refused_moment_calls():
    csr = dense_to_arrays(WORKED_ROWS, "csr")
    csc = dense_to_arrays(WORKED_ROWS, "csc")
    i32 = lambda *v: np.array(v, np.int32)
    i64 = lambda *v: np.array(v, np.int64)
    return {
        "empty indptr": ("csr", (csr[0], csr[1], i32()), None, 2, 3),
        "decreasing indptr": ("csr", (csr[0], csr[1], i32(0, 3, 2)), None, 2, 3),
        "negative indptr start": ("csr", (csr[0], csr[1], i32(-1, 2, 4)), None, 2, 3),
        "indptr beyond data": ("csr", (csr[0][:3], csr[1], csr[2]), None, 2, 3),
        "data shorter than indices": ("csr", (csr[0][:3], csr[1], i32(0, 2, 3)), None, 2, 3),
        "gene beyond num_dataset_genes": ("csr", csr, None, 2, 2),
        "negative cell": ("csr", csr, i64(0, -1), 2, 3),
        "cell beyond the rows": ("csr", csr, i64(2), 1, 3),
        "fewer cell_indices than num_cells": ("csr", csr, i64(0), 2, 3),
        "csc indptr not num_dataset_genes + 1": ("csc", csc, None, 2, 2),
        "csc cell beyond cell_mask": ("csc", csc, np.ones(1, np.uint8), 2, 3),
        "csc negative cell": ("csc", (csc[0], i32(0, 1, -1, 1), csc[2]), np.ones(2, np.uint8), 2, 3),
    }


@pytest.mark.parametrize("num_threads", [1, 4])
@pytest.mark.parametrize("case", list(refused_moment_calls()))
def test_refused_moment_inputs_write_nothing(case, num_threads):
    layout, arrays, subset, n, genes = refused_moment_calls()[case]
    outputs = [np.full(3, 5, np.float32), np.full(3, 5, np.float32), np.full(3, 5, np.uint32)]
    fn = getattr(varsel, f"gene_mean_and_variance_{layout}")
    with pytest.raises(ValueError):
        fn(*arrays, subset, n, genes, *outputs, num_threads)
    assert all((o == 5).all() for o in outputs)


def test_short_outputs_are_refused():
    csr = dense_to_arrays(WORKED_ROWS, "csr")
    for k in range(3):
        outputs = [np.full(3, 5, np.float32), np.full(3, 5, np.float32), np.full(3, 5, np.uint32)]
        outputs[k] = outputs[k][:2]
        with pytest.raises(ValueError, match="fewer than the 3"):
            varsel.gene_mean_and_variance_csr(*csr, None, 2, 3, *outputs, 2)
        assert all((o == 5).all() for o in outputs)


@pytest.mark.parametrize("num_threads", [0, 1, 2, 8])
@pytest.mark.parametrize("data_type,index_type", [(np.float32, np.int32), (np.float64, np.int64),
                                                  (np.int32, np.int32), (np.uint64, np.int64)])
def test_clipped_csr_without_cells_visits_no_row(data_type, index_type, num_threads):
    """num_cells 0 with no cell list: no row is visited, both outputs are 0 for every gene."""
    data, indices, indptr = dense_to_arrays(WORKED_ROWS, "csr")
    data, indices, indptr = data.astype(data_type), indices.astype(index_type), indptr.astype(index_type)
    sums, squares = run_clipped("csr", data, indices, indptr, None, 0, [1.0, 1.0, 1.0], num_threads)
    assert (sums == 0).all() and (squares == 0).all()


def refused_clip_calls():
    csr = dense_to_arrays(WORKED_ROWS, "csr")
    csc = dense_to_arrays(WORKED_ROWS, "csc")
    i64 = lambda *v: np.array(v, np.int64)
    three = [1.0, 1.0, 1.0]
    return {
        "cell list longer than num_cells": ("csr", csr, i64(0, 1), 1, three),
        "cell list shorter than num_cells": ("csr", csr, i64(0), 2, three),
        "num_cells other than the rows": ("csr", csr, None, 1, three),
        "num_cells above the rows": ("csr", csr, None, 3, three),
        "negative cell": ("csr", csr, i64(-1), 1, three),
        "gene beyond num_dataset_genes": ("csr", csr, None, 2, [1.0, 1.0]),
        "short clip_val (csr)": ("csr", csr, None, 2, three[:2] + [None]),
        "decreasing indptr (csc)": ("csc", (csc[0], csc[1], np.array([0, 2, 1, 4], np.int32)), None,
                                    2, three),
        "cell beyond cell_mask": ("csc", csc, np.ones(1, np.bool_), 2, three),
        "short clip_val (csc)": ("csc", csc, None, 2, three[:2] + [None]),
    }


@pytest.mark.parametrize("num_threads", [1, 4])
@pytest.mark.parametrize("case", list(refused_clip_calls()))
def test_refused_clip_inputs_write_nothing(case, num_threads):
    layout, arrays, subset, n, clip = refused_clip_calls()[case]
    num_genes = len(clip) if layout == "csr" else 3
    clip_val = np.array([c for c in clip if c is not None], np.float32)
    sums = np.full(3, 5, np.float32)
    squares = np.full(3, 5, np.float32)
    with pytest.raises(ValueError):
        if layout == "csr":
            varsel.clipped_sum_csr(*arrays, n, num_genes, subset, clip_val, sums, squares, num_threads)
        else:
            varsel.clipped_sum_csc(*arrays, subset, clip_val, sums, squares, num_threads)
    assert (sums == 5).all() and (squares == 5).all()
