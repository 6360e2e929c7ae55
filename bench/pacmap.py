"""pacmap and localmap against the `pacmap` package's PaCMAP and LocalMAP optimisation, from the
same pairs and the same initial layout (0.01 times the first two principal components), at 1
thread and at all threads, in one run. Then the quality of each layout: trustworthiness, 10-NN
accuracy of the cells' cluster labels and triplet accuracy. Ratios are reference time / tamul
time (above 1: tamul is faster).

    python bench/pacmap.py [--n 100000] [--d 50] [--clusters 30] [--threads N] [--repeat 1]
                           [--skip-localmap]

tamul's time covers the whole call (neighbour pairs, mid-near and further sampling, the per-cell
index and the optimisation); the package's only its optimisation loop, given our pairs. At 1
thread tamul runs its pair-list form (num_threads=1, match_parallel=False), at all threads its
parallel per-cell form. The package parallelises with numba; its thread count is set with
numba.set_num_threads.
"""

import argparse
import importlib
import os
import sys
import time

import numpy as np

from common import load

ITERATIONS = (100, 100, 250)
N_NEIGHBORS, N_MID_NEAR, N_FURTHER, N_EXTRA = 10, 5, 20, 16
MAX_DISTANCE = 10.0


def make_data(n, d, clusters, seed=0):
    """Cells in Gaussian clusters of different sizes and spreads; returns (PCs, labels)."""
    rng = np.random.default_rng(seed)
    centers = rng.normal(0, 1.5, (clusters, d))
    spreads = rng.uniform(0.5, 1.5, clusters)
    weights = rng.dirichlet(np.full(clusters, 2.0))
    labels = rng.choice(clusters, n, p=weights)
    X = centers[labels] + spreads[labels, None] * rng.standard_normal((n, d))
    # Principal components, in decreasing order of variance, as the Python layer passes them.
    X -= X.mean(axis=0)
    _, _, vt = np.linalg.svd(X[rng.choice(n, min(n, 20000), replace=False)], full_matrices=False)
    return (X @ vt.T).astype(np.float32), labels


def nearest_neighbors(PCs, k):
    from sklearn.neighbors import NearestNeighbors
    nn = NearestNeighbors(n_neighbors=k + 1, algorithm="brute").fit(PCs)
    distances, indices = nn.kneighbors(PCs)
    return indices[:, 1:].astype(np.uint32), (distances[:, 1:] ** 2).astype(np.float32)


def tamul_run(embed, fn, PCs, neighbors, distances, num_threads, match_parallel, seed=0):
    N = len(PCs)
    n, m, f = N_NEIGHBORS, N_MID_NEAR, N_FURTHER
    u32 = np.uint32
    out = dict(
        embedding=np.zeros((N, 2), np.float32), momentum=np.zeros((N, 2), np.float32),
        velocity=np.zeros((N, 2), np.float32), gradients=np.zeros((N, 2), np.float32),
        average_distances=np.zeros(N, np.float32), neighbor_pairs=np.zeros((N, n), u32),
        mid_near_pairs=np.zeros((N, m), u32), further_pairs=np.zeros((N, f), u32),
        neighbor_pair_indices=np.zeros(2 * N * n, u32), neighbor_pair_indptr=np.zeros(N + 1, u32),
        mid_near_pair_indices=np.zeros(2 * N * m, u32), mid_near_pair_indptr=np.zeros(N + 1, u32),
        further_pair_indices=np.zeros(2 * N * f, u32), further_pair_indptr=np.zeros(N + 1, u32))
    kw = dict(PCs=PCs, **out, neighbors=neighbors, distances=distances, num_neighbors=n,
              num_extra_neighbors=neighbors.shape[1], num_mid_near_pairs=m, num_further_pairs=f,
              num_phase_1_iterations=ITERATIONS[0], num_phase_2_iterations=ITERATIONS[1],
              num_phase_3_iterations=ITERATIONS[2], learning_rate=1.0, seed=seed,
              match_parallel=match_parallel, neighbors_key="neighbors", num_threads=num_threads)
    if fn == "localmap":
        kw["max_distance"] = MAX_DISTANCE
    start = time.perf_counter()
    getattr(embed, fn)(**kw)
    return time.perf_counter() - start, out


def pair_list(pairs):
    N, m = pairs.shape
    return np.column_stack([np.repeat(np.arange(N), m), pairs.ravel()]).astype(np.int32)


def package():
    """The package's module: this script's own directory leaves the path for the import, since
    the script shares the package's name."""
    here = os.path.dirname(os.path.abspath(__file__))
    saved = sys.path[:]
    sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != here]
    try:
        return importlib.import_module("pacmap.pacmap")
    finally:
        sys.path[:] = saved


def package_run(fn, PCs, pairs):
    pm = package()
    args = (PCs, 2, *(pair_list(p) for p in pairs), 1.0, ITERATIONS, "pca", False, False, [], True)
    start = time.perf_counter()
    if fn == "pacmap":
        Y = pm.pacmap(*args)[0]
    else:
        Y = pm.localmap(*args, MAX_DISTANCE)[0]
    return time.perf_counter() - start, Y


def quality(PCs, labels, Y, rng):
    from sklearn.manifold import trustworthiness
    from sklearn.model_selection import cross_val_score
    from sklearn.neighbors import KNeighborsClassifier
    n = len(PCs)
    sub = rng.choice(n, min(n, 3000), replace=False)
    trust = trustworthiness(PCs[sub], Y[sub], n_neighbors=10)
    sub = rng.choice(n, min(n, 20000), replace=False)
    knn = cross_val_score(KNeighborsClassifier(10), Y[sub], labels[sub], cv=5).mean()
    t = rng.integers(0, n, (200000, 3))

    def order(Z):
        Z = Z.astype(np.float64)
        dij = ((Z[t[:, 0]] - Z[t[:, 1]]) ** 2).sum(1)
        dik = ((Z[t[:, 0]] - Z[t[:, 2]]) ** 2).sum(1)
        return dij < dik

    triplet = (order(PCs) == order(Y)).mean()
    return trust, knn, triplet


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=100000)
    parser.add_argument("--d", type=int, default=50)
    parser.add_argument("--clusters", type=int, default=30)
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--skip-localmap", action="store_true")
    args = parser.parse_args()

    import numba
    level, embed = load("embed")
    print(f"tamul level {level}; {args.n:,} cells x {args.d} PCs, {args.clusters} clusters; "
          f"pairs per cell {N_NEIGHBORS}/{N_MID_NEAR}/{N_FURTHER}; iterations {ITERATIONS}; "
          f"all threads = {args.threads}; load average {os.getloadavg()[0]:.1f}")
    PCs, labels = make_data(args.n, args.d, args.clusters)
    start = time.perf_counter()
    neighbors, distances = nearest_neighbors(PCs, N_EXTRA)
    print(f"neighbours: {time.perf_counter() - start:.1f} s")

    # Compile (or load) the package's numba functions outside the timings.
    small = slice(0, 500)
    _, warm = tamul_run(embed, "pacmap", PCs[small].copy(), *nearest_neighbors(PCs[small], N_EXTRA),
                        1, False)
    for fn in ("pacmap", "localmap"):
        package_run(fn, PCs[small].copy(), (warm["neighbor_pairs"], warm["mid_near_pairs"],
                                            warm["further_pairs"]))

    rng = np.random.default_rng(1)
    methods = ["pacmap"] if args.skip_localmap else ["pacmap", "localmap"]
    for fn in methods:
        results = {}
        for threads in (1, args.threads):
            best_tamul = best_ref = np.inf
            for _ in range(args.repeat):
                t_tamul, out = tamul_run(embed, fn, PCs, neighbors, distances, threads,
                                         match_parallel=False)
                best_tamul = min(best_tamul, t_tamul)
                # The further pairs sampled before the stage (LocalMAP rewrites them).
                pairs = (out["neighbor_pairs"], out["mid_near_pairs"],
                         tamul_run(embed, "pacmap", PCs, neighbors, distances, threads, False)[1]
                         ["further_pairs"] if fn == "localmap" else out["further_pairs"])
                numba.set_num_threads(threads)
                t_ref, Y = package_run(fn, PCs, pairs)
                best_ref = min(best_ref, t_ref)
            results[threads] = (out["embedding"], Y)
            print(f"{fn:9s} {threads:2d} thread(s): tamul {best_tamul:7.2f} s, package "
                  f"{best_ref:7.2f} s, ratio {best_ref / best_tamul:5.2f}")
        ours, theirs = results[args.threads]
        q_ours = quality(PCs, labels, ours, rng)
        q_theirs = quality(PCs, labels, theirs, rng)
        names = ("trustworthiness", "10-NN accuracy", "triplet accuracy")
        for name, a, b in zip(names, q_ours, q_theirs):
            print(f"{fn:9s} {name:17s}: tamul {a:.4f}, package {b:.4f}, difference {a - b:+.4f}")


if __name__ == "__main__":
    main()
