"""leiden against igraph's community_leiden and leidenalg on the shared-nearest-neighbour graph
(Jaccard weights) of a Gaussian mixture: one resolution, then 16 resolutions in one
leiden_multiresolution call against a serial loop of igraph runs, at 1 thread and at all
threads. Ratios are peer time / tamul time (above 1: tamul is faster); the modularity of every
result is computed by one evaluator.

    python bench/leiden.py [--n 1000000] [--k 15] [--dims 20] [--resolutions 16]
                           [--threads 1 0] [--repeat 1] [--seed 0] [--spread 4]
                           [--quality-n 10000] [--quality-spread 1]

igraph runs its default two iterations of the algorithm (n_iterations=2) and, for comparison,
one (a single pass through the levels, as tamul's run makes); leidenalg runs its default.

Last, the quality on a second, smaller graph of overlapping clusters (centres spread by
--quality-spread, 0 cells to skip): for each resolution, tamul's modularity over the median of
leidenalg's over seeds 0 to 4, and the same ratio for leidenalg and igraph limited to one
iteration.
"""

import argparse
import os
import time

import numpy as np
import scipy.sparse as sp

from common import load, timed


def knn(X, k):
    """k nearest neighbours of every row among the others (uint32, nearest first)."""
    n = len(X)
    try:
        import faiss

        index = faiss.IndexFlatL2(X.shape[1]) if n <= 200_000 else None
        if index is None:
            quantizer = faiss.IndexFlatL2(X.shape[1])
            index = faiss.IndexIVFFlat(quantizer, X.shape[1], int(4 * np.sqrt(n)))
            index.train(X[np.random.default_rng(0).choice(n, min(n, 100_000), replace=False)])
            index.nprobe = 8
        index.add(X)
        _, found = index.search(X, k + 1)
    except ImportError:
        from sklearn.neighbors import NearestNeighbors

        found = NearestNeighbors(n_neighbors=k + 1).fit(X).kneighbors(X, return_distance=False)
    # Drop each row's own cell (or its farthest neighbour when the search missed it).
    own = found == np.arange(n)[:, None]
    keep = np.where(own.any(1)[:, None], ~own, np.arange(k + 1)[None, :] < k)
    return found[keep].reshape(n, k).astype(np.uint32)


def snn_graph(n, k, dims, seed, spread):
    rng = np.random.default_rng(seed)
    centers = rng.normal(0, spread, (30, dims))
    X = (centers[rng.integers(0, len(centers), n)] + rng.normal(0, 1, (n, dims))).astype(np.float32)
    neighbors = knn(X, k)
    A = sp.csr_matrix((np.ones(n * k, np.float32), neighbors.ravel().astype(np.int64),
                       np.arange(0, n * k + 1, k, dtype=np.int64)), shape=(n, n))
    shared = (A @ A.T).tocsr()
    shared.setdiag(0)
    shared.eliminate_zeros()
    shared.data = (shared.data / (2 * k - shared.data)).astype(np.float32)
    shared = shared.astype(np.float32).tocsr()
    # The product leaves rows unsorted, and scipy sorts them in place on first use (sum()
    # does), which would put data and a copied indices array out of step: sort now.
    shared.sort_indices()
    return shared, neighbors


def modularity(matrix, labels, resolution):
    total = float(matrix.sum(dtype=np.float64))
    degrees = np.asarray(matrix.sum(1, dtype=np.float64)).ravel()
    coo = matrix.tocoo()
    inside = float(coo.data[labels[coo.row] == labels[coo.col]].sum(dtype=np.float64))
    community = np.bincount(labels, weights=degrees)
    return inside / total - resolution * float((community ** 2).sum()) / total ** 2


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--k", type=int, default=15)
    parser.add_argument("--dims", type=int, default=20)
    parser.add_argument("--resolutions", type=int, default=16)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 0])
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--spread", type=float, default=4.0,
                        help="standard deviation of the 30 cluster centres (clusters have 1)")
    parser.add_argument("--quality-n", type=int, default=10_000,
                        help="cells of the overlapping-cluster graph for the quality table")
    parser.add_argument("--quality-spread", type=float, default=1.0)
    args = parser.parse_args()

    import igraph
    import leidenalg

    level, module = load("leiden")
    start = time.perf_counter()
    matrix, neighbors = snn_graph(args.n, args.k, args.dims, args.seed, args.spread)
    print(f"tamul {level}; SNN graph of {args.n:,} cells (k = {args.k}): {matrix.nnz:,} stored "
          f"entries, built in {time.perf_counter() - start:.1f} s; {os.cpu_count()} CPUs")
    data = matrix.data.copy()
    indices, indptr = matrix.indices.astype(np.int32), matrix.indptr.astype(np.int32)
    upper = sp.triu(matrix, 1).tocoo()
    graph = igraph.Graph(n=args.n, edges=np.column_stack([upper.row, upper.col]),
                         edge_attrs={"weight": upper.data.astype(np.float64)})

    def tamul_single(resolution):
        out = np.zeros(args.n, np.uint32)
        module.leiden(data, indices, indptr, neighbors, out, resolution, 1, args.seed, False)
        return out

    def igraph_run(resolution, iterations):
        return np.array(graph.community_leiden(objective_function="modularity", weights="weight",
                                               resolution=resolution, n_iterations=iterations).membership)

    def leidenalg_run(resolution):
        return np.array(leidenalg.find_partition(graph, leidenalg.RBConfigurationVertexPartition,
                                                 weights="weight", resolution_parameter=resolution,
                                                 seed=args.seed).membership)

    print("\none resolution (1.0):")
    ours_time, ours = timed(lambda: tamul_single(1.0), args.repeat)
    q = modularity(matrix, ours.astype(np.int64), 1.0)
    print(f"  tamul leiden          {ours_time:8.3f} s  modularity {q:.5f}  clusters {ours.max() + 1}")
    for name, fn in [("igraph n_iterations=2", lambda: igraph_run(1.0, 2)),
                     ("igraph n_iterations=1", lambda: igraph_run(1.0, 1)),
                     ("leidenalg", lambda: leidenalg_run(1.0))]:
        t, labels = timed(fn, args.repeat)
        print(f"  {name:21s} {t:8.3f} s  modularity {modularity(matrix, labels, 1.0):.5f}  "
              f"clusters {labels.max() + 1}  ratio {t / ours_time:5.2f}")

    resolutions = np.geomspace(0.1, 5.0, args.resolutions).astype(np.float32)
    print(f"\n{args.resolutions} resolutions from {resolutions[0]:.2f} to {resolutions[-1]:.2f}:")
    start = time.perf_counter()
    serial = [igraph_run(float(r), 2) for r in resolutions]
    serial_time = time.perf_counter() - start
    print(f"  igraph serial loop    {serial_time:8.3f} s")
    for threads in args.threads:
        out = np.zeros((len(resolutions), args.n), np.uint32)
        counts = np.zeros(len(resolutions), np.uint32)
        t, _ = timed(lambda: module.leiden_multiresolution(
            data, indices, indptr, neighbors, out, counts, resolutions, 1, args.seed, threads),
            args.repeat)
        label = "all" if threads == 0 else str(threads)
        print(f"  tamul multi, {label:>3s} threads {t:7.3f} s  ratio {serial_time / t:5.2f}")
    worst = min(modularity(matrix, out[r].astype(np.int64), float(resolutions[r])) /
                modularity(matrix, serial[r], float(resolutions[r])) for r in range(len(resolutions)))
    print(f"  lowest modularity ratio tamul / igraph over the resolutions: {worst:.4f}")
    if args.quality_n > 0:
        quality(module, args)


def quality(module, args):
    import igraph
    import leidenalg

    n = args.quality_n
    matrix, neighbors = snn_graph(n, args.k, args.dims, args.seed, args.quality_spread)
    data = matrix.data.copy()
    indices, indptr = matrix.indices.astype(np.int32), matrix.indptr.astype(np.int32)
    upper = sp.triu(matrix, 1).tocoo()
    graph = igraph.Graph(n=n, edges=np.column_stack([upper.row, upper.col]),
                         edge_attrs={"weight": upper.data.astype(np.float64)})
    print(f"\nquality on overlapping clusters: {n:,} cells, centres spread {args.quality_spread}, "
          f"{matrix.nnz:,} stored entries;\nmodularity over the median of leidenalg's (seeds 0-4)")
    print("  resolution  leidenalg median   tamul  leidenalg 1 iteration  igraph 1 iteration")
    for resolution in [0.2, 0.5, 1.0, 2.0, 5.0]:
        def q(labels):
            return modularity(matrix, np.asarray(labels, np.int64), resolution)

        def peer(seed, iterations):
            return q(leidenalg.find_partition(
                graph, leidenalg.RBConfigurationVertexPartition, weights="weight",
                resolution_parameter=resolution, seed=seed, n_iterations=iterations).membership)

        median = float(np.median([peer(seed, 2) for seed in range(5)]))
        single = float(np.median([peer(seed, 1) for seed in range(5)]))
        igraph_single = q(graph.community_leiden(objective_function="modularity", weights="weight",
                                                 resolution=resolution, n_iterations=1).membership)
        out = np.zeros(n, np.uint32)
        module.leiden(data, indices, indptr, neighbors, out, resolution, 1, args.seed, False)
        print(f"  {resolution:10.1f}  {median:16.5f}  {q(out) / median:6.4f}  "
              f"{single / median:21.4f}  {igraph_single / median:18.4f}")


if __name__ == "__main__":
    main()
