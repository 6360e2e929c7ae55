"""Every module of every level is built, exports only its init function, and imports."""

import importlib
import inspect
import shutil
import subprocess

import pytest

from conftest import (
    BUILT_LEVELS,
    EXTENSION_SUFFIX,
    PACKAGE_DIR,
    RUNNABLE_LEVELS,
    SUPPORTED_LEVELS,
)

KNOWN_LEVELS = ("x86_64_v2", "x86_64_v3", "x86_64_v4")

IMPORT_CASES = [
    pytest.param(level, name, id=f"{level}-{name}")
    for level in RUNNABLE_LEVELS
    for name in sorted(BUILT_LEVELS[level])
    if not name.startswith("_")
]

BUILT_MODULES = [pytest.param("", "_cpu", id="_cpu")] + [
    pytest.param(level, name, id=f"{level}-{name}")
    for level, names in sorted(BUILT_LEVELS.items())
    for name in sorted(names)
]


@pytest.mark.parametrize(("level", "name"), IMPORT_CASES)
def test_module_imports(level, name):
    importlib.import_module(f"tamul.{level}.{name}")


def test_every_built_level_has_the_same_modules():
    assert BUILT_LEVELS
    assert set(BUILT_LEVELS) <= set(KNOWN_LEVELS)
    first = next(iter(BUILT_LEVELS.values()))
    assert all(modules == first for modules in BUILT_LEVELS.values()), BUILT_LEVELS


def test_cpu_probe_reports_levels_lowest_first():
    # A CPU that runs a level runs every lower one, so the answer is a prefix of the table.
    assert list(SUPPORTED_LEVELS) == list(KNOWN_LEVELS[: len(SUPPORTED_LEVELS)])


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
@pytest.mark.parametrize(("level", "name"), BUILT_MODULES)
def test_module_exports_only_its_init_function(level, name):
    path = PACKAGE_DIR / level / (name + EXTENSION_SUFFIX)
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", "--format=posix", str(path)],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    assert [line.split()[0] for line in listing.splitlines()] == [f"PyInit_{name}"]


def module_functions(module):
    """The module's own function objects (not the globals it imports), with their variants."""
    for attribute in sorted(dir(module)):
        fn = getattr(module, attribute)
        if callable(fn) and getattr(fn, "__module__", None) == module.__name__:
            yield attribute, fn
            variants = getattr(fn, "__self__", None)
            if isinstance(variants, dict):
                for key, variant in variants.items():
                    yield f"{attribute}[{key}]", variant


@pytest.mark.parametrize(("level", "name"), IMPORT_CASES)
def test_every_function_documents_itself(level, name):
    """help() and inspect.signature work on every function: the signature lists the parameters
    the function binds, in order, and a docstring says what it does."""
    module = importlib.import_module(f"tamul.{level}.{name}")
    assert (module.__doc__ or "").strip(), f"{module.__name__} has no docstring"
    functions = list(module_functions(module))
    assert functions, f"{module.__name__} has no functions"
    for label, fn in functions:
        signature = inspect.signature(fn)
        names = list(signature.parameters)
        assert names and all(n.isidentifier() for n in names), label
        assert (fn.__doc__ or "").strip(), f"{label} has no docstring"
        if isinstance(getattr(fn, "__self__", None), dict):
            continue  # a dispatcher chooses a variant before it binds; its variants are checked
        # Every listed name binds as a keyword: an unknown keyword placed after all of them is
        # the first one refused.
        with pytest.raises(TypeError, match="__not_a_parameter__"):
            fn(**{n: None for n in names}, __not_a_parameter__=None)
