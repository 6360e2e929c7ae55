"""csrkit: element casts, bounds checks of index lists and the wrapping of negative indices."""

import numpy as np
import pytest

from conftest import RUNNABLE_LEVELS, load

csrkit = load("csrkit")

VALUE_TYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
THREADS = [0, 1, 2, 7]


# --------------------------------------------------------------------------------------------
# cast


def sample_values(dtype, n=1000, seed=0):
    """Values of `dtype` whose conversion NumPy defines the same way (integers anywhere in
    their range; floats inside every integer range, with fractions, signs and zeros)."""
    rng = np.random.default_rng(seed)
    dtype = np.dtype(dtype)
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        v = rng.integers(info.min, info.max, n, dtype=dtype, endpoint=True)
        v[:4] = [info.min, info.max, 0, 1]
        return v
    v = (rng.standard_normal(n) * 1e4).astype(dtype)
    v[:3] = [0.0, -0.0, 2.5]
    return v


@pytest.mark.parametrize("num_threads", [0, 1, 7])
@pytest.mark.parametrize("target", VALUE_TYPES)
@pytest.mark.parametrize("source", VALUE_TYPES)
def test_cast_every_pair_matches_numpy(source, target, num_threads):
    values = sample_values(source)
    if np.dtype(source).kind == "f" and np.dtype(target).kind == "u":
        values = np.abs(values)  # negative floats to unsigned: not defined by NumPy
    out = np.zeros(len(values) + 2, target)
    out[-2:] = 7
    assert csrkit.cast(values, out, num_threads) is None
    with np.errstate(all="ignore"):
        expected = values.astype(target)
    if np.dtype(target).kind == "f":
        assert (out[:-2].view(f"u{out.itemsize}") == expected.view(f"u{out.itemsize}")).all()
    else:
        assert (out[:-2] == expected).all()
    assert (out[-2:] == 7).all()  # the tail keeps its values


@pytest.mark.parametrize("num_threads", [0, 1, 7])
@pytest.mark.parametrize(
    ("source", "values", "target", "expected"),
    [
        (np.float64, [2.9, -2.9, 0.5], np.int32, [2, -2, 0]),
        (np.int32, [-1], np.uint32, [2**32 - 1]),
        (np.int32, [-1], np.uint64, [2**64 - 1]),
        (np.uint32, [2**32 - 1], np.int32, [-1]),
        (np.int64, [2**32 + 5], np.uint32, [5]),
        (np.int64, [-1], np.int32, [-1]),
        (np.uint64, [2**64 - 1], np.int64, [-1]),
        (np.int32, [2**24 + 1], np.float32, [2.0**24]),
        (np.int64, [2**53 + 1], np.float64, [2.0**53]),
        (np.float64, [1e39, -1e39], np.float32, [np.inf, -np.inf]),
        # Floats outside the target range saturate, NaN becomes 0: defined on every level.
        (np.float64, [np.nan, np.inf, -np.inf, 3e9, -3e9, -2147483648.9], np.int32,
         [0, 2**31 - 1, -(2**31), 2**31 - 1, -(2**31), -(2**31)]),
        (np.float32, [np.nan, -1.0, -0.5, 5e9, np.inf], np.uint32, [0, 0, 0, 2**32 - 1, 2**32 - 1]),
        (np.float64, [1e19, -1e19, 2.0**63, np.nan], np.int64, [2**63 - 1, -(2**63), 2**63 - 1, 0]),
        (np.float64, [1e20, -3.0, 2.0**64, 2.0**64 - 2048], np.uint64,
         [2**64 - 1, 0, 2**64 - 1, 2**64 - 2048]),
    ],
)
def test_cast_examples(source, values, target, expected, num_threads):
    out = np.zeros(len(values), target)
    csrkit.cast(np.array(values, source), out, num_threads)
    assert out.tolist() == expected


def test_cast_round_trip_and_empty():
    x = np.random.default_rng(1).standard_normal(1000).astype(np.float32)
    x[:3] = [np.float32(1e-40), -0.0, np.inf]  # a subnormal, negative zero
    wide = np.zeros(1000, np.float64)
    back = np.zeros(1000, np.float32)
    csrkit.cast(x, wide, 3)
    csrkit.cast(wide, back, 3)
    assert (back.view(np.uint32) == x.view(np.uint32)).all()
    out = np.full(3, 9, np.int64)
    for num_threads in (0, 1, 4):
        csrkit.cast(np.zeros(0, np.float64), out, num_threads)
    assert out.tolist() == [9, 9, 9]


@pytest.mark.parametrize("level", RUNNABLE_LEVELS)
def test_cast_out_of_range_floats_alike_on_every_level(level):
    # The saturating rule is the code's own, not the instruction set's: every level agrees.
    kit = load("csrkit", level)
    x = np.array([np.nan, np.inf, -np.inf, 1e300, -1e300, 2.0**31, -(2.0**32), 7.9, -7.9])
    expected = {
        np.int32: [0, 2**31 - 1, -(2**31), 2**31 - 1, -(2**31), 2**31 - 1, -(2**31), 7, -7],
        np.uint32: [0, 2**32 - 1, 0, 2**32 - 1, 0, 2**31, 0, 7, 0],
        np.int64: [0, 2**63 - 1, -(2**63), 2**63 - 1, -(2**63), 2**31, -(2**32), 7, -7],
        np.uint64: [0, 2**64 - 1, 0, 2**64 - 1, 0, 2**31, 0, 7, 0],
    }
    for target, values in expected.items():
        for source in (np.float32, np.float64):
            with np.errstate(over="ignore"):
                src = x.astype(source)  # 1e300 becomes inf in float32
            out = np.zeros(len(x), target)
            kit.cast(src, out, 1)
            assert out.tolist() == values, (source, target)


@pytest.mark.parametrize("num_threads", [0, 1, 3])
def test_cast_refuses_a_short_output(num_threads):
    out = np.full(2, 5, np.int32)
    with pytest.raises(ValueError, match="output has 2 elements, fewer than the 3"):
        csrkit.cast(np.array([1.0, 2.0, 3.0]), out, num_threads)
    assert out.tolist() == [5, 5]


def test_cast_large_team_and_refused_arguments():
    x = np.arange(5, dtype=np.int64)
    out = np.zeros(5, np.float64)
    csrkit.cast(x, out, 1000)  # more threads than elements: not capped, still right
    assert out.tolist() == [0, 1, 2, 3, 4]
    with pytest.raises(TypeError):
        csrkit.cast(np.zeros(2, np.int16), out, 1)  # no variant takes int16
    with pytest.raises(OverflowError):
        csrkit.cast(x, out, -1)


# --------------------------------------------------------------------------------------------
# Index lists


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize(
    ("x", "length", "expected"),
    [
        ([0, 4], 5, False),
        ([0, 5], 5, True),
        ([], 5, False),
        ([0], 0, True),
        ([2**32], 2**32 - 1, True),  # uint64 only: 2^32 is out of bounds for every length
        ([2**64 - 1, 0], 7, True),
    ],
)
def test_check_bounds_only(x, length, expected, num_threads):
    for dtype in (np.uint32, np.uint64):
        if any(v >= 2**32 for v in x) and dtype is np.uint32:
            continue
        assert csrkit.check_bounds_only(np.array(x, dtype), length, num_threads) is expected


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize(
    ("x", "length", "expected", "wrapped"),
    [
        ([1, 4], 5, (False, False), [1, 4]),
        ([-5, 2], 5, (False, True), [0, 2]),
        ([-6], 5, (True, False), [-6]),
        ([1, -1, 7, -2], 5, (True, True), [1, 4, 7, -2]),
        ([1, 7, -1], 5, (True, False), [1, 7, -1]),
        ([-1, 2, -5], 5, (False, True), [4, 2, 0]),
        ([-1, 9, -2], 5, (True, True), [4, 9, -2]),
        ([0], 0, (True, False), [0]),
        ([], 5, (False, False), []),
        ([0, -1], -3, (True, False), [0, -1]),  # a negative length: every index out of bounds
    ],
)
def test_signed_checks_and_wrap(x, length, expected, wrapped, num_threads):
    for dtype in (np.int32, np.int64):
        arr = np.array(x, dtype)
        assert csrkit.check_bounds_and_negative_indices(arr, length, num_threads) == expected
        assert csrkit.check_bounds_and_wrap_around(arr, length, num_threads) is expected[0]
        assert arr.tolist() == wrapped


@pytest.mark.parametrize("num_threads", THREADS)
def test_wrap_around(num_threads):
    for dtype in (np.int32, np.int64):
        x = np.array([-7, -1, 0, 6], dtype)
        assert csrkit.wrap_around(x, 5, num_threads) is None
        assert x.tolist() == [-2, 4, 0, 6]


@pytest.mark.parametrize("num_threads", [1, 3])
@pytest.mark.parametrize("dtype", [np.int32, np.int64])
def test_extreme_values_do_not_overflow(dtype, num_threads):
    info = np.iinfo(dtype)
    x = np.array([info.min, -1, info.max], dtype)
    # A bound of the type's minimum or maximum.
    assert csrkit.check_bounds_and_negative_indices(x, info.min, num_threads) == (True, False)
    assert csrkit.check_bounds_and_negative_indices(x, info.max, num_threads) == (True, False)
    assert csrkit.check_bounds_and_negative_indices(x[1:2], info.max, num_threads) == (False, True)
    y = np.array([-info.max, -1, info.max - 1], dtype)
    assert csrkit.check_bounds_and_wrap_around(y, info.max, num_threads) is False
    assert y.tolist() == [0, info.max - 1, info.max - 1]
    z = np.array([info.min, -1], dtype)
    assert csrkit.check_bounds_and_wrap_around(z, info.max, num_threads) is True
    assert z.tolist() == [info.min, -1]
    # wrap_around has no check: the sum wraps in two's complement, never undefined.
    w = np.array([info.min, -1], dtype)
    csrkit.wrap_around(w, info.min, num_threads)
    assert w.tolist() == [0, info.max]
    with pytest.raises(OverflowError):
        csrkit.wrap_around(w, int(info.max) + 1, num_threads)


@pytest.mark.parametrize("num_threads", [0, 1, 2, 7])
@pytest.mark.parametrize("bad_at", [None, 0, 70000, 199999])
def test_large_lists_match_a_reference(bad_at, num_threads):
    # Long enough that each of several workers scans a share; the answer is the index-order
    # one wherever the first out-of-bounds index sits.
    n, length = 200000, 1000
    rng = np.random.default_rng(2)
    x = rng.integers(-length, length, n).astype(np.int64)
    u = rng.integers(0, length, n).astype(np.uint32)
    if bad_at is not None:
        x[bad_at] = -length - 1
        x[bad_at + 1 :: 1000] = length + 5  # later out-of-bounds indices change nothing
        u[bad_at] = length
    first = n if bad_at is None else bad_at
    assert csrkit.check_bounds_only(u, length, num_threads) is (bad_at is not None)
    assert csrkit.check_bounds_and_negative_indices(x, length, num_threads) == (
        bad_at is not None, bool((x[:first] < 0).any()))
    expected = x.copy()
    head = expected[:first]
    head[head < 0] += length
    assert csrkit.check_bounds_and_wrap_around(x, length, num_threads) is (bad_at is not None)
    assert (x == expected).all()


def test_index_list_arguments():
    with pytest.raises(TypeError, match="No matching signature found"):
        csrkit.check_bounds_only(np.zeros(2, np.int32), 5, 1)  # unsigned lists only
    with pytest.raises(TypeError, match="No matching signature found"):
        csrkit.wrap_around(np.zeros(2, np.uint32), 5, 1)  # signed lists only
    with pytest.raises(OverflowError):
        csrkit.check_bounds_only(np.zeros(2, np.uint64), 2**32, 1)
    with pytest.raises(OverflowError):
        csrkit.check_bounds_and_negative_indices(np.zeros(2, np.int32), 2**31, 1)
    read_only = np.zeros(2, np.int64)
    read_only.flags.writeable = False
    with pytest.raises(ValueError):
        csrkit.wrap_around(read_only, 5, 1)
    assert csrkit.check_bounds_and_negative_indices(read_only, 5, 1) == (False, False)
