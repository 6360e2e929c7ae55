"""What every benchmark script shares: timing by the best of several runs, loading a module at
the highest level this CPU runs, and the random CSR matrix of the csrkit benchmarks."""

import importlib
import time

import numpy as np

from tamul import _cpu


def timed(fn, repeat, setup=None):
    """Best wall time of `repeat` runs and the last run's result. fn() is called, or
    fn(setup()) with the setup outside the timing."""
    times, result = [], None
    for _ in range(repeat):
        state = setup() if setup else None
        start = time.perf_counter()
        result = fn(state) if setup else fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def best(fn, repeat, setup=None):
    """Best wall time of `repeat` runs, as `timed` measures it."""
    return timed(fn, repeat, setup)[0]


def load(name):
    """(level, module): tamul.<level>.<name> at the highest level the CPU runs."""
    level = _cpu.supported_levels()[-1]
    return level, importlib.import_module(f"tamul.{level}.{name}")


def random_csr(rng, n_row, n_col, nnz):
    """(indptr, indices, data) of a CSR matrix with int32 indices and float32 values in
    [0.5, 1.5): row lengths Poisson around nnz / n_row, columns unsorted within rows (as a
    shuffled matrix has them), so no stored value is zero."""
    lengths = rng.poisson(nnz / n_row, n_row)
    indptr = np.zeros(n_row + 1, np.int32)
    np.cumsum(lengths, out=indptr[1:])
    total = int(indptr[-1])
    indices = rng.integers(0, n_col, total, dtype=np.int32)
    data = rng.random(total, dtype=np.float32) + np.float32(0.5)
    return indptr, indices, data


def random_counts_csr(num_cells, num_genes, nnz, seed=0, canonical=False):
    """scipy.sparse CSR int32 counts in [1, 16) with about nnz / num_cells entries per cell
    (Poisson row lengths, uniform columns); int32 indptr while the entries fit, else int64.
    canonical=True sorts each row's columns and sums repeats, as stored count matrices are."""
    import scipy.sparse as sp

    rng = np.random.default_rng(seed)
    per_cell = rng.poisson(nnz / num_cells, num_cells)
    indptr = np.zeros(num_cells + 1, np.int64)
    np.cumsum(per_cell, out=indptr[1:])
    total = int(indptr[-1])
    if total < 2**31:
        indptr = indptr.astype(np.int32)
    indices = rng.integers(0, num_genes, total, dtype=np.int32)
    data = rng.integers(1, 16, total, dtype=np.int32)
    X = sp.csr_matrix((data, indices, indptr), shape=(num_cells, num_genes))
    if canonical:
        X.sum_duplicates()
    return X
