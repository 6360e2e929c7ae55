"""csrkit against scipy.sparse on one CSR matrix of float32 values, at 1 thread and at all
threads, in one run: row selection (a random half of the rows), CSR to CSC, index sorting of
shuffled rows, and zero elimination. Prints the time of each and the ratio scipy / tamul
(above 1: tamul is faster).

Both sides include what a caller pays: scipy's A[rows] and A.tocsc() allocate their results,
so tamul's times include computing Bp with NumPy and allocating the outputs. Fresh outputs cost
page faults on first touch, which the kernel serialises across threads; a second line per
thread count shows tamul writing into outputs allocated once beforehand. Sorting and zero
elimination rewrite their input in place: both sides get a fresh copy before each run, outside
the timing. csr_eliminate_zeros has no thread count; it is timed once.

    python bench/csr_rows.py [--rows 200000] [--cols 20000] [--nnz 40000000] [--repeat 3]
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
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    level, csrkit = load("csrkit")
    all_threads = os.cpu_count()
    rng = np.random.default_rng(0)

    n_row, n_col = args.rows, args.cols
    indptr, indices, data = random_csr(rng, n_row, n_col, args.nnz)
    nnz = len(indices)
    A = sp.csr_matrix((data, indices, indptr), shape=(n_row, n_col))
    print(f"level {level}, {n_row:,} x {n_col:,} CSR, {nnz:,} float32 values, "
          f"{all_threads} threads at most")

    def report(name, reference, timings):
        print(f"{name}: scipy {reference:.3f} s")
        for threads, t in timings:
            label = threads if isinstance(threads, str) else f"{threads} thread(s)"
            print(f"  tamul, {label}: {t:.3f} s, ratio {reference / t:.2f}x")

    # Row selection.
    rows = np.sort(rng.choice(n_row, n_row // 2, replace=False)).astype(np.int64)
    rng.shuffle(rows)

    row_Bp = np.zeros(len(rows) + 1, np.int32)
    np.cumsum(np.diff(indptr)[rows], out=row_Bp[1:])
    row_outputs = (np.zeros(row_Bp[-1], np.int32), np.zeros(row_Bp[-1], np.uint32))

    def tamul_rows(threads, reuse=False):
        if reuse:
            Bp = row_Bp
            Bj, Bx = row_outputs
        else:
            Bp = np.empty(len(rows) + 1, np.int32)
            Bp[0] = 0
            np.cumsum(np.diff(indptr)[rows], out=Bp[1:])
            Bj = np.empty(Bp[-1], np.int32)
            Bx = np.empty(Bp[-1], np.uint32)
        csrkit.csr_row_index(len(rows), rows, indptr, indices, data.view(np.uint32), Bp, Bj, Bx,
                             threads)
        return Bj

    reference = best(lambda: A[rows], args.repeat)
    assert (tamul_rows(all_threads) == A[rows].indices).all()
    report("row selection, half the rows", reference, [
        (label, best(lambda: tamul_rows(t, reuse), args.repeat))
        for t in (1, all_threads)
        for label, reuse in ((t, False), (f"{t} thread(s), outputs reused", True))
    ])

    # CSR to CSC.
    csc_outputs = (np.zeros(n_col + 1, np.int32), np.zeros(nnz, np.int32), np.zeros(nnz, np.uint32))

    def tamul_tocsc(threads, reuse=False):
        if reuse:
            Bp, Bi, Bx = csc_outputs
        else:
            Bp = np.empty(n_col + 1, np.int32)
            Bi = np.empty(nnz, np.int32)
            Bx = np.empty(nnz, np.uint32)
        csrkit.csr_tocsc(n_row, n_col, indptr, indices, data.view(np.uint32), Bp, Bi, Bx,
                         threads)
        return Bi

    reference = best(lambda: A.tocsc(), args.repeat)
    assert (tamul_tocsc(all_threads) == A.tocsc().indices).all()
    report("tocsc", reference, [
        (label, best(lambda: tamul_tocsc(t, reuse), args.repeat))
        for t in (1, all_threads)
        for label, reuse in ((t, False), (f"{t} thread(s), outputs reused", True))
    ])

    # Index sorting of shuffled rows.
    def fresh_scipy():
        B = sp.csr_matrix((data.copy(), indices.copy(), indptr), shape=(n_row, n_col))
        B.has_sorted_indices = False
        return B

    def fresh_arrays():
        return indices.copy(), data.view(np.uint32).copy()

    reference = best(lambda B: B.sort_indices(), args.repeat, fresh_scipy)
    report("sort_indices", reference, [
        (t, best(lambda s: csrkit.csr_sort_indices(n_row, indptr, s[0], s[1], t), args.repeat,
                 fresh_arrays))
        for t in (1, all_threads)
    ])

    # Zero elimination: a tenth of the values are zero.
    zeros = data.copy()
    zeros[rng.random(nnz) < 0.1] = 0

    def fresh_zeros_scipy():
        return sp.csr_matrix((zeros.copy(), indices.copy(), indptr.copy()), shape=(n_row, n_col))

    def fresh_zeros_arrays():
        return indptr.copy(), indices.copy(), zeros.copy()

    reference = best(lambda B: B.eliminate_zeros(), args.repeat, fresh_zeros_scipy)
    t = best(lambda s: csrkit.csr_eliminate_zeros(n_row, n_col, *s), args.repeat,
             fresh_zeros_arrays)
    report("eliminate_zeros (no thread count)", reference, [(1, t)])


if __name__ == "__main__":
    main()
