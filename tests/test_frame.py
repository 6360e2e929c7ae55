"""The shared call frame: argument binding and its messages, variant dispatch, views, scalar
conversion, team splits, parallel regions and their failures, signal checks, translation of
native failures and the unraisable report. Driven through the test-only extension _frametest
and through auxkit's histogram functions."""

import os
import signal
import subprocess
import sys

import numpy as np
import pytest

from conftest import BEST_LEVEL, load

ft = load("_frametest")
aux = load("auxkit")


# --- argument lists -----------------------------------------------------------------------

ARR = np.array([0, 1, 1], dtype=np.int32)


def counts():
    return np.zeros(2, dtype=np.uint32)


@pytest.mark.parametrize(
    "call, message",
    [
        # a deciding argument missing altogether: before any other check
        (lambda: aux.bin_count(), "Expected at least 3 arguments, got 0"),
        (lambda: aux.bin_count(counts=counts(), num_threads=1), "Expected at least 3 arguments, got 0"),
        (lambda: aux.weighted_bin_count(ARR), "Expected at least 4 arguments, got 1"),
        # variant chosen, then the argument list
        (lambda: aux.bin_count(ARR), r"bin_count() takes exactly 3 positional arguments (1 given)"),
        (lambda: aux.bin_count(ARR, counts(), 1, 2), r"bin_count() takes exactly 3 positional arguments (4 given)"),
        (lambda: aux.bin_count(ARR, counts=counts()), r"bin_count() takes exactly 3 positional arguments (2 given)"),
        (lambda: aux.bin_count(ARR, num_threads=1), r"bin_count() takes exactly 3 positional arguments (1 given)"),
        (lambda: aux.bin_count(ARR, counts(), 1, other=3), "bin_count() got an unexpected keyword argument 'other'"),
        (lambda: aux.bin_count(ARR, counts(), 1, arr=ARR), "bin_count() got multiple values for keyword argument 'arr'"),
        (lambda: aux.bin_count(ARR, counts(), **{"num_threads": 1, "x": 1}), "bin_count() got an unexpected keyword argument 'x'"),
        # dispatch
        (lambda: aux.bin_count(ARR.astype(np.float64), counts(), 1), "No matching signature found"),
        (lambda: aux.bin_count([0, 1], counts(), 1), "No matching signature found"),
        (lambda: aux.bin_count(ARR.reshape(1, 3), counts(), 1), "No matching signature found"),
    ],
)
def test_argument_errors_are_type_errors_with_exact_texts(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_all_arguments_by_keyword_in_any_order():
    c = counts()
    aux.bin_count(num_threads=2, counts=c, arr=ARR)
    assert c.tolist() == [1, 2]


def test_keyword_only_parameters_with_defaults():
    assert ft.keyword_only(1, 2, c=3) == (1, 2, 3, None)
    assert ft.keyword_only(1, b=2, c=3, d=4) == (1, 2, 3, 4)
    with pytest.raises(TypeError, match=r"keyword_only\(\) takes exactly 2 positional arguments \(3 given\)"):
        ft.keyword_only(1, 2, 3)
    with pytest.raises(TypeError, match="needs keyword-only argument c"):
        ft.keyword_only(1, 2)


F32 = np.zeros((1, 1), np.float32)
F64 = np.zeros((1, 1), np.float64)
U64 = np.zeros((1, 1), np.uint64)
FLAGS = np.zeros(1, np.bool_)


NO_MATCH = TypeError("No matching signature found")
AMBIGUOUS = TypeError("Function call with ambiguous argument types")


@pytest.mark.parametrize(
    "x, y, strict, lenient",
    [
        (np.zeros(1, np.int32), F32, "int|float", "int|float"),
        (np.zeros(1, np.int32), F64, "int|double", "int|double"),
        (np.zeros(1, np.int64), F32, "long long|float", "long long|float"),
        (np.zeros(1, np.uint32), U64, "unsigned int|unsigned long long", "unsigned int|unsigned long long"),
        # None fits the first element type, or leaves its place open
        (None, F64, "int|double", "int|double"),
        (None, F32, "int|float", AMBIGUOUS),
        (None, None, "int|float", NO_MATCH),
        # byte order does not take part in the choice; the view refuses the array
        (np.zeros(1, ">i4"), F32, ValueError("Buffer dtype mismatch, expected 'int32' but got '>i'"),
         ValueError("Buffer dtype mismatch, expected 'int32' but got '>i'")),
        # both known, no variant for the pair
        (np.zeros(1, np.int64), F64, NO_MATCH, NO_MATCH),
        # nothing known
        (np.zeros(1, np.int8), np.zeros(1, np.int8), NO_MATCH, NO_MATCH),
        # one argument of a type (or dimension count) no variant takes: every deciding argument
        # must fit, or under the lenient rule the other decides alone
        (np.zeros(1, np.int32), np.zeros(1, np.float32), NO_MATCH, AMBIGUOUS),
        (np.zeros(1, np.float32), F32, NO_MATCH, AMBIGUOUS),
        (np.zeros(1, np.float32), U64, NO_MATCH,
         ValueError("Buffer dtype mismatch, expected 'uint32' but got 'float32'")),
        ([1, 2], F32, NO_MATCH, AMBIGUOUS),
    ],
)
def test_variant_choice(x, y, strict, lenient):
    for fn, expected in ((ft.variant_key, strict), (ft.variant_key_lenient, lenient)):
        if isinstance(expected, Exception):
            with pytest.raises(type(expected)) as info:
                fn(x, FLAGS, y, 0)
            assert str(info.value) == str(expected)
        else:
            assert fn(x, FLAGS, y, 0) == expected
            assert fn(y=y, n=0, flags=FLAGS, x=x) == expected


def test_variant_table_is_keyed_by_element_types():
    table = aux.weighted_bin_count.__self__
    assert len(table) == 24
    assert "long long|float" in table
    c = np.zeros(2, np.float32)
    table["int|float"](ARR, np.ones(3, np.float32), c, 1)
    assert c.tolist() == [1.0, 2.0]


@pytest.mark.parametrize("flags", [np.zeros(1, np.bool_), np.zeros(1, np.int8), np.zeros(1, np.uint8)])
def test_flag_arrays_take_any_one_byte_type(flags):
    assert ft.variant_key(np.zeros(1, np.int32), flags, F32, 0) == "int|float"


# --- views ------------------------------------------------------------------------------------

M = np.zeros((2, 3))


@pytest.mark.parametrize(
    "ro, rw, message",
    [
        (np.zeros(3, np.int64), M, "Buffer dtype mismatch, expected 'int32' but got 'int64'"),
        (np.zeros(3, np.int32), M.astype(np.float32), "Buffer dtype mismatch, expected 'float64' but got 'float32'"),
        (np.zeros(3, ">i4"), M, "Buffer dtype mismatch, expected 'int32' but got '>i'"),
        (np.zeros((3, 1), np.int32), M, r"Buffer has wrong number of dimensions \(expected 1, got 2\)"),
        (np.zeros(3, np.int32), np.zeros(6), r"Buffer has wrong number of dimensions \(expected 2, got 1\)"),
        (np.zeros(6, np.int32)[::2], M, "not C-contiguous"),
        (np.zeros(3, np.int32), np.asfortranarray(M), "not C-contiguous"),
        (np.zeros(3, np.int32), np.zeros((2, 3)).view() if False else _ro(np.zeros((2, 3))), "read-only"),
    ] if (_ro := lambda a: (a.setflags(write=False), a)[1]) else [],
)
def test_view_errors(ro, rw, message):
    with pytest.raises(ValueError, match=message):
        ft.views(ro, rw)


def test_views_accept_read_only_inputs_and_none():
    ro = np.arange(4, dtype=np.int32)
    ro.setflags(write=False)
    assert ft.views(ro, M) == (4, (2, 3))
    assert ft.views(None, None) == (0, (0, 0))


# --- scalars ----------------------------------------------------------------------------------


class Truncates:
    def __int__(self):
        return 7


class ReturnsFloat:
    def __int__(self):
        return 7.5


@pytest.mark.parametrize(
    "value, expected",
    [
        (0, 0),
        (2**32 - 1, 2**32 - 1),
        (True, 1),
        (2.9, 2),
        (np.int64(5), 5),
        (Truncates(), 7),
        (-1, OverflowError("can't convert negative value to unsigned int")),
        (-(2**70), OverflowError("can't convert negative value to unsigned int")),
        (2**32, OverflowError("value too large to convert to unsigned int")),
        (2**70, OverflowError("value too large to convert to unsigned int")),
        (-0.5, 0),
        ("4", TypeError("an integer is required")),
        (None, TypeError("an integer is required")),
        (ReturnsFloat(), TypeError("__int__ returned non-int (type float)")),
    ],
)
def test_unsigned_32_bit_conversion(value, expected):
    if isinstance(expected, Exception):
        with pytest.raises(type(expected)) as info:
            ft.convert_uint32(value)
        assert str(info.value) == str(expected)
    else:
        assert ft.convert_uint32(value) == expected


def test_num_threads_is_converted_after_the_arrays_and_before_any_work():
    c = np.full(2, 9, np.uint32)
    with pytest.raises(OverflowError):
        aux.bin_count(ARR, c, -1)
    assert c.tolist() == [9, 9]
    with pytest.raises(ValueError):  # the view fails first
        aux.bin_count(ARR, np.zeros(2, np.float32), -1)


# --- splits and regions -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "n, T, ranges",
    [
        (10, 4, [(0, 3), (3, 6), (6, 8), (8, 10)]),
        (3, 8, [(0, 1), (1, 2), (2, 3)] + [(3, 3)] * 5),
        (0, 3, [(0, 0)] * 3),
        (7, 1, [(0, 7)]),
    ],
)
def test_static_split(n, T, ranges):
    assert ft.static_split(n, T) == ranges


@pytest.mark.parametrize("workers", [1, 2, 7, 300, 100_000])
def test_every_logical_worker_runs_whatever_the_runtime_grants(workers):
    seen = np.zeros(workers, np.uint32)
    granted = ft.region_threads(workers, seen)
    assert (seen > 0).all()
    assert 1 <= granted <= workers
    # more workers than OS threads: threads take logical workers in turn
    assert len(np.unique(seen)) == granted


def test_largest_team_ends():
    # 2**32 - 1 logical workers (cast and the gathers do not cap their team at the work): the OS
    # threads step through worker numbers up to the top of the 32-bit range and must stop there,
    # not wrap around and start over; nothing may be sized by the team (one slot per worker
    # would be 32 GiB). Seconds of work, hence a child with a deadline.
    code = (
        "import importlib, numpy as np\n"
        f"m = importlib.import_module('tamul.{BEST_LEVEL}.csrkit')\n"
        f"aux = importlib.import_module('tamul.{BEST_LEVEL}.auxkit')\n"
        "a = np.arange(1000, dtype=np.uint32); b = np.zeros(1000, np.uint32)\n"
        "m.cast(a, b, 2**32 - 1)\n"
        "assert (a == b).all()\n"
        "picked = np.zeros(3, np.uint32)\n"
        "aux.parallel_subset_1d(a, np.array([5, 0, 999], np.int64), picked, 2**32 - 1)\n"
        "assert picked.tolist() == [5, 0, 999]\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    subprocess.run([sys.executable, "-c", code], env=env, check=True, timeout=600)


@pytest.mark.parametrize(
    "kind, exc, text",
    [
        ("bad_alloc", MemoryError, None),
        ("bad_cast", TypeError, None),
        ("bad_typeid", TypeError, None),
        ("domain_error", ValueError, "domain"),
        ("invalid_argument", ValueError, "invalid"),
        ("ios_failure", OSError, "stream"),
        ("out_of_range", IndexError, "range"),
        ("overflow_error", OverflowError, "overflow"),
        ("range_error", ArithmeticError, "range error"),
        ("underflow_error", ArithmeticError, "underflow"),
        ("runtime_error", RuntimeError, "runtime"),
        ("unknown", RuntimeError, "Unknown exception"),
        ("python", LookupError, "pending python error"),
    ],
)
def test_native_failures_are_translated_most_specific_first(kind, exc, text):
    with pytest.raises(exc) as info:
        ft.raise_native(kind)
    assert type(info.value) is exc
    if text is not None:
        assert text in str(info.value)
    if kind == "python":
        return
    done = np.zeros(4, np.uint32)
    with pytest.raises(exc) as info:
        ft.fail_in_region(4, {2: (0, 0)}, kind, True, 5, done)
    assert type(info.value) is exc
    entry = info.traceback[-1]
    assert entry.name == f"tamul.{ft.__name__.split('.')[1]}._frametest.fail_in_region"


def test_first_failure_wins():
    done = np.zeros(4, np.uint32)
    # worker 1 fails at once, worker 3 much later with another kind: only the first is raised
    with pytest.raises(IndexError):
        ft.fail_in_region(4, {1: (0, 0), 3: (1, 300)}, "out_of_range", False, 3, done)
    with pytest.raises(ValueError):
        ft.fail_in_region(4, {1: (0, 0), 3: (1, 300)}, "invalid_argument", False, 3, done)


# The region's OS threads follow its work: work=0 runs every logical worker on the calling
# thread, work=None (unknown) starts as many OS threads as workers.
OS_TEAMS = pytest.mark.parametrize("work", [0, None], ids=["one_os_thread", "os_thread_each"])
REGIONS = pytest.mark.parametrize("native", [False, True], ids=["region", "native_region"])


@OS_TEAMS
@REGIONS
@pytest.mark.parametrize("stop", [True, False], ids=["stopping", "finishing"])
def test_lowest_numbered_failure_is_raised_whenever_it_happens(work, native, stop):
    # Worker 3 fails at once, worker 1 only at its 8th item, 150 ms later: worker 1, numbered
    # lower, must not be stopped by worker 3's failure, and its exception is the one raised,
    # as when workers 0 .. 4 run one after another. Worker 4 is above a failed worker: a
    # stopping loop ends it.
    failing = {3: (0, 0, "out_of_range"), 1: (7, 150, "invalid_argument")}
    done = np.zeros(5, np.uint32)
    with pytest.raises(ValueError, match="invalid"):
        ft.fail_in_region(5, failing, "unknown", stop, 20, done, work, native)
    assert done[[0, 1, 3]].tolist() == [20, 7, 0]
    if work == 0:
        # one OS thread: worker 2 ran after worker 1 had failed
        assert done.tolist() == [20, 7, 0, 0, 0] if stop else [20, 7, 20, 0, 20]
    if not stop:
        assert done[[0, 2, 4]].tolist() == [20, 20, 20]


@OS_TEAMS
@REGIONS
def test_workers_above_a_failure_stop_and_those_below_finish(work, native):
    done = np.zeros(6, np.uint32)
    with pytest.raises(OverflowError):
        ft.fail_in_region(6, {2: (0, 0)}, "overflow_error", True, 50, done, work, native)
    assert done[:3].tolist() == [50, 50, 0]
    assert done[3:].sum() < 3 * 50


@OS_TEAMS
def test_workers_that_do_not_fail_run_alone_on_one_os_thread(work):
    done = np.zeros(5, np.uint32)
    assert ft.fail_in_region(5, {}, "unknown", True, 3, done, work) is None
    assert done.tolist() == [3] * 5


@pytest.mark.parametrize("workers", [4, 3000])
def test_static_split_loops_stop_before_their_next_item(workers):
    done = np.zeros(workers, np.uint32)
    with pytest.raises(ValueError):
        ft.fail_in_region(workers, {0: (0, 0)}, "invalid_argument", True, 50, done)
    assert done[0] == 0
    assert done.sum() < workers * 50


def test_row_range_regions_finish_their_shares():
    done = np.zeros(4, np.uint32)
    with pytest.raises(ValueError):
        ft.fail_in_region(4, {0: (0, 0)}, "invalid_argument", False, 20, done)
    assert done.tolist() == [0, 20, 20, 20]


def test_region_without_failure_completes():
    done = np.zeros(5, np.uint32)
    assert ft.fail_in_region(5, {}, "unknown", True, 4, done) is None
    assert done.tolist() == [4] * 5


# --- signals ------------------------------------------------------------------------------------


class Handled(Exception):
    pass


@pytest.fixture
def raising_handler():
    def handler(signum, frame):
        raise Handled(signum)

    old = signal.signal(signal.SIGUSR1, handler)
    yield signal.SIGUSR1
    signal.signal(signal.SIGUSR1, old)


def test_signal_handler_raising_in_a_region_stops_the_workers(raising_handler):
    with pytest.raises(Handled):
        ft.signal_in_region(4, raising_handler)


def test_signal_handler_raising_in_a_serial_form(raising_handler):
    with pytest.raises(Handled):
        ft.signal_serial(raising_handler)


def test_signal_handler_that_does_not_raise_lets_the_region_finish():
    calls = []
    old = signal.signal(signal.SIGUSR2, lambda s, f: calls.append(s))
    try:
        checks = ft.signal_in_region(3, signal.SIGUSR2)
    finally:
        signal.signal(signal.SIGUSR2, old)
    assert calls == [signal.SIGUSR2]
    assert checks == 2 * 2000


# --- the unraisable report ---------------------------------------------------------------------


def test_unraisable_report_names_the_routine_with_its_level(capfd):
    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = seen.append
    try:
        ft.report("out_of_range")
    finally:
        sys.unraisablehook = old
    assert len(seen) == 1
    assert seen[0].exc_type is IndexError
    assert seen[0].object == f"tamul.{ft.__name__.split('.')[1]}._frametest.report"
    assert "IndexError" in capfd.readouterr().err
