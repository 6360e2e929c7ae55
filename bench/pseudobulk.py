"""Times groupstat's pseudobulk sums and counts and depthscale's depth scales against their peers.

Peers, measured in the same run on the same data:
  - pseudobulk sums: scipy.sparse's product of a groups x cells indicator matrix with the count
    matrix (CSR), against groupby_sum_csr; the same product with the CSC matrix against
    groupby_sum_csc (each cell in one group);
  - stored-entry counts: the indicator times the matrix's pattern (its data set to 1) against
    groupby_getnnz_csr and groupby_getnnz_csc;
  - depth scales: edgeR's calcNormFactors(method="TMM") times the library sizes, timed inside one
    R process (system.time around the call, not the data transfer), against calc_depthscale.
    Skipped when Rscript with edgeR is missing. scanpy's aggregate is timed too when scanpy is
    installed.

scipy runs single-threaded; ours at 1 thread and at --threads threads. Each time is the best of
--repeat runs. Ratios above 1 mean that ours is faster.

Usage: python bench/pseudobulk.py [--scale 0.05] [--threads N] [--repeat 3] [--tmm-scale 0.25]
The default sizes are 200,000 cells x 30,000 genes with 3e8 stored values in 500 groups (about
4 GiB for the matrix and its CSC copy), and 2,000 pseudobulk samples x 30,000 genes for the depth
scales; --scale multiplies the cell and stored-value counts, --tmm-scale the samples.
"""

import argparse
import os
import shutil
import subprocess
import tempfile
import time

import numpy as np
import scipy.sparse as sp

import tamul
from common import best, load, random_counts_csr


def pseudobulk_counts(num_samples, num_genes, seed=1):
    """Pseudobulk-like counts: log-normal gene means, depths varying fivefold, some changed genes."""
    rng = np.random.default_rng(seed)
    mean = np.exp(rng.normal(0.0, 2.0, num_genes)) * 5.0
    depth = np.exp(rng.uniform(-0.8, 0.8, num_samples))
    lam = depth[:, None] * mean[None, :]
    changed = rng.random(num_genes) < 0.1
    lam[:, changed] *= np.exp(rng.normal(0.0, 0.5, (num_samples, changed.sum())))
    return rng.poisson(lam).astype(np.int32)


R_TMM = r"""
suppressMessages(library(edgeR))
f <- file(commandArgs(TRUE)[1], "rb")
dims <- readBin(f, "integer", 3)
x <- matrix(readBin(f, "integer", dims[1] * dims[2]), nrow = dims[2])
lib <- readBin(f, "double", dims[1])
close(f)
best <- Inf
for (i in seq_len(dims[3])) {
  t <- system.time(nf <- calcNormFactors(x, lib.size = lib, method = "TMM", refColumn = 1))[["elapsed"]]
  best <- min(best, t)
}
cat(best, "\n")
cat(sprintf("%.17g", nf * lib), "\n")
"""


def edger_tmm(X, lib, repeat):
    """(best seconds inside R, depth scales) of edgeR's TMM with sample 0 as the reference."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "x.bin")
        with open(path, "wb") as f:
            f.write(np.array([X.shape[0], X.shape[1], repeat], np.int32).tobytes())
            f.write(np.ascontiguousarray(X, np.int32).tobytes())
            f.write(np.asarray(lib, np.float64).tobytes())
        script = os.path.join(tmp, "tmm.R")
        with open(script, "w") as f:
            f.write(R_TMM)
        out = subprocess.run(["Rscript", script, path], capture_output=True, text=True, check=True)
    lines = out.stdout.strip().splitlines()
    return float(lines[0]), np.array(lines[1].split(), np.float64)


def have_edger():
    if shutil.which("Rscript") is None:
        return False
    return subprocess.run(["Rscript", "-e", "suppressMessages(library(edgeR))"],
                          capture_output=True).returncode == 0


def report(rows):
    width = max(len(r[0]) for r in rows)
    print(f"{'':{width}}  {'peer s':>9}  {'ours 1t s':>9}  {'ours Nt s':>9}  {'x (1t)':>7}  {'x (Nt)':>7}")
    for name, peer, one, many in rows:
        print(f"{name:{width}}  {peer:9.4f}  {one:9.4f}  {many:9.4f}  {peer / one:7.2f}  {peer / many:7.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", type=int, default=200_000)
    parser.add_argument("--genes", type=int, default=30_000)
    parser.add_argument("--nnz", type=float, default=3e8)
    parser.add_argument("--groups", type=int, default=500)
    parser.add_argument("--samples", type=int, default=2_000)
    parser.add_argument("--scale", type=float, default=1.0,
                        help="multiplies --cells and --nnz (use e.g. 0.05 on a shared machine)")
    parser.add_argument("--tmm-scale", type=float, default=1.0, help="multiplies --samples")
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    level, groupstat = load("groupstat")
    _, depthscale = load("depthscale")
    num_cells = max(1, int(args.cells * args.scale))
    nnz = int(args.nnz * args.scale)
    num_genes, num_groups, T = args.genes, args.groups, args.threads
    print(f"tamul {level} from {os.path.dirname(tamul.__file__)}; {num_cells:,} cells x "
          f"{num_genes:,} genes, about {nnz:,} stored values, {num_groups} groups; {T} threads; "
          f"best of {args.repeat}")

    X = random_counts_csr(num_cells, num_genes, nnz)
    rng = np.random.default_rng(2)
    labels = rng.integers(0, num_groups, num_cells)
    order = np.argsort(labels, kind="stable").astype(np.uint32)
    group_ends = np.searchsorted(labels[order], np.arange(num_groups), side="right").astype(np.uint32)
    group_map = labels.astype(np.int32)
    indicator = sp.csr_matrix((np.ones(num_cells, np.int32), (labels, np.arange(num_cells))),
                              shape=(num_groups, num_cells))
    pattern = sp.csr_matrix((np.ones(X.nnz, np.int32), X.indices, X.indptr), shape=X.shape)
    out = np.empty((num_groups, num_genes), np.uint32)
    rows = []

    def ours(fn):
        return best(lambda: fn(1), args.repeat), best(lambda: fn(T), args.repeat)

    peer = best(lambda: indicator @ X, args.repeat)
    one, many = ours(lambda t: groupstat.groupby_sum_csr(X.data, X.indices, X.indptr, order, group_ends, out, t))
    assert (out == (indicator @ X).toarray()).all()
    rows.append(("sum CSR vs indicator @ X", peer, one, many))
    peer = best(lambda: indicator @ pattern, args.repeat)
    one, many = ours(lambda t: groupstat.groupby_getnnz_csr(X.indices, X.indptr, order, group_ends, out, t))
    rows.append(("counts CSR vs indicator @ pattern", peer, one, many))

    C = X.tocsc()
    pattern_c = pattern.tocsc()
    peer = best(lambda: indicator @ C, args.repeat)
    one, many = ours(lambda t: groupstat.groupby_sum_csc(C.data, C.indices, C.indptr, group_map, False, out, t))
    assert (out == (indicator @ X).toarray()).all()
    rows.append(("sum CSC vs indicator @ X", peer, one, many))
    peer = best(lambda: indicator @ pattern_c, args.repeat)
    one, many = ours(lambda t: groupstat.groupby_getnnz_csc(C.indices, C.indptr, group_map, False, out, t))
    rows.append(("counts CSC vs indicator @ pattern", peer, one, many))
    del C, pattern_c

    try:
        import anndata
        import scanpy as sc

        adata = anndata.AnnData(X.astype(np.float32))
        adata.obs["group"] = labels.astype(str)
        peer = best(lambda: sc.get.aggregate(adata, by="group", func="sum"), args.repeat)
        one, many = ours(lambda t: groupstat.groupby_sum_csr(X.data, X.indices, X.indptr, order, group_ends, out, t))
        rows.append(("sum CSR vs scanpy aggregate", peer, one, many))
    except ImportError:
        print("scanpy is not installed: its aggregate is not timed")
    report(rows)

    num_samples = max(2, int(args.samples * args.tmm_scale))
    P = pseudobulk_counts(num_samples, num_genes)
    lib = P.sum(1).astype(np.int64)
    scales = np.empty(num_samples, np.float32)
    print(f"\ndepth scales: {num_samples:,} samples x {num_genes:,} genes, reference sample 0")

    def run(t):
        depthscale.calc_depthscale(P, 0.3, 0.05, -1e10, 0, scales, lib, t)

    one, many = ours(run)
    if have_edger():
        peer, expected = edger_tmm(P, lib, args.repeat)
        differs = np.abs(scales / expected - 1)
        report([("calc_depthscale vs edgeR TMM", peer, one, many)])
        print(f"relative difference from edgeR: median {np.median(differs):.2e}, max {differs.max():.2e}")
    else:
        print(f"edgeR is not installed; ours: {one:.4f} s at 1 thread, {many:.4f} s at {T}")


if __name__ == "__main__":
    main()
