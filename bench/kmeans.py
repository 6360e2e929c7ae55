"""kmeans against scikit-learn's KMeans (algorithm="lloyd") and, when it is installed, faiss-cpu's
Kmeans: the same float32 data, the same initial centroids and the same number of Lloyd
iterations, at 1 thread and at all threads, in one run. Then k-means|| seeding against
scikit-learn's k-means++ (kmeans_plusplus), with the inertia that 10 Lloyd iterations reach from
each. Ratios are reference time / tamul time (above 1: tamul is faster).

    python bench/kmeans.py [--n 1000000] [--d 50] [--k 100 1000] [--iterations 10]
                           [--chunk-size 4096] [--repeat 1]

BLAS runs single-threaded inside tamul's and scikit-learn's Lloyd iterations (each parallelises
over cells itself); the BLAS libraries and their settings are printed first. faiss runs in a
child process: its own OpenMP runtime and BLAS, loaded beside scikit-learn's, slow both down.
"""

import argparse
import importlib
import os
import subprocess
import sys
import tempfile

import numpy as np
from threadpoolctl import threadpool_info, threadpool_limits

from tamul import _cpu

from common import timed


def make_data(n, d, seed=0):
    rng = np.random.default_rng(seed)
    centers = rng.uniform(-5, 5, (200, d))
    which = rng.integers(0, len(centers), n)
    return (centers[which] + rng.standard_normal((n, d))).astype(np.float32)


def inertia(X, centroids, labels):
    total = 0.0
    for start in range(0, len(X), 100000):
        block = X[start:start + 100000].astype(np.float64)
        diff = block - centroids[labels[start:start + 100000]].astype(np.float64)
        total += float((diff * diff).sum())
    return total


class Tamul:
    def __init__(self, level, X, k, chunk_size, oversampling_factor=2.0, init_iterations=5):
        self.oversampling_factor = oversampling_factor
        self.init_iterations = init_iterations
        self.km = importlib.import_module(f"tamul.{level}.kmeans")
        self.X = X
        self.k = k
        self.chunk_size = chunk_size
        n, d = X.shape
        self.labels = np.zeros(n, np.uint32)
        self.centroids = np.zeros((k, d), np.float32)
        self.centroids_new = np.zeros((k, d), np.float32)
        self.counts = np.zeros(k, np.uint32)
        self.min_distances = np.zeros(n, np.float32)
        self.cell_norms = np.zeros(n, np.float32)

    def run(self, iterations, threads, barbar=False, seed=0):
        count = self.km.kmeans(
            self.X, self.labels, self.centroids, self.centroids_new, self.counts,
            self.min_distances, self.cell_norms, kmeans_barbar=barbar,
            num_init_iterations=self.init_iterations, num_kmeans_iterations=iterations,
            tolerance=-1.0, oversampling_factor=self.oversampling_factor,
            chunk_size=self.chunk_size, seed=seed, is_mac=False, num_threads=threads)
        final = self.centroids_new if count % 2 else self.centroids
        return final.copy(), self.labels.copy()

    def seeds(self, threads, barbar, seed=0):
        # With one iteration the array passed as centroids still holds the seeding's centroids.
        self.run(1, threads, barbar, seed)
        return self.centroids.copy()


def faiss_worker(directory, k, iterations, threads, repeat):
    """Child process: times faiss.Kmeans from the saved centroids and prints the seconds."""
    import faiss

    X = np.load(os.path.join(directory, "X.npy"))
    init = np.load(os.path.join(directory, f"init{k}.npy"))
    faiss.omp_set_num_threads(threads)
    model = faiss.Kmeans(X.shape[1], k, niter=iterations, max_points_per_centroid=len(X),
                         verbose=False, seed=1)
    seconds, _ = timed(lambda: model.train(X, init_centroids=init), repeat)
    print(seconds)


def faiss_version():
    result = subprocess.run([sys.executable, "-c", "import faiss; print(faiss.__version__)"],
                            capture_output=True, text=True)
    return result.stdout.strip() if result.returncode == 0 else None


def time_faiss(directory, k, iterations, threads, repeat):
    result = subprocess.run(
        [sys.executable, __file__, "--faiss-worker", directory, "--k", str(k),
         "--iterations", str(iterations), "--threads", str(threads), "--repeat", str(repeat)],
        capture_output=True, text=True, check=True)
    return float(result.stdout.strip())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=10**6)
    parser.add_argument("--d", type=int, default=50)
    parser.add_argument("--k", type=int, nargs="+", default=[100, 1000])
    parser.add_argument("--iterations", type=int, default=10)
    parser.add_argument("--chunk-size", type=int, default=4096)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--oversampling-factor", type=float, default=2.0)
    parser.add_argument("--init-iterations", type=int, default=5)
    parser.add_argument("--faiss-worker", help=argparse.SUPPRESS)
    parser.add_argument("--threads", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.faiss_worker:
        faiss_worker(args.faiss_worker, args.k[0], args.iterations, args.threads, args.repeat)
        return

    from sklearn.cluster import KMeans, kmeans_plusplus

    faiss = faiss_version()
    scratch = tempfile.TemporaryDirectory()

    level = _cpu.supported_levels()[-1]
    all_threads = os.cpu_count()
    X = make_data(args.n, args.d)
    print(f"level {level}; X {args.n:,} x {args.d} float32; {args.iterations} iterations; "
          f"chunk_size {args.chunk_size:,}; threads 1 and {all_threads}")
    settings = [f"{key}={value}" for key, value in sorted(os.environ.items())
                if key.startswith(("OPENBLAS", "OMP_", "MKL_", "GOMP"))]
    print("environment: " + (", ".join(settings) or "no BLAS or OpenMP variables set"))
    for lib in threadpool_info():
        print(f"  {lib['user_api']}: {lib['prefix']} {lib.get('version')} "
              f"{lib.get('architecture', '')} {lib.get('threading_layer', '')}, "
              f"{lib['num_threads']} threads")
    print(f"faiss: {'faiss-cpu ' + faiss if faiss else 'not installed'}")
    print(f"k-means||: oversampling_factor {args.oversampling_factor}, "
          f"num_init_iterations {args.init_iterations}")
    if faiss:
        np.save(os.path.join(scratch.name, "X.npy"), X)

    for k in args.k:
        ours = Tamul(level, X, k, args.chunk_size, args.oversampling_factor,
                     args.init_iterations)
        # BLAS single-threaded here too: a multi-threaded sgemm inside every worker would leave
        # BLAS threads spinning into the first timed run.
        with threadpool_limits(limits=1, user_api="blas"):
            init = ours.seeds(all_threads, barbar=False, seed=1)
        if faiss:
            np.save(os.path.join(scratch.name, f"init{k}.npy"), init)
        print(f"\nk = {k:,}, Lloyd iterations from the same centroids")
        for threads in (1, all_threads):
            with threadpool_limits(limits=1, user_api="blas"):
                t_ours, (final, labels) = timed(
                    lambda: ours.run(args.iterations, threads, seed=1), args.repeat)
            ours_inertia = inertia(X, final, labels)
            with threadpool_limits(limits=threads, user_api="openmp"):
                t_sk, model = timed(lambda: KMeans(
                    n_clusters=k, init=init, n_init=1, max_iter=args.iterations, tol=0,
                    algorithm="lloyd").fit(X), args.repeat)
            line = (f"  {threads:>2} thread(s): tamul {t_ours:7.3f} s; scikit-learn {t_sk:7.3f} s, "
                    f"ratio {t_sk / t_ours:5.2f}x (inertia rel. diff "
                    f"{abs(ours_inertia - model.inertia_) / model.inertia_:.1e})")
            if faiss:
                t_fa = time_faiss(scratch.name, k, args.iterations, threads, args.repeat)
                line += f"; faiss {t_fa:7.3f} s, ratio {t_fa / t_ours:5.2f}x"
            print(line)

        print(f"k = {k:,}, seeding: k-means|| (tamul) against k-means++ (scikit-learn)")
        # Quality: the inertia that the same Lloyd iterations reach from each seeding.
        with threadpool_limits(limits=1, user_api="blas"):
            final, labels = ours.run(args.iterations, all_threads, True, seed=2)
        barbar_inertia = inertia(X, final, labels)
        pp_init, _ = kmeans_plusplus(X, k, random_state=2)
        with threadpool_limits(limits=all_threads, user_api="openmp"):
            pp_model = KMeans(n_clusters=k, init=pp_init, n_init=1, max_iter=args.iterations,
                              tol=0, algorithm="lloyd").fit(X)
        print(f"  inertia after {args.iterations} iterations from k-means|| seeds: "
              f"{barbar_inertia / pp_model.inertia_:.4f} of that from k-means++ seeds")
        for threads in (1, all_threads):
            # Seeding time: a one-iteration call with k-means|| less the same call seeded at
            # random (a few row copies).
            with threadpool_limits(limits=1, user_api="blas"):
                t_random, _ = timed(lambda: ours.run(1, threads, False, seed=2), args.repeat)
                t_barbar, _ = timed(lambda: ours.run(1, threads, True, seed=2), args.repeat)
            t_seed = max(t_barbar - t_random, 1e-9)
            with threadpool_limits(limits=threads):
                t_pp, _ = timed(lambda: kmeans_plusplus(X, k, random_state=2), args.repeat)
            print(f"  {threads:>2} thread(s): k-means|| {t_seed:7.3f} s; k-means++ {t_pp:7.3f} s, "
                  f"ratio {t_pp / t_seed:5.2f}x")


if __name__ == "__main__":
    main()
