"""kmeans: seeding, tiled Lloyd iterations, relocation of empty clusters, refused inputs."""

import signal
import subprocess
import sys

import numpy as np
import pytest
from threadpoolctl import threadpool_limits

from conftest import BEST_LEVEL, load
from pcg import srand, rand, randint

kmeans_module = load("kmeans")

# Serial form, OpenMP form with a team of one, with eight workers (fewer when there are fewer
# chunks), and with the runtime's maximum even beyond the number of chunks.
FORMS = [
    pytest.param(dict(num_threads=1, is_mac=False), id="serial"),
    pytest.param(dict(num_threads=1, is_mac=True), id="openmp1"),
    pytest.param(dict(num_threads=8, is_mac=False), id="openmp8"),
    pytest.param(dict(num_threads=0, is_mac=True), id="openmp-max"),
]


@pytest.fixture(autouse=True)
def one_blas_thread():
    # Bit-for-bit comparisons need every sgemm to add in the same order.
    with threadpool_limits(limits=1, user_api="blas"):
        yield


# --- which cells a seed draws, from the kernel's PCG32 streams ----------------------------------


def random_init_cells(num_cells, num_clusters, seed):
    state = [srand(seed)]
    used, out = set(), []
    for _ in range(num_clusters):
        j = randint(num_cells, state)
        while j in used:
            j = randint(num_cells, state)
        used.add(j)
        out.append(j)
    return out


def seed_drawing(num_cells, num_clusters, wanted):
    """The first seed whose random seeding draws exactly the cells `wanted`, in that order."""
    for seed in range(200000):
        if random_init_cells(num_cells, num_clusters, seed) == list(wanted):
            return seed
    raise AssertionError("no seed draws these cells")


# --- calling the function ------------------------------------------------------------------------


def outputs(X, num_clusters, cell_norms=True):
    n, d = X.shape
    return dict(
        cluster_labels=np.full(n, 0xDEADBEEF, np.uint32),
        centroids=np.zeros((num_clusters, d), np.float32),
        centroids_new=np.zeros((num_clusters, d), np.float32),
        num_cells_per_cluster=np.zeros(num_clusters, np.uint32),
        min_distances=np.zeros(n, np.float32),
        cell_norms=np.zeros(n, np.float32) if cell_norms else None,
    )


def run(X, num_clusters, *, kmeans_barbar=False, num_init_iterations=5, num_kmeans_iterations=10,
        tolerance=1e-4, oversampling_factor=2.0, chunk_size=256, seed=0, is_mac=False,
        num_threads=1, cell_norms=True):
    out = outputs(X, num_clusters, cell_norms)
    count = kmeans_module.kmeans(
        X=X, **out, kmeans_barbar=kmeans_barbar, num_init_iterations=num_init_iterations,
        num_kmeans_iterations=num_kmeans_iterations, tolerance=tolerance,
        oversampling_factor=oversampling_factor, chunk_size=chunk_size, seed=seed,
        is_mac=is_mac, num_threads=num_threads)
    out["count"] = count
    out["final"] = out["centroids_new"] if count % 2 else out["centroids"]
    return out


def blobs(n, d, k, seed=0, spread=0.3):
    rng = np.random.default_rng(seed)
    centers = rng.uniform(-10, 10, (k, d))
    which = rng.integers(0, k, n)
    return (centers[which] + spread * rng.standard_normal((n, d))).astype(np.float32)


def nearest_labels(X, centroids):
    """Lowest index among the nearest centroids, distances in float64."""
    X = X.astype(np.float64)
    C = centroids.astype(np.float64)
    d2 = ((X[:, None, :] - C[None, :, :]) ** 2).sum(axis=2)
    return d2.argmin(axis=1)


# --- start-up ------------------------------------------------------------------------------------


def test_module_holds_only_kmeans():
    public = [name for name in dir(kmeans_module) if not name.startswith("_")]
    assert [name for name in public if callable(getattr(kmeans_module, name))] == ["kmeans"]


@pytest.mark.parametrize("change, error", [
    ("del exports['min_heap_replace_top']", "ImportError"),
    # Same name, the signature text of another export.
    ("exports['min_heap_replace_top'] = exports['max_heap_pop']", "TypeError"),
])
def test_import_fails_on_missing_or_mismatched_export(change, error):
    # A fresh interpreter: a module that imported once cannot be initialised again.
    code = (f"import importlib\n"
            f"exports = importlib.import_module('tamul.{BEST_LEVEL}.auxkit').native_exports\n"
            f"{change}\n"
            f"try:\n"
            f"    importlib.import_module('tamul.{BEST_LEVEL}.kmeans')\n"
            f"except {error} as e:\n"
            f"    print('caught', 'min_heap_replace_top' in str(e), 'auxkit' in str(e))\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=60)
    assert result.stdout.strip() == "caught True True", result.stderr


def test_positional_call_and_argument_count():
    X = blobs(300, 4, 3)
    out = outputs(X, 3)
    args = [X, out["cluster_labels"], out["centroids"], out["centroids_new"],
            out["num_cells_per_cluster"], out["min_distances"], out["cell_norms"],
            False, 5, 3, 1e-4, 2.0, 64, 7, False, 1]
    assert kmeans_module.kmeans(*args) == 3
    with pytest.raises(TypeError):
        kmeans_module.kmeans(*args[:15])
    with pytest.raises(OverflowError):
        kmeans_module.kmeans(*args[:15], -1)


# --- one iteration against a NumPy reference -----------------------------------------------------


@pytest.mark.parametrize("form", FORMS)
def test_one_iteration_matches_reference(form):
    X = blobs(2000, 7, 6, seed=3)
    k = 6
    seed = 11
    out = run(X, k, num_kmeans_iterations=1, seed=seed, chunk_size=100, **form)
    assert out["count"] == 1
    # Random seeding: the drawn cells' rows, in draw order; with one iteration `centroids` still
    # holds them and the final centroids are in `centroids_new`.
    cells = random_init_cells(len(X), k, seed)
    np.testing.assert_array_equal(out["centroids"], X[cells])
    first = nearest_labels(X, X[cells])
    counts = np.bincount(first, minlength=k)
    assert counts.min() > 0
    means = np.stack([X[first == c].astype(np.float64).mean(axis=0) for c in range(k)])
    np.testing.assert_allclose(out["centroids_new"], means, rtol=1e-5, atol=1e-5)
    # Final pass against the final centroids.
    labels = out["cluster_labels"]
    np.testing.assert_array_equal(labels, nearest_labels(X, out["centroids_new"]))
    np.testing.assert_array_equal(out["num_cells_per_cluster"], np.bincount(labels, minlength=k))
    C = out["centroids_new"].astype(np.float64)
    Xd = X.astype(np.float64)
    norms = (Xd ** 2).sum(axis=1)
    np.testing.assert_allclose(out["cell_norms"], norms, rtol=1e-5)
    terms = (C[labels] ** 2).sum(axis=1) - 2 * (Xd * C[labels]).sum(axis=1)
    np.testing.assert_allclose(out["min_distances"], terms, rtol=1e-4, atol=1e-3)


@pytest.mark.parametrize("iterations, expected", [(1, 1), (2, 2), (3, 3)])
def test_returned_count_and_parity(iterations, expected):
    X = blobs(1500, 5, 4, seed=1)
    out = run(X, 4, num_kmeans_iterations=iterations, tolerance=-1.0)
    assert out["count"] == expected
    # The array named by the parity holds the centroids the labels and counts refer to.
    np.testing.assert_array_equal(out["cluster_labels"], nearest_labels(X, out["final"]))
    np.testing.assert_array_equal(out["num_cells_per_cluster"],
                                  np.bincount(out["cluster_labels"], minlength=4))


@pytest.mark.parametrize("tolerance", [0.0, -1.0, 1e-3])
def test_unlimited_iterations_stop(tolerance):
    # Without an iteration limit the loop stops on the convergence test or, with a tolerance that
    # never fires, once the total stops changing.
    X = blobs(3000, 6, 8, seed=2, spread=1.5)
    out = run(X, 8, num_kmeans_iterations=0, tolerance=tolerance)
    assert 2 <= out["count"] < 1000
    limited = run(X, 8, num_kmeans_iterations=out["count"], tolerance=-1.0)
    for key in ("cluster_labels", "final", "num_cells_per_cluster", "min_distances"):
        np.testing.assert_array_equal(out[key], limited[key])


def test_huge_tolerance_still_runs_two_iterations():
    X = blobs(1000, 3, 4, seed=4, spread=2.0)
    assert run(X, 4, num_kmeans_iterations=0, tolerance=1e9)["count"] == 2


@pytest.mark.parametrize("form", FORMS)
def test_signal_ends_the_iterations(form):
    X = blobs(20000, 8, 10, seed=14)

    class Stop(Exception):
        pass

    def handler(*_):
        raise Stop

    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    try:
        with pytest.raises(Stop):
            run(X, 10, num_kmeans_iterations=10**9, tolerance=-1.0, **form)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


# --- ties and tiles ------------------------------------------------------------------------------


@pytest.mark.parametrize("chunk_size", [1, 2, 262144, 262145])
@pytest.mark.parametrize("form", FORMS)
def test_equal_distances_go_to_lower_cluster(chunk_size, form):
    # Cells 0 and 1 are the seeds; cell 2 lies halfway. Chunk sizes from 262,144 up give one
    # centroid per tile, so the two centroids are compared across tiles there.
    X = np.array([[0.0], [2.0], [1.0]], np.float32)
    for wanted in ([0, 1], [1, 0]):
        seed = seed_drawing(3, 2, wanted)
        out = run(X, 2, num_kmeans_iterations=1, seed=seed, chunk_size=chunk_size, **form)
        np.testing.assert_array_equal(out["centroids"], X[wanted])
        # Iteration 1 gave cell 2 to cluster 0, whichever seed that was.
        expected = np.array([[(X[wanted[0], 0] + 1.0) / 2], [X[wanted[1], 0]]], np.float32)
        np.testing.assert_array_equal(out["centroids_new"], expected)


@pytest.mark.parametrize("seed", [0, 1, 2, 3])
@pytest.mark.parametrize("chunk_size", [7, 256])
@pytest.mark.parametrize("form", FORMS)
def test_many_exact_ties_go_to_lowest_cluster(seed, chunk_size, form):
    # One cell at each integer 0..99 and 40 of them as seeds: every cell halfway between two
    # seeds is exactly as far from both (integer distances, exact in float32), and the seeds'
    # random order puts the tied clusters at all positions of the scan. The first iteration's
    # means show where every tied cell went.
    X = np.random.default_rng(seed).permutation(100).astype(np.float32)[:, None]
    out = run(X, 40, num_kmeans_iterations=1, seed=seed, chunk_size=chunk_size, **form)
    seeds = out["centroids"]
    labels = nearest_labels(X, seeds)
    ties = np.abs(X - seeds.T)
    assert ((ties == ties.min(axis=1, keepdims=True)).sum(axis=1) > 1).any()
    sums = np.bincount(labels, X[:, 0].astype(np.float64), minlength=40).astype(np.float32)
    counts = np.bincount(labels, minlength=40)
    expected = sums * (1.0 / counts).astype(np.float32)
    np.testing.assert_array_equal(out["centroids_new"][:, 0], expected)


# --- relocation of empty clusters ----------------------------------------------------------------


@pytest.mark.parametrize("form", FORMS)
def test_relocation_moves_farthest_cell(form):
    # Seeds 0, 0 and 10: the second 0 gets no cell; the farthest cell (4, distance 16) fills it.
    X = np.array([[0.0], [0.0], [4.0], [10.0]], np.float32)
    seed = seed_drawing(4, 3, [0, 1, 3])
    out = run(X, 3, num_kmeans_iterations=1, seed=seed, chunk_size=1, **form)
    np.testing.assert_array_equal(out["centroids_new"], [[0.0], [4.0], [10.0]])
    np.testing.assert_array_equal(out["cluster_labels"], [0, 0, 1, 2])
    np.testing.assert_array_equal(out["num_cells_per_cluster"], [2, 1, 1])


@pytest.mark.parametrize("form", FORMS)
def test_relocation_tie_keeps_lower_cell(form):
    # Distances 4, 4, 0, 0, 0 to the centroid at 0: cell 0 moves, the equal cell 1 stays. The old
    # cluster keeps the sum 2 over 3 cells.
    X = np.array([[-2.0], [2.0], [0.0], [0.0], [100.0]], np.float32)
    seed = seed_drawing(5, 3, [2, 3, 4])
    out = run(X, 3, num_kmeans_iterations=1, seed=seed, chunk_size=1, **form)
    third = np.float32(1.0 / 3.0)
    expected = np.array([[np.float32(2.0) * third], [-2.0], [100.0]], np.float32)
    np.testing.assert_array_equal(out["centroids_new"], expected)


@pytest.mark.parametrize("form", FORMS)
def test_relocation_tie_order_with_two_empty_clusters(form):
    # Three cells at distance 4 from the seeds at the origin, two empty clusters: cells 0 and 1
    # are chosen, and after the heap sort the lower empty cluster receives cell 1.
    X = np.array([[-2, 0], [2, 0], [0, 2], [0, 0], [0, 0], [0, 0], [100, 0]], np.float32)
    seed = seed_drawing(7, 4, [3, 4, 5, 6])
    out = run(X, 4, num_kmeans_iterations=1, seed=seed, chunk_size=1, **form)
    np.testing.assert_array_equal(out["centroids_new"][1], X[1])
    np.testing.assert_array_equal(out["centroids_new"][2], X[0])
    # Cluster 0 kept cells 2..5 after losing cells 0 and 1: sum (0, 2) over 4 cells.
    np.testing.assert_array_equal(out["centroids_new"][0], [0.0, 0.5])


def three_positions(n=100):
    rng = np.random.default_rng(5)
    positions = np.array([[0, 0], [5, 0], [0, 5]], np.float32)
    return positions[rng.permutation(np.arange(n) % 3)]


@pytest.mark.parametrize("form", FORMS)
def test_relocation_impossible(form):
    X = three_positions()
    # A seed whose five cells cover all three positions: two clusters stay empty and every cell
    # sits on its centroid.
    for seed in range(1000):
        cells = random_init_cells(len(X), 5, seed)
        if len({tuple(X[c]) for c in cells}) == 3:
            break
    msg = (r"^num_clusters \(5\) is greater than the number of cells with distinct principal "
           r"component loadings \(3\); decrease num_clusters$")
    with pytest.raises(ValueError, match=msg):
        run(X, 5, seed=seed, **form)


@pytest.mark.parametrize("form", FORMS)
def test_relocation_impossible_thousands(form):
    # 1,500 cells as 1,500 clusters: every cell is a seed, 20 rows are repeated, so 20 clusters
    # are empty and no cell can be spared.
    rng = np.random.default_rng(6)
    distinct = rng.standard_normal((1480, 3)).astype(np.float32)
    X = np.concatenate([distinct, distinct[:20]])
    msg = r"\(1,500\) is greater .* loadings \(1,480\); decrease num_clusters$"
    with pytest.raises(ValueError, match=msg):
        run(X, 1500, chunk_size=97, **form)


# --- serial and OpenMP forms agree bit for bit ---------------------------------------------------


def assert_same(a, b):
    for key in ("count", "cluster_labels", "centroids", "centroids_new", "num_cells_per_cluster",
                "min_distances"):
        np.testing.assert_array_equal(a[key], b[key], err_msg=key)
        if key != "count":
            assert a[key].tobytes() == b[key].tobytes(), key


@pytest.mark.parametrize("barbar", [False, True], ids=["random", "kmeans||"])
@pytest.mark.parametrize("chunk_size", [16, 1000, 30000, 70000])
def test_forms_equal_bit_for_bit(barbar, chunk_size):
    # 5,003 cells of 13 dimensions (not a multiple of the lanes), 37 clusters. Chunk sizes give
    # 313 chunks (past the serial signal cadence), a short last chunk, and tiles of 37, 8 and 3
    # centroids (a narrower last tile).
    X = blobs(5003, 13, 30, seed=7, spread=2.0)
    common = dict(kmeans_barbar=barbar, num_kmeans_iterations=6, chunk_size=chunk_size, seed=99,
                  tolerance=-1.0)
    serial = run(X, 37, num_threads=1, is_mac=False, **common)
    for form in (dict(num_threads=1, is_mac=True), dict(num_threads=8, is_mac=False),
                 dict(num_threads=3, is_mac=True), dict(num_threads=0, is_mac=True)):
        assert_same(serial, run(X, 37, **form, **common))
    np.testing.assert_array_equal(serial["cell_norms"],
                                  run(X, 37, num_threads=8, **common)["cell_norms"])
    # Without cell_norms every other output is the same.
    assert_same(serial, run(X, 37, num_threads=1, cell_norms=False, **common))
    assert_same(serial, run(X, 37, num_threads=8, cell_norms=False, **common))


def test_one_chunk_runs_serially_without_is_mac():
    X = blobs(500, 4, 5)
    a = run(X, 5, chunk_size=1000, num_threads=8)
    b = run(X, 5, chunk_size=1000, num_threads=1, is_mac=True)
    assert_same(a, b)


# --- k-means|| seeding ---------------------------------------------------------------------------


def barbar_seeds(X, k, **kw):
    out = run(X, k, kmeans_barbar=True, num_kmeans_iterations=1, **kw)
    return out["centroids"]


@pytest.mark.parametrize("num_init_iterations", [0, 1, 2, 5])
def test_barbar_serial_equals_parallel(num_init_iterations):
    X = blobs(4000, 9, 20, seed=8, spread=1.0)
    kw = dict(num_init_iterations=num_init_iterations, chunk_size=128, seed=1234)
    if num_init_iterations < 2:
        # No iteration-count stop: sampling runs until every cell is a candidate.
        X = X[:300]
    serial = barbar_seeds(X, 20, num_threads=1, **kw)
    for threads, is_mac in [(1, True), (2, False), (3, False), (8, False), (0, True)]:
        parallel = barbar_seeds(X, 20, num_threads=threads, is_mac=is_mac, **kw)
        assert serial.tobytes() == parallel.tobytes()
    # Every centre is a row of X.
    rows = {tuple(r) for r in X}
    assert all(tuple(c) in rows for c in serial)


def test_barbar_same_seed_same_centroids():
    X = blobs(3000, 6, 10, seed=9)
    a = barbar_seeds(X, 10, seed=5)
    np.testing.assert_array_equal(a, barbar_seeds(X, 10, seed=5))
    assert not np.array_equal(a, barbar_seeds(X, 10, seed=6))
    # Seed 0 wraps around in the seeds it derives.
    np.testing.assert_array_equal(barbar_seeds(X, 10, seed=0), barbar_seeds(X, 10, seed=0))


def test_barbar_spreads_centres_over_blobs():
    X = blobs(5000, 5, 8, seed=10, spread=0.05)
    C = barbar_seeds(X, 8, seed=3, num_threads=4)
    # Each seed is nearest to a different blob: the weighted pass does not pick two from one.
    blob_of = nearest_labels(C, blobs_centers(seed=10, k=8, d=5))
    assert len(set(blob_of.tolist())) == 8


def blobs_centers(seed, k, d):
    rng = np.random.default_rng(seed)
    return rng.uniform(-10, 10, (k, d)).astype(np.float32)


@pytest.mark.parametrize("form", FORMS)
def test_barbar_one_cluster(form):
    X = blobs(1000, 4, 3)
    C = barbar_seeds(X, 1, **form)
    assert any(np.array_equal(C[0], r) for r in X)


@pytest.mark.parametrize("form", FORMS)
def test_barbar_all_cells_same(form):
    X = np.ones((200, 3), np.float32)
    with pytest.raises(ValueError, match="^all cells have the same principal component loadings$"):
        run(X, 2, kmeans_barbar=True, **form)


@pytest.mark.parametrize("form", FORMS)
def test_barbar_too_few_distinct_cells(form):
    # With no iteration-count stop, sampling goes on until no distance is left, then refuses.
    X = three_positions(3000)
    msg = (r"^num_clusters \(1,200\) is greater than the number of cells with distinct principal "
           r"component loadings; decrease num_clusters$")
    with pytest.raises(ValueError, match=msg):
        run(X, 1200, kmeans_barbar=True, num_init_iterations=0, **form)


@pytest.mark.parametrize("form", FORMS)
def test_barbar_as_many_clusters_as_cells(form):
    # Sampling ends once every cell is a candidate; the reduction then takes each cell once.
    rng = np.random.default_rng(11)
    X = rng.standard_normal((60, 3)).astype(np.float32)
    C = barbar_seeds(X, 60, num_init_iterations=0, **form)
    assert len({tuple(r) for r in C}) == 60


@pytest.mark.parametrize("value", [float("nan"), float("inf"), 3e30])
def test_barbar_non_finite_total(value):
    X = blobs(500, 3, 3)
    X[17, 1] = value
    with pytest.raises(ValueError, match="do not sum to a finite value"):
        run(X, 3, kmeans_barbar=True, seed=4)


# --- quality against scikit-learn ----------------------------------------------------------------


QUALITY_DATA = {
    # Well-separated groups, and structureless data where many labels move every iteration.
    "blobs": lambda: (blobs(20000, 20, 40, seed=12, spread=3.0), 40, 12),
    "gaussian": lambda: (np.random.default_rng(15).standard_normal((30000, 50), np.float32), 100,
                         10),
}


@pytest.mark.parametrize("data", sorted(QUALITY_DATA))
@pytest.mark.parametrize("form", FORMS)
def test_quality_against_scikit_learn(data, form):
    sklearn_cluster = pytest.importorskip("sklearn.cluster")
    X, k, iterations = QUALITY_DATA[data]()
    seed = 21
    init = run(X, k, num_kmeans_iterations=1, seed=seed)["centroids"].copy()
    ours = run(X, k, num_kmeans_iterations=iterations, seed=seed, tolerance=-1.0,
               chunk_size=512, **form)
    assert ours["count"] == iterations
    reference = sklearn_cluster.KMeans(n_clusters=k, init=init, n_init=1, max_iter=iterations,
                                       tol=0, algorithm="lloyd").fit(X)
    final = ours["final"].astype(np.float64)
    labels = ours["cluster_labels"]
    inertia = ((X.astype(np.float64) - final[labels]) ** 2).sum()
    assert abs(inertia - reference.inertia_) <= 1e-4 * reference.inertia_
    assert (labels == reference.labels_).mean() >= 0.999


# --- refused and degenerate inputs ---------------------------------------------------------------


def refused_cases():
    X = blobs(1000, 4, 3)
    cases = []

    def case(name, message, X=X, k=5, **change):
        cases.append(pytest.param(X, k, change, message, id=name))

    case("X-columns", r"^X has 4 columns, but centroids has 3$",
         centroids=np.zeros((5, 3), np.float32), centroids_new=np.zeros((5, 3), np.float32))
    case("centroids_new-shape",
         r"^centroids_new has shape \(6, 4\), but centroids has shape \(5, 4\)$",
         centroids_new=np.zeros((6, 4), np.float32))
    case("labels", r"^cluster_labels has 999 elements, fewer than the 1,000 rows of X$",
         cluster_labels=np.zeros(999, np.uint32))
    case("min_distances", r"^min_distances has 999 elements, fewer than the 1,000 rows of X$",
         min_distances=np.zeros(999, np.float32))
    case("cell_norms", r"^cell_norms has 10 elements, fewer than the 1,000 rows of X$",
         cell_norms=np.zeros(10, np.float32))
    case("counts",
         r"^num_cells_per_cluster has 4 elements, fewer than the 5 rows of centroids$",
         num_cells_per_cluster=np.zeros(4, np.uint32))
    case("no-cells", r"^X has no rows", X=np.zeros((0, 4), np.float32),
         cluster_labels=np.zeros(0, np.uint32), min_distances=np.zeros(0, np.float32),
         cell_norms=None)
    case("no-clusters", r"^centroids has no rows", k=0)
    case("no-dimensions", r"^centroids has no columns", X=np.zeros((1000, 0), np.float32),
         centroids=np.zeros((5, 0), np.float32), centroids_new=np.zeros((5, 0), np.float32))
    case("too-many-clusters",
         r"^num_clusters \(1,500\) is greater than the number of cells \(1,000\)$",
         k=1500)
    case("chunk_size", r"^chunk_size must be at least 1$", chunk_size=0)
    case("oversampling", r"^oversampling_factor must be positive", kmeans_barbar=True,
         oversampling_factor=0.0)
    case("oversampling-nan", r"^oversampling_factor must be positive", kmeans_barbar=True,
         oversampling_factor=float("nan"))
    return cases


SCALARS = ("kmeans_barbar", "num_init_iterations", "num_kmeans_iterations", "tolerance",
           "oversampling_factor", "chunk_size", "seed", "is_mac", "num_threads")


@pytest.mark.parametrize("X, k, change, message", refused_cases())
def test_refused_inputs(X, k, change, message):
    arrays = outputs(X, k)
    scalars = dict(kmeans_barbar=False, num_init_iterations=5, num_kmeans_iterations=3,
                   tolerance=1e-4, oversampling_factor=2.0, chunk_size=64, seed=1, is_mac=False,
                   num_threads=4)
    for key, value in change.items():
        (scalars if key in SCALARS else arrays)[key] = value
    before = {key: None if v is None else v.copy() for key, v in arrays.items()}
    with pytest.raises(ValueError, match=message):
        kmeans_module.kmeans(X=X, **arrays, **scalars)
    # Refused before any work: nothing was written.
    for key, value in arrays.items():
        if value is not None:
            np.testing.assert_array_equal(value, before[key], err_msg=key)


@pytest.mark.parametrize("kmeans_barbar", [False, True])
@pytest.mark.parametrize("form", FORMS)
def test_longer_per_cell_and_per_cluster_arrays_keep_their_tails(form, kmeans_barbar):
    # Only one entry per cell (labels, distances, norms) and per cluster (counts) is used: longer
    # arrays give the same bits as exact ones and their extra entries stay as they were.
    X = blobs(700, 4, 5, seed=3)
    k, extra = 5, 9
    settings = dict(kmeans_barbar=kmeans_barbar, num_init_iterations=4, num_kmeans_iterations=4,
                    tolerance=1e-4, oversampling_factor=2.0, chunk_size=64, seed=11, **form)
    exact = outputs(X, k)
    exact_count = kmeans_module.kmeans(X=X, **exact, **settings)
    longer = outputs(X, k)
    for key in ("cluster_labels", "min_distances", "cell_norms", "num_cells_per_cluster"):
        longer[key] = np.concatenate([longer[key], np.full(extra, 77, longer[key].dtype)])
    assert kmeans_module.kmeans(X=X, **longer, **settings) == exact_count
    for key, value in exact.items():
        got = longer[key]
        if got.ndim == 1:
            assert (got[len(value):] == 77).all(), key
            got = got[: len(value)]
        np.testing.assert_array_equal(got, value, err_msg=key)


@pytest.mark.parametrize("form", FORMS)
def test_non_finite_cells_get_valid_labels(form):
    X = blobs(2000, 5, 4, seed=13)
    X[[3, 700, 1999]] = np.nan
    out = run(X, 4, num_kmeans_iterations=3, **form)
    assert out["cluster_labels"].max() < 4
    assert out["num_cells_per_cluster"].sum() == len(X)


@pytest.mark.parametrize("form", FORMS)
def test_relocation_with_fewer_usable_cells_than_empty_clusters(form):
    # Seeds: cell 0 first, then four NaN cells. Every cell is labelled 0, so clusters 1 to 4 are
    # empty, but only cells 0 and 1 have a distance: clusters 1 and 2 receive cell 1 (the
    # farther) and cell 0, and clusters 3 and 4 stay empty rather than take a slot no cell
    # entered.
    X = np.array([[1.0], [5.0]] + [[np.nan]] * 5, np.float32)
    seed = next(s for s in range(10000)
                if (cells := random_init_cells(7, 5, s))[0] == 0 and 1 not in cells)
    out = run(X, 5, num_kmeans_iterations=1, seed=seed, chunk_size=1, **form)
    np.testing.assert_array_equal(out["centroids_new"][:, 0], [np.nan, 5.0, 1.0, 0.0, 0.0])
    assert out["cluster_labels"].max() < 5
    assert out["num_cells_per_cluster"].sum() == 7


@pytest.mark.parametrize("form", FORMS)
def test_all_non_finite_relocation_refused(form):
    # No cell has a usable distance, so no empty cluster can be filled; never a garbage cell.
    X = np.full((50, 3), np.nan, np.float32)
    with pytest.raises(ValueError, match=r"decrease num_clusters$"):
        run(X, 3, **form)
