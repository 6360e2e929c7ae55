"""harmony against harmonypy's run_harmony: the same float32 principal components, the same
settings (theta, sigma, alpha, tau, block proportion, iteration limits and tolerances), at 1
thread and at all threads, in one run. Ratios are harmonypy time / tamul time (above 1: tamul is
faster). tamul's time covers its k-means starting centroids (the kmeans module, k-means||) and
harmony, as harmonypy's covers its own initialisation; harmony alone is printed beside it.
Quality: batch mixing (iLISI, higher is better) and cell-type separation (cLISI, lower is
better), perplexity 30, over a sample of cells, for the uncorrected components and both results.

    python bench/harmony.py [--n 100000 1000000] [--d 50] [--batches 8] [--clusters 100]
                            [--types 20] [--chunk-size 256] [--lisi-cells 10000] [--equal-work]

Each stops on its own convergence tests, so the two may run different numbers of iterations;
both counts are printed (outer iterations, then clustering passes in all). With --equal-work both
tests are switched off (tolerances of -inf), so that both run exactly max_iterations outer
iterations of max_clustering_iterations passes each.

The BLAS libraries and their settings are printed first. tamul always runs BLAS on one thread:
harmony calls sgemm from every worker at once, and a threaded BLAS under it would fight its own
workers. harmonypy's compiled core does not call BLAS; it gets the thread count through its
ncores argument (its BLAS, used only around the call, is limited to one thread at 1 thread and
keeps its default at all threads).
"""

import argparse
import contextlib
import importlib
import io
import os
import re
import sys
import time

import numpy as np
from threadpoolctl import threadpool_info, threadpool_limits

from tamul import _cpu

SETTINGS = dict(theta=2.0, sigma=0.1, alpha=0.2, tau=0.0, block_proportion=0.05,
                max_iterations=10, max_clustering_iterations=20, tolerance=1e-4,
                clustering_tolerance=1e-5)


def make_data(n, d, num_batches, num_types, seed=0):
    """Cell types with their own centres; every batch shifts all cells, and shifts each cell type
    a little more on its own. Batches hold the types in different proportions."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(num_types, d)) * 4
    batch_shift = rng.normal(size=(num_batches, d)) * 3
    type_shift = rng.normal(size=(num_batches, num_types, d))
    mix = rng.dirichlet(np.full(num_types, 2.0), num_batches)
    batches = rng.integers(0, num_batches, n)
    types = (rng.random(n)[:, None] > np.cumsum(mix[batches], axis=1)).sum(axis=1)
    types = np.minimum(types, num_types - 1)
    X = centres[types] + batch_shift[batches] + type_shift[batches, types]
    X += rng.normal(size=(n, d)) * 1.5
    return X.astype(np.float32), batches.astype(np.uint32), types


class Tamul:
    def __init__(self, level):
        self.hz = importlib.import_module(f"tamul.{level}.harmonize")
        self.km = importlib.import_module(f"tamul.{level}.kmeans")

    def centroids(self, Z, k, num_threads, seed=0):
        n, d = Z.shape
        out = dict(cluster_labels=np.zeros(n, np.uint32), centroids=np.zeros((k, d), np.float32),
                   centroids_new=np.zeros((k, d), np.float32),
                   num_cells_per_cluster=np.zeros(k, np.uint32),
                   min_distances=np.zeros(n, np.float32), cell_norms=np.zeros(n, np.float32))
        count = self.km.kmeans(Z, **out, kmeans_barbar=True, num_init_iterations=5,
                               num_kmeans_iterations=10, tolerance=1e-4, oversampling_factor=2.0,
                               chunk_size=4096, seed=seed, is_mac=True, num_threads=num_threads)
        return out["centroids_new"] if count % 2 else out["centroids"]

    def run(self, PCs, labels, num_batches, k, chunk_size, num_threads, s):
        """Returns (total time, harmony's time, Z, outer iterations, clustering passes)."""
        lines = io.StringIO()
        start = time.perf_counter()
        Z = np.empty_like(PCs)
        self.hz.normalize_rows(PCs, Z, num_threads)
        Y = self.centroids(Z, k, num_threads)
        harmony_start = time.perf_counter()
        R = np.empty((len(PCs), k), np.float32)
        # The progress lines (some 50 short prints) give the counts of iterations and passes.
        with contextlib.redirect_stdout(lines):
            self.hz.harmony(PCs, Z, Y, R, labels, num_batches, s["max_iterations"],
                            s["max_clustering_iterations"], s["block_proportion"],
                            s["tolerance"], True, s["clustering_tolerance"], s["theta"],
                            s["tau"], s["alpha"], s["sigma"], chunk_size, 0, True, num_threads)
        end = time.perf_counter()
        text = lines.getvalue()
        return (end - start, end - harmony_start, Z, text.count("Completed "),
                text.count("Clustering iteration "))


def run_harmonypy(PCs, labels, k, num_threads, s):
    """Returns (time, Z_corr, outer iterations, clustering rounds)."""
    import pandas as pd
    import harmonypy

    meta = pd.DataFrame({"batch": labels.astype(str)})
    start = time.perf_counter()
    ho = harmonypy.run_harmony(PCs, meta, ["batch"], theta=s["theta"], sigma=s["sigma"],
                               nclust=k, tau=s["tau"], block_size=s["block_proportion"],
                               max_iter_harmony=s["max_iterations"],
                               max_iter_kmeans=s["max_clustering_iterations"],
                               epsilon_cluster=s["clustering_tolerance"],
                               epsilon_harmony=s["tolerance"], alpha=s["alpha"], verbose=False,
                               random_state=0, ncores=num_threads)
    elapsed = time.perf_counter() - start
    Z = np.asarray(ho.Z_corr)
    if Z.shape[0] != len(PCs):
        Z = Z.T
    rounds = list(ho.kmeans_rounds)
    return elapsed, np.ascontiguousarray(Z, dtype=np.float32), len(rounds), int(sum(rounds))


def lisi(X, labels, sample, perplexity=30.0):
    """Mean inverse Simpson index of `labels` among each sampled cell's neighbours, weighted by
    a Gaussian kernel whose width gives the neighbour distribution the perplexity."""
    from sklearn.neighbors import NearestNeighbors

    k = int(3 * perplexity)
    nn = NearestNeighbors(n_neighbors=k + 1).fit(X)
    dist, idx = nn.kneighbors(X[sample])
    dist, idx = dist[:, 1:].astype(np.float64) ** 2, idx[:, 1:]
    dist -= dist[:, :1]
    target = np.log(perplexity)
    lo = np.zeros(len(sample))
    hi = np.full(len(sample), np.inf)
    beta = np.ones(len(sample))
    for _ in range(64):
        P = np.exp(-dist * beta[:, None])
        sums = P.sum(axis=1)
        H = np.log(sums) + beta * (dist * P).sum(axis=1) / sums
        high = H > target
        lo = np.where(high, beta, lo)
        hi = np.where(high, hi, beta)
        beta = np.where(np.isinf(hi), beta * 2, (lo + hi) / 2)
    P = np.exp(-dist * beta[:, None])
    P /= P.sum(axis=1, keepdims=True)
    simpson = np.zeros(len(sample))
    for value in np.unique(labels):
        simpson += (P * (labels[idx] == value)).sum(axis=1) ** 2
    return float(np.mean(1.0 / simpson))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--n", type=int, nargs="+", default=[100000, 1000000])
    p.add_argument("--d", type=int, default=50)
    p.add_argument("--batches", type=int, default=8)
    p.add_argument("--clusters", type=int, default=100)
    p.add_argument("--types", type=int, default=20)
    p.add_argument("--chunk-size", type=int, default=256)
    p.add_argument("--lisi-cells", type=int, default=10000)
    p.add_argument("--equal-work", action="store_true",
                   help="switch both convergence tests off, so that both run every iteration")
    args = p.parse_args()
    settings = dict(SETTINGS)
    if args.equal_work:
        settings.update(tolerance=-np.inf, clustering_tolerance=-np.inf)

    level = _cpu.supported_levels()[-1]
    tamul = Tamul(level)
    all_threads = os.cpu_count()
    print(f"tamul level {level}; all threads = {all_threads}; settings {settings}")
    for lib in threadpool_info():
        print(f"  {lib['user_api']}: {lib['internal_api']} {lib.get('version')} "
              f"threads={lib['num_threads']} ({os.path.basename(lib['filepath'])})")
    for n in args.n:
        PCs, labels, types = make_data(n, args.d, args.batches, args.types)
        sample = np.random.default_rng(1).choice(n, min(n, args.lisi_cells), replace=False)
        print(f"\n{n:,} cells x {args.d} PCs, {args.batches} batches, {args.types} cell types, "
              f"{args.clusters} clusters, chunk_size {args.chunk_size}")
        results = {}
        for threads in (1, all_threads):
            with threadpool_limits(limits=1, user_api="blas"):
                total, alone, Z, iterations, passes = tamul.run(
                    PCs, labels, args.batches, args.clusters, args.chunk_size, threads, settings)
            with threadpool_limits(limits=1 if threads == 1 else None, user_api="blas"):
                ref_time, Z_ref, ref_iterations, ref_rounds = run_harmonypy(
                    PCs, labels, args.clusters, threads, settings)
            results[threads] = (Z, Z_ref)
            print(f"  {threads:>2} thread(s): tamul {total:8.2f} s (harmony alone {alone:.2f} s)"
                  f"  harmonypy {ref_time:8.2f} s  ratio {ref_time / total:5.2f}x   "
                  f"iterations/passes: tamul {iterations}/{passes}, "
                  f"harmonypy {ref_iterations}/{ref_rounds}")
        Z, Z_ref = results[all_threads]
        for name, X in (("uncorrected", PCs), ("tamul", Z), ("harmonypy", Z_ref)):
            print(f"  {name:>12}: iLISI {lisi(X, labels, sample):5.2f} (of {args.batches}), "
                  f"cLISI {lisi(X, types, sample):5.2f}")


if __name__ == "__main__":
    sys.exit(main())
