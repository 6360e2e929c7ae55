"""Which instruction-set levels the tests run, and how a test loads a module.

Importing a module built for a level the CPU lacks can kill the interpreter in a static
initialiser, so the levels are decided here, from the baseline-compiled probe tamul._cpu, before
any level module is imported. A test module writes

    from conftest import load, RUNNABLE_LEVELS
    auxkit = load("auxkit")                 # tamul.<BEST_LEVEL>.auxkit
    auxkit_v2 = load("auxkit", "x86_64_v2")

The environment variable TAMUL_TEST_LEVEL chooses BEST_LEVEL among the runnable levels.
"""

import importlib
import importlib.machinery
import os
import pathlib
import signal

import pytest

import tamul
from tamul import _cpu

PACKAGE_DIR = pathlib.Path(tamul.__file__).resolve().parent
EXTENSION_SUFFIX = importlib.machinery.EXTENSION_SUFFIXES[0]


def extension_modules(directory):
    """Names of the extension modules built into one directory."""
    return {path.name[: -len(EXTENSION_SUFFIX)] for path in directory.glob("*" + EXTENSION_SUFFIX)}


# A shell that starts the suite as a background job hands it SIGINT ignored, and the interpreter
# then keeps ignoring it; the tests of Ctrl-C need the interpreter's own handler.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# Levels the CPU runs, lowest first.
SUPPORTED_LEVELS = tuple(_cpu.supported_levels())

# Level -> names of the modules built for it, for every level directory that holds any.
BUILT_LEVELS = {
    path.name: modules
    for path in sorted(PACKAGE_DIR.iterdir())
    if path.is_dir() and (modules := extension_modules(path))
}

# Levels both supported and built, lowest first.
RUNNABLE_LEVELS = [level for level in SUPPORTED_LEVELS if "auxkit" in BUILT_LEVELS.get(level, ())]


def _best_level():
    chosen = os.environ.get("TAMUL_TEST_LEVEL")
    if chosen:
        if chosen not in RUNNABLE_LEVELS:
            raise pytest.UsageError(
                f"TAMUL_TEST_LEVEL={chosen!r} cannot run here: runnable levels are "
                f"{RUNNABLE_LEVELS} (supported {list(SUPPORTED_LEVELS)}, built {sorted(BUILT_LEVELS)})"
            )
        return chosen
    if not RUNNABLE_LEVELS:
        raise pytest.UsageError(
            f"no level of tamul can run here: the CPU supports {list(SUPPORTED_LEVELS)}, "
            f"{PACKAGE_DIR} holds builds of {sorted(BUILT_LEVELS)}"
        )
    return RUNNABLE_LEVELS[-1]


BEST_LEVEL = _best_level()


def load(name, level=None):
    """Import tamul.<level>.<name>; level defaults to BEST_LEVEL and must be runnable."""
    level = BEST_LEVEL if level is None else level
    if level not in RUNNABLE_LEVELS:
        raise ValueError(f"level {level!r} cannot run here (runnable: {RUNNABLE_LEVELS})")
    return importlib.import_module(f"tamul.{level}.{name}")


@pytest.fixture(params=RUNNABLE_LEVELS)
def level(request):
    """Each runnable level in turn."""
    return request.param


def pytest_report_header(config):
    return (
        f"tamul: {PACKAGE_DIR}; levels supported {list(SUPPORTED_LEVELS)}, "
        f"built {sorted(BUILT_LEVELS)}, tested {RUNNABLE_LEVELS}, best {BEST_LEVEL}"
    )
