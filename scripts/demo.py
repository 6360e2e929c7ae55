"""A short demonstration of tamul's compiled modules at every level this CPU runs: every module
is imported, then a few calls show what the modules do."""

import importlib
import importlib.machinery
import pathlib

import numpy as np

import tamul
from tamul import _cpu

SUFFIX = importlib.machinery.EXTENSION_SUFFIXES[0]
PACKAGE_DIR = pathlib.Path(tamul.__file__).parent


def runnable_levels():
    """Levels the CPU supports whose modules are installed, lowest first."""
    return [level for level in _cpu.supported_levels() if (PACKAGE_DIR / level / ("auxkit" + SUFFIX)).exists()]


def modules_of(level):
    return sorted(p.name[: -len(SUFFIX)] for p in (PACKAGE_DIR / level).glob("*" + SUFFIX)
                  if not p.name.startswith("_"))


def main():
    levels = runnable_levels()
    print(f"CPU runs: {', '.join(_cpu.supported_levels())}")
    for level in levels:
        names = modules_of(level)
        for name in names:
            importlib.import_module(f"tamul.{level}.{name}")
        print(f"tamul.{level}: imported {', '.join(names)}")

    best = levels[-1]
    auxkit = importlib.import_module(f"tamul.{best}.auxkit")
    print(f"\nauxkit ({best}) publishes {len(auxkit.native_exports)} native entry points for the other modules")

    labels = np.random.default_rng(0).integers(0, 5, 1_000_000, dtype=np.int32)
    counts = np.zeros(5, np.uint32)
    auxkit.bin_count(labels, counts, 0)
    print(f"bin_count of 1,000,000 cluster labels, serial: {counts.tolist()}")
    auxkit.bin_count(labels, counts, 8)
    print(f"the same with 8 threads:                  {counts.tolist()}")
    weights = np.ones(labels.size, np.float64) / labels.size
    fractions = np.zeros(5)
    auxkit.weighted_bin_count(labels, weights, fractions, 4)
    print(f"weighted_bin_count, fraction per label:   {np.round(fractions, 4).tolist()}")


if __name__ == "__main__":
    main()
