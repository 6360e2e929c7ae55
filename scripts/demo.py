"""tamul end to end: one synthetic single-cell data set, from an HDF5 file to a labelled UMAP.

    python scripts/demo.py [--cells 50000] [--genes 20000] [--million] [--threads N] [--out DIR]

The data set (scripts/demo_data.py) is generated once and cached in the output directory. The
pipeline reads it back with tamul's parallel HDF5 reader and runs every step of an analysis
through tamul's modules; NumPy, SciPy, scikit-learn and scikit-misc only do what no module covers
(the variance trend of the gene selection, the normalisation, the principal components, the fuzzy
union of the UMAP graph and the figures of merit). Every step is timed, and a figure compares its
result with the planted truth. The labelled UMAP goes to a PNG in the output directory. Before it
writes anything, the script estimates the memory that the run will need and stops when the machine
has less available.
"""

import argparse
import contextlib
import importlib
import multiprocessing
import os
import pathlib
import sys
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import demo_data  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
DEFAULT_OUT = ROOT / "demo-out"
MODULES = ("auxkit", "csrkit", "hdf5", "cellcheck", "varsel", "kmeans", "knn", "snn", "leiden",
           "embed", "harmonize", "groupstat", "depthscale", "doublets", "labels")

# Settings of the analysis.
MAX_MITO_FRACTION = 0.2
MIN_GENES = 200
NUM_HVG = 2000
NUM_PCS = 30
PCA_BLOCK = 8192               # rows of the normalised counts made dense at a time
NUM_NEIGHBORS = 15
# The variance trend of the gene selection: a local quadratic regression of log variance on log
# mean over this share of the genes around each one. A global curve misses the bend at low
# means, where most planted markers lie, and ranks them below genes that merely vary by batch.
TREND_SPAN = 0.3
# The graph that Leiden partitions keeps an edge between two cells only when they share at least
# this many of their 15 neighbours. Pairs that share one or two make nine tenths of the edges and
# most of the weight, and join cells of different types up to twice as often as the others; with
# them Leiden takes several times as long and, at low resolutions, settles on partitions that cut
# across the types.
MIN_SHARED_NEIGHBORS = 3
RESOLUTION = 1.0
SWEEP = (0.25, 0.5, 1.0, 2.0)
DOUBLET_GENES = 500
EXPECTED_DOUBLETS = 0.06       # the share of doublets that a loading of this many cells gives
UMAP_A, UMAP_B = 1.5769434, 0.8950608   # the UMAP curve for spread 1, min_dist 0.1
HARMONY = dict(max_iterations=10, max_clustering_iterations=20, block_proportion=0.05,
               tolerance=1e-4, early_stopping=True, clustering_tolerance=1e-5, theta=2.0,
               tau=0.0, alpha=0.2, sigma=0.1, chunk_size=256, seed=0)
PACMAP_ITERATIONS = (100, 100, 250)


def load_modules(level=None):
    """The modules of one level (the highest this CPU runs, or TAMUL_DEMO_LEVEL) as a namespace."""
    from tamul import _cpu

    level = level or os.environ.get("TAMUL_DEMO_LEVEL") or _cpu.supported_levels()[-1]
    return argparse.Namespace(level=level, **{name: importlib.import_module(f"tamul.{level}.{name}")
                                              for name in MODULES})


def one_blas_thread():
    """BLAS on one thread while tamul's own threads call it (k-means, neighbours, Harmony)."""
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:
        return contextlib.nullcontext()
    return threadpool_limits(limits=1, user_api="blas")


def blas_threads(num_threads):
    """BLAS on num_threads threads, for a large product that is the whole of a step."""
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:
        return contextlib.nullcontext()
    return threadpool_limits(limits=max(1, num_threads), user_api="blas")


class IterationLines:
    """A stream for Harmony's progress output that passes on only its lines about whole
    iterations (not those of every clustering round), indented."""

    def __init__(self, stream):
        self.stream = stream
        self.pending = ""

    def write(self, text):
        self.pending += text
        *lines, self.pending = self.pending.split("\n")
        for line in lines:
            if line.startswith(("Initialization", "Completed", "Reached")):
                self.stream.write("  " + line.split(":")[0] + "\n")
                self.stream.flush()
        return len(text)

    def flush(self):
        self.stream.flush()


class Report:
    """The table: one row per step with its time and a figure of what it achieved."""

    def __init__(self, verbose=True):
        self.rows = []
        self.figures = {}
        self.verbose = verbose

    @contextlib.contextmanager
    def step(self, name, what=""):
        if self.verbose:
            print(f"- {name}{': ' + what if what else ''} ...", flush=True)
        row = [name, 0.0, ""]
        start = time.perf_counter()
        yield row
        row[1] = time.perf_counter() - start
        self.rows.append(row)
        if self.verbose:
            print(f"  done in {row[1]:.2f} s{'; ' + row[2] if row[2] else ''}", flush=True)

    def table(self):
        width = max(len(r[0]) for r in self.rows)
        lines = [f"{'step':<{width}}  {'time (s)':>8}  result", f"{'-' * width}  {'-' * 8}  {'-' * 6}"]
        for name, seconds, figure in self.rows:
            lines.append(f"{name:<{width}}  {seconds:8.2f}  {figure}")
        total = sum(r[1] for r in self.rows)
        lines.append(f"{'total':<{width}}  {total:8.2f}")
        return "\n".join(lines)


# --- reading ---------------------------------------------------------------------------------------


def read_h5ad_like(m, path, num_threads):
    """X (CSR), obs names, var names and batches, read by tamul's hdf5 module. h5py only
    locates the datasets: their file offsets, and the file's address and length sizes."""
    import h5py

    fixed = ["X/data", "X/indices", "X/indptr", "obs/batch"]
    vlen = ["obs/_index", "var/_index"]
    with h5py.File(path, "r") as f:
        offset_size, length_size = f.id.get_create_plist().get_sizes()
        arrays = [np.empty(f[name].shape, f[name].dtype) for name in fixed]
        fixed_offsets = [f[name].id.get_offset() or 0 for name in fixed]
        vlen_offsets = [f[name].id.get_offset() or 0 for name in vlen]
        vlen_sizes = [f[name].size for name in vlen]
        shape = tuple(int(s) for s in f["X"].attrs["shape"])
    threads = max(1, num_threads)
    u64 = lambda v: np.array(v, np.uint64)  # noqa: E731
    none = u64([])
    fd = os.open(path, os.O_RDONLY)
    try:
        offsets, data = m.hdf5.read_all_datasets(
            fd, arrays, u64(fixed_offsets), none, none, none, u64([0] * (threads + 1)),
            u64(vlen_offsets), u64(vlen_sizes), length_size, offset_size, threads)
    finally:
        os.close(fd)
    names = []
    for o, d in zip(offsets, data):
        raw = d.tobytes()
        o = o.astype(np.int64)
        names.append([raw[o[i]:o[i + 1]].decode() for i in range(len(o) - 1)])
    X_data, X_indices, X_indptr, batch = arrays
    return dict(data=X_data, indices=X_indices, indptr=X_indptr, shape=shape, cells=names[0],
                genes=names[1], batch=batch, bytes=sum(a.nbytes for a in arrays))


# --- sparse helpers through csrkit -----------------------------------------------------------------


def select_rows(m, X, rows, num_threads):
    """Rows `rows` of the CSR triplet X (a dict of data, indices, indptr, shape)."""
    rows = np.asarray(rows, np.int64)
    lengths = np.diff(X["indptr"])[rows]
    Bp = np.zeros(len(rows) + 1, X["indptr"].dtype)
    np.cumsum(lengths, out=Bp[1:])
    Bj = np.empty(int(Bp[-1]), X["indices"].dtype)
    Bx = np.empty(int(Bp[-1]), X["data"].dtype)
    m.csrkit.csr_row_index(len(rows), rows, X["indptr"], X["indices"], X["data"].view(np.uint32),
                           Bp, Bj, Bx.view(np.uint32), num_threads)
    return dict(data=Bx, indices=Bj, indptr=Bp, shape=(len(rows), X["shape"][1]))


def select_columns(m, X, cols, num_threads):
    """Columns `cols` (ascending) of X; rows keep their order, so sorted rows stay sorted."""
    cols = np.asarray(cols, X["indices"].dtype)
    index = X["indptr"].dtype
    n_row, n_col = X["shape"]
    col_offsets = np.empty(n_col, index)
    Bp = np.empty(n_row + 1, index)
    m.csrkit.csr_column_index1(len(cols), cols, n_row, n_col, X["indptr"], X["indices"],
                               col_offsets, Bp, num_threads)
    order = np.argsort(cols, kind="stable").astype(np.int64)
    Bj = np.empty(int(Bp[-1]), index)
    Bx = np.empty(int(Bp[-1]), X["data"].dtype)
    m.csrkit.csr_column_index2(order, col_offsets, X["indptr"][-1], X["indptr"], X["indices"],
                               X["data"].view(np.uint32), Bp, Bj, Bx.view(np.uint32), num_threads)
    return dict(data=Bx, indices=Bj, indptr=Bp, shape=(n_row, len(cols)))


def scipy_csr(X):
    return sp.csr_matrix((X["data"], X["indices"], X["indptr"]), shape=X["shape"])


# --- figures of merit ------------------------------------------------------------------------------


def adjusted_rand(a, b):
    from sklearn.metrics import adjusted_rand_score
    return float(adjusted_rand_score(a, b))


def batch_mixing(neighbors, batch, num_batches):
    """Mean entropy of the batches among each cell's neighbours, over that of the batches'
    overall shares: 1 is perfect mixing, 0 neighbourhoods of one batch."""
    counts = np.zeros((len(neighbors), num_batches))
    nb = batch[neighbors]
    for b in range(num_batches):
        counts[:, b] = (nb == b).sum(axis=1)
    p = counts / counts.sum(axis=1, keepdims=True)
    with np.errstate(divide="ignore", invalid="ignore"):
        h = -np.nansum(np.where(p > 0, p * np.log(p), 0.0), axis=1)
    share = np.bincount(batch, minlength=num_batches) / len(batch)
    share = share[share > 0]
    return float(h.mean() / -(share * np.log(share)).sum())


def match_clusters(labels, truth):
    """The true type most cells of each cluster have."""
    K = int(labels.max()) + 1
    table = np.zeros((K, int(truth.max()) + 1), np.int64)
    np.add.at(table, (labels, truth), 1)
    return table.argmax(axis=1)


# --- gene selection --------------------------------------------------------------------------------


def variance_trend(log_mean, log_var):
    """The variance expected of a gene for its mean: a loess fit (local quadratic, span
    TREND_SPAN) of log10 variance on log10 mean, evaluated at every gene."""
    from skmisc.loess import loess

    model = loess(log_mean, log_var, span=TREND_SPAN, degree=2)
    model.fit()
    return model.outputs.fitted_values


def variable_genes(m, X, batch, num_batches, num_genes, num_threads):
    """The `num_genes` most variable genes of the counts X (CSR triplet), ascending. In each batch
    a gene's variance is taken over its counts clipped at the mean plus sqrt(cells) expected
    standard deviations and divided by the expected variance (`variance_trend`); genes are ranked
    by that in each batch, and by the median of their ranks over the batches."""
    T = num_threads
    n_genes = X["shape"][1]
    ranks = np.zeros((num_batches, n_genes))
    for b in range(num_batches):
        cells = np.flatnonzero(batch == b).astype(np.int64)
        nb = len(cells)
        mean = np.zeros(n_genes, np.float32)
        var = np.zeros(n_genes, np.float32)
        nonzero = np.zeros(n_genes, np.uint32)
        m.varsel.gene_mean_and_variance_csr(X["data"], X["indices"], X["indptr"], cells, nb,
                                            n_genes, mean, var, nonzero, T)
        # Expected variance for the mean: the local-regression trend in log-log space.
        ok = (var > 0) & (mean > 0)
        expected_sd = np.zeros(n_genes)
        expected_sd[ok] = np.sqrt(10 ** variance_trend(np.log10(mean[ok]), np.log10(var[ok])))
        clip = (mean + expected_sd * np.sqrt(nb)).astype(np.float32)
        sums = np.zeros(n_genes, np.float32)
        squares = np.zeros(n_genes, np.float32)
        m.varsel.clipped_sum_csr(X["data"], X["indices"], X["indptr"], nb, n_genes, cells, clip,
                                 sums, squares, T)
        with np.errstate(divide="ignore", invalid="ignore"):
            norm_var = (nb * mean.astype(np.float64) ** 2 + squares - 2 * mean * sums) / (
                (nb - 1) * expected_sd ** 2)
        norm_var[~ok] = 0
        ranks[b] = np.argsort(np.argsort(-norm_var))
    return np.sort(np.argsort(np.median(ranks, axis=0), kind="stable")[:num_genes])


# --- the pipeline ----------------------------------------------------------------------------------


def kmeans_layout(m, X, num_clusters, num_threads, seed=0):
    """k-means of the rows of X, and the cluster-grouped layout that knn needs."""
    n, d = X.shape
    out = dict(cluster_labels=np.zeros(n, np.uint32), centroids=np.zeros((num_clusters, d), np.float32),
               centroids_new=np.zeros((num_clusters, d), np.float32),
               num_cells_per_cluster=np.zeros(num_clusters, np.uint32),
               min_distances=np.zeros(n, np.float32), cell_norms=np.zeros(n, np.float32))
    count = m.kmeans.kmeans(X, **out, kmeans_barbar=True, num_init_iterations=5,
                            num_kmeans_iterations=10, tolerance=1e-4, oversampling_factor=2.0,
                            chunk_size=4096, seed=seed, is_mac=False, num_threads=num_threads)
    centroids = out["centroids_new"] if count % 2 else out["centroids"]
    order = np.argsort(out["cluster_labels"], kind="stable").astype(np.uint32)
    return dict(X=np.ascontiguousarray(X[order]), sorted_order=order,
                centroids=np.ascontiguousarray(centroids),
                num_cells_per_cluster=out["num_cells_per_cluster"], cell_norms=out["cell_norms"][order],
                labels=out["cluster_labels"], iterations=count)


def neighbours(m, layout, k, searched, num_threads):
    """knn_self over a k-means layout; rows back in cell order."""
    n = len(layout["X"])
    nbr = np.zeros((n, k), np.uint32)
    dist = np.zeros((n, k), np.float32)
    m.knn.knn_self(layout["X"], layout["sorted_order"], layout["centroids"],
                   layout["num_cells_per_cluster"], nbr, dist, layout["cell_norms"],
                   np.zeros((n, searched), np.float32), np.zeros((n, searched), np.uint32),
                   k, searched, 64, 16, False, num_threads)
    neighbors = np.empty_like(nbr)
    distances = np.empty_like(dist)
    neighbors[layout["sorted_order"]] = nbr
    distances[layout["sorted_order"]] = dist
    return neighbors, distances


def run_pipeline(path, num_threads, out_dir, m=None, verbose=True, picture=True):
    """Runs every step on the data set at `path`. Returns (report, results): the report holds
    the table's rows and a dict of the figures of merit."""
    m = m or load_modules()
    with one_blas_thread():
        return _run_pipeline(m, path, num_threads, out_dir, verbose, picture)


def _run_pipeline(m, path, num_threads, out_dir, verbose, picture):
    T = num_threads
    R = Report(verbose)
    fig = R.figures
    truth = demo_data.load_truth(path)

    with R.step("read HDF5 (hdf5)") as row:
        X = read_h5ad_like(m, path, T)
        n_cells, n_genes = X["shape"]
        row[2] = (f"{n_cells:,} cells x {n_genes:,} genes, {len(X['data']):,} entries, "
                  f"{X['bytes'] / 2**20:,.0f} MiB")
        if X["indptr"].dtype != X["indices"].dtype:
            # The modules take one index type for indices and indptr: the narrower one when the
            # entries can be counted in it.
            key = "indptr" if len(X["data"]) <= np.iinfo(X["indices"].dtype).max else "indices"
            wanted = X["indices"].dtype if key == "indptr" else X["indptr"].dtype
            converted = np.empty(len(X[key]), wanted)
            m.csrkit.cast(X[key], converted, T)
            X[key] = converted
    genes = X["genes"]
    batch = X["batch"].astype(np.uint32)
    num_batches = int(batch.max()) + 1

    with R.step("QC metrics and masks (cellcheck)") as row:
        mt = np.array([g.startswith("MT-") for g in genes], np.uint8)
        num_counts = np.zeros(n_cells, np.uint32)
        num_genes = np.zeros(n_cells, np.uint32)
        mito_fraction = np.zeros(n_cells, np.float32)
        m.cellcheck.cellcheck_metrics_csr(X["data"], X["indices"], X["indptr"], mt, num_counts,
                                          num_genes, mito_fraction, T)
        mito_ok = np.zeros(n_cells, np.uint8)
        m.cellcheck.mito_mask_csr(X["data"], X["indices"], X["indptr"], mt, MAX_MITO_FRACTION,
                                  mito_ok, T)
        malat1 = np.zeros(n_cells, np.uint8)
        malat1_gene = X["indices"].dtype.type(genes.index("MALAT1"))
        m.cellcheck.malat1_mask_csr(X["indices"], X["indptr"], malat1_gene, malat1, T)
        passed = mito_ok.astype(bool) & malat1.astype(bool) & (num_genes >= MIN_GENES)
        bad = truth["damaged"] | truth["no_malat1"]
        fig["qc_recall"] = float((~passed & bad).sum() / max(bad.sum(), 1))
        fig["qc_false"] = float((~passed & ~bad).sum() / max((~bad).sum(), 1))
        row[2] = (f"{(~passed).sum():,} cells fail; planted damaged/MALAT1-less cells caught: "
                  f"{fig['qc_recall']:.1%}, healthy cells lost: {fig['qc_false']:.2%}")

    with R.step("keep QC-passing cells (csrkit)") as row:
        keep = np.flatnonzero(passed)
        Q = select_rows(m, X, keep, T)
        del X
        qbatch = batch[keep]
        qtype = truth["true_type"][keep]
        qdoublet = truth["doublet"][keep]
        row[2] = f"{len(keep):,} cells"

    with R.step("doublet scores and calls (doublets)",
                f"co-expression of {DOUBLET_GENES} genes") as row:
        n = len(keep)
        all_counts = np.zeros(n_genes, np.uint32)
        m.auxkit.bin_count(Q["indices"], all_counts, T)
        dc = np.zeros(DOUBLET_GENES, np.uint32)
        ps = np.zeros(DOUBLET_GENES, np.float32)
        varsels = np.zeros(DOUBLET_GENES, np.uint32)
        k = m.doublets.get_varsels(all_counts, dc, ps, varsels, np.zeros(DOUBLET_GENES, np.float32),
                                   n, n_genes, DOUBLET_GENES)
        Y = select_columns(m, Q, varsels[:k], T)
        seed = 0
        max_nnz = m.doublets.get_simulated_doublets_max_nnz(Y["indptr"], n, seed)
        sim_indices = np.empty(max_nnz, Y["indices"].dtype)
        sim_indptr = np.empty(n + 1, Y["indptr"].dtype)
        m.doublets.simulate_doublets(Y["data"], Y["indices"], Y["indptr"], sim_indices, sim_indptr,
                                     n, seed)
        obs = np.empty((k, k), np.uint32)
        m.doublets.compute_obs(dc[:k], Y["indices"], Y["indptr"], obs, T)
        S = np.empty((k, k), np.float32)
        m.doublets.compute_S(obs, ps[:k], n, S, T)
        scores = np.empty(n, np.float32)
        m.doublets.compute_cxds(Y["indices"], Y["indptr"], S, scores, T)
        sim_scores = np.empty(n, np.float32)
        m.doublets.compute_cxds(sim_indices, sim_indptr, S, sim_scores, T)
        singlets = np.empty(n, np.uint8)
        order = np.empty(n, np.uint32)
        m.doublets.call_doublets(scores, np.float32(np.median(sim_scores)), None, order, singlets,
                                 None, EXPECTED_DOUBLETS, T)
        called = singlets == 0
        fig["doublet_recall"] = float((called & qdoublet).sum() / max(qdoublet.sum(), 1))
        fig["doublet_precision"] = float((called & qdoublet).sum() / max(called.sum(), 1))
        fig["doublet_base_rate"] = float(qdoublet.mean())
        from sklearn.metrics import roc_auc_score
        fig["doublet_auc"] = float(roc_auc_score(qdoublet, scores))
        row[2] = (f"{called.sum():,} called; recall {fig['doublet_recall']:.1%}, precision "
                  f"{fig['doublet_precision']:.1%} (injected: {fig['doublet_base_rate']:.1%} of cells), "
                  f"AUC {fig['doublet_auc']:.3f}")
        del Y, sim_indices, sim_indptr

    with R.step("drop called doublets (csrkit)") as row:
        keep2 = np.flatnonzero(~called)
        Q = select_rows(m, Q, keep2, T)
        qbatch, qtype, qdoublet = qbatch[keep2], qtype[keep2], qdoublet[keep2]
        n = len(keep2)
        row[2] = f"{n:,} cells"

    with R.step("highly variable genes (varsel)") as row:
        hvg = variable_genes(m, Q, qbatch, num_batches, NUM_HVG, T)
        planted = np.unique(truth["markers"])
        fig["hvg_marker_recall"] = float(np.isin(planted, hvg).mean())
        row[2] = f"{len(hvg):,} genes; planted markers among them: {fig['hvg_marker_recall']:.1%}"

    with R.step("normalise, principal components (NumPy/SciPy)",
                f"{NUM_HVG} genes, {NUM_PCS} components") as row:
        H = scipy_csr(select_columns(m, Q, hvg.astype(Q["indices"].dtype), T))
        totals = np.asarray(scipy_csr(Q).sum(axis=1), np.float64).ravel()
        # The normalised values are made again for each block of rows in each pass, so that no
        # copy of all of them is held beside the counts: the run's peak memory stays that of
        # selecting the rows of the counts, whatever share of the entries the genes hold.
        blocks = range(0, n, PCA_BLOCK)

        def normalised(a):
            """Rows a .. a + PCA_BLOCK - 1: log1p of the counts per 10^4 of the cell's total."""
            B = H[a:a + PCA_BLOCK].astype(np.float64)
            B.data = np.log1p(B.data * np.repeat(1e4 / totals[a:a + PCA_BLOCK], np.diff(B.indptr)))
            return B

        mu = sum(np.asarray(normalised(a).sum(axis=0)).ravel() for a in blocks) / n
        # The covariance from centred dense blocks of rows, through BLAS.
        cov = np.zeros((len(hvg), len(hvg)), np.float32)
        mu32 = mu.astype(np.float32)
        with blas_threads(T):
            for a in blocks:
                block = normalised(a).astype(np.float32).toarray() - mu32
                cov += block.T @ block
        cov = cov.astype(np.float64) / (n - 1)
        sd = np.sqrt(np.maximum(np.diag(cov), 1e-12))
        corr = cov / np.outer(sd, sd)
        import scipy.sparse.linalg
        w, V = scipy.sparse.linalg.eigsh(corr, k=NUM_PCS, which="LA", v0=np.ones(len(corr)))
        top = np.argsort(-w)
        w, V = w[top], V[:, top] / sd[:, None]
        PCs = np.empty((n, NUM_PCS), np.float32)
        for a in blocks:
            PCs[a:a + PCA_BLOCK] = normalised(a) @ V - mu @ V
        row[2] = f"{NUM_PCS} components explain {w.sum() / np.trace(corr):.1%} of the scaled variance"
        del H

    num_clusters_knn = max(8, int(np.sqrt(n)))
    searched = 8
    with R.step("k-means of the components (kmeans)") as row:
        L0 = kmeans_layout(m, PCs, num_clusters_knn, T)
        row[2] = f"{num_clusters_knn} clusters, {L0['iterations']} iterations"

    with R.step("neighbours before Harmony (knn)") as row:
        nbr0, _ = neighbours(m, L0, NUM_NEIGHBORS, searched, T)
        fig["mixing_before"] = batch_mixing(nbr0, qbatch, num_batches)
        row[2] = f"{NUM_NEIGHBORS} neighbours; batch mixing {fig['mixing_before']:.3f} (1 = perfect)"
        del L0

    with R.step("Harmony over the batches (harmonize)") as row, \
            contextlib.redirect_stdout(IterationLines(sys.stdout)):
        Z = np.empty_like(PCs)
        m.harmonize.normalize_rows(PCs, Z, T)
        k_h = int(min(100, max(10, n // 30)))
        Lh = kmeans_layout(m, Z, k_h, T)
        Yc = Lh["centroids"].copy()
        Rm = np.empty((n, k_h), np.float32)
        s = HARMONY
        m.harmonize.harmony(PCs, Z, Yc, Rm, qbatch, num_batches, s["max_iterations"],
                            s["max_clustering_iterations"], s["block_proportion"], s["tolerance"],
                            s["early_stopping"], s["clustering_tolerance"], s["theta"], s["tau"],
                            s["alpha"], s["sigma"], s["chunk_size"], s["seed"], verbose, T)
        row[2] = f"{k_h} soft clusters, {num_batches} batches"
        del Lh, Rm

    with R.step("neighbours after Harmony (kmeans, knn)") as row:
        L1 = kmeans_layout(m, Z, num_clusters_knn, T)
        nbrs, dists = neighbours(m, L1, NUM_NEIGHBORS, searched, T)
        fig["mixing_after"] = batch_mixing(nbrs, qbatch, num_batches)
        row[2] = f"batch mixing {fig['mixing_before']:.3f} -> {fig['mixing_after']:.3f}"
        del L1

    with R.step("shared-neighbour graph (snn)") as row:
        gptr = np.zeros(n + 1, np.int64)
        gidx, gw = m.snn.snn(nbrs, None, gptr, MIN_SHARED_NEIGHBORS, "neighbors", T)
        gidx64 = np.empty(len(gidx), np.int64)
        m.csrkit.cast(gidx, gidx64, T)
        row[2] = f"{len(gidx):,} edges (pairs sharing at least {MIN_SHARED_NEIGHBORS} neighbours)"

    with R.step("Leiden clustering (leiden)") as row:
        clusters = np.zeros(n, np.uint32)
        K, _, _ = m.leiden.leiden(gw, gidx64, gptr, nbrs, clusters, RESOLUTION, 10, 0, False)
        fig["ari"] = adjusted_rand(qtype, clusters)
        fig["num_clusters"] = int(K)
        fig["num_types"] = int(len(np.unique(qtype)))
        row[2] = f"{K} clusters for {fig['num_types']} cell types; ARI {fig['ari']:.3f}"

    with R.step("Leiden resolution sweep (leiden)",
                "resolutions " + ", ".join(f"{r:g}" for r in SWEEP)) as row:
        res = np.array(SWEEP, np.float32)
        sweep = np.zeros((len(res), n), np.uint32)
        counts = np.zeros(len(res), np.uint32)
        m.leiden.leiden_multiresolution(gw, gidx64, gptr, nbrs, sweep, counts, res, 10, 0, T)
        fig["sweep"] = [(float(r), int(c), adjusted_rand(qtype, labels))
                        for r, c, labels in zip(res, counts, sweep)]
        row[2] = ", ".join(f"{r:g}: {c} clusters ARI {a:.2f}" for r, c, a in fig["sweep"])
        del sweep

    with R.step("UMAP (embed)", "fuzzy weights, then the layout") as row:
        k = NUM_NEIGHBORS
        weights = np.zeros(n * k, np.float32)
        m.embed.umap_fuzzy_weights(np.sqrt(dists), weights, T)
        W = sp.csr_matrix((weights, nbrs.ravel().astype(np.int64), np.arange(0, n * k + 1, k)), (n, n))
        P = (W + W.T - W.multiply(W.T)).tocoo()
        epochs = 200 if n > 10000 else 500
        keep_e = P.data >= P.data.max() / epochs
        head, tail = P.row[keep_e].astype(np.int64), P.col[keep_e].astype(np.int64)
        umap = np.ascontiguousarray(Z[:, :2].copy())
        m.embed.umap_optimize(umap, head, tail, P.data[keep_e].astype(np.float32), epochs, UMAP_A,
                              UMAP_B, 1.0, 1.0, 5, 0, T)
        fig["umap_purity"] = layout_purity(umap, clusters)
        row[2] = (f"{len(head):,} edges, {epochs} epochs; 10 nearest cells in the layout: "
                  f"{fig['umap_purity']:.1%} in the cell's cluster")

    with R.step("PaCMAP (embed)", f"{sum(PACMAP_ITERATIONS)} iterations") as row:
        N = n
        u32 = np.uint32
        npairs, nmid, nfur = 10, 5, 20
        arrays = dict(
            embedding=np.zeros((N, 2), np.float32), momentum=np.zeros((N, 2), np.float32),
            velocity=np.zeros((N, 2), np.float32), gradients=np.zeros((N, 2), np.float32),
            average_distances=np.zeros(N, np.float32), neighbor_pairs=np.zeros((N, npairs), u32),
            mid_near_pairs=np.zeros((N, nmid), u32), further_pairs=np.zeros((N, nfur), u32),
            neighbor_pair_indices=np.zeros(2 * N * npairs, u32), neighbor_pair_indptr=np.zeros(N + 1, u32),
            mid_near_pair_indices=np.zeros(2 * N * nmid, u32), mid_near_pair_indptr=np.zeros(N + 1, u32),
            further_pair_indices=np.zeros(2 * N * nfur, u32), further_pair_indptr=np.zeros(N + 1, u32))
        m.embed.pacmap(PCs=Z, **arrays, neighbors=nbrs, distances=dists, num_neighbors=npairs,
                       num_extra_neighbors=nbrs.shape[1], num_mid_near_pairs=nmid,
                       num_further_pairs=nfur, num_phase_1_iterations=PACMAP_ITERATIONS[0],
                       num_phase_2_iterations=PACMAP_ITERATIONS[1],
                       num_phase_3_iterations=PACMAP_ITERATIONS[2], learning_rate=1.0, seed=0,
                       match_parallel=False, neighbors_key="neighbors", num_threads=T)
        pac = arrays["embedding"]
        fig["pacmap_purity"] = layout_purity(pac, clusters)
        row[2] = f"10 nearest cells in the layout: {fig['pacmap_purity']:.1%} in the cell's cluster"

    with R.step("pseudobulk and TMM factors (groupstat, depthscale)") as row:
        # One pseudobulk sample per cluster and batch.
        sample = clusters.astype(np.int64) * num_batches + qbatch
        order = np.argsort(sample, kind="stable").astype(np.uint32)
        num_samples = K * num_batches
        ends = np.searchsorted(sample[order], np.arange(num_samples), side="right").astype(np.uint32)
        bulk = np.zeros((num_samples, n_genes), np.uint32)
        m.groupstat.groupby_sum_csr(Q["data"], Q["indices"], Q["indptr"], order, ends, bulk, T)
        libs = bulk.sum(axis=1, dtype=np.int64)
        used = np.flatnonzero(libs > 0)
        X_b = np.ascontiguousarray(bulk[used])
        lib = libs[used].astype(np.float64)
        scale = np.zeros(len(used), np.float32)
        ref = int(np.argmin(np.abs(lib - np.quantile(lib, 0.75))))
        m.depthscale.calc_depthscale(X_b, 0.3, 0.05, -1e10, ref, scale, lib, T)
        factors = scale / lib
        fig["tmm_range"] = (float(factors.min()), float(factors.max()))
        row[2] = (f"{len(used)} samples (cluster x batch); TMM factors "
                  f"{factors.min():.2f} .. {factors.max():.2f}")

    with R.step("markers: detection, fold change, Pareto front (groupstat)") as row:
        order = np.argsort(clusters, kind="stable").astype(np.uint32)
        ends = np.searchsorted(clusters[order], np.arange(K), side="right").astype(np.uint32)
        det = np.zeros((K, n_genes), np.uint32)
        m.groupstat.groupby_getnnz_csr(Q["indices"], Q["indptr"], order, ends, det, T)
        total_det = det.sum(axis=0, dtype=np.uint64).astype(np.uint32)
        sizes = np.bincount(clusters, minlength=K).astype(np.uint32)
        rate = np.zeros((K, n_genes), np.float32)
        fold = np.zeros((K, n_genes), np.float32)
        pareto = np.zeros((K, n_genes), np.uint8)
        m.groupstat.get_detection_rate_and_fold_change_and_pareto_candidates(
            det, total_det, sizes, n, 0.2, 2.0, rate, fold, pareto, T)
        m.groupstat.pareto_front(rate, fold, pareto, T)
        matched = match_clusters(clusters, qtype)
        top, hits, shown = [], 0, 0
        for c in range(K):
            front = np.flatnonzero(pareto[c])
            best = front[np.argsort(-fold[c, front], kind="stable")][:5]
            top.append(best)
            planted = set(truth["markers"][matched[c]].tolist())
            hits += sum(int(g) in planted for g in best)
            shown += len(best)
        fig["marker_precision"] = hits / max(shown, 1)
        row[2] = (f"top {min(5, max((len(t) for t in top), default=0))} Pareto markers per cluster: "
                  f"{fig['marker_precision']:.1%} planted markers of the cluster's type")

    names = [f"{c}: {genes[top[c][0]]}" if len(top[c]) else str(c) for c in range(K)]
    png = None
    if picture:
        with R.step("plot with placed labels (labels)") as row:
            png = pathlib.Path(out_dir) / "umap.png"
            plot(m, umap, pac, clusters, qbatch, names, png)
            row[2] = f"{png}"

    results = dict(figures=fig, png=png, clusters=clusters, umap=umap, names=names)
    return R, results


def layout_purity(Y, clusters, sample=5000, k=10, seed=0):
    """Share of each sampled cell's k nearest cells in the layout that are in its own cluster
    (exact search in two dimensions)."""
    from sklearn.neighbors import NearestNeighbors

    rng = np.random.default_rng(seed)
    idx = rng.choice(len(Y), min(sample, len(Y)), replace=False)
    _, got = NearestNeighbors(n_neighbors=k + 1).fit(Y).kneighbors(Y[idx])
    return float((clusters[got[:, 1:]] == clusters[idx, None]).mean())


def plot(m, umap, pac, clusters, batch, names, png):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    K = int(clusters.max()) + 1
    cmap = plt.get_cmap("tab20", max(K, 2))
    colours = cmap(clusters % 20)
    fig, axes = plt.subplots(1, 3, figsize=(24, 8.5), gridspec_kw=dict(width_ratios=[1.6, 1, 1]))
    rng = np.random.default_rng(0)
    order = rng.permutation(len(umap))
    size = max(0.5, min(6.0, 30000 / len(umap)))
    ax = axes[0]
    ax.scatter(umap[order, 0], umap[order, 1], s=size, c=colours[order], linewidths=0, rasterized=True)
    ax.set_title("UMAP, Leiden clusters named by their top marker")
    centres = np.array([np.median(umap[clusters == c], axis=0) for c in range(K)])
    sample = order[:min(len(order), 3000)]
    m.labels.label(ax, centres[:, 0], centres[:, 1], names, umap[sample, 0], umap[sample, 1],
                   fontsize=8.0)
    ax = axes[1]
    bcols = plt.get_cmap("Set1")(batch)
    ax.scatter(umap[order, 0], umap[order, 1], s=size, c=bcols[order], linewidths=0, rasterized=True)
    ax.set_title("UMAP by batch (after Harmony)")
    ax = axes[2]
    ax.scatter(pac[order, 0], pac[order, 1], s=size, c=colours[order], linewidths=0, rasterized=True)
    ax.set_title("PaCMAP, Leiden clusters")
    for a in axes:
        a.set_xticks([])
        a.set_yticks([])
    fig.tight_layout()
    fig.savefig(png, dpi=90)
    plt.close(fig)


# --- memory ----------------------------------------------------------------------------------------

# The analysis's peak memory: the interpreter with its libraries, and the counts held twice while
# the cells that pass quality control are copied out of them (4-byte values and column numbers in
# both copies). From then on one copy is held, beside about 5 KB a cell of components, neighbours,
# graphs and layouts, which sets the peak only on few genes. Measured peaks (resident): 1.59 GB at
# 50,000 cells x 20,000 genes (94.1 million entries), 6.08 GB at 200,000 cells x 20,000 genes
# (376.1 million entries), 2.20 GB at 150,000 cells x 2,500 genes (132.3 million entries); these
# terms give 1.61, 6.12 and 2.22 GB for the entries written.
MEMORY_BASE = 100 * 2**20
BYTES_PER_ENTRY = 16
BYTES_PER_CELL = 5000


def available_memory():
    """MemAvailable of /proc/meminfo in bytes, or None where the system does not tell it."""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def memory_phases(num_genes, num_threads):
    """The peak memory of the analysis and of generating the data set, as a dict of name:
    (bytes, bytes per cell), the peak being bytes + bytes per cell x cells."""
    entries = demo_data.entries_per_cell(num_genes)
    fixed, per_cell = demo_data.generation_memory(num_genes, entries, num_threads)
    # The generator runs in a child process while this one, with its modules loaded, waits.
    return {"analysing it": (MEMORY_BASE, max(BYTES_PER_ENTRY * entries,
                                              BYTES_PER_ENTRY / 2 * entries + BYTES_PER_CELL)),
            "generating the data set": (MEMORY_BASE + fixed, per_cell)}


def check_memory(num_cells, num_genes, num_threads, generate, available):
    """(need, message): the bytes that the run needs at its peak, and a message saying why it does
    not fit in `available` bytes, or None when it fits (or `available` is None)."""
    phases = memory_phases(num_genes, num_threads)
    peaks = {name: fixed + per_cell * num_cells for name, (fixed, per_cell) in phases.items()
             if generate or not name.startswith("generating")}
    need = max(peaks.values())
    if available is None or need <= available:
        return need, None
    # Another cell count makes another data set, which has to be generated first.
    fitting = {name: (available - fixed) / per_cell for name, (fixed, per_cell) in phases.items()}
    largest = int(max(min(fitting.values()), 0) // 1000 * 1000)
    message = (f"not enough memory: {num_cells:,} cells x {num_genes:,} genes need about "
               f"{need / 1e9:.1f} GB ("
               + ", ".join(f"{name}: {peak / 1e9:.1f} GB" for name, peak in peaks.items())
               + f"), and {available / 1e9:.1f} GB is available (MemAvailable in /proc/meminfo). ")
    if largest >= 1000:
        message += f"The largest --cells that fits is {largest:,}."
    elif fitting["generating the data set"] < fitting["analysing it"]:
        message += ("Not even --cells 1,000 fits; fewer --threads generate the data set in less "
                    "memory.")
    else:
        message += "Not even --cells 1,000 fits."
    return need, message


# --- the data set ----------------------------------------------------------------------------------


def dataset_path(out_dir, num_cells, num_genes, seed=0):
    name = f"synthetic-v{demo_data.VERSION}-{num_cells}x{num_genes}-seed{seed}.h5"
    return pathlib.Path(out_dir) / name


def write_dataset(*args, **kwargs):
    """demo_data.write_dataset without its result, which a child process would send back."""
    demo_data.write_dataset(*args, **kwargs)


def ensure_dataset(out_dir, num_cells, num_genes, num_threads, verbose=True, **options):
    """The cached data set's path; generated first when it is not there."""
    path = dataset_path(out_dir, num_cells, num_genes, options.get("seed", 0))
    if path.exists():
        if verbose:
            print(f"using the cached data set {path}")
        return path
    if verbose:
        print(f"generating {num_cells:,} cells x {num_genes:,} genes into {path}")
    start = time.perf_counter()
    # In a child process: the memory that the generator's threads leave to the allocator goes back
    # to the system when it ends, instead of staying beside the analysis.
    with ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as child:
        child.submit(write_dataset, path, num_cells, num_genes, num_threads=num_threads,
                     quiet=not verbose, **options).result()
    if verbose:
        print(f"generated in {time.perf_counter() - start:.1f} s "
              f"({path.stat().st_size / 2**20:,.0f} MiB)")
    return path


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--cells", type=int, default=50_000, help="cells of the data set (default 50,000)")
    p.add_argument("--genes", type=int, default=20_000, help="genes of the data set (default 20,000)")
    p.add_argument("--million", action="store_true",
                   help="10^6 cells (a 14 GB file; the analysis needs about 30 GB of memory)")
    p.add_argument("--threads", type=int, default=os.cpu_count() or 1,
                   help="threads for every step (default: all cores)")
    p.add_argument("--out", type=pathlib.Path, default=DEFAULT_OUT,
                   help=f"directory for the cached data set and the picture (default {DEFAULT_OUT})")
    args = p.parse_args(argv)
    if args.threads < 1 or args.cells < 100 or args.genes < 1:
        p.error("--threads must be at least 1, --cells at least 100 and --genes positive")
    cells = 1_000_000 if args.million else args.cells
    # Nothing is written before the memory is known to suffice.
    available = available_memory()
    try:
        need, problem = check_memory(cells, args.genes, args.threads,
                                     not dataset_path(args.out, cells, args.genes).exists(),
                                     available)
    except ValueError as e:
        p.error(str(e))
    if problem:
        p.exit(1, f"{p.prog}: {problem}\n")
    args.out.mkdir(parents=True, exist_ok=True)
    m = load_modules()
    print(f"tamul.{m.level}, {args.threads} threads; memory: about {need / 1e9:.1f} GB needed"
          + (f", {available / 1e9:.1f} GB available" if available is not None else ""))
    start = time.perf_counter()
    path = ensure_dataset(args.out, cells, args.genes, args.threads)
    report, results = run_pipeline(path, args.threads, args.out, m)
    print()
    print(report.table())
    print()
    print(f"pipeline {time.perf_counter() - start:.1f} s in all; picture: {results['png']}")


if __name__ == "__main__":
    main()
