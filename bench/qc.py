"""Times cellcheck's per-cell metrics and varsel's per-gene mean and variance against their peers.

Peers, measured in the same run on the same matrix:
  - per-cell metrics: scipy.sparse's X.sum(1) + X.getnnz(1) + the mitochondrial sums X @ mt
    (a 0/1 vector over genes), against one call of cellcheck_metrics_{csr,csc};
  - per-gene mean and variance: sklearn.utils.sparsefuncs.mean_variance_axis(X, axis=0), against
    gene_mean_and_variance_{csr,csc} over all cells. mean_variance_axis turns an integer matrix
    into float64 first, so for int32 counts it is timed on the float32 copy of the same values,
    which it handles faster.

The peers run single-threaded; ours runs at 1 thread and at --threads threads. Each time is the
best of --repeat runs. Ratios above 1 mean that ours is faster. None of the timed code calls BLAS.

Usage: python bench/qc.py [--scale 0.05] [--threads N] [--repeat 3]
The default size is 200,000 cells x 30,000 genes with 3e8 stored values (about 8 GiB of
memory in all); --scale multiplies the cell and stored-value counts.
"""

import argparse
import os
import sys

import numpy as np
from sklearn.utils.sparsefuncs import mean_variance_axis

import tamul
from common import best, load, random_counts_csr


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", type=int, default=200_000)
    parser.add_argument("--genes", type=int, default=30_000)
    parser.add_argument("--nnz", type=float, default=3e8)
    parser.add_argument("--scale", type=float, default=1.0,
                        help="multiplies --cells and --nnz (use e.g. 0.05 on a shared machine)")
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    level, cellcheck = load("cellcheck")
    _, varsel = load("varsel")
    num_cells = max(1, int(args.cells * args.scale))
    num_genes = args.genes
    nnz = int(args.nnz * args.scale)
    print(f"tamul {level} from {os.path.dirname(tamul.__file__)}; {num_cells:,} cells x "
          f"{num_genes:,} genes, about {nnz:,} stored values; {args.threads} threads; best of "
          f"{args.repeat}")

    X_int = random_counts_csr(num_cells, num_genes, nnz, canonical=True)
    X_f32 = X_int.astype(np.float32)  # the same values; also what mean_variance_axis is given
    mt = np.zeros(num_genes, np.uint8)
    mt[:13] = 1
    rows = []
    for layout in ("csr", "csc"):
        if layout == "csc":
            X_int, X_f32 = X_int.tocsc(), X_f32.tocsc()
        for dtype in (np.int32, np.float32):
            X = X_int if dtype == np.int32 else X_f32
            Xf = X_f32
            mt_vector = mt.astype(X.dtype)
            num_counts = np.empty(num_cells, np.uint32)
            num_genes_per_cell = np.empty(num_cells, np.uint32)
            mito_fraction = np.empty(num_cells, np.float32)
            metrics = getattr(cellcheck, f"cellcheck_metrics_{layout}")

            def peer_metrics():
                X.sum(1)
                X.getnnz(1)
                X @ mt_vector

            def ours_metrics(threads):
                return lambda: metrics(X.data, X.indices, X.indptr, mt, num_counts,
                                       num_genes_per_cell, mito_fraction, threads)

            mean = np.empty(num_genes, np.float32)
            var = np.empty(num_genes, np.float32)
            nonzero = np.empty(num_genes, np.uint32)
            moments = getattr(varsel, f"gene_mean_and_variance_{layout}")

            def ours_moments(threads):
                return lambda: moments(X.data, X.indices, X.indptr, None, num_cells, num_genes,
                                       mean, var, nonzero, threads)

            for what, peer, ours in [
                ("per-cell metrics", peer_metrics, ours_metrics),
                ("mean and variance", lambda: mean_variance_axis(Xf, axis=0), ours_moments),
            ]:
                t_peer = best(peer, args.repeat)
                t_one = best(ours(1), args.repeat)
                t_all = best(ours(args.threads), args.repeat)
                rows.append((np.dtype(dtype).name, layout, what, t_peer, t_one, t_all))
                print(f"{rows[-1][0]:8} {layout} {what:18} peer {t_peer:8.3f} s | 1 thread "
                      f"{t_one:8.3f} s  x{t_peer / t_one:6.2f} | {args.threads} threads "
                      f"{t_all:8.3f} s  x{t_peer / t_all:6.2f}", flush=True)

    worst_one = min(r[3] / r[4] for r in rows)
    worst_all = min(r[3] / r[5] for r in rows)
    print(f"smallest ratio: x{worst_one:.2f} at 1 thread (goal 1.5), x{worst_all:.2f} at "
          f"{args.threads} threads (goal 8)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
