"""depthscale: trimmed-mean depth scales of pseudobulk samples.

The factors are checked against edgeR's calcNormFactors(method="TMM") with the same reference
column, trims, cutoff and library sizes (depth scale = library size x normalisation factor).
The expected values were computed once by edgeR and are stored in data/depthscale_edger.json
with a digest of each case's inputs, which the test regenerates from fixed seeds; when Rscript
with edgeR is installed the test also asks edgeR directly. Run this file as a script to
regenerate the stored values:  python tests/test_depthscale.py --regenerate

The function forms M and A values in single precision. Where counts are small, many genes
share one ratio: edgeR, in double precision, ranks such mathematically equal values as distinct
when their last bits differ, while single precision makes them ties (and may merge values that
differ by less than its resolution). Ties that straddle a trim boundary then change which genes
are kept, so on such data the factors differ from edgeR's by up to a few percent. Cases whose
ranks single precision does not change are compared with edgeR itself to 1e-6; every case is
compared to 1e-6 with `tmm_reference`, edgeR's definition written in NumPy with the function's
single-precision steps; `edger_definition`, the same in edgeR's double-precision formulas, is
checked against edgeR's stored factors to 1e-9.
"""

import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import pytest
from scipy.stats import rankdata

from conftest import load

depthscale_module = load("depthscale")
calc = depthscale_module.calc_depthscale

DATA = pathlib.Path(__file__).parent / "data" / "depthscale_edger.json"
X_TYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
LIB_TYPES = [np.int64, np.uint64, np.float32, np.float64]
THREADS = [0, 1, 2, 3, 7, 1000]
DEFAULTS = dict(logratio_trim=0.3, sum_trim=0.05, A_cutoff=-1e10)


# ---- inputs -------------------------------------------------------------------------------------


def negative_binomial_counts(rng, num_samples, num_genes, mean_scale, dispersion=0.2, de_fraction=0.1):
    """Pseudobulk-like counts: gene means from a log-normal, sample depths varying fivefold,
    a fraction of genes changed up to fourfold in some samples, gamma-Poisson noise."""
    gene_mean = np.exp(rng.normal(0.0, 1.5, num_genes)) * mean_scale
    depth = np.exp(rng.uniform(-0.8, 0.8, num_samples))
    change = np.ones((num_samples, num_genes))
    de = rng.random(num_genes) < de_fraction
    change[:, de] = np.exp(rng.normal(0.0, 0.7, (num_samples, de.sum())))
    mu = depth[:, None] * gene_mean[None, :] * change
    shape = 1.0 / dispersion
    lam = rng.gamma(shape, mu / shape)
    return rng.poisson(lam).astype(np.float64)


def edger_cases():
    """name -> (X float64 samples x genes, library sizes float64, ref_sample, trims and cutoff)."""
    cases = {}

    rng = np.random.default_rng(1601)
    X = negative_binomial_counts(rng, 10, 2000, 20.0)
    cases["nb_default"] = (X, X.sum(1), 0, DEFAULTS)

    rng = np.random.default_rng(1602)
    X = negative_binomial_counts(rng, 8, 3000, 0.4)  # shallow: most counts 0, 1 or 2 (ties)
    cases["shallow_ties"] = (X, X.sum(1), 3, DEFAULTS)

    rng = np.random.default_rng(1603)
    X = negative_binomial_counts(rng, 12, 1500, 50.0, de_fraction=0.3)
    cases["other_trims_and_cutoff"] = (X, X.sum(1), 5, dict(logratio_trim=0.1, sum_trim=0.2, A_cutoff=-14.0))

    rng = np.random.default_rng(1604)
    X = negative_binomial_counts(rng, 6, 800, 5.0)
    lib = X.sum(1) * np.exp(rng.uniform(-0.3, 0.3, 6))  # library sizes other than the column sums
    lib = np.round(lib)
    cases["given_library_sizes"] = (X, lib, 2, dict(logratio_trim=0.25, sum_trim=0.0, A_cutoff=-1e10))

    rng = np.random.default_rng(1605)
    X = negative_binomial_counts(rng, 5, 400, 8.0)
    X[4] = X[1] * 3  # a scaled copy of the reference: factor 1 relative to it
    cases["scaled_copy"] = (X, X.sum(1), 1, DEFAULTS)

    rng = np.random.default_rng(1606)
    X = negative_binomial_counts(rng, 4, 12, 30.0)  # a handful of genes
    cases["few_genes"] = (X, X.sum(1), 0, dict(logratio_trim=0.3, sum_trim=0.1, A_cutoff=-1e10))

    rng = np.random.default_rng(1607)
    X = negative_binomial_counts(rng, 9, 2500, 10.0) + np.round(rng.random((9, 2500)), 2) * (rng.random((9, 2500)) < 0.5)
    cases["fractional_counts"] = (X, X.sum(1), 7, DEFAULTS)

    rng = np.random.default_rng(1608)
    X = negative_binomial_counts(rng, 3, 1000, 3.0, de_fraction=0.0)
    X[:, rng.random(1000) < 0.2] = 0  # genes absent everywhere
    cases["zero_genes"] = (X, X.sum(1), 0, DEFAULTS)

    rng = np.random.default_rng(1609)
    X = rng.gamma(2.0, 1.0, (10, 2000)) * np.exp(rng.normal(2.0, 1.0, 2000))  # real-valued counts
    cases["continuous"] = (X, X.sum(1), 4, DEFAULTS)

    rng = np.random.default_rng(1610)
    X = rng.gamma(4.0, 1.0, (5, 900)) * np.exp(rng.normal(4.0, 1.5, 900))
    X[:, :300] *= np.exp(rng.normal(0.0, 0.5, (5, 1)))  # a third of the genes shifted per sample
    cases["continuous_shifted"] = (X, X.sum(1) * 1.5, 0, dict(logratio_trim=0.2, sum_trim=0.1, A_cutoff=-12.0))
    return cases


# Cases whose ranks single precision leaves as edgeR's double precision has them.
SAME_RANKS = ["given_library_sizes", "few_genes", "continuous", "continuous_shifted"]


def digest(X, lib, ref, params):
    h = hashlib.sha256()
    h.update(np.ascontiguousarray(X, np.float64).tobytes())
    h.update(np.ascontiguousarray(lib, np.float64).tobytes())
    h.update(repr((ref, sorted(params.items()))).encode())
    return h.hexdigest()


# ---- reference --------------------------------------------------------------------------------


def edger_definition(X, lib, ref, params):
    """Normalisation factors by edgeR's formulas in double precision: M = log2((c/nc)/(r/nr)),
    A = (log2(c/nc) + log2(r/nr))/2, weights 1/((nc-c)/nc/c + (nr-r)/nr/r)."""
    X = X.astype(np.float64)
    lib = lib.astype(np.float64)
    r, nr = X[ref], lib[ref]
    factors = np.ones(X.shape[0])
    with np.errstate(all="ignore"):
        for s in range(X.shape[0]):
            c, nc = X[s], lib[s]
            M = np.log2((c / nc) / (r / nr))
            A = (np.log2(c / nc) + np.log2(r / nr)) / 2
            v = (nc - c) / nc / c + (nr - r) / nr / r
            used = np.isfinite(M) & np.isfinite(A) & (A > params["A_cutoff"])
            M, A, v = M[used], A[used], v[used]
            if np.max(np.abs(M)) < 1e-6:
                continue
            n = len(M)
            loL = np.floor(n * params["logratio_trim"]) + 1
            loS = np.floor(n * params["sum_trim"]) + 1
            rank_M, rank_A = rankdata(M), rankdata(A)
            keep = (rank_M >= loL) & (rank_M <= n + 1 - loL) & (rank_A >= loS) & (rank_A <= n + 1 - loS)
            f = np.sum(M[keep] / v[keep]) / np.sum(1 / v[keep])
            factors[s] = 2 ** (0.0 if np.isnan(f) else f)
    return factors / np.exp(np.mean(np.log(factors)))


def tmm_reference(X, lib, ref, params):
    """Depth-scale factors (before the multiplication by library sizes) by edgeR's definition,
    every value formed in the function's precision for the element types of X and lib."""
    f32 = np.float32
    wide = X.dtype == np.float64
    lib_type = lib.dtype.type

    def reciprocal(v):
        return f32(1) / f32(v) if lib_type == np.float32 else f32(1.0 / np.float64(v))

    def ratio(a, b):
        return f32(np.float64(a) / np.float64(b)) if lib_type == np.float64 else f32(a) / f32(b)

    def to_count(c):
        return c.astype(np.float64) if wide else c.astype(f32)

    num_samples = X.shape[0]
    inverse_ref = reciprocal(lib[ref])
    r = X[ref]
    factors = np.ones(num_samples)
    with np.errstate(all="ignore"):
        log_ref = np.log2(to_count(r) * inverse_ref).astype(f32)
        for s in range(num_samples):
            c = X[s]
            inverse = reciprocal(lib[s])
            relative = ratio(lib[ref], lib[s])
            total_inverse = f32(inverse + inverse_ref)
            A = ((log_ref.astype(to_count(c).dtype) + np.log2(inverse * to_count(c))) * 0.5).astype(f32)
            if wide:  # the count rounded to single precision, the rest in double
                M = np.log2((c.astype(f32).astype(np.float64) / r) * np.float64(relative)).astype(f32)
            else:
                M = np.log2((to_count(c) / to_count(r)) * relative)
            used = (r != 0) & (c != 0) & np.isfinite(A) & ~(f32(params["A_cutoff"]) >= A) & np.isfinite(M)
            M, A, cu, ru = M[used], A[used], c[used], r[used]
            if not np.any(np.abs(M.astype(np.float64)) >= 1e-6):
                continue
            n = len(M)
            rank_M, rank_A = rankdata(M).astype(f32), rankdata(A).astype(f32)
            tL = int(f32(n) * f32(params["logratio_trim"]))
            tS = int(f32(n) * f32(params["sum_trim"]))
            keep = (tL + 1 <= rank_M) & (rank_M <= n - tL) & (tS + 1 <= rank_A) & (rank_A <= n - tS)
            if not keep.any():
                continue
            variance = (1.0 / cu[keep].astype(np.float64) + 1.0 / ru[keep].astype(np.float64)
                        - np.float64(total_inverse))
            weight = f32(1) / variance.astype(f32)
            total_weight = np.add.accumulate(weight)[-1]
            weighted = np.add.accumulate((M[keep] * weight).astype(f32))[-1]
            factors[s] = np.exp2(f32(weighted / total_weight))
    return factors / np.exp(np.mean(np.log(factors)))


# ---- edgeR --------------------------------------------------------------------------------------

R_SCRIPT = r"""
suppressMessages(library(edgeR))
f <- file(commandArgs(TRUE)[1], "rb")
num_cases <- readBin(f, "integer", 1)
for (i in seq_len(num_cases)) {
  dims <- readBin(f, "integer", 3)
  par <- readBin(f, "double", 3)
  x <- matrix(readBin(f, "double", dims[1] * dims[2]), nrow = dims[2])
  lib <- readBin(f, "double", dims[1])
  nf <- calcNormFactors(x, lib.size = lib, method = "TMM", refColumn = dims[3],
                        logratioTrim = par[1], sumTrim = par[2], doWeighting = TRUE,
                        Acutoff = par[3])
  cat(sprintf("%.17g", nf), "\n")
}
close(f)
"""


def have_edger():
    if shutil.which("Rscript") is None:
        return False
    out = subprocess.run(["Rscript", "-e", "suppressMessages(library(edgeR))"], capture_output=True)
    return out.returncode == 0


def edger_factors(cases):
    """Normalisation factors from edgeR for a list of (X, lib, ref, params), one R process."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "cases.bin")
        with open(path, "wb") as f:
            f.write(np.int32(len(cases)).tobytes())
            for X, lib, ref, p in cases:
                f.write(np.array([X.shape[0], X.shape[1], ref + 1], np.int32).tobytes())
                f.write(np.array([p["logratio_trim"], p["sum_trim"], p["A_cutoff"]], np.float64).tobytes())
                f.write(np.ascontiguousarray(X, np.float64).tobytes())
                f.write(np.ascontiguousarray(lib, np.float64).tobytes())
        script = os.path.join(tmp, "tmm.R")
        with open(script, "w") as f:
            f.write(R_SCRIPT)
        out = subprocess.run(["Rscript", script, path], capture_output=True, text=True, check=True)
    return [np.array(line.split(), np.float64) for line in out.stdout.strip().splitlines()]


def regenerate():
    cases = edger_cases()
    factors = edger_factors(list(cases.values()))
    stored = {}
    for (name, (X, lib, ref, p)), nf in zip(cases.items(), factors):
        stored[name] = {"digest": digest(X, lib, ref, p), "norm_factors": nf.tolist()}
    DATA.write_text(json.dumps(stored, indent=1) + "\n")


# ---- running ------------------------------------------------------------------------------------


def run(X, lib, ref, params=DEFAULTS, num_threads=1, x_type=None, lib_type=None):
    X = np.ascontiguousarray(X if x_type is None else X.astype(x_type))
    lib = np.ascontiguousarray(lib if lib_type is None else lib.astype(lib_type))
    out = np.full(X.shape[0], -5.0, np.float32)
    assert calc(X, params["logratio_trim"], params["sum_trim"], params["A_cutoff"], ref, out, lib,
                num_threads) is None
    return out


def assert_close_to_edger(got, lib, nf, rtol=1e-6):
    expected = np.asarray(lib, np.float64) * nf
    np.testing.assert_allclose(got.astype(np.float64), expected, rtol=rtol, atol=0)


STORED = json.loads(DATA.read_text()) if DATA.exists() else {}
CASES = edger_cases()


def as_cases_types(X, x_type):
    """X in x_type; integer types get the counts rounded down (the fractional case)."""
    if np.dtype(x_type).kind in "iu":
        X = np.floor(X)
    return X.astype(x_type)


@pytest.mark.parametrize("name", SAME_RANKS)
def test_matches_stored_edger_factors(name):
    X, lib, ref, params = CASES[name]
    got = run(X, lib, ref, params, x_type=np.float64, lib_type=np.float64)
    assert_close_to_edger(got, lib, np.array(STORED[name]["norm_factors"]))


@pytest.mark.parametrize("name", list(CASES))
def test_reference_is_edgers_definition(name):
    X, lib, ref, params = CASES[name]
    entry = STORED[name]
    assert entry["digest"] == digest(X, lib, ref, params), (
        "the case's inputs changed (NumPy's generators?): regenerate the stored values with R")
    np.testing.assert_allclose(edger_definition(X, lib, ref, params), entry["norm_factors"], rtol=1e-9)


@pytest.mark.parametrize("name", list(CASES))
@pytest.mark.parametrize("x_type", X_TYPES)
def test_matches_single_precision_reference(name, x_type):
    X, lib, ref, params = CASES[name]
    X = as_cases_types(X, x_type)
    lib_type = LIB_TYPES[X_TYPES.index(x_type) % len(LIB_TYPES)]
    lib = lib.astype(lib_type)
    got = run(X, lib, ref, params)
    np.testing.assert_allclose(got / lib.astype(np.float64), tmm_reference(X, lib, ref, params), rtol=1e-6)


@pytest.mark.parametrize("lib_type", LIB_TYPES)
@pytest.mark.parametrize("x_type", X_TYPES)
def test_every_variant(x_type, lib_type):
    for name in ["given_library_sizes", "shallow_ties"]:
        X, lib, ref, params = CASES[name]
        X, lib = X.astype(x_type), lib.astype(lib_type)
        got = run(X, lib, ref, params)
        np.testing.assert_allclose(got / lib.astype(np.float64), tmm_reference(X, lib, ref, params),
                                   rtol=1e-6)
        if name == "given_library_sizes":
            assert_close_to_edger(got, lib, np.array(STORED[name]["norm_factors"]))


@pytest.mark.skipif(not have_edger(), reason="Rscript with edgeR is not installed")
def test_matches_edger_run_now():
    rng = np.random.default_rng(1699)
    live = []
    for num_samples, num_genes in [(7, 1200), (15, 600), (2, 300)]:
        X = rng.gamma(3.0, 1.0, (num_samples, num_genes)) * np.exp(rng.normal(3.0, 1.0, num_genes))
        params = dict(logratio_trim=float(rng.uniform(0.05, 0.4)), sum_trim=float(rng.uniform(0, 0.2)),
                      A_cutoff=-1e10)
        live.append((X, X.sum(1), int(rng.integers(num_samples)), params))
    X = negative_binomial_counts(rng, 6, 700, 1.0)
    live.append((X, X.sum(1), 2, DEFAULTS))
    factors = edger_factors(live)
    for (X, lib, ref, params), nf in zip(live[:3], factors):
        assert_close_to_edger(run(X, lib, ref, params, lib_type=np.float64), lib, nf)
    (X, lib, ref, params), nf = live[3], factors[3]
    np.testing.assert_allclose(edger_definition(X, lib, ref, params), nf, rtol=1e-9)
    got = run(X, lib, ref, params, x_type=np.int32, lib_type=np.int64)
    np.testing.assert_allclose(got / lib, tmm_reference(X.astype(np.int32), lib.astype(np.int64), ref, params),
                               rtol=1e-6)


# ---- properties and edge cases ------------------------------------------------------------------


def test_thread_counts_give_identical_scales():
    X, lib, ref, params = CASES["nb_default"]
    first = run(X, lib, ref, params, num_threads=1, x_type=np.int32, lib_type=np.int64)
    for t in THREADS:
        got = run(X, lib, ref, params, num_threads=t, x_type=np.int32, lib_type=np.int64)
        assert got.tobytes() == first.tobytes(), t


@pytest.mark.parametrize("lib_type", LIB_TYPES)
def test_single_sample_gets_its_library_size(lib_type):
    X = np.array([[3, 0, 7, 1]], np.int64)
    lib = np.array([123457], lib_type)
    assert run(X, lib, 0)[0] == np.float32(123457)


def test_reference_and_scaled_copy_get_the_same_factor():
    X, lib, ref, params = CASES["scaled_copy"]
    got = run(X, lib, ref, params, x_type=np.int64, lib_type=np.int64)
    factors = got.astype(np.float64) / lib
    assert factors[4] == pytest.approx(factors[ref], rel=2e-7)  # both 1 before the rescale
    assert abs(np.sum(np.log(factors))) < 1e-5  # geometric mean 1


# Equal library sizes of 1024 and counts that are powers of two keep every M and A value exact.
# Reference counts 10 and sample counts 20, 5, 20, 40 give M = 1, -1, 1, 2, ranked 2.5, 1, 2.5,
# 4; with logratio_trim 0.3 (tL = 1) only ranks 2 to 3 stay.
@pytest.mark.parametrize("sample, logratio_trim, sum_trim, factor", [
    ([20, 5, 20, 40], 0.3, 0.0, 2.0),  # the two tied genes at rank 2.5 stay: M = 1
    ([5, 5, 20, 40], 0.3, 0.0, 2.0),  # both genes tied at rank 1.5 are trimmed, M = 1 stays
    ([20, 5, 20, 40], 0.0, 0.0, None),  # nothing trimmed: a weighted mean of all four
    ([20, 40, 10, 10], 0.5, 0.5, 1.0),  # two used genes, both windows empty
    ([10, 10, 10, 10], 0.3, 0.05, 1.0),  # no log ratio of 1e-6 or more
])
def test_trim_windows_with_tied_ranks(sample, logratio_trim, sum_trim, factor):
    X = np.array([[10, 10, 10, 10], sample], np.int64)
    lib = np.array([1024, 1024], np.int64)
    params = dict(logratio_trim=logratio_trim, sum_trim=sum_trim, A_cutoff=-1e10)
    got = run(X, lib, 0, params).astype(np.float64) / lib
    if factor is None:
        factor = tmm_reference(X, lib, 0, params)[1] / tmm_reference(X, lib, 0, params)[0]
        assert factor not in (1.0, 2.0)
    np.testing.assert_allclose(got[1] / got[0], factor, rtol=1e-6)


def test_gene_at_the_cutoff_is_not_used():
    # Library sizes 1024: gene 0 has A = (log2(2/1024) + log2(8/1024)) / 2 = -8 exactly.
    X = np.array([[2, 16, 4, 32], [8, 16, 16, 16]], np.int64)
    lib = np.array([1024, 1024], np.int64)
    without_gene_0 = X.copy()
    without_gene_0[1, 0] = 0

    def scales(X, cutoff):
        return run(X, lib, 0, dict(logratio_trim=0.0, sum_trim=0.0, A_cutoff=cutoff))

    at_cutoff = scales(X, -8.0)
    assert at_cutoff.tobytes() == scales(without_gene_0, -8.0).tobytes()
    assert at_cutoff.tobytes() != scales(X, -8.001).tobytes()


@pytest.mark.parametrize("x_type", [np.float32, np.float64])
def test_counts_without_finite_logarithms_are_skipped(x_type):
    # NaN, infinite and negative counts give no finite M or A value: such genes are left out as
    # a zero count would be (and never reach the sort).
    X, lib, ref, params = CASES["nb_default"]
    X = X.astype(x_type)
    rng = np.random.default_rng(5)
    bad = rng.random(X.shape) < 0.05
    bad_X = X.copy()
    bad_X[bad] = rng.choice(np.array([np.nan, np.inf, -np.inf, -3.0], x_type), bad.sum())
    zeroed = X.copy()
    zeroed[bad] = 0
    got = run(bad_X, lib, ref, params, lib_type=np.float64)
    assert np.all(np.isfinite(got))
    assert got.tobytes() == run(zeroed, lib, ref, params, lib_type=np.float64).tobytes()


# ---- refused input -------------------------------------------------------------------------------


def good_arguments():
    X = np.array([[5, 3, 0, 9], [4, 6, 1, 8], [7, 2, 2, 2]], np.int64)
    return dict(X=X, logratio_trim=0.3, sum_trim=0.05, A_cutoff=-1e10, ref_sample=0,
                depthscale=np.full(3, -5.0, np.float32), library_size=X.sum(1).astype(np.float64),
                num_threads=2)


@pytest.mark.parametrize("change, error, match", [
    (dict(X=np.zeros((0, 4), np.int64)), ValueError, "no rows"),
    (dict(X=np.zeros((3, 0), np.int64)), ValueError, "no columns"),
    (dict(ref_sample=3), ValueError, "ref_sample"),
    (dict(depthscale=np.zeros(2, np.float32)), ValueError, "depthscale"),
    (dict(library_size=np.array([10.0, 20.0])), ValueError, "library_size"),
    (dict(library_size=np.array([10.0, 0.0, 5.0])), ValueError, "positive"),
    (dict(library_size=np.array([10.0, -1.0, 5.0])), ValueError, "positive"),
    (dict(library_size=np.array([10.0, np.nan, 5.0])), ValueError, "positive"),
    (dict(library_size=np.array([10.0, np.inf, 5.0])), ValueError, "positive"),
    (dict(library_size=np.array([10, 0, 5], np.uint64)), ValueError, "positive"),
    (dict(logratio_trim=-0.1), ValueError, "logratio_trim"),
    (dict(logratio_trim=1.5), ValueError, "logratio_trim"),
    (dict(sum_trim=float("nan")), ValueError, "sum_trim"),
    (dict(X=np.ones((3, 4), np.int8)), TypeError, None),
    (dict(library_size=np.ones(3, np.int32)), TypeError, None),
    (dict(depthscale=np.zeros(3, np.float64)), ValueError, None),
    (dict(X=np.ones((3, 4, 1), np.int64)), TypeError, None),
    (dict(ref_sample=-1), OverflowError, None),
    (dict(num_threads=-1), OverflowError, None),
    (dict(logratio_trim="a"), TypeError, None),
])
def test_refused_input_leaves_depthscale_untouched(change, error, match):
    args = good_arguments()
    out = args["depthscale"]
    args.update(change)
    with pytest.raises(error, match=match):
        calc(**args)
    assert np.all(out == -5.0)


def test_accepts_longer_arrays_and_read_only_counts():
    args = good_arguments()
    args["X"].setflags(write=False)
    args["depthscale"] = np.full(5, -5.0, np.float32)
    args["library_size"] = np.concatenate([args["library_size"], [0.0, np.nan]])
    calc(**args)
    assert np.all(args["depthscale"][3:] == -5.0) and np.all(args["depthscale"][:3] > 0)
    with pytest.raises(TypeError):
        calc(*list(good_arguments().values())[:7])


if __name__ == "__main__":
    if sys.argv[1:] == ["--regenerate"]:
        regenerate()
        print(f"wrote {DATA}")
