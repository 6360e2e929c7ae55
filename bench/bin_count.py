"""bin_count against numpy.bincount on int32 bin numbers, at 1 thread and at all threads, in one
run. Prints the time of each and the ratio numpy / tamul (above 1: tamul is faster).

    python bench/bin_count.py [--n 100000000] [--bins 1000] [--repeat 3]
"""

import argparse
import os

import numpy as np

from common import best, load


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=10**8)
    parser.add_argument("--bins", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    level, aux = load("auxkit")
    arr = np.random.default_rng(0).integers(0, args.bins, args.n, dtype=np.int32)
    counts = np.zeros(args.bins, np.uint32)
    all_threads = os.cpu_count()

    reference = best(lambda: np.bincount(arr, minlength=args.bins), args.repeat)
    print(f"level {level}, {args.n:,} int32 values, {args.bins:,} bins")
    print(f"numpy.bincount: {reference:.3f} s")
    for threads in (1, all_threads):
        t = best(lambda: aux.bin_count(arr, counts, threads), args.repeat)
        assert (counts == np.bincount(arr, minlength=args.bins)).all()
        print(f"bin_count, {threads} thread(s): {t:.3f} s, ratio {reference / t:.2f}x")


if __name__ == "__main__":
    main()
