"""Signals delivered by the kernel while a call runs, for tests of signal checks."""

import signal
import time


class Interrupted(Exception):
    pass


def run_with_timer_signal(fn, *args):
    """Runs fn(*args) while SIGALRM, whose handler raises, arrives every millisecond from 2 ms
    into the call (an interval timer: the kernel sends it, no thread needs the lock). A call
    that checks for signals stops at its first check; one that does not finishes, and the
    handler runs once it has returned. The exception is swallowed either way: what the call
    wrote tells which happened."""

    def handler(signum, frame):
        raise Interrupted

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.002, 0.001)
        try:
            fn(*args)
        except Interrupted:
            pass
    finally:
        # Stop the timer and drop a signal still in flight; the handler may fire between any
        # two of these statements until the signal is ignored.
        while True:
            try:
                signal.setitimer(signal.ITIMER_REAL, 0)
                signal.signal(signal.SIGALRM, signal.SIG_IGN)
                break
            except Interrupted:
                pass
        time.sleep(0.01)
        signal.signal(signal.SIGALRM, previous)
