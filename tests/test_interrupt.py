"""The interrupt channel, driven through auxkit's concatenate_dense.

The channel reads auxkit's globals socketpair, set_wakeup_fd and threading at every call, so
wrapping them here shows what the channel does: how many pairs it makes, which descriptors it
installs, and what happens when one of those calls fails.
"""

import _thread
import os
import signal
import socket
import threading
import time
import traceback

import numpy as np
import pytest

from conftest import load

auxkit = load("auxkit")

MIB = 1 << 20


@pytest.fixture(scope="module")
def big():
    """16 arrays of 32 MiB: long enough for a timer to land inside the copy, and every worker
    of a small team crosses several 32 MiB poll points."""
    arrays = [np.full(4 * MIB, k, dtype=np.float64) for k in range(16)]
    return arrays, np.concatenate(arrays)


@pytest.fixture
def previous_fd():
    """A wake-up descriptor installed before the call, as an event loop would have one; yields
    the receiving socket and the descriptor number, and puts the original back afterwards."""
    receiver, sender = socket.socketpair()
    receiver.setblocking(False)
    sender.setblocking(False)
    original = signal.set_wakeup_fd(sender.fileno())
    yield receiver, sender.fileno()
    signal.set_wakeup_fd(original)
    receiver.close()
    sender.close()


def drain(sock):
    data = b""
    while True:
        try:
            chunk = sock.recv(4096)
        except BlockingIOError:
            return data
        if not chunk:
            return data
        data += chunk


class Spy:
    """Wraps auxkit's socketpair and set_wakeup_fd; records the pairs and the descriptors given
    to set_wakeup_fd, and runs on_install after the first installation of the call."""

    def __init__(self, monkeypatch, on_install=None, fail_restore=False, fail_install=False):
        self.pairs = []
        self.installed = []
        self.on_install = on_install
        self.fail_restore = fail_restore
        self.fail_install = fail_install
        real_pair = auxkit.socketpair
        real_set = auxkit.set_wakeup_fd

        def socketpair(*args):
            pair = real_pair(*args)
            self.pairs.append(pair)
            return pair

        def set_wakeup_fd(fd, *args, **kwargs):
            restoring = not self.pairs or fd != self.pairs[-1][1].fileno()
            self.installed.append(fd)
            if restoring and self.fail_restore:
                raise RuntimeError("restore failed")
            if not restoring and self.fail_install:
                raise RuntimeError("install failed")
            old = real_set(fd, *args, **kwargs)
            if not restoring and self.on_install and len(self.pairs) == 1:
                self.on_install(fd)
            return old

        monkeypatch.setattr(auxkit, "socketpair", socketpair)
        monkeypatch.setattr(auxkit, "set_wakeup_fd", set_wakeup_fd)

    def all_closed(self):
        return all(s.fileno() == -1 for pair in self.pairs for s in pair)


def start_timer(_):
    """Interrupts the main thread 5 ms after the channel is installed."""
    threading.Timer(0.005, _thread.interrupt_main).start()


def raised_inside(excinfo):
    return any(f.name.endswith(".auxkit.concatenate_dense") for f in traceback.extract_tb(excinfo.tb))


def raised_in_spy(excinfo):
    return any(f.filename == __file__ and f.name == "set_wakeup_fd" for f in traceback.extract_tb(excinfo.tb))


def settle():
    # A second KeyboardInterrupt, if one were still pending, would surface here.
    for _ in range(5):
        time.sleep(0.01)


@pytest.mark.parametrize("num_threads", [2, 7])
def test_interrupt_main_during_parallel_copy(monkeypatch, big, previous_fd, num_threads):
    arrays, _ = big
    receiver, fd = previous_fd

    for attempt in range(5):
        spy = Spy(monkeypatch, on_install=start_timer)
        with pytest.raises(KeyboardInterrupt) as excinfo:
            auxkit.concatenate_dense(arrays, num_threads)
        settle()
        # On a loaded machine the timer can fire while the spy that installs the channel (Python
        # code standing in for the C function) is still running; that interrupt belongs to the
        # spy, not to the copy: put the descriptor back and try again.
        if not (raised_in_spy(excinfo) and len(spy.installed) == 1):
            break
        signal.set_wakeup_fd(fd)
        drain(receiver)
    assert raised_inside(excinfo)
    assert len(spy.pairs) == 1 and spy.all_closed()
    # The previous descriptor is back in force and got the wake-up byte it would have seen.
    assert signal.set_wakeup_fd(fd) == fd
    assert drain(receiver) == bytes([signal.SIGINT])


@pytest.mark.parametrize("num_threads", [0, 2])
def test_handler_that_does_not_raise_gives_the_whole_array(monkeypatch, big, num_threads):
    arrays, expected = big
    calls = []
    old_handler = signal.signal(signal.SIGINT, lambda *a: calls.append(a[0]))
    try:
        spy = Spy(monkeypatch, on_install=start_timer)
        result = auxkit.concatenate_dense(arrays, num_threads)
        settle()
    finally:
        signal.signal(signal.SIGINT, old_handler)
    assert calls == [signal.SIGINT]
    assert result is not None and np.array_equal(result, expected)
    assert spy.all_closed()


def test_stopped_copy_resumes_and_forwards_the_byte(monkeypatch, big, previous_fd):
    # A wake-up byte without a pending signal (as for a signal whose Python handler is cheap):
    # the workers stop, no handler raises, a second channel carries the copy to its end, and
    # the byte reaches the previous descriptor.
    arrays, expected = big
    receiver, fd = previous_fd
    spy = Spy(monkeypatch, on_install=lambda write_fd: os.write(write_fd, b"\x0b"))
    result = auxkit.concatenate_dense(arrays, 2)
    assert np.array_equal(result, expected)
    assert len(spy.pairs) == 2 and spy.all_closed()
    assert drain(receiver) == b"\x0b"
    assert signal.set_wakeup_fd(fd) == fd


def test_restore_failure_closes_both_ends_and_switches_off(monkeypatch, previous_fd):
    receiver, fd = previous_fd
    spy = Spy(monkeypatch, fail_restore=True)
    with pytest.raises(RuntimeError, match="restore failed"):
        auxkit.concatenate_dense([np.arange(10)], 2)
    assert spy.all_closed()
    # Not left on the closed write end: switched off.
    assert signal.set_wakeup_fd(fd) == -1


def test_install_failure_closes_both_ends(monkeypatch, previous_fd):
    receiver, fd = previous_fd
    spy = Spy(monkeypatch, fail_install=True)
    with pytest.raises(RuntimeError, match="install failed"):
        auxkit.concatenate_dense([np.arange(10)], 2)
    assert len(spy.pairs) == 1 and spy.all_closed()
    assert signal.set_wakeup_fd(fd) == fd


def test_socketpair_failure_propagates(monkeypatch, previous_fd):
    _, fd = previous_fd

    def broken():
        raise OSError("no sockets")

    monkeypatch.setattr(auxkit, "socketpair", broken)
    with pytest.raises(OSError, match="no sockets"):
        auxkit.concatenate_dense([np.arange(10)], 0)
    assert signal.set_wakeup_fd(fd) == fd


def test_off_the_main_thread_the_descriptor_is_left_alone(monkeypatch, big):
    arrays, expected = big
    spy = Spy(monkeypatch)
    out = {}
    thread = threading.Thread(target=lambda: out.setdefault("r", auxkit.concatenate_dense(arrays, 2)))
    thread.start()
    thread.join()
    assert np.array_equal(out["r"], expected)
    assert spy.installed == [] and len(spy.pairs) == 1 and spy.all_closed()


def test_serial_copy_is_interrupted_between_pieces(monkeypatch, big):
    # The serial form holds the lock throughout, so a Python timer thread could not run until
    # it returns: the signal comes from the kernel (SIGALRM) instead, handled as SIGINT is.
    arrays, _ = big
    spy = Spy(monkeypatch)
    old = signal.signal(signal.SIGALRM, signal.default_int_handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.01)
        with pytest.raises(KeyboardInterrupt) as excinfo:
            auxkit.concatenate_dense(arrays, 1)
            time.sleep(1)  # only reached if the copy outran the timer
        settle()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert raised_inside(excinfo)
    assert spy.pairs == []
