"""knn_self against faiss-cpu's IndexIVFFlat given the same centroids and nprobe (the same
candidates, so the recall must match), and against hnswlib and pynndescent tuned to a recall of
at least 0.95, at 1 thread and at all threads, in one run. Recall@k is measured on a sample of
cells against exact search (brute force through NumPy's BLAS).

    python bench/knn.py [--n 1000000] [--d 50] [--clusters 1000] [--k 15] [--nprobe 1 3 5]
                        [--chunk-size-kmeans 4096] [--chunk-size-search 256] [--sample 2000]
                        [--repeat 1] [--skip hnswlib pynndescent]

The clustering is tamul's k-means (k-means|| seeding, 10 Lloyd iterations); its time is printed
apart and added for the comparison with the graph builders. Every peer runs in a child process
(faiss and pynndescent bring OpenMP runtimes of their own). BLAS runs single-threaded inside
tamul, which parallelises over blocks itself.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from threadpoolctl import threadpool_info, threadpool_limits

from tamul import _cpu

from common import timed, load


def make_data(n, d, clusters, seed=0):
    """A Gaussian mixture: `clusters` centres, unit spread, equal weights."""
    rng = np.random.default_rng(seed)
    centers = rng.uniform(-4, 4, (clusters, d))
    which = rng.integers(0, clusters, n)
    X = np.empty((n, d), np.float32)
    for start in range(0, n, 200000):
        end = min(n, start + 200000)
        X[start:end] = centers[which[start:end]] + rng.standard_normal((end - start, d))
    return X


def exact_neighbors(X, sample, k, batch=32):
    """The k nearest other cells of each sampled cell: ||x||^2 - 2 q.x through BLAS, in batches
    of queries small enough to keep the distance block near 128 MiB at 10^6 cells."""
    norms = np.einsum("ij,ij->i", X, X)
    out = np.empty((len(sample), k), np.int64)
    for start in range(0, len(sample), batch):
        q = sample[start:start + batch]
        d2 = X[q] @ X.T
        d2 *= -2
        d2 += norms[None, :]
        d2[np.arange(len(q)), q] = np.inf
        part = np.argpartition(d2, k, axis=1)[:, :k]
        order = np.argsort(np.take_along_axis(d2, part, 1), axis=1)
        out[start:start + batch] = np.take_along_axis(part, order, 1)
        del d2, part
    return out


def recall(found, exact):
    k = exact.shape[1]
    return float(np.mean([len(set(a[:k]) & set(b)) / k for a, b in zip(found, exact)]))


class Tamul:
    def __init__(self, X, clusters, chunk_size_kmeans, chunk_size_search):
        _, self.kmeans = load("kmeans")
        _, self.knn = load("knn")
        self.X = X
        self.clusters = clusters
        self.cks = chunk_size_kmeans
        self.css = chunk_size_search

    def cluster(self, threads):
        n, d = self.X.shape
        labels = np.zeros(n, np.uint32)
        cents = [np.zeros((self.clusters, d), np.float32) for _ in range(2)]
        sizes = np.zeros(self.clusters, np.uint32)
        norms = np.zeros(n, np.float32)
        count = self.kmeans.kmeans(self.X, labels, cents[0], cents[1], sizes,
                                   np.zeros(n, np.float32), norms, True, 5, 10, 1e-4, 2.0, 4096,
                                   0, False, threads)
        order = np.argsort(labels, kind="stable").astype(np.uint32)
        self.layout = dict(X=np.ascontiguousarray(self.X[order]), sorted_order=order,
                           centroids=cents[count % 2].copy(), num_cells_per_cluster=sizes,
                           cell_norms=norms[order])

    def search(self, k, nprobe, threads):
        n = len(self.X)
        L = self.layout
        neighbors = np.zeros((n, k), np.uint32)
        distances = np.zeros((n, k), np.float32)
        self.knn.knn_self(L["X"], L["sorted_order"], L["centroids"], L["num_cells_per_cluster"],
                          neighbors, distances, L["cell_norms"],
                          np.zeros((n, nprobe), np.float32), np.zeros((n, nprobe), np.uint32),
                          k, nprobe, self.cks, self.css, False, threads)
        # Rows come in the grouped order: back to cell order.
        out = np.empty_like(neighbors)
        out[L["sorted_order"]] = neighbors
        return out


# --- peers, each in a child process ----------------------------------------------------------------


def worker(kind, directory, k, threads, params, repeat):
    X = np.load(os.path.join(directory, "X.npy"))
    sample = np.load(os.path.join(directory, "sample.npy"))
    result = {}
    if kind == "faiss":
        import faiss
        faiss.omp_set_num_threads(threads)
        centroids = np.load(os.path.join(directory, "centroids.npy"))
        quantizer = faiss.IndexFlatL2(X.shape[1])
        quantizer.add(centroids)
        index = faiss.IndexIVFFlat(quantizer, X.shape[1], len(centroids))
        index.is_trained = True
        start = time.perf_counter()
        index.add(X)
        result["add"] = time.perf_counter() - start
        for nprobe in params:
            index.nprobe = nprobe
            seconds, (_, I) = timed(lambda: index.search(X, k + 1), repeat)
            found = np.array([[j for j in row if j != i][:k] for i, row in
                              zip(sample, I[sample])])
            result[str(nprobe)] = [seconds, found.tolist()]
    elif kind == "hnswlib":
        import hnswlib
        start = time.perf_counter()
        index = hnswlib.Index(space="l2", dim=X.shape[1])
        index.init_index(max_elements=len(X), M=16, ef_construction=100, random_seed=1)
        index.add_items(X, num_threads=threads)
        result["build"] = time.perf_counter() - start
        for ef in params:
            index.set_ef(max(ef, k + 1))
            seconds, (I, _) = timed(lambda: index.knn_query(X, k + 1, num_threads=threads),
                                    repeat)
            found = np.array([[j for j in row if j != i][:k] for i, row in
                              zip(sample, I[sample])])
            result[str(ef)] = [seconds, found.tolist()]
    elif kind == "pynndescent":
        import numba
        from pynndescent import NNDescent
        numba.set_num_threads(min(threads, numba.config.NUMBA_NUM_THREADS))
        NNDescent(X[:2000], n_neighbors=k + 1, n_jobs=threads, random_state=1)  # compile
        for n_iters in params:
            start = time.perf_counter()
            index = NNDescent(X, n_neighbors=k + 1, n_jobs=threads, random_state=1,
                              n_iters=n_iters, low_memory=True, compressed=True)
            I, _ = index.neighbor_graph
            seconds = time.perf_counter() - start
            found = np.array([[j for j in row if j != i][:k] for i, row in
                              zip(sample, I[sample])])
            result[str(n_iters)] = [seconds, found.tolist()]
    print(json.dumps(result))


def run_worker(kind, directory, k, threads, params, repeat):
    proc = subprocess.run(
        [sys.executable, __file__, "--worker", kind, directory, "--k", str(k), "--threads",
         str(threads), "--params", *map(str, params), "--repeat", str(repeat)],
        capture_output=True, text=True)
    if proc.returncode != 0:
        print(f"  {kind} failed: {proc.stderr.strip().splitlines()[-1:]}")
        return None
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=10**6)
    parser.add_argument("--d", type=int, default=50)
    parser.add_argument("--clusters", type=int, default=1000)
    parser.add_argument("--k", type=int, default=15)
    parser.add_argument("--nprobe", type=int, nargs="+", default=[1, 3, 5])
    parser.add_argument("--chunk-size-kmeans", type=int, default=4096)
    parser.add_argument("--chunk-size-search", type=int, default=256)
    parser.add_argument("--sample", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--threads", type=int, nargs="+", default=None,
                        help="thread counts (default: 1 and all)")
    parser.add_argument("--skip", nargs="*", default=[])
    parser.add_argument("--worker", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument("--params", type=int, nargs="*", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.worker[0], args.worker[1], args.k, args.threads[0], args.params, args.repeat)
        return

    level = _cpu.supported_levels()[-1]
    thread_counts = args.threads or [1, os.cpu_count()]
    X = make_data(args.n, args.d, args.clusters)
    rng = np.random.default_rng(1)
    sample = np.sort(rng.choice(args.n, min(args.sample, args.n), replace=False))
    print(f"level {level}; X {args.n:,} x {args.d} float32, {args.clusters:,}-component mixture; "
          f"k {args.k}; {args.clusters:,} clusters; chunk sizes {args.chunk_size_kmeans:,} "
          f"(nearest centroids) and {args.chunk_size_search:,} (search); recall on "
          f"{len(sample):,} cells")
    for lib in threadpool_info():
        print(f"  {lib['user_api']}: {lib['prefix']} {lib.get('version')} "
              f"{lib.get('architecture', '')}, {lib['num_threads']} threads")
    start = time.perf_counter()
    exact = exact_neighbors(X, sample, args.k)
    print(f"exact neighbours of the sample: {time.perf_counter() - start:.1f} s")

    scratch = tempfile.TemporaryDirectory()
    np.save(os.path.join(scratch.name, "X.npy"), X)
    np.save(os.path.join(scratch.name, "sample.npy"), sample)
    ours = Tamul(X, args.clusters, args.chunk_size_kmeans, args.chunk_size_search)

    for threads in thread_counts:
        print(f"\n{threads} thread(s)")
        with threadpool_limits(limits=1, user_api="blas"):
            t_kmeans, _ = timed(lambda: ours.cluster(threads), 1)
        np.save(os.path.join(scratch.name, "centroids.npy"), ours.layout["centroids"])
        print(f"  tamul k-means (10 iterations, k-means|| seeding): {t_kmeans:.2f} s")
        faiss = None if "faiss" in args.skip else run_worker(
            "faiss", scratch.name, args.k, threads, args.nprobe, args.repeat)
        if faiss:
            print(f"  faiss IVF-Flat add (assignment to lists): {faiss['add']:.2f} s")
        best_total = None
        for nprobe in args.nprobe:
            with threadpool_limits(limits=1, user_api="blas"):
                t_ours, found = timed(lambda: ours.search(args.k, nprobe, threads), args.repeat)
            r_ours = recall(found[sample].astype(np.int64), exact)
            line = (f"  nprobe {nprobe:>3}: knn_self {t_ours:7.2f} s, recall {r_ours:.4f}")
            if faiss:
                t_fa, found_fa = faiss[str(nprobe)]
                r_fa = recall(np.array(found_fa), exact)
                line += (f"; faiss search {t_fa:7.2f} s, recall {r_fa:.4f}; "
                         f"ratio {t_fa / t_ours:5.2f}x")
            print(line)
            if r_ours >= 0.95 and best_total is None:
                best_total = (t_kmeans + t_ours, nprobe, r_ours)
        if best_total:
            print(f"  k-means + knn_self at recall >= 0.95: {best_total[0]:.2f} s "
                  f"(nprobe {best_total[1]}, recall {best_total[2]:.4f})")
        else:
            print("  knn_self reaches no recall >= 0.95 with these nprobe values")
        if "hnswlib" not in args.skip:
            res = run_worker("hnswlib", scratch.name, args.k, threads, [16, 32, 64, 128],
                             args.repeat)
            if res:
                for ef in ("16", "32", "64", "128"):
                    t_q, found = res[ef]
                    r = recall(np.array(found), exact)
                    if r >= 0.95 or ef == "128":
                        total = res["build"] + t_q
                        line = (f"  hnswlib (M 16, ef_construction 100) build {res['build']:.2f} s"
                                f" + query (ef {ef}) {t_q:.2f} s = {total:.2f} s, recall {r:.4f}")
                        if best_total:
                            line += f"; ratio {total / best_total[0]:5.2f}x"
                        print(line)
                        break
        if "pynndescent" not in args.skip:
            res = run_worker("pynndescent", scratch.name, args.k, threads, [5, 10],
                             args.repeat)
            if res:
                for it in ("5", "10"):
                    t_b, found = res[it]
                    r = recall(np.array(found), exact)
                    if r >= 0.95 or it == "10":
                        line = (f"  pynndescent (n_iters {it}) neighbour graph {t_b:.2f} s, "
                                f"recall {r:.4f}")
                        if best_total:
                            line += f"; ratio {t_b / best_total[0]:5.2f}x"
                        print(line)
                        break


if __name__ == "__main__":
    main()
