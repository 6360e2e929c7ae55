"""Fixed cost of a call: per-call time of a few functions on tiny inputs at 1, 2, 4, 8 threads
and num_threads 0, on the machine as it is and again with a background load of twice as many
busy processes as cores (started and stopped here). Prints each time and its ratio to the
1-thread time of the same run.

    PYTHONPATH=build/dev/python .venv-dev/bin/python bench/call_overhead.py [--calls 2000]
"""

import argparse
import multiprocessing as mp
import os
import statistics
import tempfile
import time

import h5py
import numpy as np

from common import load

THREADS = [1, 2, 4, 8, 0]


def spin(stop):
    x = 0
    while not stop.is_set():
        for _ in range(10000):
            x += 1


def per_call(fn, calls):
    """Median of per-call times over batches, in microseconds."""
    fn()
    batch = max(1, calls // 20)
    times = []
    for _ in range(20):
        start = time.perf_counter()
        for _ in range(batch):
            fn()
        times.append((time.perf_counter() - start) / batch)
    return statistics.median(times) * 1e6


def cases(tmpdir):
    _, auxkit = load("auxkit")
    _, csrkit = load("csrkit")
    _, cellcheck = load("cellcheck")
    _, hdf5 = load("hdf5")
    rng = np.random.default_rng(0)

    x = rng.integers(0, 2**32, 1000, dtype=np.uint32)
    idx = rng.integers(0, 1000, 333).astype(np.int64)
    out = np.empty(333, np.uint32)

    n_row, n_col = 100, 50
    lengths = rng.poisson(5, n_row)
    Ap = np.zeros(n_row + 1, np.int32)
    np.cumsum(lengths, out=Ap[1:])
    nnz = int(Ap[-1])
    Aj = rng.integers(0, n_col, nnz).astype(np.int32)
    Ax = rng.random(nnz).astype(np.float32)
    Bp = np.empty(n_col + 1, np.int32)
    Bi = np.empty(nnz, np.int32)
    Bx = np.empty(nnz, np.float32)

    rows = rng.integers(0, n_row, 30).astype(np.int32)
    Cp = np.zeros(31, np.int32)
    np.cumsum(lengths[rows], out=Cp[1:])
    Cj = np.empty(int(Cp[-1]), np.int32)
    Cx = np.empty(int(Cp[-1]), np.float32)

    mt = np.zeros(n_col, np.bool_)
    mt[:5] = True
    counts = np.empty(n_row, np.uint32)
    genes = np.empty(n_row, np.uint32)
    frac = np.empty(n_row, np.float32)

    path = os.path.join(tmpdir, "small.h5")
    with h5py.File(path, "w") as f:
        f.create_dataset("x", data=np.arange(1000, dtype=np.float32))
    with h5py.File(path, "r") as f:
        offset = f["x"].id.get_offset()
    dest = np.empty(1000, np.float32)
    fd = os.open(path, os.O_RDONLY)
    u64 = lambda v: np.array(v, np.uint64)

    def read(t):
        team = t if t else os.cpu_count()
        hdf5.read_all_datasets(fd, [dest], u64([offset]), u64([]), u64([]), u64([]),
                               u64([0] * (max(team, 64) + 1)), u64([]), u64([]), 8, 8, t)

    return {
        "parallel_subset_1d (333 of 1,000)": lambda t: auxkit.parallel_subset_1d(x, idx, out, t),
        "csr_row_index (30 rows of 100)": lambda t: csrkit.csr_row_index(
            30, rows, Ap, Aj, Ax.view(np.uint32), Cp, Cj, Cx.view(np.uint32), t),
        "csr_tocsc (100 x 50)": lambda t: csrkit.csr_tocsc(n_row, n_col, Ap, Aj, Ax.view(np.uint32), Bp, Bi,
                                                         Bx.view(np.uint32), t),
        "cellcheck_metrics_csr (100 x 50)": lambda t: cellcheck.cellcheck_metrics_csr(
            Ax, Aj, Ap, mt, counts, genes, frac, t),
        "read_all_datasets (4 kB)": read,
    }


def measure(table, calls):
    rows = {}
    for name, fn in table.items():
        rows[name] = {t: per_call(lambda: fn(t), calls) for t in THREADS}
    return rows


def report(title, rows):
    print(f"\n{title}: microseconds per call (ratio to 1 thread)")
    print(f"{'function':38s}" + "".join(f"{'T=' + str(t) if t else 'T=0 (all)':>18s}" for t in THREADS))
    for name, times in rows.items():
        base = times[1]
        print(f"{name:38s}" + "".join(f"{times[t]:9.1f} ({times[t] / base:4.1f}x)" for t in THREADS))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=2000)
    args = parser.parse_args()
    print(f"cores: {os.cpu_count()}; OMP_WAIT_POLICY={os.environ.get('OMP_WAIT_POLICY')!r}, "
          f"GOMP_SPINCOUNT={os.environ.get('GOMP_SPINCOUNT')!r}; load average {os.getloadavg()}")
    with tempfile.TemporaryDirectory() as tmpdir:
        table = cases(tmpdir)
        report("as the machine is", measure(table, args.calls))
        stop = mp.Event()
        busy = [mp.Process(target=spin, args=(stop,)) for _ in range(2 * os.cpu_count())]
        for p in busy:
            p.start()
        try:
            time.sleep(1.0)
            report(f"with {len(busy)} busy processes", measure(table, max(args.calls // 10, 20)))
        finally:
            stop.set()
            for p in busy:
                p.join()


if __name__ == "__main__":
    main()
