"""A synthetic single-cell count matrix with a known truth, written as an HDF5 file.

Cells belong to cell types grouped in lineages; each type raises its own marker genes and its
lineage's genes. Counts are negative-binomial around a per-cell depth, with mitochondrial genes
and a MALAT1-like gene at realistic shares. Three batches shift every gene's expression and the
depth. A few cells are damaged (most of their counts mitochondrial), a few lack the MALAT1-like
gene, and a known set of doublets (two cells' counts summed) is injected.

The file is laid out as single-cell tools lay out a CSR matrix: `X/data` (float32),
`X/indices` (int32), `X/indptr` (int64), the shape in the attributes of `X`, cell and gene names
as variable-length strings in `obs/_index` and `var/_index`, the batch in `obs/batch`. Datasets
are stored contiguously, so a reader can locate them by file offset. The truth lives beside them:
`obs/true_type`, `obs/doublet`, `obs/damaged`, `obs/no_malat1`, `uns/markers` and `uns/type_names`.

Only NumPy, SciPy and h5py are needed; generation runs in threads (NumPy's random generators and
ufuncs release the interpreter lock), each chunk of cells drawing from its own seeded stream so
the file does not depend on the thread count.
"""

import os
import pathlib
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import scipy.sparse as sp

NUM_MITO = 13
MITO_NAMES = ["ND1", "ND2", "CO1", "CO2", "ATP8", "ATP6", "CO3", "ND3", "ND4L", "ND4", "ND5",
              "ND6", "CYB"]
DISPERSION = 4.0          # NB size r: variance = mu + mu^2 / r
MITO_SHARE = 0.05         # mitochondrial share of a healthy cell's counts
DAMAGED_MITO_SHARE = 0.45
MALAT1_SHARE = 0.03
CHUNK = 1000              # cells per generated chunk
VERSION = 1               # part of the cached file's name: raise it when the model changes


class Progress:
    """Prints `label: done/total` on one line that is rewritten on a terminal, or at every tenth
    of the way otherwise."""

    def __init__(self, label, total, stream=None):
        self.label, self.total = label, max(int(total), 1)
        self.stream = stream or sys.stdout
        self.tty = self.stream.isatty()
        self.start = time.perf_counter()
        self.last_tenth = -1

    def update(self, done):
        elapsed = time.perf_counter() - self.start
        text = f"  {self.label}: {done:,}/{self.total:,} ({100 * done / self.total:3.0f}%), {elapsed:.1f} s"
        if self.tty:
            print("\r" + text, end="", file=self.stream, flush=True)
        else:
            tenth = 10 * done // self.total
            if tenth > self.last_tenth:
                self.last_tenth = tenth
                print(text, file=self.stream, flush=True)

    def finish(self):
        if self.tty:
            print(file=self.stream, flush=True)


def plan(num_cells, num_genes, num_types=30, num_lineages=6, num_batches=3, doublet_rate=0.06,
         damaged_rate=0.02, no_malat1_rate=0.01, markers_per_type=20, genes_per_lineage=30,
         seed=0):
    """The truth of a data set: every cell's type, batch, depth and flags, the expression profile
    of every type and the factors of every batch. Returns a dict of arrays."""
    if num_genes < NUM_MITO + 1 + num_types * markers_per_type + num_lineages * genes_per_lineage + 100:
        raise ValueError(f"{num_genes} genes are too few for {num_types} cell types")
    rng = np.random.default_rng(seed)
    genes = np.arange(num_genes)
    mito = genes[num_genes - NUM_MITO - 1: num_genes - 1]
    malat1 = num_genes - 1
    ordinary = num_genes - NUM_MITO - 1

    # Baseline share of every ordinary gene: log-normal, so most genes are rarely detected.
    base = rng.lognormal(0.0, 1.5, ordinary)
    base /= base.sum()

    # Marker genes come from the better-expressed half, so that they are seen when raised.
    # The very top genes are left out: raised further they would take most of a cell's counts.
    low, high = np.quantile(base, [0.5, 0.9])
    pool = rng.permutation(np.flatnonzero((base > low) & (base < high)))
    need = num_types * markers_per_type + num_lineages * genes_per_lineage
    if len(pool) < need:
        raise ValueError(f"{num_genes} genes are too few for {num_types} cell types")
    markers = np.sort(pool[: num_types * markers_per_type].reshape(num_types, markers_per_type), axis=1)
    lineage_genes = pool[num_types * markers_per_type: need].reshape(num_lineages, genes_per_lineage)
    lineage_of = np.arange(num_types) * num_lineages // num_types

    # A lineage shifts every gene a little and raises its own genes; a type within it raises
    # only its markers, so the types of one lineage lie closer together than the lineages.
    lineage_shift = rng.lognormal(0.0, 0.12, (num_lineages, ordinary))
    profiles = np.empty((num_types, num_genes), np.float64)
    for t in range(num_types):
        p = base * lineage_shift[lineage_of[t]] * rng.lognormal(0.0, 0.04, ordinary)
        p[lineage_genes[lineage_of[t]]] *= rng.uniform(3.0, 6.0, genes_per_lineage)
        p[markers[t]] *= rng.uniform(3.0, 10.0, markers_per_type)
        p *= (1.0 - MITO_SHARE - MALAT1_SHARE) / p.sum()
        profiles[t, :ordinary] = p
        profiles[t, mito] = MITO_SHARE * rng.dirichlet(np.full(NUM_MITO, 5.0))
        profiles[t, malat1] = MALAT1_SHARE

    batch_factors = rng.lognormal(0.0, 0.25, (num_batches, num_genes))
    batch_factors[:, mito] = 1.0
    batch_factors[:, malat1] = 1.0
    batch_depth = np.linspace(0.8, 1.25, num_batches)

    # Cells are stored batch after batch, as samples are concatenated.
    batch = (np.arange(num_cells) * num_batches // num_cells).astype(np.int32)
    proportions = rng.dirichlet(np.full(num_types, 3.0))
    true_type = rng.choice(num_types, num_cells, p=proportions).astype(np.int32)
    depth = rng.lognormal(np.log(2500.0), 0.45, num_cells) * batch_depth[batch]

    doublet = rng.random(num_cells) < doublet_rate
    partner_type = np.where(doublet, rng.choice(num_types, num_cells, p=proportions), -1).astype(np.int32)
    partner_depth = rng.lognormal(np.log(2500.0), 0.45, num_cells) * batch_depth[batch]
    damaged = ~doublet & (rng.random(num_cells) < damaged_rate)
    no_malat1 = ~doublet & ~damaged & (rng.random(num_cells) < no_malat1_rate)
    depth[damaged] *= 0.5

    return dict(num_cells=num_cells, num_genes=num_genes, seed=seed, profiles=profiles,
                batch_factors=batch_factors, batch=batch, true_type=true_type, depth=depth,
                doublet=doublet, partner_type=partner_type, partner_depth=partner_depth,
                damaged=damaged, no_malat1=no_malat1, markers=markers, mito=mito, malat1=malat1,
                lineage_of=lineage_of)


def entries_per_cell(num_genes, sample=1000, **options):
    """The number of stored entries that `write_dataset` is expected to write per cell, without
    generating the counts: the chance that a gene's count is nonzero, summed over the genes and
    averaged over a sample of planned cells (within 2% of what a written file holds). It does not
    depend on the number of cells, so the entries of a data set grow in proportion to its cells."""
    truth = plan(20 * sample, num_genes, **options)
    # Evenly spaced in the order of depth, which sets most of a cell's number of entries.
    order = np.argsort(truth["depth"], kind="stable")
    cells = order[np.linspace(0, len(order) - 1, sample).astype(np.int64)]
    # Doublets first: a gene is zero in a doublet when it is zero in both of its cells.
    cells = cells[np.argsort(~truth["doublet"][cells], kind="stable")]
    pairs = cells[truth["doublet"][cells]]

    def log_zero(cells, types, depths):
        """log P(count = 0) of every gene in the given cells, for these types and depths."""
        p = truth["profiles"][types[cells]] * truth["batch_factors"][truth["batch"][cells]]
        mu = p / p.sum(axis=1, keepdims=True) * depths[cells, None]
        return -DISPERSION * np.log1p(mu / DISPERSION)

    zero = log_zero(cells, truth["true_type"], truth["depth"])
    zero[:len(pairs)] += log_zero(pairs, truth["partner_type"], truth["partner_depth"])
    return float(-np.expm1(zero).sum()) / len(cells)


def generation_memory(num_genes, entries_per_cell, num_threads):
    """The peak memory of `write_dataset` in bytes, as (fixed, per cell): every thread draws a
    chunk of CHUNK cells at a time, with dense means and uniform draws (13 bytes a cell and gene
    at the chunk's peak) and then about 60 bytes an entry while the tails are walked; the plan,
    the row lengths and the cell names take about 1.1 KB a cell. Measured peaks (resident) lie
    3 to 20% below: 0.60, 1.80 and 3.05 GB with 1, 4 and 8 threads at 50,000 cells x 20,000
    genes, 3.21 GB at 200,000 cells x 20,000 genes, 1.27 GB at 50,000 cells x 5,000 genes and
    5.14 GB at 20,000 cells x 40,000 genes, all with 8 threads."""
    per_thread = CHUNK * (13 * num_genes + 60 * entries_per_cell)
    return 300e6 + num_threads * per_thread, 1100


def nb_sparse(mu, rng):
    """Negative-binomial counts with means `mu` (cells x genes, float32) as a CSR matrix.

    A count is nonzero with probability S0 = 1 - (r / (r + mu))^r; only those entries are drawn
    further, from the distribution's tail by inversion, so the cost is one uniform draw per entry
    plus work proportional to the nonzero counts."""
    r = DISPERSION
    s0 = -np.expm1(-r * np.log1p(mu / np.float32(r)))
    v = rng.random(mu.shape, dtype=np.float32)
    rows, cols = np.nonzero(v < s0)
    m = mu[rows, cols].astype(np.float64)
    v = v[rows, cols].astype(np.float64)
    q = m / (r + m)
    survival = -np.expm1(-r * np.log1p(m / r))
    pmf = np.exp(r * np.log1p(-q)) * r * q        # P(X = 1)
    survival -= pmf
    counts = np.ones(len(m), np.float32)
    # The tail's running sum carries rounding errors of about 1e-16; a draw that close to the
    # end of the tail would otherwise walk on for ever.
    v += 1e-12
    active = np.flatnonzero(survival > v)
    k = 1
    while active.size:
        k += 1
        pmf_a = pmf[active] * ((k - 1 + r) / k) * q[active]
        pmf[active] = pmf_a
        survival[active] -= pmf_a
        counts[active] += 1
        active = active[survival[active] > v[active]]
    return sp.csr_matrix((counts, (rows, cols)), shape=mu.shape, dtype=np.float32)


def generate_chunk(truth, start, stop):
    """Counts of cells start..stop-1 as a CSR matrix (float32 values, int32 indices)."""
    rng = np.random.default_rng([truth["seed"], 1, start])
    cells = np.arange(start, stop)
    doublets = cells[truth["doublet"][cells]]
    profiles, factors = truth["profiles"], truth["batch_factors"]

    def means(types, batches, depths, damaged=None, no_malat1=None):
        p = profiles[types] * factors[batches]
        if damaged is not None and damaged.any():
            mito = truth["mito"]
            share = p[damaged][:, mito].sum(axis=1, keepdims=True)
            rest = p[damaged].sum(axis=1, keepdims=True) - share
            scale = DAMAGED_MITO_SHARE / (1.0 - DAMAGED_MITO_SHARE) * rest / share
            block = p[damaged]
            block[:, mito] *= scale
            p[damaged] = block
        if no_malat1 is not None:
            p[no_malat1, truth["malat1"]] = 0.0
        p /= p.sum(axis=1, keepdims=True)
        return (p * depths[:, None]).astype(np.float32)

    b = truth["batch"][cells]
    first = nb_sparse(means(truth["true_type"][cells], b, truth["depth"][cells],
                            truth["damaged"][cells], truth["no_malat1"][cells]), rng)
    if doublets.size:
        second = nb_sparse(means(truth["partner_type"][doublets], truth["batch"][doublets],
                                 truth["partner_depth"][doublets]), rng)
        rows = np.searchsorted(cells, doublets)
        add = sp.csr_matrix((np.ones(len(rows), np.float32), (rows, np.arange(len(rows)))),
                            shape=(len(cells), len(rows)))
        first = (first + add @ second).tocsr()
    first.sort_indices()
    first.indices = first.indices.astype(np.int32)
    return first


def cell_names(num_cells, batch):
    """Unique 16-letter barcodes with the batch as suffix, as a list of str."""
    code = (np.arange(num_cells, dtype=np.uint64) * np.uint64(0x9E3779B97F4A7C15)) >> np.uint64(32)
    letters = np.array(list("ACGT"))
    digits = (code[:, None] >> (2 * np.arange(16, dtype=np.uint64))[None, :]) & np.uint64(3)
    words = letters[digits.astype(np.int64)]
    return ["".join(w) + f"-{b + 1}" for w, b in zip(words, batch)]


def gene_names(truth):
    names = [f"GENE{g:05d}" for g in range(truth["num_genes"])]
    for g, name in zip(truth["mito"], MITO_NAMES):
        names[g] = "MT-" + name
    names[truth["malat1"]] = "MALAT1"
    return names


def write_dataset(path, num_cells, num_genes, num_threads=None, quiet=False, **options):
    """Generates the data set and writes it to `path` (through a temporary file renamed at the
    end, so an interrupted run leaves no partial file). Returns the truth (see `plan`)."""
    import h5py

    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    truth = plan(num_cells, num_genes, **options)
    num_threads = num_threads or os.cpu_count() or 1
    starts = list(range(0, num_cells, CHUNK))
    progress = None if quiet else Progress("generating cells", num_cells)

    with tempfile.TemporaryDirectory(dir=path.parent, prefix=".demo-tmp-") as tmp:
        tmp = pathlib.Path(tmp)

        def work(start):
            m = generate_chunk(truth, start, min(start + CHUNK, num_cells))
            np.save(tmp / f"{start}.data.npy", m.data)
            np.save(tmp / f"{start}.indices.npy", m.indices)
            return start, np.diff(m.indptr)

        row_nnz = np.zeros(num_cells, np.int64)
        done = 0
        with ThreadPoolExecutor(num_threads) as pool:
            try:
                for start, counts in pool.map(work, starts):
                    row_nnz[start: start + len(counts)] = counts
                    done += len(counts)
                    if progress:
                        progress.update(done)
            except BaseException:
                # Ctrl-C: the chunks not yet started are dropped, not drawn before stopping.
                pool.shutdown(cancel_futures=True)
                raise
        if progress:
            progress.finish()
        indptr = np.concatenate([[0], np.cumsum(row_nnz)]).astype(np.int64)
        nnz = int(indptr[-1])

        partial = path.with_name(path.name + ".partial")
        progress = None if quiet else Progress("writing entries", nnz)
        string = h5py.string_dtype()
        with h5py.File(partial, "w") as f:
            X = f.create_group("X")
            X.attrs["encoding-type"] = "csr_matrix"
            X.attrs["encoding-version"] = "0.1.0"
            X.attrs["shape"] = np.array([num_cells, num_genes], np.int64)
            data = X.create_dataset("data", (nnz,), np.float32)
            indices = X.create_dataset("indices", (nnz,), np.int32)
            X.create_dataset("indptr", data=indptr)
            for start in starts:
                a, b = indptr[start], indptr[min(start + CHUNK, num_cells)]
                if b > a:
                    data[a:b] = np.load(tmp / f"{start}.data.npy")
                    indices[a:b] = np.load(tmp / f"{start}.indices.npy")
                if progress:
                    progress.update(int(b))
            obs = f.create_group("obs")
            obs.create_dataset("_index", data=np.array(cell_names(num_cells, truth["batch"]), object),
                               dtype=string)
            obs.create_dataset("batch", data=truth["batch"])
            obs.create_dataset("true_type", data=truth["true_type"])
            obs.create_dataset("partner_type", data=truth["partner_type"])
            for key in ("doublet", "damaged", "no_malat1"):
                obs.create_dataset(key, data=truth[key].astype(np.uint8))
            var = f.create_group("var")
            var.create_dataset("_index", data=np.array(gene_names(truth), object), dtype=string)
            uns = f.create_group("uns")
            uns.create_dataset("markers", data=truth["markers"].astype(np.int32))
            uns.create_dataset("lineage_of", data=truth["lineage_of"].astype(np.int32))
            uns.create_dataset("type_names",
                               data=np.array(type_names(len(truth["markers"])), object), dtype=string)
        if progress:
            progress.finish()
        os.replace(partial, path)
    return truth


def type_names(num_types):
    return [f"type {t + 1}" for t in range(num_types)]


def load_truth(path):
    """The truth stored beside the matrix, read with h5py."""
    import h5py

    with h5py.File(path, "r") as f:
        truth = {key: f["obs"][key][()] for key in ("batch", "true_type", "partner_type")}
        for key in ("doublet", "damaged", "no_malat1"):
            truth[key] = f["obs"][key][()].astype(bool)
        truth["markers"] = f["uns/markers"][()]
        truth["lineage_of"] = f["uns/lineage_of"][()]
        truth["type_names"] = [s.decode() for s in f["uns/type_names"][()]]
    return truth
