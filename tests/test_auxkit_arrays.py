"""auxkit's array utilities: gathers, horizontal stacking of CSR matrices, row counts and
thresholds, the all-zero column predicate, and the dense and row-pointer concatenations."""

import types

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import load

auxkit = load("auxkit")

THREADS = [0, 1, 2, 7]
INDEX_TYPES = [np.int32, np.uint32, np.int64, np.uint64]
WORD_TYPES = [np.uint32, np.uint64]
VALUE_TYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
BYTE_TYPES = [np.bool_, np.int8, np.uint8]


# ---------------------------------------------------------------------------------------------
# Gathers


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("word_type", WORD_TYPES)
def test_subset_1d_matches_take(word_type, index_type, num_threads):
    rng = np.random.default_rng(1)
    x = rng.integers(0, np.iinfo(word_type).max, 1000, dtype=word_type)
    idx = rng.integers(0, len(x), 777).astype(index_type)
    out = np.full(800, 7, dtype=word_type)
    auxkit.parallel_subset_1d(x, idx, out, num_threads)
    np.testing.assert_array_equal(out[:777], np.take(x, idx))
    assert (out[777:] == 7).all()


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("word_type", WORD_TYPES)
def test_subset_2d_matches_take(word_type, index_type, num_threads):
    rng = np.random.default_rng(2)
    x = rng.integers(0, 1 << 30, (300, 5), dtype=word_type)
    idx = rng.integers(0, len(x), 123).astype(index_type)
    out = np.zeros((130, 7), dtype=word_type)
    auxkit.parallel_subset_2d(x, idx, out, num_threads)
    np.testing.assert_array_equal(out[:123, :5], np.take(x, idx, axis=0))
    assert (out[123:] == 0).all() and (out[:, 5:] == 0).all()


def test_subset_examples():
    out = np.full(4, 7, dtype=np.uint32)
    auxkit.parallel_subset_1d(np.array([10, 20, 30], np.uint32), np.array([2, 0, 2], np.int64), out, 1)
    assert out.tolist() == [30, 10, 30, 7]
    out = np.zeros((2, 2), np.uint64)
    x = np.array([[1, 2], [3, 4], [5, 6]], np.uint64)
    auxkit.parallel_subset_2d(x, np.array([1], np.uint32), out, 0)
    assert out.tolist() == [[3, 4], [0, 0]]


def test_subset_moves_bits_unchanged():
    nan_payload = np.array([0x7FC01234], np.uint32).view(np.float32)[0]
    x = np.array([-0.0, nan_payload, 1.5, -np.inf], np.float32)
    out = np.zeros(4, np.float32)
    auxkit.parallel_subset_1d(x.view(np.uint32), np.array([3, 2, 1, 0], np.int32), out.view(np.uint32), 2)
    np.testing.assert_array_equal(out.view(np.uint32), x[::-1].view(np.uint32))
    x64 = np.array([[-0.0, np.nan]])
    out64 = np.zeros((1, 2))
    auxkit.parallel_subset_2d(x64.view(np.uint64), np.array([0], np.uint64), out64.view(np.uint64), 2)
    np.testing.assert_array_equal(out64.view(np.uint64), x64.view(np.uint64))


def test_subset_refuses_float_without_reinterpretation():
    out = np.full(1, 7, np.float32)
    # The float array tells nothing about the variant; with the int32 indices two variants
    # remain, so the frame's dispatch calls the call ambiguous.
    with pytest.raises(TypeError, match="No matching signature found|ambiguous argument types"):
        auxkit.parallel_subset_1d(np.zeros(3, np.float32), np.zeros(1, np.int32), out, 1)
    with pytest.raises(TypeError, match="No matching signature found"):
        auxkit.parallel_subset_1d(np.zeros(3, np.float32), np.zeros(1, np.float32), out, 1)
    assert out[0] == 7


def test_subset_with_no_indices_or_no_columns_copies_nothing():
    out = np.full(2, 9, np.uint32)
    auxkit.parallel_subset_1d(np.arange(3, dtype=np.uint32), np.zeros(0, np.int64), out, 0)
    assert out.tolist() == [9, 9]
    out = np.full((4, 0), 9, np.uint64)
    auxkit.parallel_subset_2d(np.zeros((3, 0), np.uint64), np.array([0, 1, 2, 2]), out, 3)


@pytest.mark.parametrize("word_type", [np.uint32, np.uint64])
@pytest.mark.parametrize("index_type", [np.int32, np.uint32, np.int64, np.uint64])
@pytest.mark.parametrize("num_threads", [0, 1, 3])
def test_subset_2d_of_no_columns_reads_no_index(word_type, index_type, num_threads):
    # Rows of no columns are copied without reading them, so no index and no output size
    # matters: nothing is copied, whatever n is.
    indices = np.array([0, 7, np.iinfo(index_type).max, 1], index_type)
    for rows, out in [(3, np.zeros((4, 0), word_type)), (0, np.zeros((1, 0), word_type)),
                      (2, np.zeros((0, 0), word_type))]:
        auxkit.parallel_subset_2d(np.zeros((rows, 0), word_type), indices, out, num_threads)


@pytest.mark.parametrize(
    "index, index_type",
    [
        (5, np.int32),  # the input's length
        (-1, np.int32),
        (-1, np.int64),
        ((1 << 32) + 1, np.int64),  # its low 32 bits would be a valid position
        ((1 << 32) + 1, np.uint64),
        (1 << 31, np.uint32),
    ],
)
@pytest.mark.parametrize("num_threads", [1, 2])
def test_subset_refuses_indices_out_of_range(index, index_type, num_threads):
    idx = np.array([0, 1, index, 2], dtype=index_type)
    out = np.full(4, 7, np.uint32)
    with pytest.raises(IndexError, match=r"indices\[2\] is .* outside the 5 elements of input_arr"):
        auxkit.parallel_subset_1d(np.arange(5, dtype=np.uint32), idx, out, num_threads)
    assert (out == 7).all()
    out2 = np.full((4, 2), 7, np.uint64)
    with pytest.raises(IndexError, match="outside the 5 rows of input_arr"):
        auxkit.parallel_subset_2d(np.zeros((5, 2), np.uint64), idx, out2, num_threads)
    assert (out2 == 7).all()


@pytest.mark.parametrize(
    "func, x, out, message",
    [
        (auxkit.parallel_subset_1d, np.arange(5, dtype=np.uint32), np.full(2, 7, np.uint32),
         "output_arr has 2 elements, fewer than the 3 of indices"),
        (auxkit.parallel_subset_2d, np.zeros((5, 2), np.uint32), np.full((2, 2), 7, np.uint32),
         "output_arr has 2 rows, fewer than the 3 of indices"),
        (auxkit.parallel_subset_2d, np.zeros((5, 2), np.uint32), np.full((3, 1), 7, np.uint32),
         "output_arr has 1 columns, fewer than the 2 of input_arr"),
    ],
)
def test_subset_refuses_short_output(func, x, out, message):
    with pytest.raises(ValueError, match=message):
        func(x, np.array([0, 1, 2], np.int32), out, 2)
    assert (out == 7).all()


def test_subset_argument_errors():
    x = np.arange(3, dtype=np.uint32)
    idx = np.zeros(1, np.int32)
    with pytest.raises(TypeError, match="Expected at least 4 arguments, got 1"):
        auxkit.parallel_subset_1d(x)
    with pytest.raises(TypeError, match=r"parallel_subset_1d\(\) takes exactly 4 positional arguments \(3 given\)"):
        auxkit.parallel_subset_1d(x, idx, x)
    with pytest.raises(TypeError, match="unexpected keyword argument 'extra'"):
        auxkit.parallel_subset_1d(x, idx, x, 1, extra=1)
    with pytest.raises(OverflowError):
        auxkit.parallel_subset_1d(x, idx, x, -1)


# ---------------------------------------------------------------------------------------------
# Horizontal stacking


def random_csr(rng, rows, cols, density, dtype):
    m = sp.random(rows, cols, density=density, format="csr", random_state=rng,
                  data_rvs=lambda n: rng.integers(1, 1000, n))
    return m.astype(dtype)


def hstack_call(mats, index_type, word_type, num_threads, offsets0=0, room=0):
    """Runs csr_hstack; returns (data, indices, indptr) and the expected scipy result."""
    num_major = mats[0].shape[0]
    inputs = []
    for m in mats:
        inputs.append(types.SimpleNamespace(
            data=np.ascontiguousarray(m.data).view(word_type),
            indices=m.indices.astype(index_type),
            indptr=m.indptr.astype(index_type)))
    offsets = np.cumsum([0] + [m.shape[1] for m in mats[:-1]]).astype(index_type)
    offsets[0] = offsets0
    nnz = sum(m.nnz for m in mats)
    data = np.zeros(nnz + room, word_type)
    indices = np.full(nnz + room, -1, index_type)
    indptr = np.full(num_major + 1, -1, index_type)
    auxkit.csr_hstack(inputs, offsets, data, indices, indptr, num_major, num_threads)
    return data, indices, indptr


@pytest.mark.parametrize("num_threads", THREADS + [100])
@pytest.mark.parametrize("index_type", [np.int32, np.int64])
@pytest.mark.parametrize("value_type, word_type", [(np.float32, np.uint32), (np.int64, np.uint64)])
def test_hstack_matches_scipy(value_type, word_type, index_type, num_threads):
    rng = np.random.default_rng(3)
    mats = [random_csr(rng, 50, c, d, value_type) for c, d in [(7, 0.3), (1, 0.5), (20, 0.05), (4, 0.0)]]
    coo = mats[0].tocoo()  # an empty row in the first matrix
    keep = coo.row != 5
    mats[0] = sp.csr_matrix((coo.data[keep], (coo.row[keep], coo.col[keep])), shape=coo.shape)
    data, indices, indptr = hstack_call(mats, index_type, word_type, num_threads, offsets0=12345)
    expected = sp.hstack(mats, format="csr")
    np.testing.assert_array_equal(indptr, expected.indptr)
    np.testing.assert_array_equal(indices, expected.indices)
    np.testing.assert_array_equal(data.view(value_type), expected.data)


@pytest.mark.parametrize("num_threads", [0, 1, 3])
def test_hstack_single_and_empty_cases(num_threads):
    rng = np.random.default_rng(4)
    m = random_csr(rng, 9, 6, 0.4, np.float32)
    data, indices, indptr = hstack_call([m], np.int32, np.uint32, num_threads)
    np.testing.assert_array_equal(indptr, m.indptr)
    np.testing.assert_array_equal(indices, m.indices)
    # A row empty in every matrix keeps indptr flat.
    empty = sp.csr_matrix((3, 2), dtype=np.float32)
    data, indices, indptr = hstack_call([empty, empty], np.int64, np.uint32, num_threads)
    assert indptr.tolist() == [0, 0, 0, 0]
    # num_major 0: only indptr[0] is written.
    indptr = np.full(3, -1, np.int32)
    auxkit.csr_hstack([], np.zeros(0, np.int32), np.zeros(0, np.uint32), np.zeros(0, np.int32),
                      indptr, 0, num_threads)
    assert indptr.tolist() == [0, -1, -1]


def hstack_inputs(index_type=np.int32):
    a = types.SimpleNamespace(data=np.ones(3, np.uint32), indices=np.array([0, 1, 0], index_type),
                              indptr=np.array([0, 2, 3], index_type))
    b = types.SimpleNamespace(data=np.ones(1, np.uint32), indices=np.array([0], index_type),
                              indptr=np.array([0, 0, 1], index_type))
    return [a, b]


def bad(field, value, which=1):
    mats = hstack_inputs()
    setattr(mats[which], field, value)
    return mats


@pytest.mark.parametrize(
    "arrays, error, message",
    [
        (tuple(hstack_inputs()), TypeError, r"Argument 'arrays' has incorrect type \(expected list, got tuple\)"),
        (None, TypeError, "expected list, got NoneType"),
        ([types.SimpleNamespace(data=np.ones(1, np.uint32), indptr=np.zeros(3, np.int32))],
         AttributeError, "indices"),
        (bad("indptr", [0, 0, 1]), TypeError, "Cannot convert list to numpy.ndarray"),
        (bad("indices", np.array([0], np.int64)), ValueError, "Buffer dtype mismatch"),
        (bad("data", np.ones(1, np.uint64)), ValueError, "Buffer dtype mismatch"),
        (bad("indptr", np.array([0, 0, 0, 0, 1, 1], np.int32)[::2]), ValueError, "contiguous"),
        (bad("indptr", np.array([0, 1], np.int32)), ValueError, r"arrays\[1\].indptr has 2 elements"),
        (bad("indptr", np.array([0, 1, 0], np.int32)), ValueError, r"arrays\[1\].indptr decreases from row 1 to row 2"),
        (bad("indptr", np.array([0, 0, 2], np.int32)), ValueError, r"arrays\[1\].indptr ends at 2, outside its 1 indices"),
        (bad("indptr", np.array([-1, 0, 1], np.int32)), ValueError, "starts at -1"),
        (hstack_inputs() + hstack_inputs(), ValueError, "the matrices hold 8 stored entries; data has room for 4"),
    ],
)
@pytest.mark.parametrize("num_threads", [1, 2])
def test_hstack_refuses_before_writing(arrays, error, message, num_threads):
    data = np.full(4, 9, np.uint32)
    indices = np.full(4, 9, np.int32)
    indptr = np.full(3, 9, np.int32)
    offsets = np.array([0, 2, 4, 6], np.int32)
    with pytest.raises(error, match=message):
        auxkit.csr_hstack(arrays, offsets, data, indices, indptr, 2, num_threads)
    assert (data == 9).all() and (indices == 9).all() and (indptr == 9).all()


def test_hstack_int32_total_overflow():
    n = 1 << 30
    # Two matrices that each claim 2^30 entries over shared arrays: 2^31 in all.
    big = types.SimpleNamespace(data=np.zeros(n, np.uint32), indices=np.zeros(n, np.int32),
                                indptr=np.array([0, n], np.int32))
    out = np.full(2, 9, np.int32)
    with pytest.raises(OverflowError, match="2,147,483,648 stored entries"):
        auxkit.csr_hstack([big, big], np.zeros(2, np.int32), np.zeros(1, np.uint32),
                          np.zeros(1, np.int32), out, 1, 2)
    assert (out == 9).all()


# ---------------------------------------------------------------------------------------------
# Row counts and thresholds


def random_indptr(rng, rows, max_len=40):
    return np.concatenate([[0], np.cumsum(rng.integers(0, max_len, rows))])


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("index_type", [np.int32, np.int64])
def test_getnnz(index_type, num_threads):
    indptr = random_indptr(np.random.default_rng(5), 1001).astype(index_type)
    out = np.zeros(1001, np.uint32)
    auxkit.getnnz_csr(indptr, out, num_threads)
    np.testing.assert_array_equal(out, np.diff(indptr))


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("byte_type", BYTE_TYPES)
@pytest.mark.parametrize("index_type", [np.int32, np.int64])
@pytest.mark.parametrize("threshold", [-5, 0, 1, 20, 39, 40])
def test_getnnz_at_least_threshold(threshold, index_type, byte_type, num_threads):
    indptr = random_indptr(np.random.default_rng(6), 500).astype(index_type)
    out = np.full(500, 3, byte_type)
    auxkit.getnnz_at_least_threshold_csr(indptr, threshold, out, num_threads)
    np.testing.assert_array_equal(out.astype(np.uint8), (np.diff(indptr) >= threshold).astype(np.uint8))


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("nnz_type", INDEX_TYPES)
def test_greater_than_or_equal(nnz_type, num_threads):
    rng = np.random.default_rng(7)
    info = np.iinfo(nnz_type)
    nnz = rng.integers(info.min, info.max, 999, dtype=nnz_type, endpoint=True)
    for threshold in [info.min, 0, 5, int(nnz[17]), info.max]:
        out = np.full(999, 3, np.uint8)
        auxkit.greater_than_or_equal(nnz, threshold, out, num_threads)
        np.testing.assert_array_equal(out, nnz >= nnz_type(threshold))


def test_threshold_scalars_out_of_range():
    out = np.zeros(1, np.uint8)
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int"):
        auxkit.greater_than_or_equal(np.zeros(1, np.uint32), -1, out, 1)
    with pytest.raises(OverflowError):
        auxkit.getnnz_at_least_threshold_csr(np.zeros(2, np.int32), 1 << 31, out, 1)
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int"):
        auxkit.get_count_at_least_threshold_csr(np.zeros(1, np.float32), np.zeros(2, np.int32), -1, out, 1)


def row_sums(data, indptr):
    """Row sums in the data's own type, integers wrapping."""
    out = np.zeros(len(indptr) - 1, data.dtype)
    for i in range(len(out)):
        with np.errstate(over="ignore"):
            out[i] = data[indptr[i]:indptr[i + 1]].sum(dtype=data.dtype)
    return out


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("index_type", [np.int32, np.int64])
@pytest.mark.parametrize("value_type", VALUE_TYPES)
def test_get_count_at_least_threshold(value_type, index_type, num_threads):
    rng = np.random.default_rng(8)
    lengths = rng.integers(0, 40, 400)
    lengths[50:60] = 0  # empty rows
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(index_type)
    data = rng.integers(0, 20, indptr[-1]).astype(value_type)
    sums = row_sums(data, indptr)
    for threshold in [0, 1, 150, 300, 2 ** 32 - 1]:
        out = np.full(400, 3, np.uint8)
        auxkit.get_count_at_least_threshold_csr(data, indptr, threshold, out, num_threads)
        expected = sums >= (np.float32(threshold) if value_type == np.float32 else threshold)
        np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("num_threads", [1, 3])
def test_get_count_wraps_and_compares_wide(num_threads):
    indptr = np.array([0, 2, 2, 4], np.int32)
    # uint32 sums wrap: 2^32 - 1 + 2 = 1.
    out = np.full(3, 3, np.uint8)
    data = np.array([2 ** 32 - 1, 2, 5, 5], np.uint32)
    auxkit.get_count_at_least_threshold_csr(data, indptr, 2, out, num_threads)
    assert out.tolist() == [0, 0, 1]
    # int32 data: a threshold of 2^31 or more is not wrapped to a negative number.
    data = np.array([1, 2, -7, 0], np.int32)
    for threshold in [2 ** 31, 2 ** 32 - 1]:
        auxkit.get_count_at_least_threshold_csr(data, indptr, threshold, out, num_threads)
        assert out.tolist() == [0, 0, 0]
    # int32 sums wrap: 2^31 - 1 + 1 is negative.
    data = np.array([2 ** 31 - 1, 1, 3, 4], np.int32)
    auxkit.get_count_at_least_threshold_csr(data, indptr, 0, out, num_threads)
    assert out.tolist() == [0, 1, 1]


@pytest.mark.parametrize("num_threads", [1, 2, 7])
def test_get_count_with_longer_indptr_writes_only_output(num_threads):
    indptr = np.arange(0, 101, dtype=np.int64)
    data = np.ones(100, np.float64)
    buffer = np.full(100, 3, np.uint8)
    out = buffer[:40]
    auxkit.get_count_at_least_threshold_csr(data, indptr, 1, out, num_threads)
    assert (buffer[:40] == 1).all() and (buffer[40:] == 3).all()


@pytest.mark.parametrize(
    "call",
    [
        lambda out: auxkit.getnnz_csr(np.zeros(3, np.int32), out.view(np.uint32), 2),
        lambda out: auxkit.getnnz_at_least_threshold_csr(np.zeros(3, np.int64), 0, out, 2),
        lambda out: auxkit.get_count_at_least_threshold_csr(np.zeros(0, np.float32), np.zeros(3, np.int32), 0, out, 2),
        lambda out: auxkit.greater_than_or_equal(np.zeros(3, np.int32), 0, out, 2),
    ],
)
def test_counts_refuse_short_inputs(call):
    out = np.full(4 * 4, 9, np.uint8)[:16]
    with pytest.raises(ValueError, match="fewer than"):
        call(out)
    assert (out == 9).all()


def test_counts_with_empty_output_write_nothing():
    for num_threads in THREADS:
        auxkit.getnnz_csr(np.zeros(0, np.int32), np.zeros(0, np.uint32), num_threads)
        auxkit.get_count_at_least_threshold_csr(np.zeros(0, np.int32), np.zeros(0, np.int32), 0,
                                                np.zeros(0, np.bool_), num_threads)


@pytest.mark.parametrize("value_type", VALUE_TYPES)
def test_has_all_zero_columns(value_type):
    f = auxkit.has_all_zero_columns
    assert f(np.zeros((0, 3), value_type)) is True
    assert f(np.zeros((3, 0), value_type)) is False
    x = np.array([[1, 0, 2], [3, 0, 0], [0, 0, 5]], value_type)
    assert f(x) is True
    x[2, 1] = 1
    assert f(x) is False
    rng = np.random.default_rng(9)
    for _ in range(20):
        x = (rng.random((30, 8)) < 0.1).astype(value_type)
        assert f(x) is bool((x == 0).all(axis=0).any())


def test_has_all_zero_columns_treats_nan_as_zero():
    assert auxkit.has_all_zero_columns(np.array([[1.0, 0.0], [1.0, np.nan]])) is True
    assert auxkit.has_all_zero_columns(np.array([[1.0, -0.0], [1.0, 2.0]], np.float32)) is False


# ---------------------------------------------------------------------------------------------
# Dense concatenation


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize(
    "arrays",
    [
        [np.arange(10, dtype=np.float32)],
        [np.arange(100, dtype=np.int16), np.zeros(0, np.int16), np.arange(3, dtype=np.int16)],
        [np.zeros(0, np.float64), np.zeros(0, np.float64)],
        [np.arange(12.0).reshape(4, 3), np.ones((0, 3)), np.full((5, 3), 2.0)],
        [np.arange(1000, dtype=np.complex128)[i:i + 37] for i in range(0, 1000, 37)],
        [np.array([b"ab", b"cd"]), np.array([b"ef"])],
        [np.arange(100003, dtype=np.uint8), np.arange(7, dtype=np.uint8), np.arange(64 * 9, dtype=np.uint8)],
    ],
)
def test_concatenate_dense_matches_numpy(arrays, num_threads):
    result = auxkit.concatenate_dense(arrays, num_threads)
    expected = np.concatenate(arrays)
    assert result.dtype == expected.dtype and result.shape == expected.shape
    np.testing.assert_array_equal(result, expected)


@pytest.mark.parametrize(
    "arrays, error, message",
    [
        ((np.zeros(2),), TypeError, r"Argument 'arrays' has incorrect type \(expected list, got tuple\)"),
        (type("MyList", (list,), {})([np.zeros(2)]), TypeError, "expected list, got MyList"),
        (None, TypeError, "'NoneType' object is not subscriptable"),
        ([], ValueError, "arrays is empty"),
        ([np.zeros(2), 3], TypeError, "Cannot convert int to numpy.ndarray"),
        ([np.zeros(2), None], TypeError, "Cannot convert NoneType to numpy.ndarray"),
        ([np.zeros(2), np.zeros(2, np.float32)], ValueError, r"arrays\[1\] has element type float32"),
        ([np.zeros(2), np.zeros((2, 1))], ValueError, r"arrays\[1\] has 2 dimensions, arrays\[0\] has 1"),
        ([np.zeros((2, 3)), np.zeros((2, 4))], ValueError, r"arrays\[1\] has 4 columns, arrays\[0\] has 3"),
        ([np.zeros((4, 3))[:, :2].copy(), np.zeros((4, 3))[:, :2]], ValueError, "not C-contiguous"),
        ([np.zeros(()), np.zeros(())], ValueError, "only 1 or 2 can be concatenated"),
        ([np.zeros((1, 1, 1))], ValueError, "only 1 or 2"),
        ([np.array([object()], dtype=object)], ValueError, "holds Python objects"),
    ],
)
@pytest.mark.parametrize("num_threads", [1, 2])
def test_concatenate_dense_refusals(arrays, error, message, num_threads):
    with pytest.raises(error, match=message):
        auxkit.concatenate_dense(arrays, num_threads)


def test_concatenate_dense_checks_num_threads_first():
    with pytest.raises(OverflowError):
        auxkit.concatenate_dense((np.zeros(1),), -1)


# ---------------------------------------------------------------------------------------------
# Row-pointer concatenation

CONCAT_INDPTRS = {np.int32: auxkit.concatenate_indptrs_int32, np.int64: auxkit.concatenate_indptrs_int64}


def stacked_indptr(arrays):
    out, offset = [np.zeros(1, arrays[0].dtype)], 0
    for a in arrays:
        out.append(a[1:] + offset)
        offset += int(a[-1])
    return np.concatenate(out)


@pytest.mark.parametrize("num_threads", THREADS + [50])
@pytest.mark.parametrize("index_type", [np.int32, np.int64])
def test_concatenate_indptrs(index_type, num_threads):
    f = CONCAT_INDPTRS[index_type]
    a = np.array([0, 2, 5], index_type)
    b = np.array([0, 1, 1, 4], index_type)
    assert f([a, b], num_threads).tolist() == [0, 2, 5, 6, 6, 9]
    assert f([a], num_threads).tolist() == [0, 2, 5]
    assert f([np.zeros(1, index_type)] * 3, num_threads).tolist() == [0]
    # A matrix without rows adds its only entry to the running total.
    assert f([a, np.array([3], index_type), b], num_threads).tolist() == [0, 2, 5, 9, 9, 12]
    # A first entry that is not 0 is not corrected.
    assert f([a, np.array([1, 2], index_type)], num_threads).tolist() == [0, 2, 5, 7]
    rng = np.random.default_rng(10)
    arrays = [random_indptr(rng, n, 9).astype(index_type) for n in [0, 1, 15, 16, 17, 1000, 3, 8, 9]]
    result = f(arrays, num_threads)
    assert result.dtype == index_type
    np.testing.assert_array_equal(result, stacked_indptr(arrays))


@pytest.mark.parametrize("num_threads", [1, 2])
def test_concatenate_indptrs_overflow(num_threads):
    big = np.array([0, 2 ** 31 - 1], np.int32)
    assert auxkit.concatenate_indptrs_int32([big, np.array([0, 0], np.int32)], num_threads)[-1] == 2 ** 31 - 1
    with pytest.raises(OverflowError, match="2,147,483,647 that int32 row pointers can count"):
        auxkit.concatenate_indptrs_int32([big, np.array([0, 1], np.int32)], num_threads)
    with pytest.raises(OverflowError, match="int64"):
        auxkit.concatenate_indptrs_int64([np.array([0, 2 ** 63 - 1]), np.array([0, 1])], num_threads)
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int"):
        auxkit.concatenate_indptrs_int32([np.array([0, 2], np.int32), np.array([0, -3], np.int32)], num_threads)
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned PY_LONG_LONG"):
        auxkit.concatenate_indptrs_int64([np.array([0, -1])], num_threads)


@pytest.mark.parametrize(
    "arrays, error, message",
    [
        (None, TypeError, "object of type 'NoneType' has no len()"),
        ((np.zeros(1, np.int32),), TypeError, "expected list, got tuple"),
        ([], ValueError, "arrays is empty"),
        ([np.zeros(1, np.int32), [0, 1]], TypeError, "Cannot convert list to numpy.ndarray"),
        ([np.zeros(1, np.int32), np.zeros(0, np.int32)], IndexError, r"arrays\[1\] is empty"),
        ([np.zeros(2, np.int64)], ValueError, "Buffer dtype mismatch"),
        ([np.zeros((2, 2), np.int32)], ValueError, "wrong number of dimensions"),
        ([np.zeros(4, np.int32)[::2]], ValueError, "contiguous"),
    ],
)
@pytest.mark.parametrize("num_threads", [1, 0])
def test_concatenate_indptrs_refusals(arrays, error, message, num_threads):
    with pytest.raises(error, match=message):
        auxkit.concatenate_indptrs_int32(arrays, num_threads)
