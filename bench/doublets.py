"""doublets: the whole co-expression scoring (informative genes, simulated doublets, pair counts,
binomial tail scores, cell scores, the call) against a NumPy/SciPy reference of the same score
and against scrublet, at 1 thread and at all threads, on simulated counts with injected doublets
(pairs of cells of different types summed). Prints times, ratios (reference time / tamul time;
above 1: tamul is faster), tamul's time per step, and the AUPRC of each method's scores for the
injected doublets.

The cell scores have two forms: one through pext, one without. The module runs the one it chose
for this processor at import; where the test-only extension _doublets_forms is built
(scripts/dev.sh builds it), the whole run is also timed with the scores in each form, so that both
can be compared on the processor at hand.

    python bench/doublets.py [--cells 100000] [--genes 20000] [--kept-genes 500]
                             [--doublet-rate 0.1] [--scrublet-cells 20000] [--no-scrublet]

scrublet runs on the first --scrublet-cells cells (all with 0), against tamul on the same cells.

The count of each gene's detecting cells and the restriction of the matrix to the kept genes are
the Python layer's work and are left out of both timings; the reference's dense conversion of the
kept-gene matrix is inside its timing.
"""

import argparse
import importlib
import os
import sys
import time

import numpy as np
import scipy.sparse as sp
from scipy import special, stats
from sklearn.metrics import average_precision_score
from threadpoolctl import threadpool_info, threadpool_limits

from common import load


def simulated_counts(num_cells, num_genes, doublet_rate, seed=0, num_types=12, depth=2000):
    """CSR counts (float32) of cell types with their own expression programmes, with a
    fraction of rows replaced by the sum of two cells of different types; and the labels."""
    rng = np.random.default_rng(seed)
    base = rng.gamma(0.3, 1.0, num_genes)
    programmes = base * rng.lognormal(0, 1.5, (num_types, num_genes))
    cdf = np.cumsum(programmes, axis=1)
    cdf /= cdf[:, -1:]
    num_singlets = num_cells + int(doublet_rate * num_cells)
    types = rng.integers(0, num_types, num_singlets)
    depths = rng.lognormal(np.log(depth), 0.3, num_singlets).astype(np.int64) + 1
    blocks = []
    for start in range(0, num_singlets, 5000):
        end = min(start + 5000, num_singlets)
        rows = np.repeat(np.arange(end - start), depths[start:end])
        u = rng.random(len(rows))
        cols = np.empty(len(rows), np.int64)
        row_types = types[start:end][rows]
        for t in range(num_types):
            at = row_types == t
            cols[at] = np.searchsorted(cdf[t], u[at])
        cols = np.minimum(cols, num_genes - 1)
        block = sp.csr_matrix((np.ones(len(rows), np.float32), (rows, cols)),
                              shape=(end - start, num_genes))
        block.sum_duplicates()
        blocks.append(block)
    cells = sp.vstack(blocks, format="csr")
    # The first num_cells rows are the dataset; some of them become doublets with a partner of
    # another type from the spare rows.
    num_doublets = int(doublet_rate * num_cells)
    doublet_rows = rng.choice(num_cells, num_doublets, replace=False)
    spare = np.arange(num_cells, num_singlets)
    partners = spare[rng.permutation(len(spare))[:num_doublets]]
    same = types[partners] == types[doublet_rows]
    partners[same] = spare[(np.searchsorted(spare, partners[same]) + 1) % len(spare)]
    X = cells[:num_cells]
    added = sp.csr_matrix((np.ones(num_doublets, np.float32), (doublet_rows, partners)),
                          shape=(num_cells, num_singlets)) @ cells
    X = (X + added).tocsr()
    X.sort_indices()
    labels = np.zeros(num_cells, bool)
    labels[doublet_rows] = True
    return X, labels


def load_forms(level):
    """The test-only module that runs each form by name, or None where it is not built."""
    try:
        return importlib.import_module(f"tamul.{level}._doublets_forms")
    except ImportError:
        return None


class Tamul:
    def __init__(self, X, kept_genes, seed=0):
        level, self.m = load("doublets")
        self.forms = load_forms(level)
        self.num_cells, self.num_total_genes = X.shape
        self.kept_genes = kept_genes
        self.seed = seed
        self.all_counts = np.bincount(X.indices, minlength=X.shape[1]).astype(np.uint32)
        self.dc = np.zeros(kept_genes, np.uint32)
        self.ps = np.zeros(kept_genes, np.float32)
        self.varsels = np.zeros(kept_genes, np.uint32)
        self.distances = np.zeros(kept_genes, np.float32)
        k = self.choose()
        self.Y = X[:, self.varsels[:k]].tocsr()
        self.Y.sort_indices()

    def choose(self):
        return self.m.get_varsels(self.all_counts, self.dc, self.ps, self.varsels, self.distances,
                                  self.num_cells, self.num_total_genes, self.kept_genes)

    def run(self, threads, form=None):
        """Every step but the restriction to the kept genes; returns the scores and calls, and
        keeps each step's time in self.steps. With a form named, the scores are computed in
        that form (through _doublets_forms) rather than in the module's own choice."""
        m, Y, n = self.m, self.Y, self.num_cells
        if form is None:
            cxds = m.compute_cxds
        else:
            def cxds(indices, indptr, S, scores, num_threads):
                self.forms.compute_cxds(indices, indptr, S, scores, num_threads, form)
        clock = [time.perf_counter()]
        self.steps = {}

        def step(name):
            now = time.perf_counter()
            self.steps[name] = now - clock[0]
            clock[0] = now

        k = self.choose()
        step("varsels")
        max_nnz = m.get_simulated_doublets_max_nnz(Y.indptr, n, self.seed)
        sim_indices = np.empty(max_nnz, Y.indices.dtype)
        sim_indptr = np.empty(n + 1, Y.indptr.dtype)
        m.simulate_doublets(Y.data, Y.indices, Y.indptr, sim_indices, sim_indptr, n, self.seed)
        step("simulation")
        obs = np.empty((k, k), np.uint32)
        m.compute_obs(self.dc[:k], Y.indices, Y.indptr, obs, threads)
        step("obs")
        S = np.empty((k, k), np.float32)
        m.compute_S(obs, self.ps[:k], n, S, threads)
        step("S")
        scores = np.empty(n, np.float32)
        cxds(Y.indices, Y.indptr, S, scores, threads)
        step("cxds")
        sim_scores = np.empty(n, np.float32)
        cxds(sim_indices, sim_indptr, S, sim_scores, threads)
        step("cxds of doublets")
        singlets = np.empty(n, np.uint8)
        m.call_doublets(scores, np.median(sim_scores), None, None, singlets, None, -1.0, threads)
        step("call")
        return scores, singlets


def reference(X, all_counts, kept_genes, Y, seed=0):
    """The same score in NumPy/SciPy: genes by distance of the rate from one half, simulated
    doublets by the same rules (another generator), exact binomial tails, scores as a dense
    quadratic form. X is only used for its shape; Y is the restriction to the chosen genes."""
    n = X.shape[0]
    rates = (all_counts.astype(np.float32) * np.float32(1 / n))
    informative = (all_counts > 0) & (all_counts < n)
    distance = np.where(informative, np.abs(rates - 0.5), np.inf)
    genes = np.sort(np.argsort(distance, kind="stable")[:min(kept_genes, informative.sum())])
    k = len(genes)
    V = Y.toarray()
    B = (V != 0).astype(np.float32)
    counts = B.sum(axis=0, dtype=np.float64)
    obs = counts[:, None] + counts[None, :] - 2 * (B.T @ B).astype(np.float64)
    ps = (counts / n).astype(np.float32).astype(np.float64)
    p = (1 - ps[None, :]) * ps[:, None] + ps[None, :] * (1 - ps[:, None])
    iu = np.triu_indices(k, 1)
    S = np.zeros((k, k), np.float32)
    o = obs[iu]
    tail = stats.binom.logsf(o - 1, n, p[iu])
    # Far out the exact tail underflows to -inf: there the normal tail with continuity
    # correction, as the module takes it when both n p and n (1 - p) exceed 10.
    far = ~np.isfinite(tail)
    mean, sd = n * p[iu][far], np.sqrt(n * p[iu][far] * (1 - p[iu][far]))
    tail[far] = special.log_ndtr(-(o[far] - 0.5 - mean) / sd)
    S[iu] = np.where(o > 0, tail, 0.0)
    scores = -((B @ S) * B).sum(axis=1)
    rng = np.random.default_rng(seed)
    sim_scores = np.empty(n, np.float32)
    for start in range(0, n, 20000):
        end = min(start + 20000, n)
        i, j = rng.integers(0, n, end - start), rng.integers(0, n, end - start)
        Vi, Vj = V[i], V[j]
        both = (Vi != 0) & (Vj != 0)
        single = (Vi != 0) ^ (Vj != 0)
        kept = both | (single & ((np.maximum(Vi, Vj) > 1) | (rng.random(Vi.shape) < 0.5)))
        Bs = kept.astype(np.float32)
        sim_scores[start:end] = -((Bs @ S) * Bs).sum(axis=1)
    singlets = scores < np.median(sim_scores)
    return scores, singlets, genes


def run_scrublet(X, doublet_rate):
    import scrublet
    model = scrublet.Scrublet(X, expected_doublet_rate=doublet_rate, random_state=0)
    scores, _ = model.scrub_doublets(verbose=False)
    return scores


def best_of(fn, repeat, details=None):
    """Fastest time of `repeat` runs and the last run's result; with `details`, also what
    details() returns right after the fastest run."""
    best, result, kept = None, None, None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        elapsed = time.perf_counter() - start
        if best is None or elapsed < best:
            best = elapsed
            kept = details() if details else None
    return (best, result, kept) if details else (best, result)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=100000)
    parser.add_argument("--genes", type=int, default=20000)
    parser.add_argument("--kept-genes", type=int, default=500)
    parser.add_argument("--doublet-rate", type=float, default=0.1)
    parser.add_argument("--scrublet-cells", type=int, default=20000,
                        help="run scrublet (and tamul again, for its ratio) on the first N cells "
                             "only; 0 for all (scrublet then holds more than 12 GB at 100,000 "
                             "cells x 20,000 genes)")
    parser.add_argument("--no-scrublet", action="store_true")
    parser.add_argument("--repeat", type=int, default=1)
    args = parser.parse_args()

    level, _ = load("doublets")
    all_threads = os.cpu_count()
    start = time.perf_counter()
    X, labels = simulated_counts(args.cells, args.genes, args.doublet_rate)
    print(f"level {level}; {args.cells:,} cells x {args.genes:,} genes, {X.nnz:,} stored counts "
          f"(made in {time.perf_counter() - start:.1f} s); {labels.sum():,} injected doublets; "
          f"{args.kept_genes} kept genes; threads 1 and {all_threads}; "
          f"load average {os.getloadavg()[0]:.1f}")
    for lib in threadpool_info():
        print(f"  {lib['user_api']}: {lib['prefix']} {lib.get('version')} "
              f"{lib.get('architecture', '')}, {lib['num_threads']} threads")

    ours = Tamul(X, args.kept_genes)
    print(f"kept genes {ours.Y.shape[1]}, {ours.Y.nnz / args.cells:.1f} per cell")
    forms = ours.forms
    if forms is None:
        print("forms: _doublets_forms is not built here, so only the module's own choice is timed")
    else:
        vendor, family, model = forms.CPU
        print(f"CPU {vendor} family {family:#x} model {model:#x}: the module runs the "
              f"{forms.FORM} form (forms built at this level: {', '.join(forms.FORMS)})")
    results = {}
    for threads in (1, all_threads):
        t_ours, (scores, _), steps = best_of(lambda: ours.run(threads), args.repeat,
                                             lambda: ours.steps)
        with threadpool_limits(limits=threads):
            t_ref, (ref_scores, _, genes) = best_of(
                lambda: reference(X, ours.all_counts, args.kept_genes, ours.Y), args.repeat)
        same_genes = np.array_equal(genes, ours.varsels[:ours.Y.shape[1]])
        print(f"  {threads:>2} thread(s): tamul {t_ours:7.3f} s; NumPy reference {t_ref:7.3f} s, "
              f"ratio {t_ref / t_ours:6.2f}x (same genes: {same_genes})")
        print("      tamul's steps (its fastest run): " +
              ", ".join(f"{name} {1e3 * t:.1f} ms" for name, t in steps.items()))
        for form in forms.FORMS if forms else ():
            t_form, (form_scores, _), steps = best_of(lambda: ours.run(threads, form),
                                                      args.repeat, lambda: ours.steps)
            same = np.array_equal(form_scores.view(np.uint32), scores.view(np.uint32))
            print(f"      {form:<8} form: tamul {t_form:7.3f} s, ratio {t_ref / t_form:6.2f}x; "
                  f"cxds {1e3 * steps['cxds']:.1f} ms, cxds of doublets "
                  f"{1e3 * steps['cxds of doublets']:.1f} ms (same scores: {same})")
        results["tamul"], results["reference"] = scores, ref_scores

    if not args.no_scrublet:
        try:
            import scrublet  # noqa: F401
        except ImportError:
            print("scrublet: not installed")
        else:
            m = min(args.scrublet_cells or args.cells, args.cells)
            Xs = X[:m]
            sub = Tamul(Xs, args.kept_genes) if m < args.cells else ours
            for threads in (1, all_threads):
                t_sub, (scores_sub, _) = best_of(lambda: sub.run(threads), args.repeat)
                with threadpool_limits(limits=threads):
                    t_scr, scr_scores = best_of(lambda: run_scrublet(Xs, args.doublet_rate), 1)
                print(f"  {threads:>2} thread(s), {m:,} cells: tamul {t_sub:7.3f} s; scrublet "
                      f"{t_scr:7.3f} s, ratio {t_scr / t_sub:6.2f}x")
            results["scrublet"] = scr_scores
            results["tamul (scrublet's cells)"] = scores_sub

    print("AUPRC of the scores for the injected doublets "
          f"(a random score gives {labels.mean():.3f}):")
    for name, scores in results.items():
        y = labels[:len(scores)]
        print(f"  {name:<26} {average_precision_score(y, scores):.4f}")
    rho = stats.spearmanr(results["tamul"], results["reference"]).statistic
    print(f"Spearman correlation tamul / reference scores: {rho:.5f}")


if __name__ == "__main__":
    sys.exit(main())
