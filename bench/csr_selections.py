"""csrkit's selections against scipy.sparse on one CSR matrix of float32 values, at 1 thread
and at all threads, in one run: column selection (random columns), outer selection (a random
half of the rows by random columns), a window of half the rows and half the columns, and
sampling of values at random coordinates. Prints the time of each and the ratio
scipy / tamul (above 1: tamul is faster).

Both sides include what a caller pays: scipy's indexing allocates its results, so tamul's times
include both passes, the allocations between them and NumPy's argsort of the columns
(col_order); sampling includes allocating the output.

    python bench/csr_selections.py [--rows 200000] [--cols 20000] [--nnz 40000000]
                                   [--select 2000] [--samples 10000000] [--repeat 3]
"""

import argparse
import os

import numpy as np
import scipy.sparse as sp

from common import best, load, random_csr


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--cols", type=int, default=20_000)
    parser.add_argument("--nnz", type=int, default=40_000_000)
    parser.add_argument("--select", type=int, default=2_000, help="columns selected")
    parser.add_argument("--samples", type=int, default=10_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    level, csrkit = load("csrkit")
    all_threads = os.cpu_count()
    rng = np.random.default_rng(0)

    n_row, n_col = args.rows, args.cols
    indptr, indices, data = random_csr(rng, n_row, n_col, args.nnz)
    nnz = len(indices)
    words = data.view(np.uint32)
    A = sp.csr_matrix((data, indices, indptr), shape=(n_row, n_col))
    print(f"level {level}, {n_row:,} x {n_col:,} CSR, {nnz:,} float32 values, "
          f"{all_threads} threads at most")

    def report(name, reference, timings):
        print(f"{name}: scipy {reference:.3f} s")
        for threads, t in timings:
            print(f"  tamul, {threads} thread(s): {t:.3f} s, ratio {reference / t:.2f}x")

    def run(name, scipy_fn, tamul_fn, same):
        same(scipy_fn(), tamul_fn(all_threads))
        reference = best(scipy_fn, args.repeat)
        report(name, reference, [(t, best(lambda: tamul_fn(t), args.repeat)) for t in (1, all_threads)])

    def same_matrix(B, out):
        Bp, Bj, Bx = out
        C = sp.csr_matrix((Bx, Bj, Bp), shape=B.shape)
        assert (abs(C - B)).nnz == 0

    # Column selection.
    cols = rng.choice(n_col, args.select, replace=False).astype(np.int64)

    def tamul_columns(threads):
        col_offsets = np.empty(n_col, np.int32)
        Bp = np.empty(n_row + 1, np.int32)
        csrkit.csr_column_index1(len(cols), cols, n_row, n_col, indptr, indices, col_offsets, Bp,
                                 threads)
        order = np.argsort(cols, kind="stable")
        Bj = np.empty(Bp[-1], np.int32)
        Bx = np.empty(Bp[-1], np.float32)
        csrkit.csr_column_index2(order, col_offsets, nnz, indptr, indices, words, Bp, Bj,
                                 Bx.view(np.uint32), threads)
        return Bp, Bj, Bx

    run(f"column selection, {len(cols):,} columns", lambda: A[:, cols], tamul_columns, same_matrix)

    # Outer selection.
    rows = rng.choice(n_row, n_row // 2, replace=False).astype(np.int64)

    def tamul_outer(threads):
        col_offsets = np.empty(n_col, np.int32)
        Bp = np.empty(len(rows) + 1, np.int32)
        csrkit.csr_outer_index1(rows, cols, n_col, indptr, indices, col_offsets, Bp, threads)
        order = np.argsort(cols, kind="stable")
        Bj = np.empty(Bp[-1], np.int32)
        Bx = np.empty(Bp[-1], np.float32)
        csrkit.csr_outer_index2(rows, order, col_offsets, nnz, indptr, indices, words, Bp, Bj,
                                Bx.view(np.uint32), threads)
        return Bp, Bj, Bx

    run(f"outer selection, {len(rows):,} rows x {len(cols):,} columns", lambda: A[rows][:, cols],
        tamul_outer, same_matrix)

    # Window: the middle half of the rows and of the columns.
    ir0, ir1 = n_row // 4, n_row // 4 + n_row // 2
    ic0, ic1 = n_col // 4, n_col // 4 + n_col // 2

    def tamul_window(threads):
        Bp = np.empty(ir1 - ir0 + 1, np.int32)
        csrkit.get_csr_submatrix1(n_row, n_col, indptr, indices, ir0, ir1, ic0, ic1, Bp, threads)
        Bj = np.empty(Bp[-1], np.int32)
        Bx = np.empty(Bp[-1], np.float32)
        csrkit.get_csr_submatrix2(n_row, n_col, indptr, indices, words, ir0, ir1, ic0, ic1, Bp, Bj,
                                  Bx.view(np.uint32), threads)
        return Bp, Bj, Bx

    run(f"window [{ir0:,}:{ir1:,}, {ic0:,}:{ic1:,}]", lambda: A[ir0:ir1, ic0:ic1], tamul_window,
        same_matrix)

    # Sampling (rows unsorted: the scanning form).
    Bi = rng.integers(0, n_row, args.samples, dtype=np.int64)
    Bj = rng.integers(0, n_col, args.samples, dtype=np.int64)

    def tamul_samples(threads):
        Bx = np.empty(args.samples, np.float32)
        csrkit.csr_sample_values(n_row, indptr, indices, data, args.samples, Bi, Bj, Bx, threads)
        return Bx

    def same_values(B, out):
        assert (np.asarray(B).ravel() == out).all()

    run(f"sampling, {args.samples:,} coordinates", lambda: A[Bi, Bj], tamul_samples, same_values)


if __name__ == "__main__":
    main()
