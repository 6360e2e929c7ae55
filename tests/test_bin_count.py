"""bin_count and weighted_bin_count."""

import numpy as np
import pytest

from conftest import load

aux = load("auxkit")

INT_TYPES = [np.int32, np.uint32, np.int64, np.uint64]
WEIGHT_TYPES = INT_TYPES + [np.float32, np.float64]
THREADS = [0, 1, 2, 4, 7, 64]


@pytest.mark.parametrize("dtype", INT_TYPES)
@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("n", [0, 1, 5, 1000])
def test_bin_count_equals_numpy(dtype, num_threads, n):
    arr = np.random.default_rng(n).integers(0, 13, n).astype(dtype)
    counts = np.full(13, 99, np.uint32)  # overwritten, never added onto
    aux.bin_count(arr, counts, num_threads)
    assert counts.tolist() == np.bincount(arr.astype(np.int64), minlength=13).tolist()


def test_five_elements_four_threads():
    arr = np.array([3, 0, 3, 1, 3], np.int32)
    counts = np.zeros(4, np.uint32)
    aux.bin_count(arr, counts, 4)
    assert counts.tolist() == [1, 1, 0, 3]


@pytest.mark.parametrize("atype", INT_TYPES)
@pytest.mark.parametrize("wtype", WEIGHT_TYPES)
def test_weighted_bin_count_matches_reference(atype, wtype):
    rng = np.random.default_rng(7)
    arr = rng.integers(0, 9, 500).astype(atype)
    weights = rng.integers(0, 100, 520).astype(wtype)  # longer than arr: the extra is not read
    expected = np.zeros(9, wtype)
    np.add.at(expected, arr.astype(np.int64), weights[:500])
    for num_threads in (0, 1, 3, 8):
        counts = np.full(9, 5, wtype)
        aux.weighted_bin_count(arr, weights, counts, num_threads)
        np.testing.assert_array_equal(counts, expected)


@pytest.mark.parametrize("wtype", [np.uint32, np.int32, np.uint64, np.int64])
@pytest.mark.parametrize("num_threads", [1, 2, 3])
def test_integer_sums_wrap(wtype, num_threads):
    # The largest weight plus 1 and 1 wraps to the smallest value plus 1, signed types included;
    # with several threads the wrap happens in a buffer or in the merge of the buffers.
    info = np.iinfo(wtype)
    arr = np.zeros(3, np.int32)
    counts = np.zeros(1, wtype)
    aux.weighted_bin_count(arr, np.array([info.max, 1, 1], wtype), counts, num_threads)
    assert counts[0] == info.min + 1


def test_float_sums_depend_on_team_size_only():
    rng = np.random.default_rng(11)
    arr = rng.integers(0, 3, 100_000).astype(np.int64)
    weights = rng.random(100_000).astype(np.float32)
    results = {}
    for num_threads in (1, 4, 4, 7):
        counts = np.zeros(3, np.float32)
        aux.weighted_bin_count(arr, weights, counts, num_threads)
        if num_threads in results:
            assert counts.tobytes() == results[num_threads]
        results[num_threads] = counts.tobytes()
    np.testing.assert_allclose(np.frombuffer(results[1], np.float32),
                               np.bincount(arr, weights.astype(np.float64)), rtol=1e-4)


@pytest.mark.parametrize("num_threads", [1, 3])
@pytest.mark.parametrize("dtype, bad", [(np.int32, -1), (np.int64, 4), (np.uint64, 2**63), (np.uint32, 2**32 - 1)])
def test_values_outside_the_bins_are_refused_before_writing(num_threads, dtype, bad):
    arr = np.array([0, 1, bad, 2], dtype)
    counts = np.full(4, 7, np.uint32)
    with pytest.raises(ValueError, match=r"arr\[2\] is .*outside the 4 bins of counts"):
        aux.bin_count(arr, counts, num_threads)
    assert (counts == 7).all()
    wcounts = np.full(4, 7.0)
    with pytest.raises(ValueError):
        aux.weighted_bin_count(arr, np.ones(4), wcounts, num_threads)
    assert (wcounts == 7).all()


def test_short_weights_are_refused_before_writing():
    counts = np.full(2, 7.0)
    with pytest.raises(ValueError, match="weights has 2 elements, fewer than the 3 of arr"):
        aux.weighted_bin_count(np.array([0, 1, 1], np.int32), np.ones(2), counts, 2)
    assert (counts == 7).all()


def test_counts_of_the_weights_type():
    with pytest.raises(ValueError, match="Buffer dtype mismatch, expected 'float32' but got 'float64'"):
        aux.weighted_bin_count(np.zeros(2, np.int32), np.ones(2, np.float32), np.zeros(1), 1)
    with pytest.raises(TypeError, match="No matching signature found"):
        aux.weighted_bin_count(np.zeros(2, np.int8), np.ones(2, np.int8), np.zeros(1), 1)
    with pytest.raises(TypeError, match="No matching signature found"):
        aux.weighted_bin_count(np.zeros(2, np.int32), np.ones(2, np.int8), np.zeros(1), 1)


def test_huge_thread_count_does_not_kill_the_process():
    arr = np.arange(200_000, dtype=np.int32) % 5
    counts = np.zeros(5, np.uint32)
    aux.bin_count(arr, counts, 100_000)
    assert counts.tolist() == [40_000] * 5
