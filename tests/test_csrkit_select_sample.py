"""csrkit value sampling: csr_sample_values, csr_sample_values_sorted and
csr_sample_values_canonical, against scipy.sparse and against the arithmetic they promise."""


import numpy as np
import pytest
import scipy.sparse as sp

from conftest import load
from signals import run_with_timer_signal

csrkit = load("csrkit")

THREADS = [0, 1, 2, 7]
INDEX = [np.int32, np.int64]
VALUES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
COORDS = [np.int32, np.uint32, np.int64, np.uint64]
WORD_OF = {4: np.uint32, 8: np.uint64}
FUNCTIONS = {
    "shuffled": csrkit.csr_sample_values,
    "sorted": csrkit.csr_sample_values_sorted,
    "canonical": csrkit.csr_sample_values_canonical,
}


def words(a):
    return a.view(WORD_OF[a.dtype.itemsize])


def random_csr(n_row, n_col, per_row, index, value, seed, order):
    """CSR arrays with rows of 0 .. 2 * per_row entries (some empty); "shuffled" rows repeat
    columns in any order, "sorted" rows repeat them in ascending order, "canonical" rows hold
    each column once in ascending order. Values are small integers, so sums are exact."""
    rng = np.random.default_rng(seed)
    lengths = rng.integers(0, 2 * per_row + 1, n_row)
    lengths[rng.random(n_row) < 0.1] = 0
    rows = []
    for length in lengths:
        if order == "canonical":
            cols = np.sort(rng.choice(n_col, min(length, n_col), replace=False))
        else:
            cols = rng.integers(0, n_col, length)
            if order == "sorted":
                cols = np.sort(cols)
        rows.append(cols)
    indptr = np.concatenate([[0], np.cumsum([len(r) for r in rows])]).astype(index)
    indices = (np.concatenate(rows) if rows else np.zeros(0)).astype(index)
    data = rng.integers(1, 100, len(indices)).astype(value)
    return indptr, indices, data


def scipy_samples(indptr, indices, data, n_col, Bi, Bj):
    X = sp.csr_matrix((data, indices, indptr), shape=(len(indptr) - 1, n_col))
    return np.asarray(X[Bi.astype(np.int64), Bj.astype(np.int64)]).ravel()


def call(order, indptr, indices, data, n_samples, Bi, Bj, Bx, num_threads):
    fn = FUNCTIONS[order]
    if order == "canonical":
        data, Bx = words(data), words(Bx)
    return fn(max(len(indptr) - 1, 0), indptr, indices, data, n_samples, Bi, Bj, Bx, num_threads)


@pytest.mark.parametrize("order", list(FUNCTIONS))
@pytest.mark.parametrize("value", VALUES)
@pytest.mark.parametrize("index", INDEX)
def test_samples_match_scipy_over_value_types(order, value, index):
    n_row, n_col = 500, 60
    indptr, indices, data = random_csr(n_row, n_col, 6, index, value, 1, order)
    rng = np.random.default_rng(2)
    Bi = rng.integers(0, n_row, 3000).astype(np.int64)
    Bj = rng.integers(0, n_col, 3000).astype(np.int64)
    expected = scipy_samples(indptr, indices, data, n_col, Bi, Bj).astype(value)
    for num_threads in THREADS:
        Bx = np.full(len(Bi), 7, value)
        call(order, indptr, indices, data, index(len(Bi)), Bi, Bj, Bx, num_threads)
        assert (Bx == expected).all(), num_threads


@pytest.mark.parametrize("order", list(FUNCTIONS))
@pytest.mark.parametrize("col_type", COORDS)
@pytest.mark.parametrize("row_type", COORDS)
@pytest.mark.parametrize("index", INDEX)
def test_samples_match_scipy_over_coordinate_types(order, col_type, row_type, index):
    n_row, n_col = 300, 40
    indptr, indices, data = random_csr(n_row, n_col, 5, index, np.float64, 3, order)
    rng = np.random.default_rng(4)
    Bi = rng.integers(0, n_row, 2000).astype(row_type)
    Bj = rng.integers(0, n_col, 2000).astype(col_type)
    expected = scipy_samples(indptr, indices, data, n_col, Bi, Bj)
    for num_threads in (1, 3):
        Bx = np.full(len(Bi), -1.0)
        call(order, indptr, indices, data, len(Bi), Bi, Bj, Bx, num_threads)
        assert (Bx == expected).all()


def test_sorted_and_scan_agree_on_sorted_rows_with_repeats():
    indptr, indices, data = random_csr(400, 30, 8, np.int64, np.float32, 5, "sorted")
    rng = np.random.default_rng(6)
    Bi = rng.integers(0, 400, 5000)
    Bj = rng.integers(0, 30, 5000)
    out = {}
    for name in ("shuffled", "sorted"):
        out[name] = np.zeros(5000, np.float32)
        call(name, indptr, indices, data, 5000, Bi, Bj, out[name], 4)
    assert (out["shuffled"] == out["sorted"]).all()


# Small hand-made matrix: row 0 holds column 1 three times and column 3 once, row 1 is empty,
# row 2 holds columns 2 and 0 (unsorted for the scan only).
SMALL_AP = [0, 4, 4, 6]
SMALL_AJ = [1, 1, 1, 3, 2, 0]


@pytest.mark.parametrize(
    ("value", "Ax", "Bi", "Bj", "expected"),
    [
        # duplicates sum; an empty row and an absent column give 0
        (np.float64, [1, 2, 4, 8, 16, 32], [0, 0, 1, 2, 2, 0], [1, 3, 0, 0, 2, 0], [7, 8, 0, 32, 16, 0]),
        # float32 sums run in float32, in storage order: (1e8 + 1) + (-1e8) is 0, not 1
        (np.float32, [1e8, 1, -1e8, 0, 0, 0], [0], [1], [0]),
        # integer sums keep the data's width and wrap
        (np.uint32, [2**32 - 1, 2, 0, 0, 0, 0], [0], [1], [1]),
        (np.int32, [2**31 - 1, 1, 0, 0, 0, 0], [0], [1], [-(2**31)]),
        (np.uint64, [2**64 - 1, 3, 0, 0, 0, 0], [0], [1], [2]),
    ],
)
@pytest.mark.parametrize("num_threads", [1, 4])
def test_scan_sums_in_the_data_type(value, Ax, Bi, Bj, expected, num_threads):
    Ap = np.array(SMALL_AP, np.int32)
    Aj = np.array(SMALL_AJ, np.int32)
    Ax = np.array(Ax, dtype=value)
    Bx = np.full(len(Bi), 99, value)
    csrkit.csr_sample_values(3, Ap, Aj, Ax, len(Bi), np.array(Bi, np.int32),
                             np.array(Bj, np.int32), Bx, num_threads)
    assert (Bx == np.array(expected, dtype=value)).all()


def test_canonical_copies_words_bit_for_bit():
    payload_nan = np.array([0x7FF8_0000_DEAD_BEEF], np.uint64).view(np.float64)[0]
    Ap = np.array([0, 3], np.int64)
    Aj = np.array([0, 1, 2], np.int64)
    Ax = np.array([-0.0, payload_nan, 1.5])
    Bx = np.full(4, 0xFFFF_FFFF_FFFF_FFFF, np.uint64)
    csrkit.csr_sample_values_canonical(1, Ap, Aj, words(Ax), 4, np.zeros(4, np.int64),
                                       np.array([0, 1, 2, 5], np.int64), Bx, 0)
    assert (Bx == np.concatenate([words(Ax), [0]])).all()


def test_sorted_search_takes_the_whole_run_canonical_the_first():
    Ap = np.array([0, 5], np.int32)
    Aj = np.array([0, 2, 2, 2, 7], np.int32)
    Ax = np.array([1, 10, 20, 40, 80], np.uint32)
    for fn, expected in ((csrkit.csr_sample_values_sorted, [70, 0, 80, 1]),
                         (csrkit.csr_sample_values_canonical, [10, 0, 80, 1])):
        Bx = np.zeros(4, np.uint32)
        fn(1, Ap, Aj, Ax, 4, np.zeros(4, np.int32), np.array([2, 3, 7, 0], np.int32), Bx, 1)
        assert list(Bx) == expected


@pytest.mark.parametrize("order", list(FUNCTIONS))
@pytest.mark.parametrize("n_samples", [0, -5])
def test_no_samples_write_nothing(order, n_samples):
    indptr, indices, data = random_csr(10, 5, 2, np.int64, np.float64, 0, order)
    Bx = np.full(3, -1.0)
    # Bi and Bj may then be anything, even empty.
    call(order, indptr, indices, data, n_samples, np.zeros(0, np.int64), np.zeros(0, np.int64), Bx, 4)
    assert (Bx == -1).all()


@pytest.mark.parametrize("order", list(FUNCTIONS))
@pytest.mark.parametrize("num_threads", [0, 3])
def test_wide_coordinates_are_read_at_the_index_width(order, num_threads):
    # Coordinates are taken as the index type: with 32-bit indices a 64-bit coordinate counts by
    # its low 32 bits and an unsigned 32-bit one is read as signed.
    Ap = np.array([0, 2, 3], np.int32)
    Aj = np.array([1, 5, 5], np.int32)
    Ax = np.array([3.0, 4.0, 6.0])
    Bi = np.array([0, 0, 0, 0, 2**32 + 1, 2**33, 2**64 - 2**32 + 1], np.uint64)
    Bj = np.array([2**32 + 1, 1, 2**31 + 5, 5, 5, 2**33 + 5, 2**32 + 5], np.uint64)
    Bx = np.full(len(Bi), -1.0)
    call(order, Ap, Aj, Ax, len(Bi), Bi, Bj, Bx, num_threads)
    assert list(Bx) == [3, 3, 0, 4, 6, 4, 6]
    Bx = np.full(3, -1.0)
    Bi = np.array([0, 0, 2**32 + 1], np.int64)
    Bj = np.array([2**32 - 1, 1, 5], np.uint32)
    call(order, Ap, Aj, Ax, 3, Bi, Bj, Bx, num_threads)
    assert list(Bx) == [0, 3, 6]
    # With 64-bit indices the same coordinates are columns and rows of their own.
    Ap, Aj = Ap.astype(np.int64), Aj.astype(np.int64)
    Bx = np.full(2, -1.0)
    call(order, Ap, Aj, Ax, 2, np.zeros(2, np.int64), np.array([2**32 + 1, 1], np.uint64), Bx,
         num_threads)
    assert list(Bx) == [0, 3]
    Bx = np.full(1, -1.0)
    with pytest.raises(IndexError, match="Bi\\[0\\] is 4294967297, outside the 2 rows"):
        call(order, Ap, Aj, Ax, 1, np.array([2**32 + 1], np.int64), np.ones(1, np.int64), Bx,
             num_threads)
    assert Bx[0] == -1


@pytest.mark.parametrize("order", list(FUNCTIONS))
@pytest.mark.parametrize("num_threads", [0, 3])
@pytest.mark.parametrize(
    ("case", "error"),
    [
        ("row past the end", IndexError),
        ("negative row", IndexError),
        ("row whose low 32 bits are negative", IndexError),
        ("Bi too short", ValueError),
        ("Bj too short", ValueError),
        ("Bx too short", ValueError),
        ("row pointers past Aj", ValueError),
        ("empty Ap", IndexError),
    ],
)
def test_refused_samples_write_nothing(order, num_threads, case, error):
    n = 100_000  # large enough for the checks to run in parallel
    Ap = np.array([0, 2, 3], np.int32)
    Aj = np.array([0, 1, 1], np.int32)
    Ax = np.array([1.0, 2.0, 3.0])
    Bi = np.zeros(n, np.int64)
    Bj = np.zeros(n, np.int64)
    Bx = np.full(n, -1.0)
    n_samples = n
    if case == "row past the end":
        Bi[n - 3] = 2
    elif case == "negative row":
        Bi[70_000] = -1
    elif case == "row whose low 32 bits are negative":
        Bi[5] = 2**32 - 1
    elif case == "Bi too short":
        Bi = Bi[:-1]
    elif case == "Bj too short":
        Bj = Bj[:-1]
    elif case == "Bx too short":
        n_samples = n + 1
    elif case == "row pointers past Aj":
        Ap = np.array([0, 2, 4], np.int32)
        Bi[n - 1] = 1
    elif case == "empty Ap":
        Ap = np.zeros(0, np.int32)
    with pytest.raises(error):
        call(order, Ap, Aj, Ax, n_samples, Bi, Bj, Bx, num_threads)
    assert (Bx == -1).all()


def test_argument_errors():
    Ap = np.array([0, 1], np.int32)
    Aj = np.array([0], np.int32)
    args = [1, Ap, Aj, np.ones(1), 1, np.zeros(1, np.int32), np.zeros(1, np.int32), np.zeros(1), 1]
    with pytest.raises(TypeError):
        csrkit.csr_sample_values(1, Ap.astype(np.float64), *args[2:])
    with pytest.raises(TypeError):
        csrkit.csr_sample_values_canonical(*args)  # float64 values: words only
    Bx = np.zeros(1)
    Bx.flags.writeable = False
    with pytest.raises(ValueError):
        csrkit.csr_sample_values(*args[:7], Bx, 1)
    with pytest.raises(OverflowError):
        csrkit.csr_sample_values(-1, *args[1:])
    with pytest.raises(OverflowError):
        csrkit.csr_sample_values(*args[:4], 2**31, *args[5:])
    with pytest.raises(ValueError):  # Aj of another index type than Ap
        csrkit.csr_sample_values(1, Ap, Aj.astype(np.int64), *args[3:])


@pytest.mark.parametrize(("order", "checks"), [("shuffled", True), ("sorted", True), ("canonical", False)])
def test_serial_sampling_and_signals(order, checks):
    # Long rows make each sample slow: the call lasts well past the timer.
    n_row, n_col, per_row = 64, 20_000, 2_000
    rng = np.random.default_rng(7)
    indptr = (np.arange(n_row + 1) * per_row).astype(np.int64)
    indices = np.concatenate([np.sort(rng.choice(n_col, per_row, replace=False)) for _ in range(n_row)])
    data = np.ones(len(indices))
    n = 100_000 if order == "shuffled" else 1_000_000
    Bi = rng.integers(0, n_row, n)
    Bj = rng.integers(0, n_col, n)
    Bx = np.full(n, -1.0)
    run_with_timer_signal(call, order, indptr, indices, data, n, Bi, Bj, Bx, 1)
    written = int((Bx != -1).sum())
    if checks:
        # The serial form stops right after a check: a whole number of 8192-sample blocks.
        assert 0 < written < n and written % 8192 == 0
    else:
        assert written == n


@pytest.mark.parametrize("order", ["shuffled", "sorted"])
def test_parallel_sampling_stops_every_worker_on_a_signal(order):
    # The calling thread's worker checks and records the handler's exception; the others see
    # the region failed before their next sample.
    n_row, n_col, per_row = 64, 20_000, 2_000
    rng = np.random.default_rng(8)
    indptr = (np.arange(n_row + 1) * per_row).astype(np.int64)
    indices = np.concatenate([np.sort(rng.choice(n_col, per_row, replace=False)) for _ in range(n_row)])
    n = 400_000 if order == "shuffled" else 4_000_000
    Bx = np.full(n, -1.0)
    run_with_timer_signal(call, order, indptr, indices, np.ones(len(indices)), n,
                          rng.integers(0, n_row, n), rng.integers(0, n_col, n), Bx, 4)
    assert 0 < int((Bx != -1).sum()) < n


@pytest.mark.parametrize("order", list(FUNCTIONS))
def test_many_samples_are_the_same_for_every_team(order):
    indptr, indices, data = random_csr(5_000, 200, 10, np.int32, np.float32, 14, order)
    rng = np.random.default_rng(15)
    n = 50_000  # crosses the 8192-sample checks
    Bi = rng.integers(0, 5_000, n).astype(np.uint32)
    Bj = rng.integers(0, 200, n).astype(np.int32)
    expected = scipy_samples(indptr, indices, data, 200, Bi, Bj)
    for num_threads in (1, 2, 7, 16):
        Bx = np.zeros(n, np.float32)
        call(order, indptr, indices, data, n, Bi, Bj, Bx, num_threads)
        assert (Bx == expected).all()
