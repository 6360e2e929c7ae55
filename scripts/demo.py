"""A short demonstration of tamul's compiled modules at every level this CPU runs."""

import importlib
import importlib.machinery
import pathlib

import tamul
from tamul import _cpu


def runnable_levels():
    """Levels the CPU supports whose modules are installed, lowest first."""
    package_dir = pathlib.Path(tamul.__file__).parent
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    return [
        level
        for level in _cpu.supported_levels()
        if (package_dir / level / ("auxkit" + suffix)).exists()
    ]


def main():
    for level in runnable_levels():
        auxkit = importlib.import_module(f"tamul.{level}.auxkit")
        print(f"tamul.{level}.auxkit exports: {', '.join(sorted(auxkit.native_exports.keys()))}")


if __name__ == "__main__":
    main()
