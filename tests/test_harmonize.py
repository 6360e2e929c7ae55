"""harmonize: row normalisation, label transfer, and Harmony in its chunked parallel form and its
serial reference form (progress lines, convergence, correction, refused inputs)."""

import io
import math
import re
import signal
import subprocess
import sys

import numpy as np
import pytest
from threadpoolctl import threadpool_limits

from conftest import BEST_LEVEL, load
from pcg import srand, rand, randint

hz = load("harmonize")


@pytest.fixture(autouse=True)
def one_blas_thread():
    # Bit-for-bit comparisons need every sgemm to add in the same order.
    with threadpool_limits(limits=1, user_api="blas"):
        yield


# --- the visiting order of the reference, from the kernel's PCG32 streams -------------------------


def cell_order(n, seed):
    state = [srand(seed)]
    order = [0] * n
    for i in range(n):
        j = randint(i + 1, state)
        order[i] = order[j]
        order[j] = i
    return order


# --- data and calls -------------------------------------------------------------------------------


def unit_rows(X):
    X = np.asarray(X, dtype=np.float64)
    return (X / np.linalg.norm(X, axis=1, keepdims=True)).astype(np.float32)


def batches(n=600, d=8, num_types=4, num_batches=3, seed=0, shift=2.0, empty_batches=()):
    """Cells of a few types, each batch shifted as a whole."""
    rng = np.random.default_rng(seed)
    types = rng.integers(0, num_types, n)
    labels = rng.integers(0, num_batches, n)
    for b in empty_batches:
        labels[labels == b] = (b + 1) % num_batches
    centers = rng.normal(size=(num_types, d)) * 3
    shifts = rng.normal(size=(num_batches, d)) * shift
    PCs = (centers[types] + shifts[labels] + rng.normal(size=(n, d))).astype(np.float32)
    return PCs, labels.astype(np.uint32), types


ORDER = ["max_iterations", "max_clustering_iterations", "block_proportion", "tolerance",
         "early_stopping", "clustering_tolerance", "theta", "tau", "alpha", "sigma",
         "chunk_size", "seed", "verbose"]

DEFAULTS = dict(max_iterations=3, max_clustering_iterations=4, block_proportion=0.05,
                tolerance=1e-4, early_stopping=True, clustering_tolerance=1e-5, theta=2.0,
                tau=0.0, alpha=0.2, sigma=0.1, chunk_size=64, seed=0, verbose=False)


def setup(PCs, num_clusters, seed=1):
    Z = unit_rows(PCs)
    rng = np.random.default_rng(seed)
    Y = Z[rng.choice(len(Z), num_clusters, replace=False)].copy()
    return Z, Y


def call(fn, PCs, labels, num_batches, num_clusters=5, num_threads=None, Z=None, Y=None,
         **change):
    """Runs one form on fresh copies; returns (Z, Y, R)."""
    kw = dict(DEFAULTS, **change)
    Z0, Y0 = setup(PCs, num_clusters)
    Z = (Z0 if Z is None else Z).copy()
    Y = (Y0 if Y is None else Y).copy()
    R = np.full((len(PCs), len(Y)), -7.0, np.float32)
    args = [PCs, Z, Y, R, labels, num_batches] + [kw[k] for k in ORDER]
    if num_threads is not None:
        args.append(num_threads)
    fn(*args)
    return Z, Y, R


def parallel(PCs, labels, num_batches, num_threads=2, **kw):
    return call(hz.harmony, PCs, labels, num_batches, num_threads=num_threads, **kw)


def serial(PCs, labels, num_batches, **kw):
    return call(hz.harmony_original, PCs, labels, num_batches, **kw)


FORMS = [pytest.param(parallel, id="harmony"), pytest.param(serial, id="harmony_original")]


# --- a float64 reference of the serial form ------------------------------------------------------


def reference(PCs, Z, Y, labels, B, *, max_iterations, max_clustering_iterations,
              block_proportion, theta, tau, alpha, sigma, chunk_size, seed, **_):
    """Harmony as the serial form does it, in float64; no early stopping or convergence test."""
    PCs = PCs.astype(np.float64)
    Z = Z.astype(np.float64)
    Y = Y.astype(np.float64)
    N, K = len(Z), len(Y)
    onehot = np.eye(B)[labels]
    N_b = onehot.sum(axis=0)
    Pr_b = N_b / N
    theta_b = (1 - np.exp(-N_b / (K * tau)) ** 2) * theta if tau > 0 else np.full(B, theta)
    R = np.exp((Z @ Y.T - 1) * 2 / sigma)
    R /= R.sum(axis=1, keepdims=True)
    E = np.outer(Pr_b, R.sum(axis=0))
    O = onehot.T @ R
    Y = Y / np.linalg.norm(Y, axis=1, keepdims=True)
    order = cell_order(N, seed)
    block_size = min(N, math.ceil(np.float32(block_proportion) * np.float32(N)))
    for _ in range(max_iterations):
        for _ in range(max_clustering_iterations):
            Y = R.T @ Z
            Y /= np.linalg.norm(Y, axis=1, keepdims=True)
            for start in range(0, N, block_size):
                cells = order[start:start + block_size]
                b = labels[cells]
                O -= onehot[cells].T @ R[cells]
                E -= np.outer(Pr_b, R[cells].sum(axis=0))
                ratio = ((E + 1) / (E + O + 1)) ** theta_b[:, None]
                raw = np.exp((Z[cells] @ Y.T - 1) * 2 / sigma) * ratio[b]
                R[cells] = raw / raw.sum(axis=1, keepdims=True)
                O += onehot[cells].T @ R[cells]
                E += np.outer(Pr_b, R[cells].sum(axis=0))
        Z = PCs.copy()
        for k in range(K):
            keep = ~(N_b * 1e-5 > O[:, k])
            design = np.hstack([onehot[:, keep], np.ones((N, 1))])
            weights = R[:, k]
            cov = design.T @ (design * weights[:, None])
            cov[:-1, :-1] += np.diag(alpha * E[keep, k])
            W = np.linalg.solve(cov, design.T @ (PCs * weights[:, None]))
            W[-1] = 0  # the intercept is not removed
            Z -= weights[:, None] * (design @ W)
        Z /= np.linalg.norm(Z, axis=1, keepdims=True)
    return Z, Y, R


# --- start-up ------------------------------------------------------------------------------------


def test_module_holds_its_four_functions():
    public = [name for name in dir(hz) if not name.startswith("_")]
    assert sorted(public) == ["harmony", "harmony_original", "label_transfer", "normalize_rows"]


@pytest.mark.parametrize("change, outcome", [
    pytest.param("del exports['randint']", "ImportError randint", id="no-randint"),
    # The key naming the unsigned 32-bit variant carries another export's signature text.
    pytest.param("exports['bin_count_nogil[uint32]'] = exports['srand']",
                 "TypeError bin_count_nogil", id="typed-key-mismatch"),
    # Only the numbered keys: still binds.
    pytest.param("[exports.pop(k) for k in list(exports) if k.endswith(('int32]', 'int64]'))]",
                 "ok", id="numbered-keys-only"),
])
def test_import_binds_the_kernel(change, outcome):
    code = (f"import importlib\n"
            f"exports = importlib.import_module('tamul.{BEST_LEVEL}.auxkit').native_exports\n"
            f"{change}\n"
            f"try:\n"
            f"    m = importlib.import_module('tamul.{BEST_LEVEL}.harmonize')\n"
            f"    print('ok' if callable(m.harmony) else 'missing')\n"
            f"except (ImportError, TypeError) as e:\n"
            f"    print(type(e).__name__, '{outcome.split()[-1]}' if '{outcome.split()[-1]}' in str(e) else str(e))\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=60)
    assert result.stdout.strip() == outcome, result.stderr


# --- normalize_rows ------------------------------------------------------------------------------


def test_normalize_rows_values_and_zero_rows():
    arr = np.array([[3, 4], [0, 0], [1e-3, 0], [-2, 2]], np.float32)
    out = np.full_like(arr, 5.0)
    assert hz.normalize_rows(arr, out, 1) is None
    np.testing.assert_allclose(out[0], [0.6, 0.8], rtol=4e-7)
    assert np.isnan(out[1]).all()
    np.testing.assert_allclose(out[2], [1, 0], rtol=4e-7)
    np.testing.assert_allclose(out[3], [-math.sqrt(0.5), math.sqrt(0.5)], rtol=4e-7)


@pytest.mark.parametrize("shape", [(0, 5), (4, 0), (1, 1), (37, 3), (1000, 50)])
def test_normalize_rows_same_bits_for_any_team(shape):
    arr = np.random.default_rng(2).normal(size=shape).astype(np.float32)
    outs = []
    for num_threads in (0, 1, 8):
        out = np.full(shape, 9.0, np.float32)
        hz.normalize_rows(arr, out, num_threads)
        outs.append(out)
    for out in outs[1:]:
        np.testing.assert_array_equal(out, outs[0])
    if arr.size:
        np.testing.assert_allclose(outs[0], unit_rows(arr), rtol=1e-6, atol=1e-7)


def test_normalize_rows_refusals():
    arr = np.ones((3, 2), np.float32)
    with pytest.raises(ValueError):
        hz.normalize_rows(arr.astype(np.float64), np.ones((3, 2), np.float32), 1)
    with pytest.raises(ValueError):
        hz.normalize_rows(arr, np.ones((3, 3), np.float32), 1)
    with pytest.raises(ValueError):
        hz.normalize_rows(arr, np.ones((2, 2), np.float32), 1)
    out = np.ones((3, 2), np.float32)
    out.flags.writeable = False
    with pytest.raises(ValueError):
        hz.normalize_rows(arr, out, 1)
    with pytest.raises(OverflowError):
        hz.normalize_rows(arr, np.ones((3, 2), np.float32), -1)
    with pytest.raises(TypeError):
        hz.normalize_rows(arr, np.ones((3, 2), np.float32))


# --- label_transfer ------------------------------------------------------------------------------


def transfer(neighbors, codes, num_cell_types, two_best=True, num_threads=1):
    neighbors = np.asarray(neighbors, np.uint32)
    n = len(neighbors)
    out = [np.full(n, 99, np.uint32), np.full(n, -1, np.float32),
           np.full(n, 99, np.uint32) if two_best else None, np.full(n, -1, np.float32)]
    hz.label_transfer(neighbors, np.asarray(codes, np.uint32), num_cell_types, *out, num_threads)
    return out


# (codes of one cell's neighbours, num_cell_types, best, its count, second, its count)
VOTES = [
    ((2, 2, 1, 1, 0), 3, 1, 2, 2, 2),
    ((3, 3, 3, 3), 4, 3, 4, 0, 0),
    ((2, 2, 2), 5, 2, 3, 0, 0),
    ((1, 0), 2, 0, 1, 1, 1),
    ((1, 1, 0), 2, 1, 2, 0, 1),
    ((4, 2, 4, 2, 3), 6, 2, 2, 4, 2),
    ((0, 5, 5, 1, 1, 1), 6, 1, 3, 5, 2),
]


@pytest.mark.parametrize("votes, num_types, best, best_count, second, second_count", VOTES)
@pytest.mark.parametrize("num_threads", [1, 8])
def test_label_transfer_ties(votes, num_types, best, best_count, second, second_count,
                             num_threads):
    # Neighbour j of the cell is reference cell j, whose code is votes[j]; the cell is repeated so
    # that the parallel path runs.
    k = len(votes)
    neighbors = np.tile(np.arange(k), (10, 1))
    types, conf, next_types, next_conf = transfer(neighbors, votes, num_types, True, num_threads)
    share = np.float32(1.0 / k)
    assert (types == best).all() and (next_types == second).all()
    assert (conf == np.float32(best_count) * share).all()
    assert (next_conf == np.float32(second_count) * share).all()
    single = transfer(neighbors, votes, num_types, False, num_threads)
    assert (single[0] == best).all() and (single[1] == conf).all()
    assert (single[3] == -1).all()  # next_best_confidences is ignored in the single-best mode


def test_label_transfer_matches_reference_for_any_team():
    rng = np.random.default_rng(5)
    codes = rng.integers(0, 7, 500).astype(np.uint32)
    neighbors = rng.integers(0, 500, (3001, 15)).astype(np.uint32)
    results = [transfer(neighbors, codes, 7, True, t) for t in (0, 1, 8)]
    for r in results[1:]:
        for a, b in zip(results[0], r):
            np.testing.assert_array_equal(a, b)
    counts = np.stack([np.bincount(row, minlength=7) for row in codes[neighbors]])
    best = counts.argmax(axis=1)
    assert (results[0][0] == best).all()
    rest = counts.copy()
    rest[np.arange(len(rest)), best] = -1
    assert (results[0][2] == rest.argmax(axis=1)).all()
    np.testing.assert_array_equal(
        results[0][1], counts.max(axis=1).astype(np.float32) * np.float32(1 / 15))


@pytest.mark.parametrize("num_threads", [1, 4])
def test_label_transfer_with_a_huge_code_range(num_threads):
    # Counting only up to the largest code in use gives the same votes, without a count array
    # of 2^32 - 1 entries per thread.
    rng = np.random.default_rng(6)
    codes = rng.integers(0, 5, 50).astype(np.uint32)
    neighbors = rng.integers(0, 50, (200, 6)).astype(np.uint32)
    few = transfer(neighbors, codes, 5, True, num_threads)
    huge = transfer(neighbors, codes, 2**32 - 1, True, num_threads)
    for a, b in zip(few, huge):
        np.testing.assert_array_equal(a, b)
    only_zero = transfer(neighbors, np.zeros(50, np.uint32), 2**32 - 1, True, num_threads)
    assert (only_zero[0] == 0).all() and (only_zero[2] == 1).all()


def test_label_transfer_no_cells_and_no_neighbours():
    assert transfer(np.zeros((0, 3)), [0, 1], 2)[0].size == 0
    types, conf, next_types, next_conf = transfer(np.zeros((4, 0)), [0, 1], 3, True, 2)
    assert (types == 0).all() and (next_types == 1).all()
    assert np.isnan(conf).all() and np.isnan(next_conf).all()


@pytest.mark.parametrize("case, error", [
    (dict(num_cell_types=1), "at least 2"),
    (dict(next_best_confidences=None), "next_best_confidences"),
    (dict(neighbor=7), "original_cell_type_column has only 7"),
    (dict(code=3), "num_cell_types is 3"),
    (dict(short="cell_types"), "cell_types has 9"),
    (dict(short="next_best_confidences"), "next_best_confidences has 9"),
])
@pytest.mark.parametrize("num_threads", [1, 4])
def test_label_transfer_refusals_write_nothing(case, error, num_threads):
    neighbors = np.tile(np.arange(7, dtype=np.uint32), (10, 1))[:, :5].copy()
    codes = np.array([0, 1, 2, 0, 1, 2, 0], np.uint32)
    if "neighbor" in case:
        neighbors[8, 3] = case["neighbor"]
    if "code" in case:
        codes[4] = case["code"]
    out = dict(cell_types=np.full(10, 99, np.uint32), confidences=np.full(10, -1, np.float32),
               next_best_cell_types=np.full(10, 99, np.uint32),
               next_best_confidences=np.full(10, -1, np.float32))
    if "short" in case:
        out[case["short"]] = out[case["short"]][:9].copy()
    if "next_best_confidences" in case:
        out["next_best_confidences"] = None
    with pytest.raises(ValueError, match=error):
        hz.label_transfer(neighbors, codes, case.get("num_cell_types", 3), **out,
                          num_threads=num_threads)
    for value in out.values():
        if value is not None:
            assert ((value == 99) | (value == -1)).all()


def test_label_transfer_argument_errors():
    n = np.zeros((2, 2), np.uint32)
    args = [n, np.zeros(2, np.uint32), 2, np.zeros(2, np.uint32), np.zeros(2, np.float32),
            None, None]
    with pytest.raises(OverflowError):
        hz.label_transfer(*args, -1)
    with pytest.raises(OverflowError):
        hz.label_transfer(n, args[1], -2, *args[3:], 1)
    with pytest.raises(TypeError):
        hz.label_transfer(*args)
    with pytest.raises(ValueError):
        hz.label_transfer(n.astype(np.int32), *args[1:], 1)


# --- harmony: arguments --------------------------------------------------------------------------


@pytest.fixture(scope="module")
def small():
    return batches(n=300, d=6, num_batches=3, seed=4)


def positional(PCs, labels, B, num_threads=None, **change):
    kw = dict(DEFAULTS, **change)
    Z, Y = setup(PCs, 4)
    R = np.zeros((len(PCs), 4), np.float32)
    args = [PCs, Z, Y, R, labels, B] + [kw[k] for k in ORDER]
    return args + ([] if num_threads is None else [num_threads])


def test_argument_counts_and_keywords(small):
    PCs, labels, _ = small
    args = positional(PCs, labels, 3, 2)
    with pytest.raises(TypeError):
        hz.harmony(*args[:19])
    with pytest.raises(TypeError):
        hz.harmony_original(*args[:18])
    with pytest.raises(TypeError):
        hz.harmony_original(*args)
    names = ["PCs", "Z", "Y", "R", "batch_labels", "num_batches"] + ORDER + ["num_threads"]
    kwargs = dict(zip(names, args))
    kwargs["sigmaa"] = kwargs.pop("sigma")
    with pytest.raises(TypeError):
        hz.harmony(**kwargs)


def test_keywords_in_any_order_equal_positions(small):
    PCs, labels, _ = small
    names = ["PCs", "Z", "Y", "R", "batch_labels", "num_batches"] + ORDER + ["num_threads"]
    a = positional(PCs, labels, 3, 2)
    b = positional(PCs, labels, 3, 2)
    hz.harmony(*a)
    hz.harmony(**dict(reversed(list(zip(names, b)))))
    for i in (1, 2, 3):
        np.testing.assert_array_equal(a[i], b[i])


@pytest.mark.parametrize("index, value, error", [
    (19, -1, OverflowError),           # num_threads
    (5, 2**32, OverflowError),         # num_batches
    (17, -1, OverflowError),           # seed
    (17, 2**64, OverflowError),
    (0, "float64", ValueError),        # PCs
    (1, "fortran", ValueError),        # Z
    (4, "int32", ValueError),          # batch_labels
    (3, "readonly", ValueError),       # R
    (15, "x", TypeError),              # sigma
])
def test_conversions_refused(small, index, value, error):
    PCs, labels, _ = small
    args = positional(PCs, labels, 3, 2)
    if value == "float64":
        value = args[index].astype(np.float64)
    elif value == "fortran":
        value = np.asfortranarray(args[index])
    elif value == "int32":
        value = args[index].astype(np.int32)
    elif value == "readonly":
        value = args[index].copy()
        value.flags.writeable = False
    args[index] = value
    with pytest.raises(error):
        hz.harmony(*args)


def test_scalars_widths_and_float32_rounding(small):
    PCs, labels, _ = small
    # A seed wider than 32 bits and an integer block_proportion are taken as they are.
    a = positional(PCs, labels, 3, 2, seed=2**40, block_proportion=1, theta=0.1)
    b = positional(PCs, labels, 3, 2, seed=2**40, block_proportion=1.0,
                   theta=float(np.float32(0.1)))
    hz.harmony(*a)
    hz.harmony(*b)
    np.testing.assert_array_equal(a[1], b[1])
    c = positional(PCs, labels, 3, 2, seed=2**40 + 2**33, block_proportion=1.0)
    hz.harmony(*c)
    assert not np.array_equal(a[3], c[3]) or not np.array_equal(a[1], c[1])


def refused_cases():
    def case(name, message, **change):
        return pytest.param(change, message, id=name)
    return [
        case("no-threads", "num_threads", num_threads=0),
        case("no-batches", "num_batches", B=0),
        case("chunk-0", "chunk_size", chunk_size=0),
        case("no-clustering", "max_clustering_iterations", max_clustering_iterations=0),
        case("alpha-0", "alpha", alpha=0.0),
        case("alpha-negative", "alpha", alpha=-1.0),
        case("alpha-nan", "alpha", alpha=float("nan")),
        case("alpha-inf", "alpha", alpha=float("inf")),
        case("block-0", "block_proportion", block_proportion=0.0),
        case("block-negative", "block_proportion", block_proportion=-0.1),
        case("block-nan", "block_proportion", block_proportion=float("nan")),
        case("label-too-large", r"batch_labels\[17\] is 3", label=3),
        case("label-huge", r"batch_labels\[17\] is 4,000,000,000", label=4_000_000_000),
        case("labels-short", "batch_labels has 299", labels_short=True),
        case("PCs-columns", "PCs has shape", PCs_cols=5),
        case("PCs-rows", "PCs has shape", PCs_rows=299),
        case("R-columns", "R has shape", R_cols=3),
        case("Y-columns", "Y has shape", Y_cols=5),
        case("no-cells", "Z has no rows", N=0),
        case("no-clusters", "Y has no rows", K=0),
    ]


@pytest.mark.parametrize("change, message", refused_cases())
@pytest.mark.parametrize("form", ["harmony", "harmony_original"])
def test_refused_before_any_work(small, change, message, form):
    change = dict(change)
    if form == "harmony_original" and "num_threads" in change:
        pytest.skip("no thread count")
    PCs, labels, _ = small
    labels = labels.copy()
    B = change.pop("B", 3)
    if "label" in change:
        labels[17] = change.pop("label")
    if change.pop("labels_short", False):
        labels = labels[:299].copy()
    N = change.pop("N", len(PCs))
    K = change.pop("K", 4)
    Z, Y = setup(PCs, 4)
    Z = Z[:N].copy()
    Y = np.ascontiguousarray(Y[:K, :change.pop("Y_cols", 6)])
    PCs = np.ascontiguousarray(PCs[:change.pop("PCs_rows", N), :change.pop("PCs_cols", 6)])
    R = np.full((N, change.pop("R_cols", K)), -7.0, np.float32)
    num_threads = change.pop("num_threads", 2)
    kw = dict(DEFAULTS, **change)
    before = Z.copy(), Y.copy()
    args = [PCs, Z, Y, R, labels, B] + [kw[k] for k in ORDER]
    fn = hz.harmony if form == "harmony" else hz.harmony_original
    if form == "harmony":
        args.append(num_threads)
    with pytest.raises(ValueError, match=message):
        fn(*args)
    np.testing.assert_array_equal(Z, before[0])
    np.testing.assert_array_equal(Y, before[1])
    assert (R == -7).all()


def test_longer_arrays_are_read_only_as_far_as_needed(small):
    PCs, labels, _ = small
    a = parallel(PCs, labels, 3)
    Z, Y = setup(PCs, 5)
    R = np.zeros((len(PCs) + 5, 5), np.float32)
    longer = np.concatenate([labels, np.full(7, 99, np.uint32)])
    args = [np.concatenate([PCs, PCs[:3]]), Z, Y, R, longer, 3] + [DEFAULTS[k] for k in ORDER]
    hz.harmony(*args, 2)
    np.testing.assert_array_equal(Z, a[0])
    np.testing.assert_array_equal(R[:len(PCs)], a[2])


# --- harmony: results ----------------------------------------------------------------------------


@pytest.fixture(scope="module")
def medium():
    return batches(n=1500, d=10, num_batches=4, seed=7)


# Chunks of 7 cells give more chunks than the workers take side by side, in groups that start at
# other chunks for every team; 1,100 cells of 1,000 clusters make distance slabs too large to keep
# several per worker, so that each chunk's objective sums are formed alone.
@pytest.mark.parametrize("chunk_size, block_proportion, num_clusters",
                         [(64, 0.2, 5), (100, 0.05, 5), (7, 1.0, 5), (1100, 0.5, 1000)])
def test_same_bits_for_any_thread_count(medium, chunk_size, block_proportion, num_clusters):
    PCs, labels, _ = medium
    kw = dict(chunk_size=chunk_size, block_proportion=block_proportion, max_iterations=2,
              num_clusters=num_clusters)
    first = parallel(PCs, labels, 4, num_threads=1, **kw)
    for num_threads in (2, 8):
        again = parallel(PCs, labels, 4, num_threads=num_threads, **kw)
        for a, b in zip(first, again):
            np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("tau, num_PCs", [(0.0, 6), (5.0, 6), (0.0, 70)])
def test_serial_form_matches_float64_reference(tau, num_PCs):
    # 1,001 cells at 0.05 make blocks of 51 cells (the last of 32). The correction takes rows
    # in vectors of components: 70 components need two tiles and end inside a vector.
    PCs, labels, _ = batches(n=1001, d=num_PCs, num_batches=3, seed=11)
    kw = dict(max_iterations=2, max_clustering_iterations=2, early_stopping=False,
              tolerance=-np.inf, tau=tau, chunk_size=64, seed=3)
    Z0, Y0 = setup(PCs, 5)
    Z, Y, R = serial(PCs, labels, 3, **kw)
    Zr, Yr, Rr = reference(PCs, Z0, Y0, labels.astype(np.int64), 3, **dict(DEFAULTS, **kw))
    np.testing.assert_allclose(R, Rr, atol=2e-4)
    np.testing.assert_allclose(Y, Yr, atol=2e-4)
    np.testing.assert_allclose(Z, Zr, atol=2e-4)


@pytest.mark.parametrize("chunk_size, block_proportion", [(64, 0.04), (1500, 1.0), (50, 0.01)])
def test_parallel_form_agrees_with_serial_when_a_block_is_one_chunk(medium, chunk_size,
                                                                    block_proportion):
    PCs, labels, _ = medium
    kw = dict(chunk_size=chunk_size, block_proportion=block_proportion, max_iterations=2,
              tolerance=-np.inf)
    for a, b in zip(parallel(PCs, labels, 4, num_threads=3, **kw), serial(PCs, labels, 4, **kw)):
        np.testing.assert_allclose(a, b, atol=2e-4)


@pytest.mark.parametrize("num_PCs", [3, 70])
def test_parallel_form_agrees_with_serial_for_short_and_long_rows(num_PCs):
    # The chunked form takes rows in whole vectors of components, in tiles of several vectors:
    # 3 components are less than one vector, 70 need two tiles and end inside a vector.
    PCs, labels, _ = batches(n=700, d=num_PCs, num_batches=3, seed=5)
    kw = dict(chunk_size=40, block_proportion=0.05, max_iterations=2, tolerance=-np.inf)
    for a, b in zip(parallel(PCs, labels, 3, num_threads=3, **kw), serial(PCs, labels, 3, **kw)):
        np.testing.assert_allclose(a, b, atol=2e-4)


@pytest.mark.parametrize("form", FORMS)
def test_results_repeat_for_the_same_seed(medium, form):
    PCs, labels, _ = medium
    for a, b in zip(form(PCs, labels, 4, seed=9), form(PCs, labels, 4, seed=9)):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("form", FORMS)
def test_no_iterations(medium, form):
    PCs, labels, _ = medium
    Z0, Y0 = setup(PCs, 5)
    Z, Y, R = form(PCs, labels, 4, max_iterations=0)
    np.testing.assert_array_equal(Z, Z0)
    expected = np.empty_like(Y0)
    hz.normalize_rows(Y0, expected, 1)
    np.testing.assert_array_equal(Y, expected)
    initial = np.exp((Z0.astype(np.float64) @ Y0.T.astype(np.float64) - 1) * 2 / np.float32(0.1))
    np.testing.assert_allclose(R, initial / initial.sum(axis=1, keepdims=True), rtol=1e-5,
                               atol=1e-7)


@pytest.mark.parametrize("form", FORMS)
def test_convergence_leaves_z_unscaled_and_running_out_scales_it(medium, form):
    PCs, labels, _ = medium
    converged = form(PCs, labels, 4, max_iterations=1, tolerance=1e30)[0]
    ran_out = form(PCs, labels, 4, max_iterations=1, tolerance=-np.inf)[0]
    norms = np.linalg.norm(converged, axis=1)
    assert not np.allclose(norms, 1, atol=1e-3)
    expected = np.empty_like(converged)
    hz.normalize_rows(converged, expected, 1)
    np.testing.assert_array_equal(ran_out, expected)


@pytest.mark.parametrize("form", FORMS)
def test_one_block_of_all_cells_for_large_proportions(medium, form):
    PCs, labels, _ = medium
    a = form(PCs, labels, 4, block_proportion=1.0, max_iterations=1)
    b = form(PCs, labels, 4, block_proportion=1e30, max_iterations=1)
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)


@pytest.mark.parametrize("form", FORMS)
def test_empty_batch_gives_finite_result(form):
    PCs, labels, _ = batches(n=400, d=5, num_batches=4, seed=2, empty_batches=(2,))
    assert 2 not in labels
    for tau in (0.0, 3.0):
        for out in form(PCs, labels, 4, tau=tau, max_iterations=2):
            assert np.isfinite(out).all()


@pytest.mark.parametrize("form", FORMS)
def test_cluster_without_any_included_batch_gives_finite_result(form):
    # 400,000 cells near +e1 in two batches, and one cell of batch 0 near -e1 that holds cluster
    # 1 alone: its mass there (about 1) is below batch 0's threshold (2), and batch 1's is about
    # e^-40, so no batch is left in cluster 1's regression.
    rng = np.random.default_rng(3)
    n = 400_001
    PCs = (np.array([1.0, 0, 0]) + rng.normal(scale=0.05, size=(n, 3))).astype(np.float32)
    PCs[0] = [-1, 0.02, 0]
    labels = (np.arange(n) % 2).astype(np.uint32)
    Y = np.array([[1, 0, 0], [-1, 0, 0]], np.float32)
    out = form(PCs, labels, 2, num_clusters=2, Z=unit_rows(PCs), Y=Y, sigma=0.1,
               max_iterations=1, max_clustering_iterations=1, tolerance=1e30,
               block_proportion=1.0, chunk_size=65536)
    assert out[2][0, 1] > 0.99 and out[2][1:, 1].sum() < 1e-3
    for x in out:
        assert np.isfinite(x).all()


def hard_clusters(num_in_batch_1):
    """Batch 1 has `num_in_batch_1` cells, all but one near +e1; that one and all of batch 0's
    cells near -e1. A tiny sigma makes every assignment exactly 0 or 1."""
    rng = np.random.default_rng(0)
    plus = np.array([1.0, 0.0]) + rng.normal(scale=0.01, size=(num_in_batch_1 - 1, 2))
    minus = np.array([-1.0, 0.0]) + rng.normal(scale=0.01, size=(51, 2))
    PCs = np.vstack([minus, plus]).astype(np.float32)
    labels = np.r_[np.zeros(50), np.ones(1 + num_in_batch_1 - 1)].astype(np.uint32)
    # Cell 50 (batch 1) sits with batch 0's cells in the cluster at -e1.
    return PCs, labels


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("num_in_batch_1, excluded", [(100000, False), (100001, True)])
def test_exclusion_threshold_at_equality(form, num_in_batch_1, excluded):
    PCs, labels = hard_clusters(num_in_batch_1)
    Y = np.array([[-1, 0], [1, 0]], np.float32)
    Z, Y, R = form(PCs, labels, 2, num_clusters=2, Z=unit_rows(PCs), Y=Y, sigma=0.005,
                   max_iterations=1, max_clustering_iterations=1, tolerance=1e30,
                   chunk_size=4096, block_proportion=1.0)
    assert set(np.unique(R)) == {0.0, 1.0}
    assert R[50, 0] == 1.0 and R[:, 0].sum() == 51
    # Batch 1 has mass exactly 1 in cluster 0: at 100,000 cells that is the threshold itself.
    # Excluded, cell 50 receives no correction at all (exact zeros make the objective NaN, so the
    # iteration does not converge and Z comes back at unit rows).
    uncorrected = np.empty_like(PCs)
    hz.normalize_rows(PCs, uncorrected, 1)
    assert (Z[50] == uncorrected[50]).all() == excluded
    assert np.isfinite(Z).all()


@pytest.mark.parametrize("form", FORMS)
def test_tiny_sigma_gives_finite_assignments(medium, form):
    PCs, labels, _ = medium
    Z, Y, R = form(PCs, labels, 4, sigma=0.002, max_iterations=2)
    assert np.isfinite(R).all() and np.isfinite(Z).all()
    np.testing.assert_allclose(R.sum(axis=1), 1, atol=1e-5)


@pytest.mark.parametrize("form", FORMS)
def test_correction_mixes_batches(form):
    from sklearn.neighbors import NearestNeighbors

    PCs, labels, types = batches(n=900, d=8, num_batches=3, seed=5, shift=4.0)

    def neighbours(X):
        # Shares of other batches and of the same cell type among 15 nearest neighbours.
        nn = NearestNeighbors(n_neighbors=16).fit(X)
        idx = nn.kneighbors(X, return_distance=False)[:, 1:]
        return (labels[idx] != labels[:, None]).mean(), (types[idx] == types[:, None]).mean()

    assert neighbours(unit_rows(PCs))[0] < 0.01
    Z, _, _ = form(PCs, labels, 3, num_clusters=8, max_iterations=10)
    mixed, kept = neighbours(Z)
    assert mixed > 0.2 and kept > 0.9


# --- progress lines ------------------------------------------------------------------------------

NUMBER = r"-?\d+\.\d\d|nan|-?inf"
METRICS = (rf"objective = ({NUMBER}) \(k-means error = ({NUMBER}), entropy term = ({NUMBER}), "
           rf"diversity penalty = ({NUMBER})\)")


def lines_of(capsys):
    return capsys.readouterr().out.splitlines()


@pytest.mark.parametrize("form", FORMS)
def test_lines_without_iterations(medium, form, capsys):
    PCs, labels, _ = medium
    Z0, Y0 = setup(PCs, 5)
    form(PCs, labels, 4, max_iterations=0, verbose=True)
    lines = lines_of(capsys)
    assert len(lines) == 2 and lines[1] == "Failed to converge after 0 iterations"
    value = float(re.fullmatch(rf"Initialization is complete: objective = ({NUMBER})",
                               lines[0]).group(1))
    # The initial objective from the starting centroids (not yet at unit length).
    z, y = Z0.astype(np.float64), Y0.astype(np.float64)
    x = z @ y.T
    R = np.exp((x - 1) * 2 / np.float32(0.1))
    R /= R.sum(axis=1, keepdims=True)
    onehot = np.eye(4)[labels]
    O = onehot.T @ R
    E = np.outer(onehot.mean(axis=0), R.sum(axis=0))
    sigma = float(np.float32(0.1))
    objective = (2 * (R * (1 - x)).sum() + sigma * (R * np.log(R)).sum()
                 + sigma * (2.0 * O * np.log((E + O + 1) / (E + 1))).sum())
    assert abs(value - objective) < 0.011 + 1e-5 * abs(objective)


@pytest.mark.parametrize("form", FORMS)
def test_lines_of_one_iteration(medium, form, capsys):
    PCs, labels, _ = medium
    form(PCs, labels, 4, max_iterations=1, tolerance=-np.inf, verbose=True,
         max_clustering_iterations=3)
    lines = lines_of(capsys)
    assert lines[0].startswith("Initialization is complete: objective = ")
    for i in (1, 2, 3):
        assert re.fullmatch(rf"Clustering iteration {i}: {METRICS}", lines[i])
    assert re.fullmatch(rf"Completed 1 of 1 iteration: {METRICS}", lines[4])
    # The completion line repeats the last clustering line's values.
    assert lines[4].split(": ", 1)[1] == lines[3].split(": ", 1)[1]
    assert lines[5:] == ["Failed to converge after 1 iteration"]


@pytest.mark.parametrize("form", FORMS)
def test_lines_of_convergence(medium, form, capsys):
    PCs, labels, _ = medium
    form(PCs, labels, 4, max_iterations=5, tolerance=1e30, early_stopping=False, verbose=True)
    lines = lines_of(capsys)
    assert len(lines) == 3
    assert re.fullmatch(rf"Completed 1 of 5 iterations: {METRICS}", lines[1])
    assert lines[2] == "Reached convergence after 1 iteration"


class StopRun(Exception):
    pass


class StoppingOutput(io.StringIO):
    """Standard output that raises once a given line starts, as a failing print would."""

    def __init__(self, stop_at):
        super().__init__()
        self.stop_at = stop_at

    def write(self, text):
        if text.startswith(self.stop_at):
            raise StopRun
        return super().write(text)


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("max_iterations", [2000, 2147483647])
def test_lines_of_many_iterations(form, max_iterations, monkeypatch):
    PCs, labels, _ = batches(n=24, d=2, num_batches=2, seed=1)
    stop = "Completed 1,002" if max_iterations == 2147483647 else "Failed"
    out = StoppingOutput(stop)
    monkeypatch.setattr(sys, "stdout", out)
    with pytest.raises(StopRun):
        form(PCs, labels, 2, num_clusters=2, max_iterations=max_iterations, tolerance=-np.inf,
             max_clustering_iterations=1, early_stopping=False, verbose=True)
    lines = out.getvalue().splitlines()
    assert len(lines) == (2001 if max_iterations == 2000 else 1002)
    completed = [re.fullmatch(rf"Completed ([\d,]+)( of [\d,]+)? iterations?: {METRICS}", line)
                 for line in lines[1:]]
    assert all(completed)
    if max_iterations == 2000:
        assert lines[1000].startswith("Completed 1,000 of 2,000 iterations: ")
    else:
        assert lines[1].startswith("Completed 1 iteration: ")
        assert lines[2].startswith("Completed 2 iterations: ")
        assert lines[1001].startswith("Completed 1,001 iterations: ")


@pytest.mark.parametrize("form", FORMS)
def test_early_stopping_runs_at_least_four_passes(medium, form, capsys):
    PCs, labels, _ = medium
    form(PCs, labels, 4, max_iterations=1, max_clustering_iterations=50,
         clustering_tolerance=1e30, tolerance=-np.inf, verbose=True)
    lines = lines_of(capsys)
    clustering = [line for line in lines if line.startswith("Clustering")]
    assert len(clustering) == 4


# --- interruption --------------------------------------------------------------------------------


@pytest.mark.parametrize("form", FORMS)
def test_signal_ends_the_clustering(form):
    PCs, labels, _ = batches(n=3000, d=10, num_batches=3, seed=8)

    class Stop(Exception):
        pass

    def handler(*_):
        raise Stop

    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    try:
        with pytest.raises(Stop):
            form(PCs, labels, 3, max_iterations=1, max_clustering_iterations=2**32 - 1,
                 early_stopping=False)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
