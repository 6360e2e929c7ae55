"""csrkit submatrix windows: get_csr_submatrix1 (and _check, _sorted) write the window's row
pointers, get_csr_submatrix2 (and _sorted) its entries; against scipy.sparse slicing and
against the counts, flags and entry order they promise."""


import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import BEST_LEVEL, load
from signals import run_with_timer_signal

csrkit = load("csrkit")

THREADS = [0, 1, 2, 7]
INDEX = [np.int32, np.int64]
WORD_OF = {4: np.uint32, 8: np.uint64}
PASS1 = {
    "scan": csrkit.get_csr_submatrix1,
    "check": csrkit.get_csr_submatrix1_check,
    "sorted": csrkit.get_csr_submatrix1_sorted,
}
PASS2 = {"scan": csrkit.get_csr_submatrix2, "sorted": csrkit.get_csr_submatrix2_sorted}


def words(a):
    return a.view(WORD_OF[a.dtype.itemsize])


def random_csr(n_row, n_col, per_row, index, value, seed, sorted_rows):
    """Rows of 0 .. 2 * per_row entries that may repeat a column (some rows empty), sorted or
    in any order."""
    rng = np.random.default_rng(seed)
    lengths = rng.integers(0, 2 * per_row + 1, n_row)
    lengths[rng.random(n_row) < 0.1] = 0
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(index)
    indices = rng.integers(0, n_col, int(indptr[-1]))
    if sorted_rows:
        for r in range(n_row):
            indices[indptr[r]:indptr[r + 1]].sort()
    data = rng.standard_normal(len(indices)).astype(value)
    return indptr, indices.astype(index), data


def reference(indptr, indices, data, ir0, ir1, ic0, ic1):
    """Bp, Bj, Bx and the flags as promised: entries in A's order, columns shifted by ic0;
    flags over every stored entry of the window rows."""
    Bp, Bj, Bx = [0], [], []
    canonical = sorted_ = True
    for r in range(ir0, ir1):
        row = indices[indptr[r]:indptr[r + 1]]
        keep = (row >= ic0) & (row < ic1)
        Bj.extend(row[keep] - ic0)
        Bx.extend(data[indptr[r]:indptr[r + 1]][keep])
        Bp.append(len(Bj))
        if len(row) > 1:
            canonical &= bool((row[1:] > row[:-1]).all())
            sorted_ &= bool((row[1:] >= row[:-1]).all())
    return (np.array(Bp), np.array(Bj, np.int64), np.array(Bx, data.dtype), (canonical, sorted_))


def window(form, indptr, indices, data, ir0, ir1, ic0, ic1, threads1, threads2, form2=None):
    index = indptr.dtype.type
    n_row, n_col = len(indptr) - 1, 1000
    Bp = np.full(ir1 - ir0 + 1, -1, index)
    flags = PASS1[form](n_row, n_col, indptr, indices, ir0, ir1, ic0, ic1, Bp, threads1)
    Bj = np.full(Bp[-1], -1, index)
    Bx = np.zeros(Bp[-1], data.dtype)
    form2 = form2 or ("sorted" if form == "sorted" else "scan")
    PASS2[form2](n_row, n_col, indptr, indices, words(data), ir0, ir1, ic0, ic1, Bp, Bj, words(Bx),
                 threads2)
    return flags, Bp, Bj, Bx


WINDOWS = [
    (0, 900, 0, 80),  # everything
    (120, 700, 10, 55),  # inside
    (899, 900, 3, 4),  # one row, one column
    (300, 300, 0, 80),  # no rows
    (0, 900, 40, 40),  # no columns
    (0, 900, 50, 20),  # reversed columns: nothing
    (100, 400, -5, 30),  # a negative first column shifts columns up
    (100, 400, 60, 5000),  # columns past the matrix
]


@pytest.mark.parametrize("value", [np.float32, np.float64])
@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("form", list(PASS1))
@pytest.mark.parametrize(("ir0", "ir1", "ic0", "ic1"), WINDOWS)
def test_windows_match_the_promise_and_scipy(ir0, ir1, ic0, ic1, form, index, value):
    sorted_rows = form == "sorted"
    indptr, indices, data = random_csr(900, 80, 6, index, value, 1, sorted_rows)
    ref_Bp, ref_Bj, ref_Bx, ref_flags = reference(indptr, indices, data, ir0, ir1, ic0, ic1)
    if 0 <= ic0 <= ic1 <= 80:
        X = sp.csr_matrix((data, indices, indptr), shape=(900, 80))
        B = sp.csr_matrix((ref_Bx, ref_Bj, ref_Bp), shape=(ir1 - ir0, ic1 - ic0))
        assert np.array_equal(B.toarray(), X[ir0:ir1, ic0:ic1].toarray())
    for threads1, threads2 in [(0, 0), (1, 2), (2, 7), (7, 1), (7, 7)]:
        flags, Bp, Bj, Bx = window(form, indptr, indices, data, ir0, ir1, ic0, ic1, threads1, threads2)
        assert (Bp == ref_Bp).all() and (Bj == ref_Bj).all()
        assert (words(Bx) == words(ref_Bx)).all()
        assert flags == (ref_flags if form == "check" else None)


@pytest.mark.parametrize("num_threads", [1, 5])
def test_sorted_and_scan_forms_agree_on_sorted_rows(num_threads):
    indptr, indices, data = random_csr(2000, 300, 10, np.int64, np.float32, 2, True)
    outs = [window(form, indptr, indices, data, 500, 1900, 40, 260, num_threads, num_threads, form2)
            for form, form2 in (("scan", "scan"), ("sorted", "sorted"), ("scan", "sorted"))]
    for _, Bp, Bj, Bx in outs[1:]:
        assert (Bp == outs[0][1]).all() and (Bj == outs[0][2]).all() and (Bx == outs[0][3]).all()


@pytest.mark.parametrize("num_threads", [0, 1, 2, 7])
@pytest.mark.parametrize(
    ("Ap", "Aj", "flags", "counts"),
    [
        ([0, 3, 4, 4], [1, 3, 5, 2], (True, True), [3, 1, 0]),
        ([0, 2], [4, 4], (False, True), [2]),  # repeats count, each one
        ([0, 2], [5, 2], (False, False), [2]),
        ([0, 3], [0, 9, 2], (False, False), [1]),  # sorted inside the columns, not outside
        ([0, 3, 2, 4], [1, 2, 3, 3], (False, True), [3, 0, 2]),  # row 1 ends below its start
    ],
)
def test_check_flags_and_counts(Ap, Aj, flags, counts, num_threads):
    # Column window [1, 6).
    Ap = np.array(Ap, np.int32)
    Aj = np.array(Aj, np.int32)
    Bp = np.full(len(Ap), -1, np.int32)
    got = csrkit.get_csr_submatrix1_check(len(Ap) - 1, 10, Ap, Aj, 0, len(Ap) - 1, 1, 6, Bp, num_threads)
    assert got == flags
    assert list(Bp) == list(np.cumsum([0] + counts))


def test_inverted_row_contributes_nothing_to_pass2():
    Ap = np.array([0, 3, 2, 4], np.int64)
    Aj = np.array([1, 2, 3, 3], np.int64)
    Ax = np.arange(10, 14, dtype=np.uint64)
    for num_threads in (0, 3):
        Bp = np.zeros(4, np.int64)
        csrkit.get_csr_submatrix1(3, 10, Ap, Aj, 0, 3, 1, 6, Bp, num_threads)
        Bj = np.full(Bp[-1], -1, np.int64)
        Bx = np.zeros(Bp[-1], np.uint64)
        csrkit.get_csr_submatrix2(3, 10, Ap, Aj, Ax, 0, 3, 1, 6, Bp, Bj, Bx, num_threads)
        assert list(Bj) == [0, 1, 2, 2, 2] and list(Bx) == [10, 11, 12, 12, 13]


def test_no_window_rows():
    Ap = np.array([0, 1, 2], np.int32)
    Aj = np.array([0, 1], np.int32)
    Bp = np.full(3, -1, np.int32)
    assert csrkit.get_csr_submatrix1_check(2, 2, Ap, Aj, 1, 1, 0, 2, Bp, 4) == (True, True)
    assert list(Bp) == [0, -1, -1]
    Bj = np.full(2, -1, np.int32)
    csrkit.get_csr_submatrix2(2, 2, Ap, Aj, np.ones(2, np.uint32), 1, 1, 0, 2, Bp, Bj,
                              np.zeros(2, np.uint32), 4)
    assert (Bj == -1).all()


@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("num_threads", [0, 1, 4])
@pytest.mark.parametrize("row", [0, 2, 3, 5, -3, "max", "min"])
def test_window_of_no_rows_is_empty_wherever_it_lies(index, num_threads, row):
    # ir0 = ir1 names no row, so no row pointer is read: pass 1 writes only Bp[0] = 0 (and the
    # check form gives (True, True)), pass 2 writes nothing, also past A's rows.
    row = {"max": np.iinfo(index).max, "min": np.iinfo(index).min}.get(row, row)
    Ap = np.array([0, 2, 3], index)
    Aj = np.array([0, 1, 1], index)
    for form, fn in PASS1.items():
        Bp = np.full(2, -1, index)
        flags = fn(2, 2, Ap, Aj, row, row, 0, 2, Bp, num_threads)
        assert list(Bp) == [0, -1]
        assert flags == ((True, True) if form == "check" else None)
    for fn in PASS2.values():
        Bp = np.zeros(1, index)
        Bj = np.full(2, -1, index)
        Bx = np.full(2, 9, np.uint64)
        assert fn(2, 2, Ap, Aj, np.ones(3, np.uint64), row, row, 0, 2, Bp, Bj, Bx, num_threads) is None
        assert (Bj == -1).all() and (Bx == 9).all()


@pytest.mark.parametrize("form", list(PASS1))
@pytest.mark.parametrize("num_threads", [0, 3])
@pytest.mark.parametrize(
    ("ir0", "ir1", "length", "error"),
    [
        (3, 1, 3, IndexError),  # reversed window: never billions of rows
        (-1, 2, 4, IndexError),
        (0, 4, 5, IndexError),  # past the last row
        (5, 6, 2, IndexError),
        (0, 3, 3, ValueError),  # Bp too short
    ],
)
def test_pass1_refusals_write_nothing(form, num_threads, ir0, ir1, length, error):
    Ap = np.array([0, 2, 3, 5], np.int64)
    Aj = np.array([0, 1, 1, 0, 2], np.int64)
    Bp = np.full(length, -1, np.int64)
    with pytest.raises(error):
        PASS1[form](3, 3, Ap, Aj, ir0, ir1, 0, 3, Bp, num_threads)
    assert (Bp == -1).all()


@pytest.mark.parametrize("form", list(PASS1))
def test_pass1_refuses_rows_past_Aj(form):
    Ap = np.array([0, 2, 3, 7], np.int64)
    Aj = np.array([0, 1, 1, 0, 2], np.int64)
    Bp = np.full(4, -1, np.int64)
    with pytest.raises(ValueError):
        PASS1[form](3, 3, Ap, Aj, 0, 3, 0, 3, Bp, 2)
    assert (Bp == -1).all()
    PASS1[form](3, 3, Ap, Aj, 0, 2, 0, 3, Bp, 2)  # a window that leaves the bad row out is fine
    assert list(Bp[:3]) == [0, 2, 3]


def pass2_args(num_threads):
    Ap = np.array([0, 2, 3, 5], np.int32)
    Aj = np.array([0, 1, 1, 0, 2], np.int32)
    Bp = np.zeros(4, np.int32)
    csrkit.get_csr_submatrix1(3, 3, Ap, Aj, 0, 3, 0, 3, Bp, 1)
    return dict(n_row=3, n_col=3, Ap=Ap, Aj=Aj, Ax=np.arange(5, dtype=np.uint32), ir0=0, ir1=3,
                ic0=0, ic1=3, Bp=Bp, Bj=np.full(5, -1, np.int32), Bx=np.full(5, 99, np.uint32),
                num_threads=num_threads)


@pytest.mark.parametrize("form", list(PASS2))
@pytest.mark.parametrize("num_threads", [0, 3])
@pytest.mark.parametrize(
    ("change", "error"),
    [
        (dict(ir0=2, ir1=1), IndexError),
        (dict(ir1=4), IndexError),
        (dict(Bp=np.array([0, 2, 3], np.int32)), ValueError),  # too short
        (dict(Bp=np.array([0, 2, 3, 6], np.int32)), ValueError),  # past Bj
        (dict(Bp=np.array([0, 3, 2, 5], np.int32)), ValueError),  # decreasing
        (dict(Bp=np.array([1, 2, 3, 5], np.int32)), ValueError),  # not from 0
        (dict(Bx=np.full(4, 99, np.uint32)), ValueError),
        (dict(Ax=np.arange(4, dtype=np.uint32)), ValueError),  # row 2 ends past Ax
    ],
)
def test_pass2_refusals_write_nothing(form, num_threads, change, error):
    args = pass2_args(num_threads)
    args.update(change)
    with pytest.raises(error):
        PASS2[form](**args)
    assert (args["Bj"] == -1).all() and (args["Bx"] == 99).all()


@pytest.mark.parametrize("form", list(PASS2))
@pytest.mark.parametrize("num_threads", [0, 3])
def test_pass2_never_writes_past_the_pointers(form, num_threads):
    # Bp of another column window: rows would overflow their places. An error, and nothing past
    # the last pointer.
    args = pass2_args(num_threads)
    args["ic1"] = 3
    args["Bp"] = np.array([0, 1, 2, 3], np.int32)
    Bj = np.full(8, -1, np.int32)
    args["Bj"] = Bj[:5]
    with pytest.raises(ValueError):
        PASS2[form](**args)
    assert (Bj[3:] == -1).all()


def test_argument_errors():
    Ap = np.array([0, 1], np.int32)
    Aj = np.array([0], np.int32)
    Bp = np.zeros(2, np.int32)
    with pytest.raises(OverflowError):
        csrkit.get_csr_submatrix1(-1, 1, Ap, Aj, 0, 1, 0, 1, Bp, 1)
    with pytest.raises(OverflowError):
        csrkit.get_csr_submatrix1(1, 1, Ap, Aj, 0, 2**31, 0, 1, Bp, 1)  # bound outside int32
    with pytest.raises(TypeError):
        csrkit.get_csr_submatrix1(1, 1, Ap.astype(np.float64), Aj, 0, 1, 0, 1, Bp, 1)
    Bp.flags.writeable = False
    with pytest.raises(ValueError):
        csrkit.get_csr_submatrix1(1, 1, Ap, Aj, 0, 1, 0, 1, Bp, 1)


@pytest.mark.parametrize(("form", "checks"), [("scan", True), ("check", True), ("sorted", False)])
def test_serial_windows_and_signals(form, checks):
    per_row, n_row = 100, 200_000
    indptr = (np.arange(n_row + 1, dtype=np.int32) * per_row)
    indices = np.tile(np.arange(per_row, dtype=np.int32), n_row)
    data = np.ones(len(indices), np.uint32)
    Bp = np.full(n_row + 1, -1, np.int32)
    run_with_timer_signal(PASS1[form], n_row, per_row, indptr, indices, 0, n_row, 0, per_row, Bp, 1)
    done = int((Bp[1:] != -1).sum())
    if checks:
        assert 0 < done < n_row and done % 8192 == 0
    else:
        assert done == n_row
    if form == "check":
        return
    Bp = np.arange(n_row + 1, dtype=np.int32) * per_row
    Bj = np.full(Bp[-1], -1, np.int32)
    run_with_timer_signal(PASS2[form], n_row, per_row, indptr, indices, data, 0, n_row, 0, per_row,
                          Bp, Bj, np.zeros(Bp[-1], np.uint32), 1)
    written = int((Bj != -1).sum())
    if checks:
        assert 0 < written < len(Bj) and written % (8192 * per_row) == 0
    else:
        assert written == len(Bj)


def test_large_window_is_the_same_for_every_team():
    # 30,000 window rows (crossing the 8192-row checks) deep inside the matrix, so that the
    # split measured from the window's first pointer matters.
    indptr, indices, data = random_csr(60_000, 500, 5, np.int64, np.float32, 11, False)
    outs = [window("check", indptr, indices, data, 25_000, 55_000, 100, 400, t, t) for t in (1, 2, 7, 16)]
    ref = reference(indptr, indices, data, 25_000, 55_000, 100, 400)
    for flags, Bp, Bj, Bx in outs:
        assert flags == ref[3]
        assert (Bp == ref[0]).all() and (Bj == ref[1]).all() and (words(Bx) == words(ref[2])).all()


# --------------------------------------------------------------------------------------------
# A pass 2 whose pointers defeat both workers of a team of two: Bp gives the last row of worker
# 0's share one place too many and the first row of worker 1's one too few. The message is worker
# 0's, the first in share order, whichever OS threads ran the workers; with thousands of rows
# worker 1 fails long before worker 0 reaches its row.


def window_pass2_fault(form, rows_per_worker):
    n, k = 2 * rows_per_worker, 40
    indptr = np.arange(n + 1, dtype=np.int64) * k  # equal rows: the split falls between them
    indices = np.tile(np.arange(k, dtype=np.int64), n)
    data = np.arange(n * k, dtype=np.uint64)
    Bp = np.arange(n + 1, dtype=np.int64) * k
    Bp[rows_per_worker] += 1
    Bj = np.zeros(n * k, np.int64)
    Bx = np.zeros(n * k, np.uint64)
    with pytest.raises(ValueError) as info:
        PASS2[form](n, k, indptr, indices, data, 0, n, 0, k, Bp, Bj, Bx, 2)
    return str(info.value)


WORKER_0_FAULT = "Bp leaves more places for a window row than its entries fill"


@pytest.mark.parametrize("rows_per_worker", [2, 20_000])
@pytest.mark.parametrize("form", list(PASS2))
def test_pass2_raises_the_first_fault_in_share_order(form, rows_per_worker):
    assert window_pass2_fault(form, rows_per_worker) == WORKER_0_FAULT


def test_pass2_fault_is_the_same_on_one_os_thread():
    # OMP_THREAD_LIMIT=1: the runtime grants one OS thread, which runs both workers in turn.
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
        import test_csrkit_select_window as t
        for form in t.PASS2:
            for rows in (2, 20_000):
                assert t.window_pass2_fault(form, rows) == t.WORKER_0_FAULT, (form, rows)
        print("ok")
    """)
    env = dict(os.environ, OMP_THREAD_LIMIT="1", TAMUL_TEST_LEVEL=BEST_LEVEL)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         timeout=300)
    assert out.stdout.strip() == "ok", out.stderr
