"""auxkit's gathers, dense concatenation and CSR horizontal stacking against numpy.take (1-D and
2-D rows), numpy.concatenate and scipy.sparse.hstack, at 1 thread and at all threads, in one run.
Prints each time and the ratio peer / tamul (above 1: tamul is faster).

    python bench/arrays.py [--gb 1.0] [--repeat 3]

--gb is the size of each input (and of each output) in GiB; the default is the full-size run.
"""

import argparse
import os
import types

import numpy as np
import scipy.sparse as sp

from common import best, load


def report(name, peer_name, peer_time, runs):
    print(f"{name}: {peer_name} {peer_time:.3f} s")
    for threads, t in runs:
        print(f"  tamul, {threads:>2} thread(s): {t:.3f} s, ratio {peer_time / t:.2f}x")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gb", type=float, default=1.0)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    level, aux = load("auxkit")
    rng = np.random.default_rng(0)
    size = int(args.gb * (1 << 30))
    thread_counts = (1, os.cpu_count())
    print(f"level {level}, inputs of {size / (1 << 30):.2f} GiB, repeat {args.repeat}")

    # 1-D gather: uint32 words through int64 indices, as many as the input holds.
    n = size // 4
    x = rng.integers(0, 1 << 32, n, dtype=np.uint32)
    idx = rng.integers(0, n, n, dtype=np.int64)
    out = np.empty(n, np.uint32)
    peer = best(lambda: np.take(x, idx, out=out), args.repeat)
    runs = [(t, best(lambda: aux.parallel_subset_1d(x, idx, out, t), args.repeat)) for t in thread_counts]
    assert np.array_equal(out, np.take(x, idx))
    report("parallel_subset_1d", "numpy.take", peer, runs)
    del x, idx, out

    # 2-D gather: rows of 64 float32 words (256 bytes), in random order.
    cols = 64
    rows = size // (4 * cols)
    x = rng.random((rows, cols), dtype=np.float32).view(np.uint32)
    idx = rng.permutation(rows).astype(np.int64)
    out = np.empty_like(x)
    peer = best(lambda: np.take(x, idx, axis=0, out=out), args.repeat)
    runs = [(t, best(lambda: aux.parallel_subset_2d(x, idx, out, t), args.repeat)) for t in thread_counts]
    assert np.array_equal(out, x[idx])
    report("parallel_subset_2d", "numpy.take(axis=0)", peer, runs)
    del x, idx, out

    # Dense concatenation: 16 float32 arrays of equal size.
    parts = [rng.random(size // 64, dtype=np.float32) for _ in range(16)]
    peer = best(lambda: np.concatenate(parts), args.repeat)
    runs = [(t, best(lambda: aux.concatenate_dense(parts, t), args.repeat)) for t in thread_counts]
    assert np.array_equal(aux.concatenate_dense(parts, 0), np.concatenate(parts))
    report("concatenate_dense", "numpy.concatenate", peer, runs)
    del parts

    # Horizontal stacking: 4 CSR matrices of float32 values with int32 indices (8 bytes per
    # stored entry), sharing 1,000,000 rows.
    num_major = 1_000_000
    per_matrix = size // (8 * 4)
    mats = []
    for _ in range(4):
        lengths = rng.multinomial(per_matrix, np.full(num_major, 1 / num_major))
        indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int32)
        indices = rng.integers(0, 5000, per_matrix, dtype=np.int32)
        data = rng.random(per_matrix, dtype=np.float32)
        mats.append(sp.csr_matrix((data, indices, indptr), shape=(num_major, 5000)))
    offsets = np.arange(4, dtype=np.int32) * 5000
    inputs = [types.SimpleNamespace(data=m.data.view(np.uint32), indices=m.indices, indptr=m.indptr)
              for m in mats]
    total = sum(m.nnz for m in mats)

    def ours(threads):
        data = np.empty(total, np.uint32)
        indices = np.empty(total, np.int32)
        indptr = np.empty(num_major + 1, np.int32)
        aux.csr_hstack(inputs, offsets, data, indices, indptr, num_major, threads)
        return data, indices, indptr

    peer = best(lambda: sp.hstack(mats, format="csr"), args.repeat)
    runs = [(t, best(lambda: ours(t), args.repeat)) for t in thread_counts]
    expected = sp.hstack(mats, format="csr")
    data, indices, indptr = ours(0)
    assert np.array_equal(indptr, expected.indptr) and np.array_equal(indices, expected.indices)
    assert np.array_equal(data.view(np.float32), expected.data)
    report("csr_hstack", "scipy.sparse.hstack", peer, runs)


if __name__ == "__main__":
    main()
