"""What every benchmark script shares: timing by the best of several runs, and loading a module
at the highest level this CPU runs."""

import importlib
import time

from tamul import _cpu


def timed(fn, repeat, setup=None):
    """Best wall time of `repeat` runs and the last run's result. fn() is called, or
    fn(setup()) with the setup outside the timing."""
    times, result = [], None
    for _ in range(repeat):
        state = setup() if setup else None
        start = time.perf_counter()
        result = fn(state) if setup else fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def best(fn, repeat, setup=None):
    """Best wall time of `repeat` runs, as `timed` measures it."""
    return timed(fn, repeat, setup)[0]


def load(name):
    """(level, module): tamul.<level>.<name> at the highest level the CPU runs."""
    level = _cpu.supported_levels()[-1]
    return level, importlib.import_module(f"tamul.{level}.{name}")
