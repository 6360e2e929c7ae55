"""csrkit column selection (csr_column_index1/2) and outer selection (csr_outer_index1/2):
the two passes against scipy.sparse fancy indexing and against the entry order they promise."""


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
SELECTIONS = [np.int32, np.uint32, np.int64, np.uint64]
WORD_OF = {4: np.uint32, 8: np.uint64}


def words(a):
    return a.view(WORD_OF[a.dtype.itemsize])


def random_csr(n_row, n_col, per_row, index, value, seed):
    """Unsorted rows of 0 .. 2 * per_row entries that may repeat a column; some rows empty."""
    rng = np.random.default_rng(seed)
    lengths = rng.integers(0, 2 * per_row + 1, n_row)
    lengths[rng.random(n_row) < 0.1] = 0
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(index)
    indices = rng.integers(0, n_col, int(indptr[-1])).astype(index)
    data = rng.standard_normal(len(indices)).astype(value)
    return indptr, indices, data


def reference(indptr, indices, data, rows, cols, order):
    """B's arrays as the passes promise them: for each stored entry of each listed row, in
    stored order, one entry per selection of its column, in col_order's order."""
    positions = {}
    for k in order:
        positions.setdefault(int(cols[k]), []).append(int(k))
    Bp, Bj, Bx = [0], [], []
    for r in rows:
        for jj in range(indptr[r], indptr[r + 1]):
            for p in positions.get(int(indices[jj]), []):
                Bj.append(p)
                Bx.append(data[jj])
        Bp.append(len(Bj))
    return np.array(Bp), np.array(Bj, np.int64), np.array(Bx, data.dtype)


def column_select(indptr, indices, data, cols, threads1, threads2, order=None):
    index = indptr.dtype.type
    n_row, n_col = len(indptr) - 1, int(indices.max()) + 1 if len(indices) else 1
    n_col = max(n_col, int(cols.max()) + 1 if len(cols) else 0)
    col_offsets = np.full(n_col, -1, index)
    Bp = np.full(n_row + 1, -1, index)
    csrkit.csr_column_index1(len(cols), cols, n_row, n_col, indptr, indices, col_offsets, Bp, threads1)
    if order is None:
        order = np.argsort(cols, kind="stable")
    order = order.astype(np.int64)
    Bj = np.full(Bp[-1], -1, index)
    Bx = np.zeros(Bp[-1], data.dtype)
    csrkit.csr_column_index2(order, col_offsets, indptr[-1], indptr, indices, words(data), Bp, Bj,
                             words(Bx), threads2)
    return col_offsets, Bp, Bj, Bx


def outer_select(indptr, indices, data, rows, cols, n_col, threads1, threads2, order=None):
    index = indptr.dtype.type
    col_offsets = np.full(n_col, -1, index)
    Bp = np.full(len(rows) + 1, -1, index)
    csrkit.csr_outer_index1(rows, cols, n_col, indptr, indices, col_offsets, Bp, threads1)
    if order is None:
        order = np.argsort(cols, kind="stable")
    order = order.astype(np.int64)
    Bj = np.full(Bp[-1], -1, index)
    Bx = np.zeros(Bp[-1], data.dtype)
    csrkit.csr_outer_index2(rows, order, col_offsets, indptr[-1], indptr, indices, words(data), Bp,
                            Bj, words(Bx), threads2)
    return col_offsets, Bp, Bj, Bx


def dense(Bp, Bj, Bx, shape):
    return sp.csr_matrix((Bx, Bj, Bp), shape=shape).toarray()


# --------------------------------------------------------------------------------------------
# Column selection


@pytest.mark.parametrize("value", [np.float32, np.float64])
@pytest.mark.parametrize("selection", SELECTIONS)
@pytest.mark.parametrize("index", INDEX)
def test_column_selection_matches_scipy(index, selection, value):
    n_row, n_col = 700, 90
    indptr, indices, data = random_csr(n_row, n_col, 8, index, value, 1)
    rng = np.random.default_rng(2)
    cols = rng.integers(0, n_col, 120).astype(selection)  # repeats and any order
    X = sp.csr_matrix((data, indices, indptr), shape=(n_row, n_col))
    expected = X[:, cols.astype(np.int64)].toarray()
    order = np.argsort(cols, kind="stable")
    ref_Bp, ref_Bj, ref_Bx = reference(indptr, indices, data, range(n_row), cols, order)
    counts = np.bincount(cols.astype(np.int64), minlength=n_col)
    for threads1, threads2 in [(0, 0), (1, 7), (2, 1), (7, 2), (7, 7)]:
        col_offsets, Bp, Bj, Bx = column_select(indptr, indices, data, cols, threads1, threads2, order)
        assert (col_offsets == np.cumsum(counts)).all()
        assert (Bp == ref_Bp).all() and (Bj == ref_Bj).all()
        assert (words(Bx) == words(ref_Bx)).all()
        assert np.array_equal(dense(Bp, Bj, Bx, (n_row, len(cols))), expected)


@pytest.mark.parametrize(
    ("Ap", "Aj", "cols", "n_col", "Bp", "Bj"),
    [
        # selection [2, 0] of a row holding columns 0 and 2: B's row is column 1 then column 0
        ([0, 2], [0, 2], [2, 0], 3, [0, 2], [1, 0]),
        # a column selected twice gives two entries per stored entry, in col_order's order
        ([0, 2, 3], [1, 0, 1], [1, 0, 1], 2, [0, 3, 5], [0, 2, 1, 0, 2]),
        # a row whose entries are all unselected is empty
        ([0, 1, 3], [0, 1, 1], [1], 2, [0, 0, 2], [0, 0]),
        # no selection
        ([0, 1, 3], [0, 1, 1], [], 2, [0, 0, 0], []),
        # no rows
        ([0], [], [1, 1, 0], 2, [0], []),
        # no stored entries
        ([0, 0, 0], [], [0, 1], 2, [0, 0, 0], []),
        # a single column
        ([0, 2, 3], [0, 0, 0], [0, 0, 0], 1, [0, 6, 9], [0, 1, 2] * 3),
    ],
)
@pytest.mark.parametrize("num_threads", [0, 3])
def test_column_selection_cases(Ap, Aj, cols, n_col, Bp, Bj, num_threads):
    Ap = np.array(Ap, np.int32)
    Aj = np.array(Aj, np.int32)
    Ax = np.arange(1, len(Aj) + 1, dtype=np.float32)
    cols = np.array(cols, np.int64)
    col_offsets = np.full(n_col, -1, np.int32)
    out_Bp = np.full(len(Ap), -1, np.int32)
    csrkit.csr_column_index1(len(cols), cols, len(Ap) - 1, n_col, Ap, Aj, col_offsets, out_Bp, num_threads)
    assert list(col_offsets) == list(np.cumsum(np.bincount(cols, minlength=n_col)))
    assert list(out_Bp) == Bp
    out_Bj = np.full(out_Bp[-1], -1, np.int32)
    out_Bx = np.zeros(out_Bp[-1], np.uint32)
    order = np.argsort(cols, kind="stable").astype(np.int64)
    csrkit.csr_column_index2(order, col_offsets, Ap[-1], Ap, Aj, words(Ax), out_Bp, out_Bj, out_Bx,
                             num_threads)
    assert list(out_Bj) == Bj


def column_args(n_row=4):
    """A valid pass-1 call on a small matrix, as a dict of arguments."""
    Ap = np.array([0, 2, 2, 5, 6][: n_row + 1], np.int64)
    return dict(n_idx=3, col_idxs=np.array([3, 0, 3], np.int64), n_row=n_row, n_col=4, Ap=Ap,
                Aj=np.array([0, 3, 1, 3, 2, 0], np.int64), col_offsets=np.full(4, -1, np.int64),
                Bp=np.full(n_row + 1, -1, np.int64), num_threads=2)


@pytest.mark.parametrize("num_threads", [0, 2])
@pytest.mark.parametrize(
    ("change", "error"),
    [
        (dict(col_idxs=np.array([3, 4, 0], np.int64)), IndexError),
        (dict(col_idxs=np.array([3, -1, 0], np.int32)), IndexError),
        (dict(col_idxs=np.array([3, 2**32, 0], np.uint64)), IndexError),
        (dict(n_idx=4), ValueError),
        (dict(Aj=np.array([0, 3, 1, 7, 2, 0], np.int64)), IndexError),
        (dict(Aj=np.array([0, 3, 1, -2, 2, 0], np.int64)), IndexError),
        (dict(Aj=np.array([0, 3, 1, 3, 2], np.int64)), ValueError),  # Ap ends past Aj
        (dict(Ap=np.array([0, 2, 2, 5], np.int64)), ValueError),  # shorter than n_row + 1
        (dict(Ap=np.zeros(0, np.int64), n_row=0), ValueError),  # empty Ap
        (dict(col_offsets=np.full(3, -1, np.int64)), ValueError),
        (dict(Bp=np.full(4, -1, np.int64)), ValueError),
    ],
)
def test_column_pass1_refusals_write_nothing(change, error, num_threads):
    args = column_args()
    args.update(change, num_threads=num_threads)
    with pytest.raises(error):
        csrkit.csr_column_index1(**args)
    assert (args["col_offsets"] == -1).all() and (args["Bp"] == -1).all()


def column_pass2_args(num_threads):
    args = column_args()
    csrkit.csr_column_index1(**args)
    order = np.argsort(args["col_idxs"], kind="stable").astype(np.int64)
    n = int(args["Bp"][-1])
    return dict(col_order=order, col_offsets=args["col_offsets"], nnz=6, Ap=args["Ap"],
                Aj=args["Aj"], Ax=np.arange(6, dtype=np.uint64), Bp=args["Bp"],
                Bj=np.full(n, -1, np.int64), Bx=np.full(n, 99, np.uint64), num_threads=num_threads)


@pytest.mark.parametrize("num_threads", [0, 3])
@pytest.mark.parametrize(
    ("change", "error"),
    [
        (dict(col_order=np.array([1, 0], np.int64)), ValueError),  # offsets past col_order
        (dict(col_offsets=np.array([1, 1, 1, 5], np.int64)), ValueError),
        (dict(col_offsets=np.array([1, -1, 1, 3], np.int64)), ValueError),
        (dict(Bp=np.array([0, 2, 2, 7, 9], np.int64)), ValueError),  # ends past Bj
        (dict(Bp=np.array([0, 3, 2, 5, 6], np.int64)), ValueError),  # decreases
        (dict(Bp=np.array([1, 3, 3, 5, 6], np.int64)), ValueError),  # does not start at 0
        (dict(Bp=np.array([0, 2, 2, 5], np.int64)), ValueError),  # too short
        (dict(Ap=np.zeros(0, np.int64)), ValueError),  # empty
        (dict(Bj=np.full(5, -1, np.int64)), ValueError),
        (dict(Bx=np.full(5, 99, np.uint64)), ValueError),
    ],
)
def test_column_pass2_refusals_write_nothing(change, error, num_threads):
    args = column_pass2_args(num_threads)
    args.update(change)
    with pytest.raises(error):
        csrkit.csr_column_index2(**args)
    assert (args["Bj"] == -1).all() and (args["Bx"] == 99).all()


@pytest.mark.parametrize("num_threads", [0, 3])
def test_column_pass2_stays_inside_its_rows(num_threads):
    # Bp whose rows disagree with the entries, same total: the parallel form, which places each
    # row at its pointer, refuses the row; the serial form never reads the inner pointers. No
    # form writes past Bp's last pointer.
    args = column_pass2_args(num_threads)
    args["Bp"] = np.array([0, 1, 1, 5, 6], np.int64)
    Bj = np.full(10, -1, np.int64)
    args["Bj"] = Bj[:6]
    if num_threads > 1:
        with pytest.raises(ValueError):
            csrkit.csr_column_index2(**args)
    else:
        csrkit.csr_column_index2(**args)
    assert (Bj[6:] == -1).all()


@pytest.mark.parametrize("num_threads", [0, 3])
def test_column_pass2_refuses_columns_beyond_col_offsets(num_threads):
    args = column_pass2_args(num_threads)
    args["Aj"] = np.array([0, 3, 1, 3, 2, 9], np.int64)
    with pytest.raises(IndexError):
        csrkit.csr_column_index2(**args)


def test_serial_column_pass2_checks_nnz():
    args = column_pass2_args(0)
    args["nnz"] = 7
    with pytest.raises(ValueError):
        csrkit.csr_column_index2(**args)
    assert (args["Bj"] == -1).all()


# --------------------------------------------------------------------------------------------
# Outer selection


@pytest.mark.parametrize("value", [np.float32, np.float64])
@pytest.mark.parametrize(("row_type", "col_type"), [(r, c) for r in SELECTIONS for c in SELECTIONS])
@pytest.mark.parametrize("index", INDEX)
def test_outer_selection_matches_scipy(index, row_type, col_type, value):
    n_row, n_col = 400, 70
    indptr, indices, data = random_csr(n_row, n_col, 6, index, value, 3)
    rng = np.random.default_rng(4)
    rows = rng.integers(0, n_row, 300).astype(row_type)  # repeats and any order
    cols = rng.integers(0, n_col, 50).astype(col_type)
    X = sp.csr_matrix((data, indices, indptr), shape=(n_row, n_col))
    expected = X[rows.astype(np.int64)][:, cols.astype(np.int64)].toarray()
    order = np.argsort(cols, kind="stable")
    ref_Bp, ref_Bj, ref_Bx = reference(indptr, indices, data, rows.astype(np.int64), cols, order)
    for threads1, threads2 in [(0, 0), (1, 7), (7, 2)]:
        col_offsets, Bp, Bj, Bx = outer_select(indptr, indices, data, rows, cols, n_col, threads1,
                                               threads2, order)
        assert (col_offsets == np.cumsum(np.bincount(cols.astype(np.int64), minlength=n_col))).all()
        assert (Bp == ref_Bp).all() and (Bj == ref_Bj).all()
        assert (words(Bx) == words(ref_Bx)).all()
        assert np.array_equal(dense(Bp, Bj, Bx, (len(rows), len(cols))), expected)


@pytest.mark.parametrize(
    ("rows", "cols", "Bp", "Bj"),
    [
        ([], [1, 0], [0], []),  # no rows: col_offsets still holds the counts
        ([1, 0], [], [0, 0, 0], []),  # no columns
        ([1, 1], [2], [0, 1, 2], [0, 0]),  # a row listed twice gives two equal rows
        ([0], [0, 2, 0], [0, 3], [1, 0, 2]),  # column 0 listed twice, in col_order's order
    ],
)
@pytest.mark.parametrize("num_threads", [0, 4])
def test_outer_selection_cases(rows, cols, Bp, Bj, num_threads):
    Ap = np.array([0, 2, 3], np.int64)
    Aj = np.array([2, 0, 2], np.int64)
    Ax = np.array([1.0, 2.0, 3.0])
    rows = np.array(rows, np.uint32)
    cols = np.array(cols, np.int32)
    col_offsets, out_Bp, out_Bj, _ = outer_select(Ap, Aj, Ax, rows, cols, 3, num_threads, num_threads)
    assert list(col_offsets) == list(np.cumsum(np.bincount(cols, minlength=3)))
    assert list(out_Bp) == Bp and list(out_Bj) == Bj


@pytest.mark.parametrize("nnz", [0, 3, -7, 2**62])
def test_outer_pass2_ignores_nnz_and_a_single_row_runs_serially(nnz):
    Ap = np.array([0, 3], np.int64)
    Aj = np.array([1, 0, 1], np.int64)
    Ax = np.array([1, 2, 3], np.uint64)
    rows = np.zeros(20000, np.int64)
    col_offsets = np.zeros(2, np.int64)
    Bp = np.zeros(20001, np.int64)
    csrkit.csr_outer_index1(rows, np.array([1], np.int64), 2, Ap, Aj, col_offsets, Bp, 8)
    Bj = np.full(Bp[-1], -1, np.int64)
    Bx = np.zeros(Bp[-1], np.uint64)
    csrkit.csr_outer_index2(rows, np.zeros(1, np.int64), col_offsets, nnz, Ap, Aj, Ax, Bp, Bj, Bx, 8)
    assert (Bj == 0).all() and (Bx == np.tile([1, 3], 20000)).all()


def outer_args():
    return dict(row_indices=np.array([2, 0], np.int64), col_indices=np.array([1, 1], np.uint32),
                num_columns=3, Ap=np.array([0, 2, 2, 4], np.int32),
                Aj=np.array([0, 1, 2, 1], np.int32), col_offsets=np.full(3, -1, np.int32),
                Bp=np.full(3, -1, np.int32), num_threads=2)


@pytest.mark.parametrize("num_threads", [0, 2])
@pytest.mark.parametrize(
    ("change", "error"),
    [
        (dict(row_indices=np.array([2, 3], np.int64)), IndexError),
        (dict(row_indices=np.array([-1, 0], np.int32)), IndexError),
        (dict(row_indices=np.array([2**32, 0], np.uint64)), IndexError),  # not row 0
        (dict(col_indices=np.array([1, 3], np.uint32)), IndexError),
        (dict(Aj=np.array([0, 5, 2, 1], np.int32)), IndexError),  # in listed row 0
        (dict(Aj=np.array([0, 1, 2], np.int32)), ValueError),  # listed row 2 ends past Aj
        (dict(Ap=np.zeros(0, np.int32), row_indices=np.zeros(0, np.int64)), ValueError),
        (dict(col_offsets=np.full(2, -1, np.int32)), ValueError),
        (dict(Bp=np.full(2, -1, np.int32)), ValueError),
    ],
)
def test_outer_pass1_refusals_write_nothing(change, error, num_threads):
    args = outer_args()
    args.update(change, num_threads=num_threads)
    with pytest.raises(error):
        csrkit.csr_outer_index1(**args)
    assert (args["col_offsets"] == -1).all() and (args["Bp"] == -1).all()


@pytest.mark.parametrize("num_threads", [0, 2])
def test_outer_pass1_reads_ahead_only_rows_inside_aj(num_threads):
    # Pass 1 fetches rows some positions ahead of the one it checks. Row 10 starts gigabytes
    # past the end of Aj: reaching ahead into it must not touch memory, and the call refuses
    # the first bad row it checks (row 9, which ends there).
    big = 2**31 - 100
    Ap = np.array(list(range(10)) + [big, big + 5] + [big + 5] * 9, np.int32)
    col_offsets = np.full(3, -1, np.int32)
    Bp = np.full(21, -1, np.int32)
    with pytest.raises(ValueError, match="row 9 of A runs from"):
        csrkit.csr_outer_index1(np.arange(20, dtype=np.int64), np.array([1], np.int64), 3, Ap,
                                np.zeros(10, np.int32), col_offsets, Bp, num_threads)
    assert (Bp == -1).all()


@pytest.mark.parametrize("num_threads", [0, 2])
@pytest.mark.parametrize(
    ("change", "error"),
    [
        (dict(row_indices=np.array([3, 0], np.int64)), IndexError),
        (dict(col_order=np.array([0], np.int64)), ValueError),
        (dict(Bp=np.array([0, 2, 5], np.int32)), ValueError),  # ends past Bj
        (dict(Bp=np.array([0, 3], np.int32)), ValueError),  # too short
        (dict(Ax=np.arange(3, dtype=np.uint32)), ValueError),  # listed row 2 ends past Ax
    ],
)
def test_outer_pass2_refusals_write_nothing(change, error, num_threads):
    args = outer_args()
    csrkit.csr_outer_index1(**args)
    n = int(args["Bp"][-1])
    args2 = dict(row_indices=args["row_indices"], col_order=np.array([0, 1], np.int64),
                 col_offsets=args["col_offsets"], nnz=4, Ap=args["Ap"], Aj=args["Aj"],
                 Ax=np.arange(4, dtype=np.uint32), Bp=args["Bp"], Bj=np.full(n, -1, np.int32),
                 Bx=np.full(n, 99, np.uint32), num_threads=num_threads)
    args2.update(change)
    with pytest.raises(error):
        csrkit.csr_outer_index2(**args2)
    assert (args2["Bj"] == -1).all() and (args2["Bx"] == 99).all()


# --------------------------------------------------------------------------------------------
# Signals: pass 2 checks (serial column pass 2 once per 2^20 stored entries, the others once per
# 8192 rows), pass 1 never does.


def test_serial_column_pass2_stops_at_an_entry_check_pass1_finishes():
    n_row, n_col, per_row = 10_000, 1_000, 400
    rng = np.random.default_rng(9)
    indptr = (np.arange(n_row + 1) * per_row).astype(np.int64)
    indices = rng.integers(0, n_col, n_row * per_row).astype(np.int64)
    data = np.ones(len(indices), np.uint32)
    cols = np.repeat(np.arange(n_col), 2)  # every column twice
    col_offsets = np.full(n_col, -1, np.int64)
    Bp = np.full(n_row + 1, -1, np.int64)
    run_with_timer_signal(csrkit.csr_column_index1, len(cols), cols, n_row, n_col, indptr, indices,
                          col_offsets, Bp, 1)
    assert Bp[-1] == 2 * len(indices)  # pass 1 ran to the end
    Bj = np.full(Bp[-1], -1, np.int64)
    Bx = np.zeros(Bp[-1], np.uint32)
    order = np.argsort(cols, kind="stable").astype(np.int64)
    run_with_timer_signal(csrkit.csr_column_index2, order, col_offsets, indptr[-1], indptr, indices,
                          data, Bp, Bj, Bx, 1)
    written = int((Bj != -1).sum())
    # Stopped right after a check: a whole number of 2^20-entry blocks, 2 places each.
    assert 0 < written < len(Bj) and written % (2 * 2**20) == 0


def test_serial_outer_pass2_stops_at_a_row_check():
    n_row, n_col, per_row = 1_000, 1_000, 20
    rng = np.random.default_rng(10)
    indptr = (np.arange(n_row + 1) * per_row).astype(np.int64)
    indices = rng.integers(0, n_col, n_row * per_row).astype(np.int64)
    data = np.ones(len(indices), np.uint32)
    rows = rng.integers(0, n_row, 100_000)
    cols = np.arange(n_col)
    col_offsets, Bp = np.zeros(n_col, np.int64), np.zeros(len(rows) + 1, np.int64)
    csrkit.csr_outer_index1(rows, cols, n_col, indptr, indices, col_offsets, Bp, 4)
    Bj = np.full(Bp[-1], -1, np.int64)
    Bx = np.zeros(Bp[-1], np.uint32)
    run_with_timer_signal(csrkit.csr_outer_index2, rows, cols.astype(np.int64), col_offsets, 0,
                          indptr, indices, data, Bp, Bj, Bx, 1)
    written = int((Bj != -1).sum())
    assert 0 < written < len(Bj) and written % (8192 * per_row) == 0


@pytest.mark.parametrize("num_threads", [0, 2])
def test_pass1_refuses_more_entries_than_int32_addresses(num_threads):
    # Two rows of 35,000 entries in column 0, selected 40,000 times: 2.8e9 entries.
    Ap = np.array([0, 35_000, 70_000], np.int32)
    Aj = np.zeros(70_000, np.int32)
    cols = np.zeros(40_000, np.int32)
    with pytest.raises(OverflowError):
        csrkit.csr_column_index1(len(cols), cols, 2, 1, Ap, Aj, np.zeros(1, np.int32),
                                 np.zeros(3, np.int32), num_threads)
    with pytest.raises(OverflowError):
        csrkit.csr_outer_index1(np.array([0, 1], np.int32), cols, 1, Ap, Aj, np.zeros(1, np.int32),
                                np.zeros(3, np.int32), num_threads)
    # The same with int64 indices fits.
    Bp = np.zeros(3, np.int64)
    csrkit.csr_column_index1(len(cols), cols, 2, 1, Ap.astype(np.int64), Aj.astype(np.int64),
                             np.zeros(1, np.int64), Bp, num_threads)
    assert list(Bp) == [0, 1_400_000_000, 2_800_000_000]


@pytest.mark.parametrize("num_threads", [0, 2])
def test_a_matrix_of_no_columns_refuses_its_stored_entries(num_threads):
    Ap = np.array([0, 0, 1], np.int32)
    Aj = np.array([0], np.int32)
    Bp = np.full(3, -1, np.int32)
    with pytest.raises(IndexError):
        csrkit.csr_column_index1(0, np.zeros(0, np.int32), 2, 0, Ap, Aj, np.zeros(0, np.int32), Bp,
                                 num_threads)
    assert (Bp == -1).all()
    csrkit.csr_column_index1(0, np.zeros(0, np.int32), 1, 0, Ap[:2], Aj, np.zeros(0, np.int32),
                             Bp[:2], num_threads)  # a row with no stored entries: fine
    assert list(Bp[:2]) == [0, 0]


def test_large_selections_are_the_same_for_every_team():
    # 30,000 rows, crossing the 8192-row checks of the parallel second passes.
    indptr, indices, data = random_csr(30_000, 300, 6, np.int64, np.float32, 12)
    rng = np.random.default_rng(13)
    cols = rng.integers(0, 300, 80)
    rows = rng.integers(0, 30_000, 25_000)
    col_ref = column_select(indptr, indices, data, cols, 1, 1)
    outer_ref = outer_select(indptr, indices, data, rows, cols, 300, 1, 1)
    for threads in (2, 7, 16):
        for got, ref in ((column_select(indptr, indices, data, cols, threads, threads), col_ref),
                         (outer_select(indptr, indices, data, rows, cols, 300, threads, threads), outer_ref)):
            for a, b in zip(got, ref):
                assert (a == b).all()
    X = sp.csr_matrix((data, indices, indptr), shape=(30_000, 300))
    assert np.array_equal(dense(*outer_ref[1:], (len(rows), len(cols))), X[rows][:, cols].toarray())


# --------------------------------------------------------------------------------------------
# A pass 2 whose data defeats two workers of a team of two (a stored column past col_offsets at
# the end of worker 0's share and at the start of worker 1's): the message names worker 0's
# entry, the first in share order, whichever OS threads ran the workers. With thousands of rows
# worker 1 fails long before worker 0 reaches its entry.

FAULT_ROW_LENGTH = 40


def faulty_second_pass(kind, rows_per_worker):
    """(call, message) of a team-of-two pass 2 whose stored columns 10**6 + 1 (worker 0's last
    row) and 10**6 + 2 (worker 1's first) lie past col_offsets."""
    n, k, n_col = 2 * rows_per_worker, FAULT_ROW_LENGTH, FAULT_ROW_LENGTH
    indptr = np.arange(n + 1, dtype=np.int64) * k  # equal rows: the split falls between them
    indices = np.tile(np.arange(k, dtype=np.int64), n)
    data = np.arange(n * k, dtype=np.uint64)
    cols = np.arange(n_col, dtype=np.int64)
    col_offsets = np.zeros(n_col, np.int64)
    rows = np.arange(n, dtype=np.int64)
    Bp = np.zeros(n + 1, np.int64)
    if kind == "column":
        csrkit.csr_column_index1(n_col, cols, n, n_col, indptr, indices, col_offsets, Bp, 2)
    else:
        csrkit.csr_outer_index1(rows, cols, n_col, indptr, indices, col_offsets, Bp, 2)
    first = (rows_per_worker - 1) * k + 3  # in worker 0's last row
    indices[first] = 10**6 + 1
    indices[rows_per_worker * k + 5] = 10**6 + 2  # in worker 1's first row
    order = np.arange(n_col, dtype=np.int64)
    Bj = np.zeros(n * k, np.int64)
    Bx = np.zeros(n * k, np.uint64)
    if kind == "column":
        call = lambda: csrkit.csr_column_index2(order, col_offsets, n * k, indptr, indices, data,
                                                Bp, Bj, Bx, 2)
    else:
        call = lambda: csrkit.csr_outer_index2(rows, order, col_offsets, n * k, indptr, indices,
                                               data, Bp, Bj, Bx, 2)
    return call, f"Aj[{first}] is {10**6 + 1}, outside the {n_col} columns of col_offsets"


def second_pass_fault(kind, rows_per_worker):
    call, expected = faulty_second_pass(kind, rows_per_worker)
    with pytest.raises(IndexError) as info:
        call()
    return str(info.value), expected


@pytest.mark.parametrize("rows_per_worker", [2, 20_000])
@pytest.mark.parametrize("kind", ["column", "outer"])
def test_second_pass_raises_the_first_fault_in_share_order(kind, rows_per_worker):
    message, expected = second_pass_fault(kind, rows_per_worker)
    assert message == expected


def test_second_pass_fault_is_the_same_on_one_os_thread():
    # OMP_THREAD_LIMIT=1: the runtime grants one OS thread, which runs both workers in turn.
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
        import test_csrkit_select_columns as t
        for kind in ("column", "outer"):
            for rows in (2, 20_000):
                message, expected = t.second_pass_fault(kind, rows)
                assert message == expected, (kind, rows, message)
        print("ok")
    """)
    env = dict(os.environ, OMP_THREAD_LIMIT="1", TAMUL_TEST_LEVEL=BEST_LEVEL)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         timeout=300)
    assert out.stdout.strip() == "ok", out.stderr
