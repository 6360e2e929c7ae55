"""snn against the scipy.sparse route to the same graph: the neighbour indicator B with each cell's
own entry, the shared counts B B^T (diagonal replaced by twice the own listings, here 0),
pruning below min_shared_neighbors and Jaccard weights s / (2(k + 1) - s). The neighbour matrix
comes from an exact-enough search of a Gaussian mixture (tamul's k-means and knn_self), as the
package makes it. Ratios are scipy time / tamul time (above 1: tamul is faster); each result is
checked equal to scipy's, by digests of the three arrays, so that only one graph is held at a
time (at 10^6 cells one takes about 4 GB, and scipy's route twice that while it runs).

    python bench/snn.py [--n 1000000] [--d 50] [--clusters 1000] [--k 15]
                        [--min-shared 1] [--repeat 1]

scipy.sparse runs single-threaded; tamul at 1 thread and at all threads.
"""

import argparse
import hashlib
import os

import numpy as np
import scipy.sparse as sp
from threadpoolctl import threadpool_limits

from tamul import _cpu

from common import load, timed


def neighbor_matrix(n, d, clusters, k, seed=0):
    rng = np.random.default_rng(seed)
    centers = rng.uniform(-4, 4, (clusters, d))
    X = (centers[rng.integers(0, clusters, n)] + rng.standard_normal((n, d))).astype(np.float32)
    _, kmeans = load("kmeans")
    _, knn = load("knn")
    labels = np.zeros(n, np.uint32)
    cents = [np.zeros((clusters, d), np.float32) for _ in range(2)]
    sizes = np.zeros(clusters, np.uint32)
    norms = np.zeros(n, np.float32)
    threads = os.cpu_count()
    with threadpool_limits(limits=1, user_api="blas"):
        count = kmeans.kmeans(X, labels, cents[0], cents[1], sizes, np.zeros(n, np.float32),
                              norms, True, 5, 10, 1e-4, 2.0, 4096, 0, False, threads)
        order = np.argsort(labels, kind="stable").astype(np.uint32)
        grouped = np.zeros((n, k), np.uint32)
        knn.knn_self(np.ascontiguousarray(X[order]), order, cents[count % 2], sizes, grouped,
                     np.zeros((n, k), np.float32), norms[order], np.zeros((n, 3), np.float32),
                     np.zeros((n, 3), np.uint32), k, 3, 4096, 256, False, threads)
    neighbors = np.empty_like(grouped)
    neighbors[order] = grouped
    return neighbors


def scipy_snn(neighbors, min_shared):
    n, k = neighbors.shape
    B = sp.csr_matrix((np.ones(n * k, np.float32), neighbors.ravel().astype(np.int64),
                       np.arange(0, n * k + 1, k)), shape=(n, n))
    B = B + sp.identity(n, np.float32, format="csr")
    S = (B @ B.T).tocsr()
    S.setdiag(0)  # rows of distinct other cells: no diagonal
    S.data[S.data < min_shared] = 0
    S.eliminate_zeros()
    S.sort_indices()
    s = S.data
    S.data = s / (np.float32(2 * (k + 1)) - s)
    return S


def digests(indptr, indices, data):
    """SHA-1 of each array's bytes, after casting to the types snn returns."""
    arrays = (indptr.astype(np.int64, copy=False), indices.astype(np.uint32, copy=False),
              data.astype(np.float32, copy=False))
    return [hashlib.sha1(np.ascontiguousarray(a).view(np.uint8)).hexdigest() for a in arrays]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=10**6)
    parser.add_argument("--d", type=int, default=50)
    parser.add_argument("--clusters", type=int, default=1000)
    parser.add_argument("--k", type=int, default=15)
    parser.add_argument("--min-shared", type=int, default=1)
    parser.add_argument("--repeat", type=int, default=1)
    args = parser.parse_args()

    level, snn = load("snn")
    all_threads = os.cpu_count()
    neighbors = neighbor_matrix(args.n, args.d, args.clusters, args.k)
    print(f"level {level}; neighbors {args.n:,} x {args.k} from a {args.clusters:,}-component "
          f"mixture in {args.d} dimensions; min_shared_neighbors {args.min_shared}")

    t_sp, S = timed(lambda: scipy_snn(neighbors, args.min_shared), args.repeat)
    print(f"scipy.sparse: {t_sp:.2f} s, {S.nnz:,} edges")
    expected = digests(S.indptr, S.indices, S.data)
    del S
    for threads in (1, all_threads):
        indptr = np.zeros(args.n + 1, np.int64)
        t, (indices, data) = timed(
            lambda: snn.snn(neighbors, None, indptr, args.min_shared, "neighbors", threads),
            args.repeat)
        same = digests(indptr, indices, data) == expected
        del indices, data
        print(f"  {threads:>2} thread(s): tamul {t:.2f} s; ratio {t_sp / t:5.2f}x; "
              f"{'same graph' if same else 'GRAPHS DIFFER'}")


if __name__ == "__main__":
    main()
