"""csrkit: start-up, row selection, format predicates, index sorting, zero elimination and CSR to
CSC, against scipy.sparse. Casts and index checks are in test_csrkit_cast.py.

Values travel as words (uint32 for 4-byte, uint64 for 8-byte types) wherever a function only
moves them; the tests view float data that way and compare bit patterns.
"""

import _thread
import functools
import operator
import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import load

csrkit = load("csrkit")

THREADS = [0, 1, 2, 7]
INDEX = [np.int32, np.int64]
WORD_OF = {4: np.uint32, 8: np.uint64}


def words(a):
    return a.view(WORD_OF[a.dtype.itemsize])


def random_csr(n_row, n_col, per_row, index=np.int32, value=np.float32, seed=0, order="shuffled"):
    """CSR arrays with row lengths 0 .. 2 * per_row, columns that repeat within rows, and rows
    that are unsorted ("shuffled"), sorted with repeats ("sorted") or canonical."""
    rng = np.random.default_rng(seed)
    lengths = rng.integers(0, 2 * per_row + 1, n_row)
    if n_row:
        lengths[rng.integers(0, n_row, max(1, n_row // 10))] = 0  # some empty rows
    indptr = np.zeros(n_row + 1, index)
    np.cumsum(lengths, out=indptr[1:])
    nnz = int(indptr[-1])
    indices = rng.integers(0, max(n_col, 1), nnz).astype(index)
    if order != "shuffled":
        rows = np.repeat(np.arange(n_row), lengths)
        indices = indices[np.lexsort((indices, rows))]
        if order == "canonical":
            keep = np.ones(nnz, bool)
            keep[1:] = (indices[1:] != indices[:-1]) | (rows[1:] != rows[:-1])
            lengths = np.bincount(rows[keep], minlength=n_row)
            indices = indices[keep]
            np.cumsum(lengths, out=indptr[1:])
            nnz = int(indptr[-1])
    if np.dtype(value).kind == "f":
        data = rng.standard_normal(nnz).astype(value)
    else:
        data = rng.integers(1, 100, nnz).astype(value)
    return indptr, indices, data


def flags_of(indptr, indices, rows):
    """format_flags of the given rows, by the rule: consecutive pairs within each row."""
    n_row = len(indptr) - 1
    row_of = np.repeat(np.arange(n_row), np.diff(indptr.astype(np.int64)))
    nnz = len(row_of)
    step = np.diff(indices[:nnz].astype(np.int64))
    same_row = row_of[1:] == row_of[:-1]
    canonical = np.ones(n_row, bool)
    sorted_ = np.ones(n_row, bool)
    canonical[row_of[1:][same_row & (step <= 0)]] = False
    sorted_[row_of[1:][same_row & (step < 0)]] = False
    rows = np.asarray(rows, dtype=np.int64)
    return bool(canonical[rows].all()), bool(sorted_[rows].all())


def output_pointers(indptr, rows, index):
    lengths = np.diff(indptr.astype(np.int64))[np.asarray(rows, dtype=np.int64)]
    Bp = np.zeros(len(lengths) + 1, index)
    np.cumsum(lengths, out=Bp[1:])
    return Bp


# --------------------------------------------------------------------------------------------
# Start-up


def test_functions_and_variant_tables():
    # Every function of this half exists, with one variant object per element-type
    # combination, kept in the table behind the dispatching object.
    expected = {
        "csr_row_index": 16,
        "csr_row_index_check": 16,
        "csr_row_slice": 4,
        "csr_row_slice_check": 4,
        "cast": 36,
        "check_bounds_only": 2,
        "check_bounds_and_negative_indices": 2,
        "check_bounds_and_wrap_around": 2,
        "wrap_around": 2,
        "csr_has_canonical_format": 2,
        "csr_has_sorted_indices": 2,
        "csr_sort_indices": 4,
        "csr_eliminate_zeros": 12,
        "csr_tocsc": 4,
    }
    for name, count in expected.items():
        table = getattr(csrkit, name).__self__
        assert len(table) == count, name
        assert len(set(table)) == count


def run_python(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, timeout=120)


@pytest.mark.parametrize(
    ("keep", "outcome"),
    [
        # Numbered keys alone bind; the parallel sort then runs through the bound entry.
        (["get_thread_offset[0]", "get_thread_offset[1]"], "[0, 1, 0, 1, 0, 1]"),
        (["get_thread_offset[int32]", "get_thread_offset[1]"], "[0, 1, 0, 1, 0, 1]"),
        # Neither key of the int64 variant: the import fails naming the missing key.
        (["get_thread_offset[int32]", "get_thread_offset[0]"], "ImportError"),
    ],
)
def test_start_up_binds_get_thread_offset_from_its_own_level(keep, outcome):
    level = csrkit.__name__.split(".")[1]
    result = run_python(f"""
        import sys, types
        import numpy as np
        import tamul.{level}.auxkit as real
        fake = types.ModuleType("tamul.{level}.auxkit")
        fake.native_exports = {{k: v for k, v in real.native_exports.items() if k in {keep!r}}}
        sys.modules["tamul.{level}.auxkit"] = fake
        try:
            import tamul.{level}.csrkit as csrkit
        except ImportError as e:
            print("ImportError", e)
        else:
            Aj = np.array([1, 0, 1, 0, 1, 0], np.int32)
            csrkit.csr_sort_indices(3, np.array([0, 2, 4, 6], np.int32), Aj,
                                    np.zeros(6, np.uint32), 3)
            print(Aj.tolist())
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(outcome)
    if outcome == "ImportError":
        assert "get_thread_offset[1]" in result.stdout


def test_mismatched_element_types_are_refused():
    indptr = np.array([0, 1], np.float64)
    out = np.zeros(2, np.float64)
    with pytest.raises(TypeError, match="No matching signature found"):
        csrkit.csr_tocsc(1, 1, indptr, indptr, out, out, out, out, 1)
    # Aj of another index type than Ap: the view refuses it.
    Ap = np.array([0, 1], np.int32)
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        csrkit.csr_sort_indices(1, Ap, np.zeros(1, np.int64), np.zeros(1, np.uint32), 1)
    read_only = np.zeros(1, np.int32)
    read_only.flags.writeable = False
    with pytest.raises(ValueError):
        csrkit.csr_sort_indices(1, Ap, read_only, np.zeros(1, np.uint32), 1)
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int"):
        csrkit.csr_sort_indices(1, Ap, np.zeros(1, np.int32), np.zeros(1, np.uint32), -1)


# --------------------------------------------------------------------------------------------
# Row selection


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize(
    ("index", "rows_type", "value"),
    [
        (np.int32, np.int32, np.float32),
        (np.int32, np.uint64, np.float64),
        (np.int64, np.uint32, np.int32),
        (np.int64, np.int64, np.uint64),
    ],
)
@pytest.mark.parametrize(("check", "order"), [(False, "shuffled"), (True, "shuffled"),
                                              (True, "sorted"), (True, "canonical")])
def test_row_index_matches_scipy(index, rows_type, value, num_threads, check, order):
    n_row, n_col = 3000, 500
    indptr, indices, data = random_csr(n_row, n_col, 6, index, value, seed=1, order=order)
    A = sp.csr_matrix((data, indices, indptr), shape=(n_row, n_col))
    rng = np.random.default_rng(2)
    # Crosses 8192 selected rows, with repeats and in any order.
    rows = rng.integers(0, n_row, 20000).astype(rows_type)
    Bp = output_pointers(indptr, rows, index)
    Bj = np.full(Bp[-1] + 3, -7, index)
    Bx = np.zeros(Bp[-1] + 3, value)
    fn = csrkit.csr_row_index_check if check else csrkit.csr_row_index
    result = fn(len(rows), rows, indptr, indices, words(data), Bp, Bj, words(Bx), num_threads)
    ref = A[rows.astype(np.int64)]
    assert (Bj[:-3] == ref.indices).all()
    assert (words(Bx[:-3]) == words(ref.data.astype(value))).all()
    assert (Bj[-3:] == -7).all()  # nothing past Bp[n]
    if check:
        assert result == flags_of(indptr, indices, rows)
        assert result == {"shuffled": (False, False), "sorted": (False, True),
                          "canonical": (True, True)}[order]
    else:
        assert result is None


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize(
    ("rows_of_A", "chosen", "n_row_idx", "flags"),
    [
        ([[1, 3, 5], [2], []], [0, 1, 2], 3, (True, True)),
        ([[3, 3], [0]], [0, 1], 2, (False, True)),
        ([[4, 1], [0]], [1, 0], 2, (False, False)),
        ([[4, 1], [0, 2]], [1, 0, 0], 1, (True, True)),  # only the first n_row_idx rows are read
        ([[1, 2], [0, 2]], [1, 1, 0], 3, (True, True)),  # a row twice, rows in descending order
        ([[1, 2]], [], 0, (True, True)),
        ([[], []], [1, 0], 2, (True, True)),  # rows without entries
    ],
)
def test_row_index_edge_cases(rows_of_A, chosen, n_row_idx, flags, num_threads):
    indptr = np.zeros(len(rows_of_A) + 1, np.int32)
    np.cumsum([len(r) for r in rows_of_A], out=indptr[1:])
    indices = np.array([c for r in rows_of_A for c in r], np.int32)
    data = (indices * 10 + 1).astype(np.uint32)
    rows = np.array(chosen, np.int64)
    Bp = output_pointers(indptr, rows[:n_row_idx], np.int32)
    Bj = np.full(Bp[-1], -1, np.int32)
    Bx = np.zeros(Bp[-1], np.uint32)
    got = csrkit.csr_row_index_check(n_row_idx, rows, indptr, indices, data, Bp, Bj, Bx, num_threads)
    assert got == flags
    expected = [c for r in rows[:n_row_idx] for c in rows_of_A[r]]
    assert Bj.tolist() == expected
    assert Bx.tolist() == [10 * c + 1 for c in expected]


def test_row_index_moves_words_bit_for_bit():
    special = np.array([np.nan, -0.0, np.inf, 1e-300], np.float64)
    special_words = special.view(np.uint64).copy()
    special_words[0] |= 0x1234  # a NaN payload
    indptr = np.array([0, 2, 4], np.int64)
    indices = np.array([0, 1, 0, 1], np.int64)
    for num_threads in (1, 2):
        Bx = np.zeros(4, np.uint64)
        csrkit.csr_row_index(2, np.array([1, 0], np.uint32), indptr, indices, special_words,
                             np.array([0, 2, 4], np.int64), np.zeros(4, np.int64), Bx, num_threads)
        assert Bx.tolist() == special_words[[2, 3, 0, 1]].tolist()


def refused_row_index_cases():
    """(description, changes to the good call, exception, message)."""
    return [
        ("row past the end", dict(rows=np.array([0, 5], np.int64)), IndexError, r"rows\[1\] is 5"),
        ("negative row", dict(rows=np.array([0, -1], np.int32)), IndexError, r"rows\[1\] is -1"),
        # A 64-bit row number is used at full width: 2^32 + 1 is not row 1.
        ("row at full width", dict(rows=np.array([2**32 + 1, 0], np.uint64)), IndexError, r"rows\[0\] is 4294967297"),
        ("Bp too short", dict(Bp=np.array([0, 2], np.int32)), ValueError, "Bp has 2 elements"),
        ("Bp not from 0", dict(Bp=np.array([1, 3, 5], np.int32)), ValueError, r"Bp\[0\] is 1"),
        ("Bp wrong length", dict(Bp=np.array([0, 3, 4], np.int32)), ValueError, r"Bp\[1\] - Bp\[0\] is 3"),
        ("Bp decreasing", dict(Bp=np.array([0, 2, 1], np.int32)), ValueError, r"Bp\[2\] - Bp\[1\] is -1"),
        ("Bj too short", dict(Bj=np.zeros(3, np.int32)), ValueError, "Bj has 3 elements, fewer than the 4"),
        ("Bx too short", dict(Bx=np.zeros(3, np.uint32)), ValueError, "Bx has 3 elements"),
        ("rows too short", dict(n_row_idx=3), ValueError, "rows has 2 elements"),
        ("Ap past Aj", dict(Ap=np.array([0, 2, 9, 9, 9], np.int32)), ValueError, "row 1 of A runs"),
        ("Ap backwards", dict(Ap=np.array([0, 2, 1, 4, 4], np.int32)), ValueError, "row 1 of A runs"),
        ("Ap empty", dict(Ap=np.zeros(0, np.int32)), IndexError, "outside the 0 rows"),
    ]


@pytest.mark.parametrize("num_threads", [1, 4])
@pytest.mark.parametrize(("what", "change", "exc", "message"), refused_row_index_cases(),
                         ids=[c[0] for c in refused_row_index_cases()])
def test_row_index_refuses_and_writes_nothing(what, change, exc, message, num_threads):
    # A has 4 rows: [0, 1], [2, 3], [], [4, 5]; rows [0, 1] give 4 entries.
    args = dict(
        n_row_idx=2,
        rows=np.array([0, 1], np.int64),
        Ap=np.array([0, 2, 4, 4, 6], np.int32),
        Aj=np.arange(6, dtype=np.int32),
        Ax=np.arange(6, dtype=np.uint32),
        Bp=np.array([0, 2, 4], np.int32),
        Bj=np.full(4, -1, np.int32),
        Bx=np.full(4, 99, np.uint32),
        num_threads=num_threads,
    )
    args.update(change)
    Bj_before, Bx_before = args["Bj"].copy(), args["Bx"].copy()
    for fn in (csrkit.csr_row_index, csrkit.csr_row_index_check):
        with pytest.raises(exc, match=message):
            fn(**args)
        assert (args["Bj"] == Bj_before).all() and (args["Bx"] == Bx_before).all()


SLICES = [
    (0, 3000, 1),
    (4, -1, -2),  # rows 4, 2, 0
    (3, 5, 100),  # row 3 only
    (2999, -1, -1),
    (1, 3000, 3),
    (5, 5, 1),
    (7, 2, 1),
    (2, 7, -1),
    (0, 2**31 - 1, 2**31 - 1),  # n is computed without wrapping
    (2999, 0, -(2**31)),
]


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize(("start", "stop", "step"), SLICES)
@pytest.mark.parametrize(("index", "value"), [(np.int32, np.float64), (np.int64, np.float32)])
def test_row_slice_matches_scipy(start, stop, step, index, value, num_threads):
    n_row = 3000
    indptr, indices, data = random_csr(n_row, 200, 4, index, value, seed=3)
    A = sp.csr_matrix((data, indices, indptr), shape=(n_row, 200))
    rows = list(range(start, stop, step))
    Bp = output_pointers(indptr, rows, index)
    ref = A[rows] if rows else None
    for fn in (csrkit.csr_row_slice, csrkit.csr_row_slice_check):
        Bj = np.full(Bp[-1], -1, index)
        Bx = np.zeros(Bp[-1], value)
        result = fn(start, stop, step, indptr, indices, words(data), Bp, Bj, words(Bx), num_threads)
        if fn is csrkit.csr_row_slice_check:
            assert result == flags_of(indptr, indices, rows)
        if rows:
            assert (Bj == ref.indices).all()
            assert (words(Bx) == words(ref.data)).all()


def test_row_slice_crosses_the_signal_cadence():
    # 40,000 rows, every one copied, serially (row-number cadence) and in parallel.
    n_row = 40000
    indptr, indices, data = random_csr(n_row, 100, 2, np.int64, np.float32, seed=4)
    for step in (1, 2):
        rows = list(range(0, n_row, step))
        Bp = output_pointers(indptr, rows, np.int64)
        for num_threads in (1, 5):
            Bj = np.full(Bp[-1], -1, np.int64)
            csrkit.csr_row_slice(0, n_row, step, indptr, indices, words(data), Bp, Bj,
                                 np.zeros(Bp[-1], np.uint32), num_threads)
            assert (Bj == np.concatenate([indices[indptr[r]:indptr[r + 1]] for r in rows])).all()


@pytest.mark.parametrize("num_threads", [0, 1, 3])
def test_row_slice_step_zero(num_threads):
    Ap = np.array([0, 1, 2], np.int32)
    Aj = np.array([0, 0], np.int32)
    Ax = np.array([1, 2], np.uint32)
    Bp = np.array([0, 1, 2], np.int32)
    Bj = np.full(2, -1, np.int32)
    with pytest.raises(ValueError, match="range\\(\\) arg 3 must not be zero"):
        csrkit.csr_row_slice(0, 2, 0, Ap, Aj, Ax, Bp, Bj, np.zeros(2, np.uint32), num_threads)
    assert csrkit.csr_row_slice_check(0, 2, 0, Ap, Aj, Ax, Bp, Bj, np.zeros(2, np.uint32), num_threads) == (True, True)
    assert (Bj == -1).all()


@pytest.mark.parametrize("num_threads", [0, 1, 3])
@pytest.mark.parametrize(
    ("start", "stop", "step", "exc", "message"),
    [
        (3, -3, -1, OverflowError, "can't convert negative value to unsigned int"),
        (-1, 3, 1, OverflowError, "can't convert negative value to unsigned int"),
        (0, 6, 1, IndexError, "row 5 of the slice is outside the 4 rows"),
        (9, 0, -3, IndexError, "row 9"),
        (2**31, 3, 1, OverflowError, "too large to convert to int"),
        (0, 3, -(2**31) - 1, OverflowError, "too large to convert to int"),
        (3, -(2**31), -(2**31), OverflowError, "can't convert negative value"),
    ],
)
def test_row_slice_refuses_rows_outside_and_writes_nothing(start, stop, step, exc, message, num_threads):
    Ap = np.array([0, 1, 2, 3, 4], np.int32)
    Aj = np.arange(4, dtype=np.int32)
    Ax = np.arange(4, dtype=np.uint32)
    Bp = np.arange(8, dtype=np.int32)
    for fn in (csrkit.csr_row_slice, csrkit.csr_row_slice_check):
        Bj = np.full(8, -1, np.int32)
        with pytest.raises(exc, match=message):
            fn(start, stop, step, Ap, Aj, Ax, Bp, Bj, np.zeros(8, np.uint32), num_threads)
        assert (Bj == -1).all()


class Interrupted(Exception):
    pass


@pytest.fixture
def raising_handler():
    def handler(signum, frame):
        raise Interrupted

    previous = signal.signal(signal.SIGUSR1, handler)
    yield
    signal.signal(signal.SIGUSR1, previous)


def call_with_signal_pending(fn, *args):
    """Calls fn(*args) with SIGUSR1 pending and not yet handled: interrupt_main only trips the
    signal, and map calls both C callables without passing through the interpreter loop, whose
    checks would run the handler before the call. A call that never checks lets the handler
    run right after it returns; either way Interrupted is raised."""
    calls = [functools.partial(_thread.interrupt_main, signal.SIGUSR1), functools.partial(fn, *args)]
    with pytest.raises(Interrupted):
        list(map(operator.call, calls))


def test_row_selection_checks_signals_every_8192_positions(raising_handler):
    n_row = 50000
    indptr, indices, data = random_csr(n_row, 100, 2, np.int64, np.float32, seed=5)
    rows = np.arange(n_row)
    Bp = output_pointers(indptr, rows, np.int64)
    for num_threads, share in ((1, n_row), (2, n_row // 2)):
        Bj = np.full(Bp[-1], -1, np.int64)
        call_with_signal_pending(csrkit.csr_row_index, n_row, rows, indptr, indices, words(data),
                                 Bp, Bj, np.zeros(Bp[-1], np.uint32), num_threads)
        # Worker 0 runs on the calling thread: it copies positions 0 .. 8191, checks, stops.
        assert (Bj[: Bp[8192]] == indices[: Bp[8192]]).all()
        assert (Bj[Bp[8192] : Bp[share]] == -1).all()


def test_row_slice_checks_signals_by_row_number_when_serial(raising_handler):
    n_row = 40000
    indptr, indices, data = random_csr(n_row, 100, 2, np.int32, np.float32, seed=6)
    for step, complete in ((2, True), (1, False)):
        rows = list(range(0, n_row, step))
        Bp = output_pointers(indptr, rows, np.int32)
        Bj = np.full(Bp[-1], -1, np.int32)
        call_with_signal_pending(csrkit.csr_row_slice, 0, n_row, step, indptr, indices,
                                 words(data), Bp, Bj, np.zeros(Bp[-1], np.uint32), 1)
        # Every second row from 0 never reaches a row number 8191 modulo 8192: the call runs
        # to its end and the handler runs after it. Every row: it stops after row 8191.
        expected = np.concatenate([indices[indptr[r]:indptr[r + 1]] for r in rows])
        if complete:
            assert (Bj == expected).all()
        else:
            assert (Bj[: Bp[8192]] == expected[: Bp[8192]]).all() and (Bj[Bp[8192]:] == -1).all()


def test_short_calls_and_tocsc_counting_do_not_check(raising_handler):
    # Fewer than 8192 positions: no check; the outputs are complete when the handler runs.
    indptr, indices, data = random_csr(8191, 50, 2, np.int32, np.float32, seed=7)
    rows = np.arange(8191)
    Bp = output_pointers(indptr, rows, np.int32)
    Bj = np.full(Bp[-1], -1, np.int32)
    call_with_signal_pending(csrkit.csr_row_index_check, 8191, rows, indptr, indices, words(data),
                             Bp, Bj, np.zeros(Bp[-1], np.uint32), 1)
    assert (Bj == indices).all()


def test_tocsc_is_interrupted(raising_handler):
    n_row, n_col = 30000, 50
    indptr, indices, data = random_csr(n_row, n_col, 2, np.int32, np.float32, seed=8)
    C = sp.csr_matrix((data, indices, indptr), shape=(n_row, n_col)).tocsc()
    for num_threads in (1, 3):
        Bp = np.full(n_col + 1, -1, np.int32)
        Bi = np.full(len(indices), -1, np.int32)
        call_with_signal_pending(csrkit.csr_tocsc, n_row, n_col, indptr, indices, words(data), Bp,
                                 Bi, np.zeros(len(indices), np.uint32), num_threads)
        assert (Bi == -1).any()  # stopped before its end
        if num_threads > 1:
            assert (Bp == C.indptr).all()  # the parallel form has its column starts


# --------------------------------------------------------------------------------------------
# Format predicates


@pytest.mark.parametrize("num_threads", [0, 1, 2, 7, 50])
@pytest.mark.parametrize(
    ("Ap", "Aj", "n_row", "canonical", "sorted_"),
    [
        ([0, 3, 4, 4], [1, 3, 5, 2], 3, True, True),
        ([0, 2], [4, 4], 1, False, True),
        ([0, 2], [5, 2], 1, False, False),
        ([0, 3], [-3, 0, 2], 1, True, True),
        ([0, 3, 2, 4], [0, 1, 2, 3], 3, False, True),  # row 1 ends below its start
        ([5, 7], [9, 9, 9, 9, 9, 1, 2], 1, True, True),  # only entries 5 and 6 are examined
        ([0, 2, 4], [0, 1, 3, 2], 1, True, True),  # later rows are not examined
        ([], [], 0, True, True),  # n_row = 0: whatever the arrays hold
    ],
)
def test_predicates_edge_cases(Ap, Aj, n_row, canonical, sorted_, num_threads):
    for index in INDEX:
        ap, aj = np.array(Ap, index), np.array(Aj, index)
        assert csrkit.csr_has_canonical_format(n_row, ap, aj, num_threads) is canonical
        assert csrkit.csr_has_sorted_indices(n_row, ap, aj, num_threads) is sorted_


@pytest.mark.parametrize("num_threads", [1, 2])
@pytest.mark.parametrize("index", INDEX)
def test_predicates_row_starting_at_the_largest_index(index, num_threads):
    # An inverted row whose start is the type's largest value: nothing to compare (its
    # second position would not fit the type), so it is skipped, or fails canonical order.
    top = np.iinfo(index).max
    ap = np.array([top, 2], index)
    aj = np.array([4, 4], index)
    assert csrkit.csr_has_sorted_indices(1, ap, aj, num_threads) is True
    assert csrkit.csr_has_canonical_format(1, ap, aj, num_threads) is False


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("order", ["shuffled", "sorted", "canonical"])
def test_predicates_match_scipy(order, num_threads):
    indptr, indices, data = random_csr(30000, 400, 5, np.int32, np.float32, seed=6, order=order)
    A = sp.csr_matrix((data, indices, indptr), shape=(30000, 400))
    # scipy's own checks, recomputed from the arrays (not its cached flags).
    expect_sorted = bool(sp._sparsetools.csr_has_sorted_indices(30000, indptr, indices))
    expect_canonical = bool(sp._sparsetools.csr_has_canonical_format(30000, indptr, indices))
    assert csrkit.csr_has_sorted_indices(30000, indptr, indices, num_threads) is expect_sorted
    assert csrkit.csr_has_canonical_format(30000, indptr, indices, num_threads) is expect_canonical
    assert expect_sorted == (order != "shuffled") and expect_canonical == (order == "canonical")
    # One violation in the very last row is found by every team.
    if order == "canonical":
        aj = indices.copy()
        last = np.flatnonzero(np.diff(indptr) >= 2)[-1]
        aj[indptr[last + 1] - 1] = aj[indptr[last + 1] - 2]
        assert csrkit.csr_has_canonical_format(30000, indptr, aj, num_threads) is False
        assert csrkit.csr_has_sorted_indices(30000, indptr, aj, num_threads) is True


@pytest.mark.parametrize(
    ("Ap", "Aj_len", "n_row", "message"),
    [
        ([0, 2], 2, 2, "Ap has 2 elements, fewer than the 3"),
        ([0, 2, 5], 4, 2, "row 1 runs from"),
        ([-1, 2], 4, 1, "row 0 runs from"),
    ],
)
def test_predicates_refuse_rows_outside_the_arrays(Ap, Aj_len, n_row, message):
    for fn in (csrkit.csr_has_canonical_format, csrkit.csr_has_sorted_indices):
        for num_threads in (1, 2):
            with pytest.raises(ValueError, match=message):
                fn(n_row, np.array(Ap, np.int64), np.zeros(Aj_len, np.int64), num_threads)


# --------------------------------------------------------------------------------------------
# Index sorting


def row_pairs(indptr, indices, data_words):
    """Every entry as (row, column, value word), in a canonical order."""
    rows = np.repeat(np.arange(len(indptr) - 1), np.diff(indptr.astype(np.int64)))
    nnz = len(rows)
    key = np.lexsort((data_words[:nnz], indices[:nnz], rows))
    return rows[key], indices[:nnz][key], data_words[:nnz][key]


@pytest.mark.parametrize("num_threads", [0, 1, 2, 7, 100000])
@pytest.mark.parametrize(("index", "value"), [(np.int32, np.float32), (np.int32, np.float64),
                                              (np.int64, np.uint32), (np.int64, np.float64)])
def test_sort_indices_matches_scipy(index, value, num_threads):
    n_row = 20000
    indptr, indices, data = random_csr(n_row, 3000, 8, index, value, seed=7)
    # A few long rows take the quick sort and heap sort paths, not only insertion sort.
    long_rows = np.random.default_rng(8).permutation(np.arange(indptr[5], indptr[9]))
    indices[indptr[5]:indptr[9]] = indices[long_rows]
    before = row_pairs(indptr, indices, words(data))
    A = sp.csr_matrix((data.copy(), indices.copy(), indptr.copy()), shape=(n_row, 3000))
    A.has_sorted_indices = False
    A.sort_indices()
    Aj, Ax = indices.copy(), words(data.copy())
    csrkit.csr_sort_indices(n_row, indptr, Aj, Ax, num_threads)
    assert (Aj == A.indices).all()  # columns as scipy sorts them
    after = row_pairs(indptr, Aj, Ax)
    assert all((a == b).all() for a, b in zip(before, after))  # same pairs in every row


@pytest.mark.parametrize("num_threads", [0, 1, 3])
def test_sort_indices_rows_and_payloads(num_threads):
    Ap = np.array([0, 3, 6, 6, 7], np.int32)
    Aj = np.array([3, 1, 2, 2, 2, 1, 5], np.int32)
    x = np.array([30, 10, 20, 5, 6, 7, 1], np.float64)
    x[6] = -0.0
    Ax = x.view(np.uint64).copy()
    Ax[5] = 0x7FF8000000001234  # NaN with a payload
    csrkit.csr_sort_indices(4, Ap, Aj, Ax, num_threads)
    assert Aj.tolist() == [1, 2, 3, 1, 2, 2, 5]
    assert Ax[:3].view(np.float64).tolist() == [10.0, 20.0, 30.0]
    assert Ax[3] == 0x7FF8000000001234 and sorted(Ax[4:6].view(np.float64)) == [5.0, 6.0]
    assert Ax[6] == np.array(-0.0).view(np.uint64)


def test_sort_indices_deep_rows():
    # Adversarial orders for a quick sort: sorted, reversed, organ pipe, all equal.
    m = 5000
    cases = [np.arange(m), np.arange(m)[::-1], np.r_[np.arange(m // 2), np.arange(m // 2)[::-1]],
             np.zeros(m), np.random.default_rng(9).integers(0, 3, m)]
    Aj = np.concatenate(cases).astype(np.int64)
    Ap = np.arange(0, m * (len(cases) + 1), m).astype(np.int64)
    Ax = Aj.astype(np.uint64) * 3 + 1
    csrkit.csr_sort_indices(len(cases), Ap, Aj, Ax, 2)
    for r in range(len(cases)):
        seg = Aj[Ap[r]:Ap[r + 1]]
        assert (np.diff(seg) >= 0).all()
        assert (Ax[Ap[r]:Ap[r + 1]] == seg.astype(np.uint64) * 3 + 1).all()
        assert (seg == np.sort(cases[r])).all()


@pytest.mark.parametrize("num_threads", [1, 2])
@pytest.mark.parametrize(
    ("n_row", "Ap", "message"),
    [
        (2, [0, 3, 2], r"Ap\[2\] is 2, less than Ap\[1\] \(3\)"),
        (2, [0, 2, 5], r"Ap\[2\] is 5, outside the 4 entries of Aj and Ax"),
        (2, [-1, 2, 3], r"Ap\[0\] is -1"),
        (3, [0, 1, 2], "Ap has 3 elements, fewer than the 4"),
    ],
)
def test_sort_indices_refuses_bad_pointers(n_row, Ap, message, num_threads):
    Aj = np.array([3, 2, 1, 0], np.int32)
    Ax = np.arange(4, dtype=np.uint32)
    with pytest.raises(ValueError, match=message):
        csrkit.csr_sort_indices(n_row, np.array(Ap, np.int32), Aj, Ax, num_threads)
    assert Aj.tolist() == [3, 2, 1, 0] and Ax.tolist() == [0, 1, 2, 3]


def test_sort_indices_uses_n_row_in_every_form():
    # Ap longer than n_row + 1: both forms sort exactly n_row rows.
    Ap = np.array([0, 2, 4, 6], np.int32)
    for num_threads in (1, 2):
        Aj = np.array([1, 0, 1, 0, 1, 0], np.int32)
        csrkit.csr_sort_indices(2, Ap, Aj, np.zeros(6, np.uint32), num_threads)
        assert Aj.tolist() == [0, 1, 0, 1, 1, 0]


# --------------------------------------------------------------------------------------------
# Zero elimination


def test_eliminate_zeros_example():
    Ap = np.array([0, 3, 3, 5], np.int32)
    Aj = np.array([0, 1, 2, 0, 1], np.int32)
    Ax = np.array([1, 0, 2, 0, 0], np.float32)
    assert csrkit.csr_eliminate_zeros(3, 7, Ap, Aj, Ax) is None
    assert Ap.tolist() == [0, 2, 2, 2]
    assert Aj.tolist() == [0, 2, 2, 0, 1]
    assert Ax.tolist() == [1, 2, 2, 0, 0]


@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("value", [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64])
def test_eliminate_zeros_matches_scipy(index, value):
    indptr, indices, data = random_csr(5000, 300, 6, index, value, seed=10)
    rng = np.random.default_rng(11)
    data[rng.random(len(data)) < 0.4] = 0
    if np.dtype(value).kind == "f":
        data[rng.random(len(data)) < 0.05] = -0.0
        data[0:3] = [np.finfo(value).tiny, 1e-30, -0.0]
    A = sp.csr_matrix((data.copy(), indices.copy(), indptr.copy()), shape=(5000, 300))
    A.eliminate_zeros()
    Ap, Aj, Ax = indptr.copy(), indices.copy(), data.copy()
    csrkit.csr_eliminate_zeros(5000, 300, Ap, Aj, Ax)
    nnz = Ap[-1]
    assert (Ap == A.indptr).all()
    assert (Aj[:nnz] == A.indices).all() and (Ax[:nnz] == A.data).all()
    if np.dtype(value).kind == "f":
        assert Ax[0] == np.finfo(value).tiny  # tiny values stay


def test_eliminate_zeros_edge_cases():
    Ap = np.array([7, 1, 2], np.int64)  # Ap[0] is taken to be 0, never read nor written
    Aj = np.array([5, 6], np.int64)
    Ax = np.array([3.0, 4.0])
    csrkit.csr_eliminate_zeros(2, 9, Ap, Aj, Ax)
    assert Ap.tolist() == [7, 1, 2] and Aj.tolist() == [5, 6]
    csrkit.csr_eliminate_zeros(0, 9, np.zeros(0, np.int64), Aj, Ax)  # n_row = 0: nothing
    with pytest.raises(OverflowError):
        csrkit.csr_eliminate_zeros(2, -1, Ap, Aj, Ax)


@pytest.mark.parametrize(
    ("n_row", "Ap", "message"),
    [
        (2, [0, 3, 2], r"Ap\[2\] is 2, less than Ap\[1\] \(3\)"),
        (2, [0, 2, 5], r"Ap\[2\] is 5, outside the 4 entries of Aj and Ax"),
        (2, [0, -1, 3], r"Ap\[1\] is -1"),
        (3, [0, 1, 2], "Ap has 3 elements, fewer than the 4"),
    ],
)
def test_eliminate_zeros_refuses_bad_pointers(n_row, Ap, message):
    Ap = np.array(Ap, np.int32)
    Ap_before = Ap.copy()
    Aj = np.arange(4, dtype=np.int32)
    Ax = np.array([0, 1, 0, 1], np.float64)
    with pytest.raises(ValueError, match=message):
        csrkit.csr_eliminate_zeros(n_row, 4, Ap, Aj, Ax)
    assert (Ap == Ap_before).all() and Ax.tolist() == [0, 1, 0, 1]


# --------------------------------------------------------------------------------------------
# CSR to CSC


@pytest.mark.parametrize("num_threads", [0, 1, 2, 7, 64])
@pytest.mark.parametrize(("index", "value"), [(np.int32, np.float32), (np.int32, np.int64),
                                              (np.int64, np.uint32), (np.int64, np.float64)])
def test_tocsc_matches_scipy(index, value, num_threads):
    n_row, n_col = 20000, 700
    indptr, indices, data = random_csr(n_row, n_col, 5, index, value, seed=12)
    A = sp.csr_matrix((data, indices, indptr), shape=(n_row, n_col))
    C = A.tocsc()  # rows ascend in every column; repeats kept in row order
    nnz = indptr[-1]
    Bp = np.full(n_col + 1, -1, index)
    Bi = np.full(nnz, -1, index)
    Bx = np.zeros(nnz, value)
    csrkit.csr_tocsc(n_row, n_col, indptr, indices, words(data), Bp, Bi, words(Bx), num_threads)
    assert (Bp == C.indptr).all()
    assert (Bi == C.indices).all()
    assert (words(Bx) == words(C.data)).all()


@pytest.mark.parametrize("num_threads", [0, 1, 3])
@pytest.mark.parametrize(
    ("n_row", "n_col", "Ap", "Aj", "Bp", "Bi"),
    [
        (0, 3, [0], [], [0, 0, 0, 0], []),
        (2, 0, [0, 0, 0], [], [0], []),
        (3, 3, [0, 2, 2, 4], [2, 2, 0, 2], [0, 1, 1, 4], [2, 0, 0, 2]),  # repeats kept in row order
        (2, 4, [0, 3, 4], [3, 0, 1, 0], [0, 2, 3, 3, 4], [0, 1, 0, 0]),  # unsorted row
    ],
)
def test_tocsc_edge_cases(n_row, n_col, Ap, Aj, Bp, Bi, num_threads):
    Ap, Aj = np.array(Ap, np.int64), np.array(Aj, np.int64)
    Ax = np.arange(len(Aj), dtype=np.uint64) + 10
    out_p = np.full(n_col + 1, -5, np.int64)
    out_i = np.full(len(Aj), -5, np.int64)
    out_x = np.zeros(len(Aj), np.uint64)
    csrkit.csr_tocsc(n_row, n_col, Ap, Aj, Ax, out_p, out_i, out_x, num_threads)
    assert out_p.tolist() == Bp and out_i.tolist() == Bi
    if n_row == 3:
        assert out_x.tolist() == [12, 10, 11, 13]  # column 0: row 2; column 2: rows 0, 0, 2


@pytest.mark.parametrize("num_threads", [1, 2, 4])
@pytest.mark.parametrize(
    ("change", "exc", "message"),
    [
        (dict(Aj=np.array([0, 1, 3, 1], np.int32)), IndexError, r"Aj\[2\] is 3, outside the 3 columns"),
        (dict(Aj=np.array([0, 1, 1, -1], np.int32)), IndexError, r"Aj\[3\] is -1"),
        (dict(Ap=np.array([0, 3, 2, 4], np.int32)), ValueError, r"Ap\[2\] is 2, less than"),
        (dict(Ap=np.array([0, 2, 3, 5], np.int32)), ValueError, r"Ap\[3\] is 5, outside the 4 entries"),
        (dict(Ap=np.array([1, 2, 3, 4], np.int32)), ValueError, r"Ap\[0\] is 1, not 0"),
        (dict(Ap=np.array([0, 2, 3], np.int32)), ValueError, "Ap has 3 elements, fewer than the 4"),
        (dict(Bp=np.zeros(3, np.int32)), ValueError, "Bp has 3 elements, fewer than the 4"),
        (dict(Bi=np.zeros(3, np.int32)), ValueError, "Bi has 3 elements"),
        (dict(Bx=np.zeros(3, np.uint32)), ValueError, "Bx has 3 elements"),
    ],
)
def test_tocsc_refuses_and_writes_nothing(change, exc, message, num_threads):
    args = dict(
        n_row=3, n_col=3,
        Ap=np.array([0, 2, 3, 4], np.int32), Aj=np.array([0, 1, 1, 2], np.int32),
        Ax=np.arange(4, dtype=np.uint32),
        Bp=np.full(4, -9, np.int32), Bi=np.full(4, -9, np.int32), Bx=np.full(4, 9, np.uint32),
        num_threads=num_threads,
    )
    args.update(change)
    before = {k: args[k].copy() for k in ("Bp", "Bi", "Bx")}
    with pytest.raises(exc, match=message):
        csrkit.csr_tocsc(**args)
    assert all((args[k] == v).all() for k, v in before.items())


def test_tocsc_uses_n_row_in_every_form():
    # Ap longer than n_row + 1: both forms convert exactly the first n_row rows.
    Ap = np.array([0, 1, 2, 3], np.int32)
    Aj = np.array([1, 0, 1], np.int32)
    for num_threads in (1, 2):
        Bp = np.full(3, -1, np.int32)
        Bi = np.full(3, -1, np.int32)
        csrkit.csr_tocsc(2, 2, Ap, Aj, np.arange(3, dtype=np.uint32), Bp, Bi,
                         np.zeros(3, np.uint32), num_threads)
        assert Bp.tolist() == [0, 1, 2] and Bi.tolist() == [1, 0, -1]


def test_tocsc_huge_thread_count():
    # 100,000 threads over 100,000 rows and columns: the same result, without 100,000 copies
    # of the per-column scratch.
    n = 100000
    indptr, indices, data = random_csr(n, n, 1, np.int32, np.float32, seed=14)
    C = sp.csr_matrix((data, indices, indptr), shape=(n, n)).tocsc()
    Bp = np.empty(n + 1, np.int32)
    Bi = np.empty(len(indices), np.int32)
    csrkit.csr_tocsc(n, n, indptr, indices, words(data), Bp, Bi, np.empty(len(indices), np.uint32),
                     100000)
    assert (Bp == C.indptr).all() and (Bi == C.indices).all()


def test_tocsc_large_column_check_in_parallel():
    # A bad column deep inside a large matrix is found by the counting pass of the team, and
    # the lowest bad position is the one reported, whatever the team.
    indptr, indices, data = random_csr(50000, 100, 4, np.int32, np.float32, seed=13)
    indices[len(indices) // 3] = 100
    indices[len(indices) // 2] = 1000
    for num_threads in (1, 2, 7):
        Bp = np.full(101, -9, np.int32)
        with pytest.raises(IndexError, match=rf"Aj\[{len(indices) // 3:,}\] is 100"):
            csrkit.csr_tocsc(50000, 100, indptr, indices, words(data), Bp,
                             np.zeros(len(indices), np.int32), np.zeros(len(indices), np.uint32),
                             num_threads)
        assert (Bp == -9).all()
