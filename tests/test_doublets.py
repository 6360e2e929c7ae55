"""doublets: informative genes, pair counts, binomial tail scores, co-expression scores, simulated
doublets and the doublet call, against NumPy/SciPy references; refused inputs."""

import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse as sp
from scipy import stats

from conftest import BEST_LEVEL, load
from pcg import srand, rand, randint, sift_down

dbl = load("doublets")

# 300: more logical workers than the OS threads a region starts (at most 4 per core, at least
# 64), so that workers take turns on threads.
THREADS = [0, 1, 2, 8, 300]
INDEX_TYPES = [np.int32, np.int64]


# --- references ----------------------------------------------------------------------------------


def reference_varsels(counts, num_cells, num_genes):
    """Kept genes by the heap selection, root trimming, and every uninformative gene dropped."""
    inv = np.float32(1.0 / num_cells)
    ids, keys = [0] * num_genes, [np.float32(np.finfo(np.float32).max)] * num_genes
    worst = keys[0]
    for gene, c in enumerate(counts):
        distance = abs(np.float32(c) * inv - np.float32(0.5))
        if distance < worst:
            sift_down(ids, keys, gene, distance, num_genes)
            worst = keys[0]
    kept = [g for g in ids if 0 < counts[g] < num_cells]
    return sorted(kept)


def random_pattern(num_cells, num_genes, density, seed, itype=np.int32, dtype=np.float32):
    rng = np.random.default_rng(seed)
    X = sp.random(num_cells, num_genes, density=density, format="csr", random_state=rng,
                  dtype=np.float64)
    X.data = np.ceil(X.data * 3)
    X.sort_indices()
    return (X.data.astype(dtype), X.indices.astype(itype), X.indptr.astype(itype), X)


def binary_dense(indices, indptr, num_genes):
    n = len(indptr) - 1
    B = np.zeros((n, num_genes), np.int64)
    for row in range(n):
        B[row, indices[indptr[row]:indptr[row + 1]]] = 1
    return B


def reference_obs(B):
    counts = B.sum(axis=0)
    co = B.T @ B
    return counts[:, None] + counts[None, :] - 2 * co


def exact_log_tail(k, N, p):
    """ln P(X >= k), X ~ Binomial(N, p), exactly (in double)."""
    return stats.binom.logsf(np.asarray(k) - 1, N, p)


def pair_probability(ps):
    p = ps.astype(np.float64)
    return (1 - p[None, :]) * p[:, None] + p[None, :] * (1 - p[:, None])


def sequential_cxds(indices, indptr, S):
    """Scores with float32 subtractions in the order the pairs are taken."""
    out = np.zeros(len(indptr) - 1, np.float32)
    for row in range(len(indptr) - 1):
        genes = indices[indptr[row]:indptr[row + 1]]
        score = np.float32(0)
        for p in range(len(genes)):
            for q in range(p + 1, len(genes)):
                score = np.float32(score - S[genes[p], genes[q]])
        out[row] = score
    return out


def reference_simulation(data, indices, indptr, num_cells, seed):
    state, coin = [srand(seed)], [srand(seed + 1)]
    rows, max_nnz = [], 0
    for _ in range(num_cells):
        ci = randint(num_cells, state)
        cj = randint(num_cells, state)
        a = list(zip(indices[indptr[ci]:indptr[ci + 1]], data[indptr[ci]:indptr[ci + 1]]))
        b = list(zip(indices[indptr[cj]:indptr[cj + 1]], data[indptr[cj]:indptr[cj + 1]]))
        max_nnz += len(a) + len(b)
        row, i, j = [], 0, 0

        def single(g, v):
            if v > 1 or rand(coin) & 1:
                row.append(g)
        while i < len(a) and j < len(b):
            if a[i][0] == b[j][0]:
                row.append(a[i][0])
                i += 1
                j += 1
            elif a[i][0] < b[j][0]:
                single(*a[i])
                i += 1
            else:
                single(*b[j])
                j += 1
        for g, v in a[i:] + b[j:]:
            single(g, v)
        rows.append(row)
    sim_indptr = np.concatenate([[0], np.cumsum([len(r) for r in rows])])
    sim_indices = np.array([g for r in rows for g in r], np.int64)
    return sim_indices, sim_indptr, max_nnz


# --- calling the functions -----------------------------------------------------------------------


def varsels(counts, num_cells, num_genes, num_total_genes=None):
    counts = np.asarray(counts, np.uint32)
    out = dict(detection_counts=np.full(num_genes, 7, np.uint32),
               ps=np.full(num_genes, -1, np.float32),
               varsels=np.zeros(num_genes, np.uint32),
               distances=np.zeros(num_genes, np.float32))
    k = dbl.get_varsels(counts, **out, num_cells=num_cells,
                        num_total_genes=len(counts) if num_total_genes is None else num_total_genes,
                        num_genes=num_genes)
    return k, out


def obs_of(indices, indptr, num_genes, num_threads=1, fill=0xABCDEF):
    B = binary_dense(indices, indptr, num_genes)
    counts = B.sum(axis=0).astype(np.uint32)
    obs = np.full((num_genes, num_genes), fill, np.uint32)
    dbl.compute_obs(counts, indices, indptr, obs, num_threads)
    return obs


def S_of(obs, ps, num_cells, num_threads=1, fill=123.0):
    k = len(ps)
    S = np.full((k, k), fill, np.float32)
    dbl.compute_S(obs, np.asarray(ps, np.float32), num_cells, S, num_threads)
    return S


def cxds_of(indices, indptr, S, num_threads=1):
    out = np.full(len(indptr) - 1, np.nan, np.float32)
    dbl.compute_cxds(indices, indptr, S, out, num_threads)
    return out


def simulate(data, indices, indptr, num_cells, seed):
    max_nnz = dbl.get_simulated_doublets_max_nnz(indptr, num_cells, seed)
    sim_indices = np.full(max_nnz, -7, indices.dtype)
    sim_indptr = np.full(num_cells + 1, -7, indptr.dtype)
    dbl.simulate_doublets(data, indices, indptr, sim_indices, sim_indptr, num_cells, seed)
    return sim_indices, sim_indptr, max_nnz


def call(scores, median=0.0, fraction=-1.0, batch=None, num_threads=1, singlets_len=None,
         scores_len=None):
    scores = np.asarray(scores, np.float32)
    n = len(scores)
    singlets = np.full(n if singlets_len is None else singlets_len, 9, np.uint8)
    doublet_indices = np.full(n, 0xFFFFFFFF, np.uint32)
    doublet_scores = (np.full(scores_len, -5, np.float32) if scores_len is not None else None)
    dbl.call_doublets(scores, median, batch, doublet_indices, singlets, doublet_scores, fraction,
                      num_threads)
    return singlets, doublet_indices, doublet_scores


# --- start-up ------------------------------------------------------------------------------------


def test_module_functions_in_order():
    public = [name for name in dbl.__dict__ if not name.startswith("_") and callable(getattr(dbl, name))]
    assert public == ["get_varsels", "compute_obs", "compute_S", "compute_cxds",
                      "get_simulated_doublets_max_nnz", "simulate_doublets", "call_doublets"]


@pytest.mark.parametrize("change, outcome", [
    # Only the numbered keys of the row-split variants.
    ("for t in ('int32', 'int64'): del exports[f'get_thread_offset[{t}]']", "imported"),
    ("del exports['randint']", "ImportError randint"),
    ("del exports['get_thread_offset[int64]'], exports['get_thread_offset[1]']",
     "ImportError get_thread_offset[1]"),
    ("exports['rand'] = exports['srand']", "TypeError rand"),
])
def test_import_binds_auxkit_entries(change, outcome):
    # A fresh interpreter: a module that imported once cannot be initialised again.
    code = (f"import importlib\n"
            f"exports = importlib.import_module('tamul.{BEST_LEVEL}.auxkit').native_exports\n"
            f"{change}\n"
            f"try:\n"
            f"    m = importlib.import_module('tamul.{BEST_LEVEL}.doublets')\n"
            f"    print('imported')\n"
            f"except (ImportError, TypeError) as e:\n"
            f"    print(type(e).__name__, '{outcome.split()[-1]}' in str(e))\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=60)
    expected = outcome if outcome == "imported" else f"{outcome.split()[0]} True"
    assert result.stdout.strip() == expected, result.stderr


def test_argument_handling():
    with pytest.raises(TypeError):
        dbl.compute_S(np.zeros((2, 2), np.uint32), np.zeros(2, np.float32), 5, np.zeros((2, 2), np.float32))
    with pytest.raises(OverflowError):
        dbl.compute_S(np.zeros((2, 2), np.uint32), np.zeros(2, np.float32), 5,
                      np.zeros((2, 2), np.float32), -1)
    with pytest.raises(OverflowError):
        dbl.get_simulated_doublets_max_nnz(np.zeros(3, np.int32), 2, -1)
    with pytest.raises(TypeError):  # no variant for uint32 pointers
        dbl.get_simulated_doublets_max_nnz(np.zeros(3, np.uint32), 2, 0)
    with pytest.raises(ValueError):  # read-only input taken as writable
        a = np.array([1, 2], np.uint32)
        a.flags.writeable = False
        varsels_out = [np.zeros(1, t) for t in (np.uint32, np.float32, np.uint32, np.float32)]
        dbl.get_varsels(a, *varsels_out, 3, 2, 1)


# --- get_varsels ---------------------------------------------------------------------------------


@pytest.mark.parametrize("counts, num_cells, num_genes, expected", [
    # Every gene informative and all asked for: all of them, in order.
    ([3, 1, 2, 4], 5, 4, [0, 1, 2, 3]),
    # More asked than informative: the uninformative ones are trimmed.
    ([0, 2, 5, 3, 0, 5], 5, 5, [1, 3]),
    # One asked, several at the best distance: the lowest-numbered.
    ([1, 2, 3, 2, 2], 4, 1, [1]),
    # Ties at the worst distance: the heap's root (here the lower-numbered) is evicted.
    ([2, 6, 4], 8, 2, [1, 2]),
    # 41 cells: a gene in all 41 has distance 0.49999994 and is still trimmed (by count).
    ([41, 20, 1, 0], 41, 4, [1, 2]),
])
def test_varsels_examples(counts, num_cells, num_genes, expected):
    k, out = varsels(counts, num_cells, num_genes)
    assert k == len(expected)
    assert out["varsels"][:k].tolist() == expected
    assert reference_varsels(counts, num_cells, num_genes) == expected
    kept_counts = np.asarray(counts, np.uint32)[expected]
    np.testing.assert_array_equal(out["detection_counts"][:k], kept_counts)
    # Single-precision product with the rounded inverse, not the double quotient.
    np.testing.assert_array_equal(out["ps"][:k], kept_counts.astype(np.float32) * np.float32(1 / num_cells))
    assert (out["detection_counts"][k:] == 7).all() and (out["ps"][k:] == -1).all()


def test_varsels_random_against_heap_reference():
    rng = np.random.default_rng(5)
    num_cells = 1000
    counts = rng.integers(0, num_cells + 1, 3000).astype(np.uint32)
    counts[rng.integers(0, 3000, 300)] = 0
    counts[rng.integers(0, 3000, 300)] = num_cells
    for num_genes in (1, 17, 500, 3000):
        k, out = varsels(counts, num_cells, num_genes)
        assert out["varsels"][:k].tolist() == reference_varsels(counts, num_cells, num_genes)


def test_varsels_ps_is_float_product():
    # 1/3 rounds to float below 1/3: the product differs from the double quotient for some counts.
    counts = np.arange(1, 3000, dtype=np.uint32)
    k, out = varsels(counts, 3000, len(counts))
    expected = counts.astype(np.float32) * np.float32(1 / 3000)
    np.testing.assert_array_equal(out["ps"][:k], expected)


def test_varsels_all_uninformative():
    with pytest.raises(ValueError, match=r"^all genes are present in either 0% or 100% of cells$"):
        varsels([0, 9, 0, 9], 9, 2)


def test_varsels_drops_uninformative_genes_below_an_informative_root():
    # With 2^27 cells, one detecting cell rounds to the distance 0.5 of an undetected gene, so an
    # informative gene can reach the root with uninformative ones still below it.
    num_cells = 1 << 27
    counts = [1, 0, num_cells, 0, 1 << 26]
    for num_genes in (3, 4, 5):
        k, out = varsels(counts, num_cells, num_genes)
        kept = out["varsels"][:k].tolist()
        assert all(0 < counts[g] < num_cells for g in kept), kept
        assert kept == reference_varsels(counts, num_cells, num_genes)
        assert out["ps"][:k].min() > 0 and out["ps"][:k].max() < 1


@pytest.mark.parametrize("case, message", [
    (dict(num_cells=0), "num_cells is 0"),
    (dict(num_genes=0), "num_genes is 0"),
    (dict(num_genes=5), r"num_genes \(5\) is greater than num_total_genes \(4\)"),
    (dict(num_total_genes=0), r"greater than num_total_genes \(0\)"),
    (dict(num_total_genes=5, num_genes=5), "all_detection_counts has 4 elements"),
    (dict(short="ps"), "ps has 2 elements, fewer than the 3"),
    (dict(short="varsels"), "varsels has 2 elements"),
    (dict(short="distances"), "distances has 2 elements"),
    (dict(short="detection_counts"), "detection_counts has 2 elements"),
])
def test_varsels_refused(case, message):
    args = dict(num_cells=10, num_total_genes=4, num_genes=3)
    args.update({k: v for k, v in case.items() if k != "short"})
    n = max(args["num_genes"], 1)
    out = dict(detection_counts=np.zeros(n, np.uint32), ps=np.zeros(n, np.float32),
               varsels=np.zeros(n, np.uint32), distances=np.zeros(n, np.float32))
    if "short" in case:
        out[case["short"]] = out[case["short"]][:2].copy()
    with pytest.raises(ValueError, match=message):
        dbl.get_varsels(np.array([1, 2, 3, 4], np.uint32), **out, **args)


# --- compute_obs ---------------------------------------------------------------------------------


def blocks_of_density(densities, num_genes, seed, itype):
    """Blocks of 4,096 cells (the last one shorter) at the given densities, stacked."""
    parts = [random_pattern(4096 if i < len(densities) - 1 else 1000, num_genes, d, seed + i)[3]
             for i, d in enumerate(densities)]
    X = sp.vstack(parts, format="csr")
    X.sort_indices()
    return X.indices.astype(itype), X.indptr.astype(itype)


@pytest.mark.parametrize("itype", INDEX_TYPES)
@pytest.mark.parametrize("shape", ["small", "blocks"])
def test_obs_against_reference_for_every_team(itype, shape):
    # Dense blocks of cells are counted by bit sets, sparse ones pair by pair; both in one call.
    if shape == "small":
        _, indices, indptr, _ = random_pattern(300, 40, 0.3, seed=2, itype=itype)
    else:
        indices, indptr = blocks_of_density([0.5, 0.01, 0.3], 40, seed=2, itype=itype)
    ref = reference_obs(binary_dense(indices, indptr, 40))
    upper = np.triu(np.ones((40, 40), bool), 1)
    for t in THREADS:
        obs = obs_of(indices, indptr, 40, num_threads=t)
        np.testing.assert_array_equal(obs[upper], ref[upper])
        # Diagonal and lower triangle keep what was there.
        assert (obs[~upper] == 0xABCDEF).all()


def test_obs_across_cell_chunks():
    # More cells than one chunk of bit sets (65,536): a dense chunk counted through bit sets,
    # then a sparse remainder, ending inside a word, counted pair by pair.
    dense = random_pattern(65536, 30, 0.3, seed=41)[3]
    sparse = random_pattern(4465, 30, 0.03, seed=42)[3]
    X = sp.vstack([dense, sparse], format="csr")
    X.sort_indices()
    indices, indptr = X.indices.astype(np.int32), X.indptr.astype(np.int32)
    B = (X != 0).astype(np.int64)
    ref = reference_obs(B.toarray())
    upper = np.triu(np.ones((30, 30), bool), 1)
    for t in (1, 3):
        np.testing.assert_array_equal(obs_of(indices, indptr, 30, num_threads=t)[upper], ref[upper])


def test_obs_edge_patterns():
    # Genes 0 and 1 always together, 2 and 3 never; a row with one entry and an empty row.
    indices = np.array([0, 1, 2, 0, 1, 3, 2], np.int32)
    indptr = np.array([0, 3, 6, 7, 7], np.int32)
    obs = obs_of(indices, indptr, 4)
    assert obs[0, 1] == 0
    assert obs[2, 3] == 3  # 2 + 1 cells, none holding both
    assert obs[0, 2] == 2 + 2 - 2 * 1


def test_obs_without_cells_and_with_few_genes():
    counts = np.array([3, 4, 0xFFFFFFFF], np.uint32)  # sums wrap modulo 2^32
    obs = np.zeros((3, 3), np.uint32)
    dbl.compute_obs(counts, np.zeros(0, np.int32), np.zeros(1, np.int32), obs, 4)
    assert obs[0, 1] == 7 and obs[0, 2] == 2 and obs[1, 2] == 3
    for k in (0, 1):
        obs = np.full((2, 2), 5, np.uint32)
        dbl.compute_obs(np.ones(k, np.uint32), np.zeros(k, np.int32), np.array([0, k], np.int32),
                        obs, 3)
        assert (obs == 5).all()


@pytest.mark.parametrize("indices, indptr, obs_shape, message", [
    ([0, 4], [0, 2], (4, 4), r"indices\[1\] is 4, outside \[0, 4\)"),
    ([0, -1], [0, 2], (4, 4), r"indices\[1\] is -1"),
    ([0, 1], [0, 2], (3, 4), r"obs has shape \(3, 4\), smaller than the 4 x 4"),
    ([0, 1], [0, 3], (4, 4), "indptr ends at 3, beyond the 2 elements"),
    ([0, 1], [1, 0], (4, 4), "pointers cannot decrease"),
    ([0, 1], [], (4, 4), "indptr is empty"),
])
def test_obs_refused(indices, indptr, obs_shape, message):
    for t in (1, 4):
        obs = np.full(obs_shape, 3, np.uint32)
        with pytest.raises(ValueError, match=message):
            dbl.compute_obs(np.ones(4, np.uint32), np.array(indices, np.int64),
                            np.array(indptr, np.int64), obs, t)
        assert (obs == 3).all()


# --- compute_S -----------------------------------------------------------------------------------


def test_S_exact_branch_against_scipy():
    # N p <= 10: every pair takes the exact sum; k across the mode and up to N.
    rng = np.random.default_rng(1)
    k, N = 12, 120
    ps = rng.uniform(0.002, 0.04, k).astype(np.float32)
    p = pair_probability(ps)
    obs = rng.integers(1, N + 1, (k, k)).astype(np.uint32)
    obs[0, 1:6] = [1, 2, 3, 8, N]
    S = S_of(obs, ps, N)
    iu = np.triu_indices(k, 1)
    ref = exact_log_tail(obs[iu], N, p[iu])
    finite = np.isfinite(ref)
    np.testing.assert_allclose(S[iu][finite], ref[finite], rtol=2e-6, atol=1e-6)
    # k = N: a single term, N ln p.
    np.testing.assert_allclose(S[0, 5], N * np.log(p[0, 5]), rtol=1e-6)


def test_S_exact_branch_at_N_p_10_and_near_one():
    # N p exactly 10 (p = 0.5, N = 20) is exact, and so is N (1 - p) <= 10 (p near 1).
    cases = [(20, [0.5, 0.3]), (200, [0.99, 0.01])]
    for N, ps in cases:
        ps = np.array(ps, np.float32)
        p = pair_probability(ps)[0, 1]
        for k in range(1, N + 1):
            S = S_of(np.array([[0, k], [0, 0]], np.uint32), ps, N)
            np.testing.assert_allclose(S[0, 1], exact_log_tail(k, N, p), rtol=2e-6, atol=1e-7)


def test_S_normal_branch_ranks_like_exact():
    rng = np.random.default_rng(3)
    k, N = 60, 5000
    ps = rng.uniform(0.3, 0.7, k).astype(np.float32)
    p = pair_probability(ps)
    mean = N * p
    obs = np.clip(rng.normal(mean, 4 * np.sqrt(mean * (1 - p))), 1, N).astype(np.uint32)
    S = S_of(obs, ps, N)
    iu = np.triu_indices(k, 1)
    ref = exact_log_tail(obs[iu], N, p[iu])
    assert stats.spearmanr(S[iu], ref).statistic >= 0.999
    np.testing.assert_allclose(S[iu], ref, rtol=0.1, atol=0.05)


def test_S_tails_far_out():
    N = 10000
    ps = np.array([0.5, 0.5], np.float32)
    # Far fewer cells apart than expected: near 0; all apart: large, negative and finite.
    low = S_of(np.array([[0, 100], [0, 0]], np.uint32), ps, N)[0, 1]
    high = S_of(np.array([[0, N], [0, 0]], np.uint32), ps, N)[0, 1]
    assert -1e-6 < low <= 0
    assert np.isfinite(high) and high < -1000
    # In the series range around the mean the approximation is close to exact.
    mid = S_of(np.array([[0, 5001], [0, 0]], np.uint32), ps, N)[0, 1]
    np.testing.assert_allclose(mid, exact_log_tail(5001, N, 0.5), rtol=1e-3)


def test_S_zero_obs_threads_and_untouched_triangle():
    rng = np.random.default_rng(4)
    k, N = 50, 3000
    ps = rng.uniform(0.01, 0.99, k).astype(np.float32)
    obs = rng.integers(0, N, (k, k)).astype(np.uint32)
    obs[3, 4] = 0
    first = S_of(obs, ps, N, num_threads=1)
    assert first[3, 4] == 0
    lower = ~np.triu(np.ones((k, k), bool), 1)
    assert (first[lower] == 123.0).all()
    for t in THREADS:
        np.testing.assert_array_equal(S_of(obs, ps, N, num_threads=t), first)
    for k_small in (0, 1):
        S = S_of(np.zeros((2, 2), np.uint32), np.full(k_small, 0.5, np.float32), N)
        assert (S == 123.0).all()


@pytest.mark.parametrize("ps, k, N, expected", [
    ([1.0, 0.0], 3, 10, 0.0),           # p = 1: every cell holds exactly one gene
    ([0.0, 0.0], 3, 10, -np.inf),       # p = 0 with k >= 1
    ([1.0, 1.0], 1, 10, -np.inf),       # p = 0 again
    ([0.4, 0.4], 11, 10, -np.inf),      # more cells than there are
    ([0.4, 0.4], 30000, 20000, -np.inf),  # the same in the normal branch's range
    ([1.0, 0.0], 11, 10, -np.inf),
    ([np.nan, 0.5], 3, 10, np.nan),
    ([0.4, 0.4], 0, 0, 0.0),             # no cells, nothing apart
    ([0.4, 0.4], 1, 0, -np.inf),
])
def test_S_outside_domain_gives_exact_limits(ps, k, N, expected):
    S = S_of(np.array([[0, k], [0, 0]], np.uint32), ps, N)
    np.testing.assert_equal(S[0, 1], np.float32(expected))


@pytest.mark.parametrize("N", [10**6, (1 << 32) - 1])
def test_S_exact_branch_with_many_cells(N):
    # N p <= 10 with millions to billions of cells: the tail's terms past the largest one
    # vanish. Each term's logarithm is a difference of values near ln N! (about 9e10 at 2^32
    # cells), which leaves about 1e-5 of it.
    ps = np.array([0.3 / N, 0.9 / N, 2 / N], np.float32)
    p = pair_probability(ps)
    obs = np.array([[0, 1, 3], [0, 0, 12], [0, 0, 0]], np.uint32)
    S = S_of(obs, ps, N)
    for a, b in [(0, 1), (0, 2), (1, 2)]:
        assert N * p[a, b] <= 10
        np.testing.assert_allclose(S[a, b], exact_log_tail(obs[a, b], N, p[a, b]),
                                   rtol=2e-6 if N < 1e7 else 1e-4)


@pytest.mark.parametrize("N", [10**6, (1 << 32) - 1])
def test_S_exact_branch_near_one(N):
    # N (1 - p) <= 10: the largest term sits near N and the terms far below it vanish; a tail
    # from k = 1 still ends at once with billions of cells.
    q = np.float32(4 / N)
    ps = np.array([1.0, q], np.float32)
    p = pair_probability(ps)[0, 1]
    mode = int(np.floor(p * (N + 1)))
    for k in [1, mode - 60, mode - 3, mode, mode + 2, N]:
        S = S_of(np.array([[0, k], [0, 0]], np.uint32), ps, N)
        np.testing.assert_allclose(S[0, 1], exact_log_tail(k, N, p),
                                   rtol=2e-6 if N < 1e7 else 1e-4, atol=1e-6)


def test_S_largest_cell_count_ends():
    # 2^32 - 1 cells: 64-bit counts, so the single-term tail at k = N neither wraps nor loops.
    N = (1 << 32) - 1
    ps = np.array([1e-9, 1e-9], np.float32)
    p = pair_probability(ps)[0, 1]
    S = S_of(np.array([[0, N], [0, 0]], np.uint32), ps, N)
    np.testing.assert_allclose(S[0, 1], N * np.log(p), rtol=1e-6)
    with pytest.raises(OverflowError, match="num_cells is 4,294,967,296"):
        S_of(np.array([[0, 1], [0, 0]], np.uint32), ps, N + 1)


def test_S_refuses_small_matrices():
    ps = np.full(3, 0.5, np.float32)
    with pytest.raises(ValueError, match=r"obs has shape \(2, 3\)"):
        dbl.compute_S(np.zeros((2, 3), np.uint32), ps, 10, np.zeros((3, 3), np.float32), 1)
    with pytest.raises(ValueError, match=r"S has shape \(0, 0\)"):
        dbl.compute_S(np.zeros((3, 3), np.uint32), ps, 10, None, 1)


# --- compute_cxds --------------------------------------------------------------------------------


@pytest.mark.parametrize("itype", INDEX_TYPES)
def test_cxds_sequential_order_for_every_team(itype):
    _, indices, indptr, _ = random_pattern(400, 30, 0.35, seed=6, itype=itype)
    rng = np.random.default_rng(7)
    S = (-rng.exponential(3.0, (30, 30))).astype(np.float32)
    ref = sequential_cxds(indices, indptr, S)
    for t in THREADS:
        np.testing.assert_array_equal(cxds_of(indices, indptr, S, num_threads=t), ref)
    other = np.int64 if itype == np.int32 else np.int32
    np.testing.assert_array_equal(cxds_of(indices.astype(other), indptr.astype(other), S, 3), ref)


def test_cxds_rows_of_mixed_lengths():
    # Long rows between empty, single and two-entry ones, in every number of rows up to 9, so
    # that rows start and finish at every point of one another's pairs.
    rng = np.random.default_rng(17)
    S = rng.normal(size=(40, 40)).astype(np.float32)
    for num_rows in range(10):
        lengths = rng.choice([0, 1, 2, 3, 17, 40], num_rows)
        indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
        indices = np.concatenate([np.sort(rng.choice(40, n, replace=False)) for n in lengths]
                                 + [np.zeros(0)]).astype(np.int64)
        ref = sequential_cxds(indices, indptr, S)
        for t in (1, 3):
            np.testing.assert_array_equal(cxds_of(indices, indptr, S, t), ref)


def stepwise_cxds(indices, indptr, S):
    """sequential_cxds for many rows at once: step t subtracts every row's t-th pair, a padding
    pair subtracting +0.0, which leaves a float32 unchanged."""
    k = S.shape[0]
    flat = np.concatenate([S.ravel(), np.zeros(1, np.float32)])
    steps = []
    for row in range(len(indptr) - 1):
        genes = indices[indptr[row]:indptr[row + 1]].astype(np.int64)
        a, b = np.triu_indices(len(genes), 1)
        steps.append(genes[a] * k + genes[b])
    longest = max([len(x) for x in steps] + [0])
    idx = np.full((len(steps), longest), k * k, np.int64)
    for row, x in enumerate(steps):
        idx[row, :len(x)] = x
    score = np.zeros(len(steps), np.float32)
    for t in range(longest):
        score = score - flat[idx[:, t]]
    return score


@pytest.mark.parametrize("itype", INDEX_TYPES)
def test_cxds_tiles_of_rows_bit_for_bit(itype):
    # Dense rows (scored 64 at a time in vector lanes), sparse ones (row by row), and rows of
    # every length around the tiles' edges; S with -0.0, infinities and NaN, whose
    # subtractions must come out as one row at a time would make them; all S entries are set,
    # as rows out of order read below the diagonal.
    rng = np.random.default_rng(43)
    k = 70
    parts = [random_pattern(600, k, 0.6, seed=44)[3], random_pattern(500, k, 0.04, seed=45)[3],
             random_pattern(170, k, 0.3, seed=46)[3]]
    X = sp.vstack(parts, format="csr")
    X.sort_indices()
    indices, indptr = X.indices.astype(itype), X.indptr.astype(itype)
    # Rows out of order (outside what the rows may be, but scored the same by every team):
    # one reversed, one with a gene repeated.
    indices[indptr[70]:indptr[71]] = indices[indptr[70]:indptr[71]][::-1].copy()
    indices[indptr[300] + 1] = indices[indptr[300]]
    S = rng.normal(scale=30, size=(k, k)).astype(np.float32)
    S[0, 5], S[1, 7], S[2, 9], S[3, 11], S[4, 13] = -0.0, np.inf, -np.inf, np.nan, 1e-42
    with np.errstate(invalid="ignore"):  # inf - inf
        ref = stepwise_cxds(indices, indptr, S)
        rows = sequential_cxds(indices[:indptr[40]], indptr[:41], S)
    np.testing.assert_array_equal(ref[:40].view(np.uint32), rows.view(np.uint32))
    for t in THREADS:
        got = cxds_of(indices, indptr, S, t)
        np.testing.assert_array_equal(got.view(np.uint32), ref.view(np.uint32))


def test_cxds_small_rows_and_wider_S():
    S = np.arange(20, dtype=np.float32).reshape(4, 5)  # stride 5, genes < 4
    indices = np.array([1, 0, 2, 1, 3], np.int32)
    indptr = np.array([0, 0, 1, 3, 5], np.int32)
    np.testing.assert_array_equal(cxds_of(indices, indptr, S), [0, 0, -S[0, 2], -S[1, 3]])
    out = np.full(2, 9, np.float32)
    dbl.compute_cxds(np.zeros(0, np.int64), np.zeros(1, np.int64), S, out, 4)
    assert (out == 9).all()


@pytest.mark.parametrize("indices, indptr, S_shape, out_len, message", [
    ([0, 4], [0, 2], (5, 4), 1, r"indices\[1\] is 4, outside \[0, 4\), the size of S"),
    ([0, 1], [0, 1, 2], (4, 4), 1, "cxds_scores has 1 elements, fewer than the 2 rows"),
    ([0, 1], [0, 2, 1], (4, 4), 2, "pointers cannot decrease"),
])
def test_cxds_refused(indices, indptr, S_shape, out_len, message):
    out = np.full(out_len, 4, np.float32)
    with pytest.raises(ValueError, match=message):
        dbl.compute_cxds(np.array(indices, np.int32), np.array(indptr, np.int32),
                         np.zeros(S_shape, np.float32), out, 2)
    assert (out == 4).all()


def test_pipeline_calls_depend_only_on_their_arrays():
    _, indices, indptr, _ = random_pattern(500, 25, 0.4, seed=8)
    obs = obs_of(indices, indptr, 25)
    ps = (binary_dense(indices, indptr, 25).sum(axis=0) / 500).astype(np.float32)
    S1, S2 = S_of(obs, ps, 500), S_of(obs, ps, 500)
    np.testing.assert_array_equal(S1, S2)
    first = cxds_of(indices, indptr, S1)
    cxds_of(indices[::-1].copy(), indptr, S1)  # something else scored in between
    np.testing.assert_array_equal(cxds_of(indices, indptr, S1, 4), first)


# --- simulation ----------------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64])
@pytest.mark.parametrize("itype", INDEX_TYPES)
def test_simulation_against_reference(dtype, itype):
    rng = np.random.default_rng(9)
    data, indices, indptr, _ = random_pattern(120, 30, 0.2, seed=10, itype=itype)
    # Values below, at and above 1; negative ones in the signed and float types.
    values = np.array([0, 1, 2, 3, -1, 1.0, 1.5, 0.5])
    if np.issubdtype(dtype, np.unsignedinteger):
        values = values[values >= 0]
    if np.issubdtype(dtype, np.integer):
        values = np.trunc(values)
    data = rng.choice(values, len(data)).astype(dtype)
    indptr[5:8] = indptr[5]  # a few empty rows
    indptr[8:] = indptr[8:]
    sim_indices, sim_indptr, max_nnz = simulate(data, indices, indptr, 120, 77)
    ref_indices, ref_indptr, ref_max = reference_simulation(data, indices, indptr, 120, 77)
    assert max_nnz == ref_max
    np.testing.assert_array_equal(sim_indptr, ref_indptr)
    np.testing.assert_array_equal(sim_indices[:ref_indptr[-1]], ref_indices)
    assert (sim_indices[ref_indptr[-1]:] == -7).all()
    assert sim_indptr[-1] <= max_nnz


@pytest.mark.parametrize("shift", [0, 100, 20000])
def test_simulation_rows_out_of_order_and_high_genes(shift):
    # Genes over several words, and beyond 16,384 (where every doublet is merged entry by entry);
    # a row out of order whose first gene lies words beyond every row's last gene, and a row
    # with a repeated gene: doublets of such rows are merged as they stand, with the same
    # streams, among doublets of canonical rows.
    rng = np.random.default_rng(47)
    data, indices, indptr, _ = random_pattern(200, 150, 0.3, seed=48, itype=np.int64)
    data = rng.choice([0.0, 1.0, 2.0, 0.5, -1.0], len(data))
    indices = indices + shift
    first = slice(indptr[3], indptr[4])
    indices[first] = indices[first][::-1]
    indices[indptr[3]] = shift + 150 + 64 * 3
    indices[indptr[6] + 1] = indices[indptr[6]]
    sim_indices, sim_indptr, max_nnz = simulate(data, indices, indptr, 200, 5)
    ref_indices, ref_indptr, ref_max = reference_simulation(data, indices, indptr, 200, 5)
    assert max_nnz == ref_max
    np.testing.assert_array_equal(sim_indptr, ref_indptr)
    np.testing.assert_array_equal(sim_indices[:ref_indptr[-1]], ref_indices)
    assert (sim_indices[ref_indptr[-1]:] == -7).all()


def test_simulation_values_above_one_keep_every_parent_gene():
    # Values above 1 draw no coin: every doublet is the union of its parents' genes.
    data, indices, indptr, _ = random_pattern(40, 12, 0.4, seed=11)
    state = [srand(21)]
    parents = [(randint(40, state), randint(40, state)) for _ in range(40)]
    for values in (data + 1.0, (data + 1).astype(np.int64), np.full(len(data), 1.0001)):
        sim_indices, sim_indptr, max_nnz = simulate(values, indices, indptr, 40, 21)
        for d, (ci, cj) in enumerate(parents):
            union = set(indices[indptr[ci]:indptr[ci + 1]]) | set(indices[indptr[cj]:indptr[cj + 1]])
            assert sim_indices[sim_indptr[d]:sim_indptr[d + 1]].tolist() == sorted(union)
    a = simulate(np.ones(len(data)), indices, indptr, 40, 3)
    b = simulate(np.ones(len(data)), indices, indptr, 40, 3)
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)


def test_simulation_same_parent_and_empty_parents():
    # One cell: both parents are that cell, so the doublet is its pattern without any coin.
    data = np.array([1, 0, -3], np.int32)
    indices = np.array([1, 4, 6], np.int32)
    sim_indices, sim_indptr, max_nnz = simulate(data, indices, np.array([0, 3], np.int32), 1, 5)
    assert sim_indices[:sim_indptr[1]].tolist() == [1, 4, 6] and max_nnz == 6
    # Empty rows only: empty doublets.
    empty = np.zeros(0, np.int32)
    sim_indices, sim_indptr, max_nnz = simulate(empty, empty, np.zeros(4, np.int32), 3, 5)
    assert max_nnz == 0 and sim_indptr.tolist() == [0, 0, 0, 0]


def test_simulation_without_cells():
    assert dbl.get_simulated_doublets_max_nnz(np.zeros(1, np.int64), 0, 3) == 0
    sim_indptr = np.full(3, 9, np.int64)
    dbl.simulate_doublets(np.zeros(0), np.zeros(0, np.int64), np.zeros(1, np.int64),
                          np.zeros(0, np.int64), sim_indptr, 0, 3)
    assert sim_indptr.tolist() == [0, 9, 9]


def test_simulation_accepts_longer_indptr_and_seed_wraps():
    data, indices, indptr, _ = random_pattern(50, 10, 0.3, seed=12)
    # Only the first num_cells + 1 pointers are read; a seed of 2^64 - 1 makes its coin stream
    # from seed 0.
    sim_indices, sim_indptr, _ = simulate(data, indices, indptr, 30, (1 << 64) - 1)
    ref_indices, ref_indptr, _ = reference_simulation(data, indices, indptr, 30, (1 << 64) - 1)
    np.testing.assert_array_equal(sim_indptr, ref_indptr)
    np.testing.assert_array_equal(sim_indices[:ref_indptr[-1]], ref_indices)


@pytest.mark.parametrize("case, message", [
    ("short_indptr", r"indptr has 4 elements, fewer than num_cells \+ 1 = 5"),
    ("decreasing", "pointers cannot decrease"),
    ("negative", "indptr\\[0\\] is -1"),
    ("beyond", r"indptr\[3\] is 9, beyond the 6 elements"),
    ("short_data", r"indptr\[3\] is 6, beyond the 5 elements"),
    ("short_sim_indptr", r"sim_indptr has 3 elements, fewer than num_cells \+ 1 = 4"),
    ("short_sim_indices", "sim_indices has .* elements, fewer than the"),
])
def test_simulation_refused(case, message):
    data = np.ones(6, np.float32)
    indices = np.array([0, 1, 0, 2, 1, 2], np.int32)
    indptr = np.array([0, 2, 4, 6], np.int32)
    num_cells = 3
    sim_indptr = np.zeros(4, np.int32)
    if case == "short_indptr":
        num_cells = 4
        sim_indptr = np.zeros(5, np.int32)
    elif case == "decreasing":
        indptr[2] = 1
    elif case == "negative":
        indptr[0] = -1
    elif case == "beyond":
        indptr[3] = 9
    elif case == "short_data":
        data = data[:5]
    elif case == "short_sim_indptr":
        sim_indptr = np.zeros(3, np.int32)
    max_nnz = 12
    sim_indices = np.full(max_nnz - 1 if case == "short_sim_indices" else max_nnz, -3, np.int32)
    with pytest.raises(ValueError, match=message):
        dbl.simulate_doublets(data, indices, indptr, sim_indices, sim_indptr, num_cells, 1)
    assert (sim_indices == -3).all()
    if case in ("short_indptr", "decreasing", "negative"):
        with pytest.raises(ValueError, match=message):
            dbl.get_simulated_doublets_max_nnz(indptr, num_cells, 1)


# --- the two forms of the bit gathers ------------------------------------------------------------

forms = load("_doublets_forms")
BMI2_BUILT = "bmi2" in forms.FORMS


def cpuinfo(field):
    """The first value of a field of /proc/cpuinfo, or None."""
    with open("/proc/cpuinfo") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key.strip() == field:
                return value.strip()
    return None


def test_bit_form_probe_reads_this_processor():
    vendor, family, model = forms.CPU
    if cpuinfo("vendor_id") is not None:
        assert (vendor, family, model) == (cpuinfo("vendor_id"), int(cpuinfo("cpu family")),
                                           int(cpuinfo("model")))
    assert forms.FORM == forms.form_for(vendor, family)
    assert BMI2_BUILT == (BEST_LEVEL != "x86_64_v2")


@pytest.mark.parametrize("vendor, family, fast", [
    ("GenuineIntel", 6, True),
    ("GenuineIntel", 0x13, True),
    ("AuthenticAMD", 0x15, False),
    ("AuthenticAMD", 0x17, False),
    ("HygonGenuine", 0x18, False),
    ("AuthenticAMD", 0x19, True),
    ("AuthenticAMD", 0x1A, True),
    ("HygonGenuine", 0x19, True),
    ("CentaurHauls", 7, False),
    ("  Shanghai  ", 7, False),
    ("", 0, False),
])
def test_bit_form_choice(vendor, family, fast):
    # pext and pdep only where they are fast, and only at a level that has them.
    assert forms.form_for(vendor, family) == ("bmi2" if fast and BMI2_BUILT else "portable")


def test_bit_form_not_built_is_refused():
    out = np.zeros(1, np.float32)
    args = (np.zeros(0, np.int32), np.zeros(2, np.int32), np.zeros((2, 2), np.float32), out, 1)
    for name in ["other"] + ([] if BMI2_BUILT else ["bmi2"]):
        with pytest.raises(ValueError, match=f"form '{name}' is not built at level"):
            forms.compute_cxds(*args, name)


def mixed_density_pattern(num_rows, num_genes, seed):
    """Rows of densities from 2% to 95%, so the rows holding a gene in a tile of 64 rows number
    anywhere from one to all of them."""
    rng = np.random.default_rng(seed)
    density = rng.uniform(0.02, 0.95, num_rows)
    held = rng.random((num_rows, num_genes)) < density[:, None]
    X = sp.csr_matrix(held.astype(np.float32))
    X.sort_indices()
    return X.indices.astype(np.int32), X.indptr.astype(np.int32)


@pytest.mark.parametrize("num_genes", [63, 64, 65, 130])
@pytest.mark.parametrize("num_rows", [1, 63, 64, 65, 200])
def test_bit_forms_score_the_same_bits(num_rows, num_genes):
    # Tiles of every fill across the 64-row tile edge and the 64-gene word edge; S with -0.0,
    # infinities and NaN. Every form at every team gives the bits of one row at a time.
    indices, indptr = mixed_density_pattern(num_rows, num_genes, seed=num_rows * 1000 + num_genes)
    rng = np.random.default_rng(num_genes)
    S = rng.normal(scale=30, size=(num_genes, num_genes)).astype(np.float32)
    S[0, 5], S[1, 7], S[2, 9], S[3, 11], S[4, 62] = -0.0, np.inf, -np.inf, np.nan, 1e-42
    with np.errstate(invalid="ignore"):  # inf - inf
        ref = stepwise_cxds(indices, indptr, S).view(np.uint32)
    np.testing.assert_array_equal(cxds_of(indices, indptr, S, 3).view(np.uint32), ref)
    for form in forms.FORMS:
        for t in (1, 3):
            out = np.full(num_rows, np.nan, np.float32)
            forms.compute_cxds(indices, indptr, S, out, t, form)
            np.testing.assert_array_equal(out.view(np.uint32), ref, err_msg=f"{form}, {t}")


@pytest.mark.parametrize("num_genes, complementary, itype, dtype", [
    (63, False, np.int32, np.float32),
    (64, False, np.int32, np.float64),
    (65, True, np.int64, np.float64),
    (200, False, np.int64, np.float32),
    (200, True, np.int32, np.float32),
])
def test_simulation_words_of_coin_genes(num_genes, complementary, itype, dtype):
    # Words of coin genes from a few up to all 64, across the word edge: the coins land on the
    # same genes as in the entry-by-entry merge. Complementary rows (half the cells hold one
    # random half of the genes, the others the rest, all values 1) make every gene of a
    # doublet of one cell of each a coin gene.
    rng = np.random.default_rng(num_genes)
    if complementary:
        half = rng.random(num_genes) < 0.5
        held = np.array([half if cell % 2 else ~half for cell in range(150)])
        X = sp.csr_matrix(held.astype(np.float64))
        data, indices, indptr = X.data.astype(dtype), X.indices.astype(itype), X.indptr.astype(itype)
    else:
        data, indices, indptr, _ = random_pattern(150, num_genes, 0.35, seed=50, itype=itype)
        data = rng.choice([0.0, 1.0, 0.5, 2.0], len(data)).astype(dtype)
    ref_indices, ref_indptr, ref_max = reference_simulation(data, indices, indptr, 150, 13)
    sim_indices, sim_indptr, max_nnz = simulate(data, indices, indptr, 150, 13)
    assert max_nnz == ref_max
    np.testing.assert_array_equal(sim_indptr, ref_indptr)
    np.testing.assert_array_equal(sim_indices[:ref_indptr[-1]], ref_indices)


# --- call_doublets -------------------------------------------------------------------------------


def test_call_threshold_mode():
    scores = [1.0, 2.0, 3.0, 2.0, -np.inf]
    singlets, doublet_indices, _ = call(scores, median=2.0)
    assert singlets.tolist() == [1, 0, 0, 0, 1]
    assert (doublet_indices == 0xFFFFFFFF).all()  # untouched in this mode


def test_call_fraction_mode_examples():
    rng = np.random.default_rng(13)
    scores = rng.permutation(100).astype(np.float32)
    singlets, order, _ = call(scores, fraction=0.53)
    # 0.53 in float32 times 100 is 52.999996: 52 doublets.
    assert (singlets == 0).sum() == 52
    assert sorted(order.tolist()) == list(range(100))
    assert scores[order[:52]].min() >= scores[order[52:]].max()
    assert (singlets[order[:52]] == 0).all() and (singlets[order[52:]] == 1).all()
    singlets, _, _ = call(scores, fraction=0.0)
    assert (singlets == 1).all()
    singlets, order, _ = call(scores, fraction=1.0)
    assert (singlets == 0).all() and order.tolist() == list(range(100))


def test_call_batches_and_score_copies():
    scores = np.array([5.0, 1.0, 3.0], np.float32)
    batch = np.array([4, 0, 2], np.uint32)
    for fraction in (-1.0, 1 / 3):
        singlets, _, copied = call(scores, median=3.0, fraction=fraction, batch=batch,
                                   singlets_len=6, scores_len=5)
        assert singlets.tolist() == [1, 9, 0 if fraction == -1 else 1, 9, 0, 9]
        assert copied.tolist() == [1.0, -5, 3.0, -5, 5.0]
        # Without batch_indices (None or empty) doublet_scores stays as it was.
        for no_batch in (None, np.zeros(0, np.uint32)):
            singlets, _, copied = call(scores, median=3.0, fraction=fraction, batch=no_batch,
                                       scores_len=3)
            assert (copied == -5).all()
            assert singlets.tolist() == [0, 1, 0 if fraction == -1 else 1]


@pytest.mark.parametrize("batched", [False, True])
@pytest.mark.parametrize("fraction", [-1.0, 0.0, 0.0001, 0.3, 0.9999, 1.0])
def test_call_same_for_every_team(batched, fraction):
    n = 25000  # above the 10,000 items a parallel loop needs
    rng = np.random.default_rng(14)
    scores = rng.normal(size=n).astype(np.float32)
    scores[rng.integers(0, n, 500)] = 0.25  # ties at many places
    batch = rng.permutation(n + 7)[:n].astype(np.uint32) if batched else None
    results = [call(scores, median=0.25, fraction=fraction, batch=batch, num_threads=t,
                    singlets_len=n + 7 if batched else None, scores_len=n + 7)
               for t in (0, 1, 2, 16, 300)]
    for r in results[1:]:
        for x, y in zip(r, results[0]):
            np.testing.assert_array_equal(x, y)
    singlets = results[0][0]
    flags = singlets[batch] if batched else singlets
    if fraction == -1:
        np.testing.assert_array_equal(flags, scores < np.float32(0.25))
    else:
        num_doublets = int(np.float32(n) * np.float32(fraction))
        assert (flags == 0).sum() == num_doublets


def test_call_nan_scores_rank_lowest():
    rng = np.random.default_rng(15)
    scores = rng.normal(size=3000).astype(np.float32)
    nan = rng.random(3000) < 0.3
    scores[nan] = np.nan
    singlets, order, _ = call(scores, fraction=0.5)
    assert sorted(order.tolist()) == list(range(3000))
    assert (~nan).sum() > 1500
    # The 1,500 doublets are numbers, each at least as high as every number left among the
    # singlets.
    doublets, rest = scores[order[:1500]], scores[order[1500:]]
    assert not np.isnan(doublets).any()
    assert doublets.min() >= np.nanmax(rest)
    assert (singlets[order[:1500]] == 0).all() and (singlets[order[1500:]] == 1).all()


def test_call_doublet_count_clamped_to_cells():
    # 2^24 + 3 cells round up to 2^24 + 4 in float32: a fraction of 1 still calls every cell.
    n = (1 << 24) + 3
    scores = np.zeros(n, np.float32)
    singlets = np.full(n, 7, np.uint8)
    order = np.zeros(n, np.uint32)
    dbl.call_doublets(scores, 0.0, None, order, singlets, None, 1.0, 2)
    assert (singlets == 0).all()
    assert order[-1] == n - 1


def test_call_without_cells_writes_nothing():
    singlets = np.full(3, 4, np.uint8)
    for fraction in (-1.0, 0.5):
        dbl.call_doublets(None, 0.0, None, None, singlets, None, fraction, 4)
        dbl.call_doublets(np.zeros(0, np.float32), 0.0, np.array([1], np.uint32), None, singlets,
                          None, fraction, 4)
    assert (singlets == 4).all()


@pytest.mark.parametrize("case, message", [
    (dict(fraction=float("nan")), "doublet_fraction must be -1 or between 0 and 1, but is nan"),
    (dict(fraction=1.5), "but is 1.5"),
    (dict(fraction=-0.5), "but is -0.5"),
    (dict(fraction=-2.0), "but is -2.0"),
    (dict(singlets_len=2), "singlets has 2 elements, fewer than the 3 cells"),
    (dict(batch=[0, 1]), "batch_indices has 2 elements, fewer than the 3 cells"),
    (dict(batch=[0, 5, 1]), r"batch_indices\[1\] is 5, outside the 3 elements of singlets"),
    (dict(batch=[0, 3, 1], singlets_len=5, scores_len=3),
     r"batch_indices\[1\] is 3, outside the 3 elements of doublet_scores"),
    (dict(fraction=0.5, order_len=2), "doublet_indices has 2 elements"),
])
def test_call_refused(case, message):
    scores = np.array([1.0, 2.0, 3.0], np.float32)
    singlets = np.full(case.get("singlets_len", 3), 9, np.uint8)
    order = np.full(case.get("order_len", 3), 9, np.uint32)
    batch = np.array(case["batch"], np.uint32) if "batch" in case else None
    copied = np.full(case["scores_len"], 9, np.float32) if "scores_len" in case else None
    with pytest.raises(ValueError, match=message):
        dbl.call_doublets(scores, 2.0, batch, order, singlets, copied, case.get("fraction", -1.0), 2)
    assert (singlets == 9).all() and (order == 9).all()


# --- quality ---------------------------------------------------------------------------------------


def synthetic_counts(num_cells, num_genes, num_types, doublet_rate, seed):
    """Counts of cell types with their own expressed programmes, and doublets made by summing
    two cells of different types; returns the CSR matrix and the doublet labels."""
    rng = np.random.default_rng(seed)
    base = rng.gamma(0.3, 1.0, num_genes)
    programmes = base * rng.lognormal(0, 1.5, (num_types, num_genes))
    types = rng.integers(0, num_types, num_cells)
    depth = rng.lognormal(np.log(1500), 0.3, num_cells)
    rates = programmes[types] / programmes[types].sum(axis=1, keepdims=True) * depth[:, None]
    counts = rng.poisson(rates)
    num_doublets = int(doublet_rate * num_cells)
    doublet_rows = rng.choice(num_cells, num_doublets, replace=False)
    partners = rng.integers(0, num_cells, num_doublets)
    partners = np.where(types[partners] == types[doublet_rows], (partners + 1) % num_cells, partners)
    counts[doublet_rows] += counts[partners]
    labels = np.zeros(num_cells, bool)
    labels[doublet_rows] = True
    X = sp.csr_matrix(counts.astype(np.float32))
    X.sort_indices()
    return X, labels


def pipeline(X, num_genes, seed=0, num_threads=4):
    """The chain of calls the Python layer makes; returns the real cells' scores and the
    median of the simulated doublets' scores."""
    num_cells, num_total_genes = X.shape
    all_counts = np.bincount(X.indices, minlength=num_total_genes).astype(np.uint32)
    dc = np.zeros(num_genes, np.uint32)
    ps = np.zeros(num_genes, np.float32)
    vs = np.zeros(num_genes, np.uint32)
    dist = np.zeros(num_genes, np.float32)
    k = dbl.get_varsels(all_counts, dc, ps, vs, dist, num_cells, num_total_genes, num_genes)
    Y = X[:, vs[:k]].tocsr()
    Y.sort_indices()
    max_nnz = dbl.get_simulated_doublets_max_nnz(Y.indptr, num_cells, seed)
    sim_indices = np.zeros(max_nnz, Y.indices.dtype)
    sim_indptr = np.zeros(num_cells + 1, Y.indptr.dtype)
    dbl.simulate_doublets(Y.data, Y.indices, Y.indptr, sim_indices, sim_indptr, num_cells, seed)
    obs = np.zeros((k, k), np.uint32)
    dbl.compute_obs(dc[:k], Y.indices, Y.indptr, obs, num_threads)
    S = np.zeros((k, k), np.float32)
    dbl.compute_S(obs, ps[:k], num_cells, S, num_threads)
    scores = np.zeros(num_cells, np.float32)
    dbl.compute_cxds(Y.indices, Y.indptr, S, scores, num_threads)
    sim_scores = np.zeros(num_cells, np.float32)
    dbl.compute_cxds(sim_indices, sim_indptr, S, sim_scores, num_threads)
    return scores, np.median(sim_scores), Y


def numpy_reference_scores(Y):
    """The same score from dense NumPy/SciPy: exact binomial tails, all pairs at once."""
    B = (Y.toarray() != 0).astype(np.float64)
    N = B.shape[0]
    counts = B.sum(axis=0)
    obs = counts[:, None] + counts[None, :] - 2 * (B.T @ B)
    p = pair_probability((counts / N).astype(np.float32))
    S = np.where(obs > 0, stats.binom.logsf(obs - 1, N, p), 0.0)
    S = np.triu(S, 1)
    return -((B @ S) * B).sum(axis=1)


def test_scores_separate_injected_doublets():
    from sklearn.metrics import average_precision_score
    X, labels = synthetic_counts(3000, 800, 6, 0.1, seed=16)
    scores, median_sim, Y = pipeline(X, 150)
    reference = numpy_reference_scores(Y)
    ours = average_precision_score(labels, scores)
    theirs = average_precision_score(labels, reference)
    assert ours >= theirs - 0.01 and ours > 0.5, (ours, theirs)
    assert stats.spearmanr(scores, reference).statistic > 0.999
    # The call by the simulated median catches most injected doublets.
    singlets, _, _ = call(scores, median=median_sim)
    assert (singlets[labels] == 0).mean() > 0.5


def test_scores_rank_injected_doublets_as_well_as_scrublet():
    scrublet = pytest.importorskip("scrublet")
    from sklearn.metrics import average_precision_score
    X, labels = synthetic_counts(3000, 800, 6, 0.1, seed=16)
    scores, _, _ = pipeline(X, 150)
    model = scrublet.Scrublet(X, expected_doublet_rate=0.1, random_state=0)
    theirs, _ = model.scrub_doublets(verbose=False)
    ours = average_precision_score(labels, scores)
    assert ours >= average_precision_score(labels, theirs), ours
