"""UMAP layout optimisation against umap-learn's (its classic stochastic gradient descent,
optimizer="compatibility"), from the same weighted graph and the same initial layout, at 1 thread
and at all threads, in one run. umap-learn runs its parallel layout (unseeded) and its seeded
serial layout; tamul runs its parallel form at all threads and its serial form at 1 thread. Each
side's inputs are prepared outside its timing, and numba compiles umap-learn's functions before
any timing. The load average is printed with the timings.
Ratios are umap-learn time / tamul time (above 1: tamul is faster). Quality: trustworthiness
(k = 15) of each layout, on a random subsample of cells when there are many.

    python bench/umap.py [--n 100000 1000000] [--k 15] [--epochs 200] [--repeat 1]
                         [--trust-sample 5000] [--cache DIR]

The graph: a Gaussian mixture in 10 dimensions, its exact k nearest neighbours (scikit-learn),
tamul's umap_fuzzy_weights of their distances, the fuzzy union W + W^T - W o W^T, and edges below
max / epochs dropped (as umap-learn drops them). The initial layout: the data's first two
principal components. Neighbour graphs are cached in --cache (default: the system's temporary
directory), as the exact search of 10^6 cells takes minutes.
"""

import argparse
import importlib.metadata
import os
import sys
import tempfile
import time

import numpy as np
import scipy.sparse

from common import load, timed

A, B = 1.5769434, 0.8950608  # umap-learn's curve for spread 1, min_dist 0.1
GAMMA, ALPHA, NEGATIVE_SAMPLES = 1.0, 1.0, 5


def import_umap_learn():
    """umap-learn's package, not this script, which shares its name and whose directory is on
    sys.path."""
    here = os.path.dirname(os.path.abspath(__file__))
    saved = sys.path[:]
    sys.path[:] = [p for p in sys.path if os.path.abspath(p or ".") != here]
    try:
        import umap.layouts
        import umap.umap_
    finally:
        sys.path[:] = saved
    return umap


def mixture(n, d=10, clusters=30, seed=0):
    rng = np.random.default_rng(seed)
    centers = rng.uniform(-8, 8, (clusters, d))
    which = rng.integers(0, clusters, n)
    scales = rng.uniform(0.5, 1.5, clusters)
    X = centers[which] + scales[which, None] * rng.standard_normal((n, d))
    return X.astype(np.float32), which


def neighbours(X, k, cache):
    path = os.path.join(cache, f"tamul-umap-bench-knn-{len(X)}-{X.shape[1]}-{k}.npz")
    if os.path.exists(path):
        saved = np.load(path)
        return saved["indices"], saved["distances"]
    from sklearn.neighbors import NearestNeighbors

    start = time.perf_counter()
    distances, indices = NearestNeighbors(n_neighbors=k + 1, n_jobs=-1).fit(X).kneighbors(X)
    print(f"  exact {k}-NN search: {time.perf_counter() - start:.1f} s (cached in {path})")
    # Each cell is its own nearest neighbour; drop that column.
    indices, distances = indices[:, 1:].astype(np.int64), distances[:, 1:].astype(np.float32)
    np.savez(path, indices=indices, distances=distances)
    return indices, distances


def fuzzy_graph(embed, indices, distances, epochs, threads):
    n, k = indices.shape
    weights = np.zeros(n * k, np.float32)
    embed.umap_fuzzy_weights(distances, weights, threads)
    W = scipy.sparse.csr_matrix((weights, indices.ravel(), np.arange(0, n * k + 1, k)), (n, n))
    P = (W + W.T - W.multiply(W.T)).tocoo()
    keep = P.data >= P.data.max() / epochs
    return P.row[keep].astype(np.int64), P.col[keep].astype(np.int64), P.data[keep].astype(np.float32)


def initial_layout(X):
    centred = X - X.mean(axis=0)
    _, _, vt = np.linalg.svd(centred[:: max(1, len(X) // 20000)], full_matrices=False)
    return np.ascontiguousarray((centred @ vt[:2].T).astype(np.float32))


def tamul_layout(embed, start, head, tail, weights, epochs, threads, seed=1):
    embed.umap_optimize(start, head, tail, weights, epochs, A, B, GAMMA, ALPHA, NEGATIVE_SAMPLES,
                        seed, threads)
    return start


def umap_learn_inputs(init, head, tail, weights, epochs, seed=1):
    """What umap-learn's layout optimisation takes, prepared as umap-learn prepares it (each
    column of the initial layout onto [0, 10], epochs per sample from the weights, 32-bit edge
    arrays, its random state), outside the timing as tamul's inputs are."""
    from umap.umap_ import make_epochs_per_sample

    lo, hi = init.min(axis=0), init.max(axis=0)
    start = np.ascontiguousarray((10.0 * (init - lo) / (hi - lo)).astype(np.float32))
    return dict(
        start=start, head=head.astype(np.int32), tail=tail.astype(np.int32),
        epochs_per_sample=make_epochs_per_sample(weights.astype(np.float64), epochs),
        rng_state=np.random.RandomState(seed).randint(-2**31 + 1, 2**31 - 1, 3).astype(np.int64))


def umap_learn_layout(inputs, epochs, parallel):
    from umap.layouts import optimize_layout_euclidean

    out = inputs["start"]
    return optimize_layout_euclidean(
        out, out, inputs["head"], inputs["tail"], epochs, len(out), inputs["epochs_per_sample"],
        A, B, inputs["rng_state"], GAMMA, ALPHA, NEGATIVE_SAMPLES, parallel=parallel,
        move_other=True, optimizer="compatibility")


def trust(X, Y, sample, k=15, seed=0):
    from sklearn.manifold import trustworthiness

    if len(X) > sample:
        rows = np.random.default_rng(seed).choice(len(X), sample, replace=False)
        X, Y = X[rows], Y[rows]
    return trustworthiness(X, Y, n_neighbors=k)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, nargs="+", default=[10**5, 10**6])
    parser.add_argument("--k", type=int, default=15)
    parser.add_argument("--epochs", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--trust-sample", type=int, default=5000)
    parser.add_argument("--cache", default=tempfile.gettempdir())
    args = parser.parse_args()

    import numba

    import_umap_learn()
    level, embed = load("embed")
    all_threads = os.cpu_count()
    print(f"level {level}; umap-learn {importlib.metadata.version("umap-learn")}, numba {numba.__version__}; "
          f"k {args.k}, {args.epochs} epochs, {NEGATIVE_SAMPLES} negative samples; "
          f"threads 1 and {all_threads}")
    # Compile umap-learn's layout functions before timing them.
    tiny = np.random.default_rng(0).standard_normal((50, 2)).astype(np.float32)
    edges = np.arange(50, dtype=np.int64)
    for parallel in (False, True):
        umap_learn_layout(umap_learn_inputs(tiny, edges, edges[::-1].copy(),
                                            np.ones(50, np.float32), 2), 2, parallel)

    for n in args.n:
        X, _ = mixture(n)
        indices, distances = neighbours(X, args.k, args.cache)
        start = time.perf_counter()
        head, tail, weights = fuzzy_graph(embed, indices, distances, args.epochs, all_threads)
        print(f"\n{n:,} cells, {len(head):,} edges (graph built in "
              f"{time.perf_counter() - start:.1f} s)")
        init = initial_layout(X)
        layouts = {}
        for threads in (1, all_threads):
            numba.set_num_threads(threads)
            t_ours, layouts[f"tamul-{threads}"] = timed(
                lambda start: tamul_layout(embed, start, head, tail, weights, args.epochs,
                                           threads),
                args.repeat, setup=init.copy)
            parallel = threads > 1
            t_ref, layouts[f"umap-learn-{threads}"] = timed(
                lambda inputs: umap_learn_layout(inputs, args.epochs, parallel), args.repeat,
                setup=lambda: umap_learn_inputs(init, head, tail, weights, args.epochs))
            form = "parallel" if parallel else "seeded serial"
            load_average = ", ".join(f"{value:.2f}" for value in os.getloadavg())
            print(f"  {threads:>2} thread(s): tamul {t_ours:7.3f} s; umap-learn ({form}) "
                  f"{t_ref:7.3f} s, ratio {t_ref / t_ours:5.2f}x (load average {load_average})")
        scores = {name: trust(X, Y, args.trust_sample) for name, Y in layouts.items()}
        print("  trustworthiness (k = 15"
              + (f", {args.trust_sample:,} sampled cells" if n > args.trust_sample else "") + "): "
              + ", ".join(f"{name} {score:.4f}" for name, score in scores.items()))


if __name__ == "__main__":
    main()
