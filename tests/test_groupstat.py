"""groupstat: group sums, stored-entry counts and totals, detection rates, fold changes, Pareto front.

References are written with NumPy and scipy.sparse to the module's arithmetic: every stored value
of a sum becomes an unsigned 32-bit amount (integers keep their low 32 bits; floats truncate
toward zero to a signed 64-bit integer whose low 32 bits count, NaN, infinities and floats
outside that range counting 0), sums and counts wrap modulo 2**32, totals add float64 values in
the serial order (cells in run order, entries in stored order).
"""

import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import BEST_LEVEL, load

groupstat = load("groupstat")

DATA_TYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
INDEX_TYPES = [np.int32, np.int64]
MASK32 = np.uint64(0xFFFFFFFF)


# ---- references ---------------------------------------------------------------------------------


def sum_terms(data):
    """Stored values as the unsigned 32-bit amounts the group sums add (as uint64)."""
    data = np.asarray(data)
    if data.dtype.kind == "f":
        x = data.astype(np.float64)
        ok = (x >= -(2.0**63)) & (x < 2.0**63)
        out = np.zeros(x.shape, np.int64)
        out[ok] = np.trunc(x[ok]).astype(np.int64)
        return out.view(np.uint64) & MASK32
    return data.astype(np.int64).view(np.uint64) & MASK32 if data.dtype.kind == "i" else data.astype(np.uint64) & MASK32


def csr_entries(indices, indptr, group_indices, group_ends):
    """(group, gene, position) of every stored entry a group visits, in the serial order."""
    groups, genes, positions = [], [], []
    start = 0
    for g, end in enumerate(np.asarray(group_ends, np.int64)):
        for cell in np.asarray(group_indices[start:end], np.int64):
            k = np.arange(indptr[cell], indptr[cell + 1])
            groups.append(np.full(len(k), g))
            genes.append(np.asarray(indices[k], np.int64))
            positions.append(k)
        start = max(start, end)
    cat = lambda parts: np.concatenate(parts).astype(np.int64) if parts else np.zeros(0, np.int64)
    return cat(groups), cat(genes), cat(positions)


def csc_entries(indices, indptr, group_map, has_missing):
    """(group, column, position) of every stored entry that belongs to a group, column by column."""
    lengths = np.diff(np.asarray(indptr, np.int64))
    columns = np.repeat(np.arange(len(lengths)), lengths)
    positions = np.arange(int(indptr[-1]))
    groups = np.asarray(group_map, np.int64)[np.asarray(indices[: int(indptr[-1])], np.int64)]
    keep = groups != -1 if has_missing else np.ones(len(groups), bool)
    return groups[keep], columns[keep], positions[keep]


def wrapped_sums(shape, rows, cols, terms):
    out = np.zeros(shape, np.uint64)
    np.add.at(out, (rows, cols), terms)
    return (out & MASK32).astype(np.uint32)


def serial_totals(shape, rows, cols, values):
    out = np.zeros(shape, np.float64)
    np.add.at(out, (rows, cols), np.asarray(values).astype(np.float64))  # sequential, in order
    return out


# ---- inputs -------------------------------------------------------------------------------------


def random_values(rng, n, data_type, specials=False):
    values = rng.integers(0, 30, n).astype(np.float64)
    values[rng.random(n) < 0.1] = 0  # explicit zeros
    kind = np.dtype(data_type).kind
    if kind == "f":
        values += np.round(rng.random(n), 2)
        if specials:
            values[rng.random(n) < 0.03] = -2.5
            values[rng.random(n) < 0.02] = rng.choice([np.nan, np.inf, -np.inf, 1e30, 2.0**40 + 3])
    data = values.astype(data_type)
    if specials and kind == "i":
        data[rng.random(n) < 0.05] = -3
    if specials and np.dtype(data_type).itemsize == 8 and kind in "iu":
        data[rng.random(n) < 0.05] = 2**32 + 7
        data[rng.random(n) < 0.02] = 2**53 + 1  # nearest float64 in totals
    return data


def random_compressed(rng, num_major, num_minor, per_major, data_type, index_type, specials=False):
    """Arrays of a compressed matrix with empty majors, explicit zeros and repeated minor indices."""
    lengths = rng.integers(0, 2 * per_major + 1, num_major)
    lengths[rng.random(num_major) < 0.1] = 0
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(index_type)
    indices = rng.integers(0, num_minor, int(indptr[-1])).astype(index_type)
    return random_values(rng, len(indices), data_type, specials), indices, indptr


def random_groups(rng, num_cells, num_groups):
    """A group_ranges layout: some cells listed twice, some not at all, one empty group."""
    listed = np.concatenate([rng.permutation(num_cells)[: num_cells * 4 // 5],
                             rng.integers(0, num_cells, num_cells // 10)])
    rng.shuffle(listed)
    cuts = np.sort(rng.integers(0, len(listed) + 1, num_groups))
    if num_groups > 2:
        cuts[1] = cuts[0]  # group 1 is empty
    return listed.astype(np.uint32), cuts.astype(np.uint32)


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


# ---- group sums ---------------------------------------------------------------------------------


@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("data_type", DATA_TYPES)
def test_groupby_sum_csr_matches_reference(data_type, index_type):
    rng = np.random.default_rng([1, DATA_TYPES.index(data_type), INDEX_TYPES.index(index_type)])
    num_cells, num_genes, num_groups = 120, 37, 9
    data, indices, indptr = random_compressed(rng, num_cells, num_genes, 5, data_type, index_type, True)
    group_indices, group_ends = random_groups(rng, num_cells, num_groups)
    g, gene, k = csr_entries(indices, indptr, group_indices, group_ends)
    expected = wrapped_sums((num_groups, num_genes), g, gene, sum_terms(data)[k])
    for t in [0, 1, 2, 3, 8, 1000]:
        result = np.full((num_groups + 2, num_genes), 7, np.uint32)
        assert groupstat.groupby_sum_csr(data, indices, indptr, group_indices, group_ends, result, t) is None
        np.testing.assert_array_equal(result[:num_groups], expected)
        assert np.all(result[num_groups:] == 7)  # rows past the groups untouched


@pytest.mark.parametrize("has_missing", [False, True])
@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("data_type", DATA_TYPES)
def test_groupby_sum_csc_matches_reference(data_type, index_type, has_missing):
    rng = np.random.default_rng([2, DATA_TYPES.index(data_type), INDEX_TYPES.index(index_type)])
    num_cells, num_genes, num_groups = 90, 41, 6
    data, indices, indptr = random_compressed(rng, num_genes, num_cells, 6, data_type, index_type, True)
    group_map = rng.integers(0, num_groups - 1, num_cells).astype(np.int32)  # the last group: no cell
    if has_missing:
        group_map[rng.random(num_cells) < 0.2] = -1
    g, col, k = csc_entries(indices, indptr, group_map, has_missing)
    expected = wrapped_sums((num_groups, num_genes), g, col, sum_terms(data)[k])
    for t in [0, 1, 2, 3, 8, 1000]:
        result = np.full((num_groups, num_genes), 7, np.uint32)
        groupstat.groupby_sum_csc(data, indices, indptr, group_map, has_missing, result, t)
        np.testing.assert_array_equal(result, expected)
    assert np.all(expected[-1] == 0)
    if not has_missing:  # without -1 in group_map the flag changes nothing
        result = np.zeros_like(expected)
        groupstat.groupby_sum_csc(data, indices, indptr, group_map, True, result, 2)
        np.testing.assert_array_equal(result, expected)


@pytest.mark.parametrize("values, data_type, expected", [
    ([0.7, 0.7], np.float64, 0),
    ([2.9], np.float32, 2),
    ([-1.0], np.float64, 4294967295),
    ([-1], np.int32, 4294967295),
    ([-2.9, 0.5], np.float32, 4294967294),
    ([2.0**32 + 5], np.float64, 5),
    ([2**32 + 7], np.int64, 7),
    ([2**63 + 9], np.uint64, 9),
    ([4294967295, 2], np.uint32, 1),  # wraps modulo 2**32
    ([np.nan, 3.0], np.float64, 3),  # NaN, infinities and out-of-range floats add 0
    ([np.inf, -np.inf, 3.0], np.float32, 3),
    ([1e30, -1e19, 2.0**63, 3.0], np.float64, 3),
    ([-(2.0**63), 3.0], np.float64, 3),  # the smallest signed 64-bit value: low 32 bits are 0
])
def test_sum_value_conversion(values, data_type, expected):
    data = np.array(values, data_type)
    n = len(data)
    indices = np.zeros(n, np.int32)
    # CSR: one cell per value, all in one group; CSC: one column, one cell per value.
    indptr = np.arange(n + 1, dtype=np.int32)
    result = np.zeros((1, 1), np.uint32)
    groupstat.groupby_sum_csr(data, indices, indptr, np.arange(n, dtype=np.uint32),
                              np.array([n], np.uint32), result, 1)
    assert result[0, 0] == expected
    result[:] = 0
    groupstat.groupby_sum_csc(data, np.arange(n, dtype=np.int32), np.array([0, n], np.int32),
                              np.zeros(n, np.int32), False, result, 1)
    assert result[0, 0] == expected


def test_groupby_sum_csr_without_groups_writes_nothing():
    data, indices, indptr = np.ones(3), np.array([0, 1, 1], np.int32), np.array([0, 2, 3], np.int32)
    result = np.full((2, 2), 9, np.uint32)
    for t in [0, 1, 4]:
        groupstat.groupby_sum_csr(data, indices, indptr, np.zeros(0, np.uint32), np.zeros(0, np.uint32), result, t)
    assert np.all(result == 9)


def test_pseudobulk_equals_indicator_product():
    # The usual pseudobulk: integer counts, every cell in one group, against scipy.sparse.
    rng = np.random.default_rng(3)
    A = sp.random(400, 150, density=0.1, format="csr", random_state=4)
    A.data = np.floor(A.data * 20)
    labels = rng.integers(0, 12, 400)
    order = np.argsort(labels, kind="stable")
    group_ends = np.searchsorted(labels[order], np.arange(12), side="right").astype(np.uint32)
    indicator = sp.csr_matrix((np.ones(400), (labels, np.arange(400))), shape=(12, 400))
    expected = (indicator @ A).toarray()
    result = np.zeros((12, 150), np.uint32)
    groupstat.groupby_sum_csr(A.data, A.indices, A.indptr, order.astype(np.uint32), group_ends, result, 4)
    np.testing.assert_array_equal(result, expected)
    C = A.tocsc()
    groupstat.groupby_sum_csc(C.data, C.indices, C.indptr, labels.astype(np.int32), False, result, 4)
    np.testing.assert_array_equal(result, expected)
    nnz = np.zeros((12, 150), np.uint32)
    groupstat.groupby_getnnz_csr(A.indices, A.indptr, order.astype(np.uint32), group_ends, nnz, 3)
    stored = A.copy()
    stored.data[:] = 1  # explicit zeros count as stored entries
    np.testing.assert_array_equal(nnz, (indicator @ stored).toarray())


# ---- stored-entry counts and totals from CSR ----------------------------------------------------

CSR_COUNTS = ["groupby_getnnz_csr", "groupby_getnnz_csr_for_gene_subset",
              "groupby_getnnz_and_total_csr_for_gene_subset"]


def run_csr_counts(name, data, indices, indptr, group_indices, group_ends, gene_map, num_columns,
                   num_threads, extra_rows=2):
    rows = len(group_ends) + extra_rows
    nnz = np.full((rows, num_columns), 7, np.uint32)
    total = np.full((rows, num_columns), 7.0)
    fn = getattr(groupstat, name)
    if name == "groupby_getnnz_csr":
        fn(indices, indptr, group_indices, group_ends, nnz, num_threads)
    elif name == "groupby_getnnz_csr_for_gene_subset":
        fn(indices, indptr, group_indices, group_ends, gene_map, nnz, num_threads)
    else:
        fn(data, indices, indptr, group_indices, group_ends, gene_map, nnz, total, num_threads)
    return nnz, total


def csr_count_case(seed, data_type, index_type, num_groups, num_cells=150, num_genes=45):
    rng = np.random.default_rng(seed)
    data, indices, indptr = random_compressed(rng, num_cells, num_genes, 5, data_type, index_type, True)
    group_indices, group_ends = random_groups(rng, num_cells, num_groups)
    gene_map = np.full(num_genes, -1, np.int32)
    kept = rng.permutation(num_genes)[:30]
    gene_map[kept] = rng.permutation(30)
    return data, indices, indptr, group_indices, group_ends, gene_map


def csr_count_reference(name, data, indices, indptr, group_indices, group_ends, gene_map, num_genes):
    g, gene, k = csr_entries(indices, indptr, group_indices, group_ends)
    if name == "groupby_getnnz_csr":
        columns, shape = gene, (len(group_ends), num_genes)
    else:
        columns = gene_map[gene]
        g, columns, k = g[columns != -1], columns[columns != -1], k[columns != -1]
        shape = (len(group_ends), 30)
    return wrapped_sums(shape, g, columns, np.ones(len(k), np.uint64)), serial_totals(shape, g, columns, data[k])


@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("name", CSR_COUNTS)
def test_csr_counts_on_every_path(name, index_type):
    # 3 groups: the split-group path for 4 and 8 threads; 10 groups: groups divided for 8.
    for num_groups in [3, 10]:
        case = csr_count_case([4, num_groups], np.float64, index_type, num_groups)
        data, indices, indptr, group_indices, group_ends, gene_map = case
        nnz_ref, total_ref = csr_count_reference(name, *case, num_genes=45)
        columns = nnz_ref.shape[1]
        for t in [1, 0, 2, 4, 8, 11, 2**32 - 1]:
            nnz, total = run_csr_counts(name, *case, columns, t)
            np.testing.assert_array_equal(nnz[:num_groups], nnz_ref, err_msg=f"{t} threads")
            assert np.all(nnz[num_groups:] == 7)
            if name.startswith("groupby_getnnz_and_total"):
                assert np.all(total[num_groups:] == 7.0)
                split = num_groups < t
                if split:  # partial sums per worker: last bits may differ
                    np.testing.assert_allclose(total[:num_groups], total_ref, rtol=1e-12)
                else:
                    assert same_bits(total[:num_groups], total_ref), t


@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("data_type", DATA_TYPES)
def test_csr_counts_and_totals_for_every_value_type(data_type, index_type):
    case = csr_count_case([5, DATA_TYPES.index(data_type)], data_type, index_type, 7)
    name = "groupby_getnnz_and_total_csr_for_gene_subset"
    nnz_ref, total_ref = csr_count_reference(name, *case, num_genes=45)
    for t in [1, 3, 16]:
        nnz, total = run_csr_counts(name, *case, 30, t)
        np.testing.assert_array_equal(nnz[:7], nnz_ref)
        np.testing.assert_allclose(total[:7], total_ref, rtol=1e-12)


def test_split_group_with_fewer_cells_than_threads():
    # One group of 5 cells and 8 threads: cells go one by one to workers 0 to 4.
    rng = np.random.default_rng(6)
    data, indices, indptr = random_compressed(rng, 20, 10, 4, np.float64, np.int32)
    group_indices = np.array([3, 17, 3, 9, 0], np.uint32)
    group_ends = np.array([5], np.uint32)
    gene_map = np.arange(10, dtype=np.int32)
    serial = run_csr_counts("groupby_getnnz_and_total_csr_for_gene_subset", data, indices, indptr,
                            group_indices, group_ends, gene_map, 10, 1)
    split = run_csr_counts("groupby_getnnz_and_total_csr_for_gene_subset", data, indices, indptr,
                           group_indices, group_ends, gene_map, 10, 8)
    np.testing.assert_array_equal(split[0], serial[0])
    np.testing.assert_allclose(split[1], serial[1], rtol=1e-12)


@pytest.mark.parametrize("name", CSR_COUNTS)
@pytest.mark.parametrize("num_threads", [1, 0, 3, 8])
def test_csr_counts_edge_cases(name, num_threads):
    # Explicit zeros count; a repeated column counts twice; unkept genes add nothing; an empty
    # group gives zeros; huge 64-bit values enter totals as their nearest float64.
    data = np.array([0, 2**53 + 1, 5, 7, 2**60 + 3], np.int64)
    indices = np.array([1, 1, 0, 2, 1], np.int32)
    indptr = np.array([0, 2, 4, 5], np.int32)
    group_indices = np.array([0, 2, 1], np.uint32)
    group_ends = np.array([2, 2, 3], np.uint32)
    gene_map = np.array([-1, 0, 1], np.int32)  # gene 0 not kept
    full = name == "groupby_getnnz_csr"
    columns = 3 if full else 2
    nnz, total = run_csr_counts(name, data, indices, indptr, group_indices, group_ends, gene_map,
                                columns, num_threads, extra_rows=1)
    if full:
        np.testing.assert_array_equal(nnz[:3], [[0, 3, 0], [0, 0, 0], [1, 0, 1]])
    else:
        np.testing.assert_array_equal(nnz[:3], [[3, 0], [0, 0], [0, 1]])
    assert np.all(nnz[3] == 7)
    if not name.startswith("groupby_getnnz_and_total"):
        return
    np.testing.assert_array_equal(total[:3], [[float(2**53 + 1) + float(2**60 + 3), 0], [0, 0], [0, 7]])


@pytest.mark.parametrize("name", CSR_COUNTS)
def test_csr_counts_without_groups_or_columns_write_nothing(name):
    data, indices, indptr = np.ones(2), np.array([0, 1], np.int32), np.array([0, 1, 2], np.int32)
    none_kept = np.full(2, -1, np.int32)
    for t in [0, 1, 2, 8]:
        # no groups
        nnz, total = run_csr_counts(name, data, indices, indptr, np.zeros(0, np.uint32),
                                    np.zeros(0, np.uint32), none_kept, 2, t)
        assert np.all(nnz == 7) and np.all(total == 7.0)
        # no output columns (no gene kept)
        if name != "groupby_getnnz_csr":
            nnz, total = run_csr_counts(name, data, indices, indptr, np.array([0, 1], np.uint32),
                                        np.array([1, 2], np.uint32), none_kept, 0, t)
            assert nnz.shape == (4, 0)


def test_split_group_results_hold_under_a_thread_limit():
    # The runtime grants 2 threads to a team of 8: every chunk is still counted once.
    code = textwrap.dedent(f"""
        import numpy as np, sys
        sys.path.insert(0, {str(__import__('pathlib').Path(__file__).parent)!r})
        import test_groupstat as t
        case = t.csr_count_case([7, 3], np.float64, np.int64, 3)
        name = "groupby_getnnz_and_total_csr_for_gene_subset"
        a = t.run_csr_counts(name, *case, 30, 1)
        b = t.run_csr_counts(name, *case, 30, 8)
        assert (a[0] == b[0]).all()
        assert np.allclose(a[1], b[1], rtol=1e-12)
        print("ok")
    """)
    env = dict(__import__("os").environ, OMP_THREAD_LIMIT="2", TAMUL_TEST_LEVEL=BEST_LEVEL)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert out.stdout.strip() == "ok", out.stderr


# ---- stored-entry counts and totals from CSC ----------------------------------------------------

CSC_COUNTS = ["groupby_getnnz_csc", "groupby_getnnz_csc_for_gene_subset",
              "groupby_getnnz_and_total_csc_for_gene_subset"]


def run_csc_counts(name, data, indices, indptr, group_map, gene_map, has_missing, shape, num_threads):
    nnz = np.full(shape, 7, np.uint32)
    total = np.full(shape, 7.0)
    fn = getattr(groupstat, name)
    if name == "groupby_getnnz_csc":
        fn(indices, indptr, group_map, has_missing, nnz, num_threads)
    elif name == "groupby_getnnz_csc_for_gene_subset":
        fn(indices, indptr, group_map, gene_map, has_missing, nnz, num_threads)
    else:
        fn(data, indices, indptr, group_map, gene_map, has_missing, nnz, total, num_threads)
    return nnz, total


@pytest.mark.parametrize("has_missing", [False, True])
@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("data_type", DATA_TYPES)
def test_csc_counts_match_reference(data_type, index_type, has_missing):
    rng = np.random.default_rng([8, DATA_TYPES.index(data_type), INDEX_TYPES.index(index_type)])
    num_cells, num_genes, num_groups = 80, 33, 5
    data, indices, indptr = random_compressed(rng, num_genes, num_cells, 6, data_type, index_type, True)
    group_map = rng.integers(0, num_groups - 1, num_cells).astype(np.int32)
    if has_missing:
        group_map[rng.random(num_cells) < 0.25] = -1
    gene_map = rng.integers(0, num_genes, 20).astype(np.uint32)
    gene_map[5] = gene_map[6]  # a gene listed twice
    g, col, k = csc_entries(indices, indptr, group_map, has_missing)
    full_nnz = wrapped_sums((num_groups, num_genes), g, col, np.ones(len(k), np.uint64))
    full_total = serial_totals((num_groups, num_genes), g, col, data[k])
    names = CSC_COUNTS if data_type == np.float64 else CSC_COUNTS[2:]
    for name in names:
        subset = name != "groupby_getnnz_csc"
        shape = (num_groups, 20 if subset else num_genes)
        expected = full_nnz[:, gene_map] if subset else full_nnz
        for t in [0, 1, 2, 4, 25, 1000]:
            nnz, total = run_csc_counts(name, data, indices, indptr, group_map, gene_map, has_missing, shape, t)
            np.testing.assert_array_equal(nnz, expected)
            assert np.all(nnz[-1] == 0)  # no cell in the last group
            if name.startswith("groupby_getnnz_and_total"):
                assert same_bits(total, full_total[:, gene_map]), t
                np.testing.assert_array_equal(nnz[:, 5], nnz[:, 6])


# ---- detection rates and fold changes -----------------------------------------------------------

f32 = np.float32


def detection_reference(count, total_count, cells, total_cells, min_rate, min_fold):
    with np.errstate(all="ignore"):
        reciprocal = f32(1) / cells.astype(f32)
        rate = count.astype(f32) * reciprocal[:, None]
        background_cells = (np.uint32(total_cells) - cells).astype(f32)
        background_count = (total_count[None, :] - count).astype(f32)
        fold = (rate * background_cells[:, None]) / background_count
    flags = (rate >= f32(min_rate)) & (fold >= f32(min_fold))
    return rate, fold, flags.astype(np.uint8)


def detection_case(seed, num_types=7, num_genes=60):
    rng = np.random.default_rng(seed)
    cells = rng.integers(1, 40, num_types).astype(np.uint32)
    cells[0] = 25
    count = (rng.random((num_types, num_genes)) * cells[:, None]).astype(np.uint32)
    count[0, :2] = [5, 0]
    total_cells = np.uint32(cells.sum() + 3)
    extra = rng.integers(0, 3, num_genes).astype(np.uint32)
    extra[:3] = 0  # gene 0 only in cell type 0; gene 1 nowhere in type 0 ...
    count[1:, 0] = 0
    count[:, 1] = 0  # ... and gene 1 nowhere at all
    total_count = count.sum(0).astype(np.uint32) + extra
    return count, total_count, cells, int(total_cells)


def run_detection(which, count, total_count, cells, total_cells, min_rate, min_fold, num_threads):
    rate = np.full(count.shape, 9, np.float32)
    fold = np.full(count.shape, 9, np.float32)
    flags = np.full(count.shape, 9, np.uint8)
    if which == 0:
        groupstat.get_detection_rate(count, total_count, cells, total_cells, rate, num_threads)
    elif which == 1:
        groupstat.get_detection_rate_and_fold_change(count, total_count, cells, total_cells, rate, fold, num_threads)
    else:
        groupstat.get_detection_rate_and_fold_change_and_pareto_candidates(
            count, total_count, cells, total_cells, min_rate, min_fold, rate, fold, flags, num_threads)
    return rate, fold, flags


@pytest.mark.parametrize("which", [0, 1, 2])
def test_detection_statistics_match_reference(which):
    count, total_count, cells, total_cells = detection_case(9)
    rate_ref, fold_ref, flags_ref = detection_reference(count, total_count, cells, total_cells, 0.2, 1.5)
    assert np.isinf(fold_ref[0, 0]) and np.isnan(fold_ref[0, 1])
    for t in [0, 1, 2, 5, 7, 100]:
        rate, fold, flags = run_detection(which, count, total_count, cells, total_cells, 0.2, 1.5, t)
        assert same_bits(rate, rate_ref), t
        if which >= 1:
            assert same_bits(fold, fold_ref), t
        else:
            assert np.all(fold == 9)
        if which == 2:
            np.testing.assert_array_equal(flags, flags_ref)
        else:
            assert np.all(flags == 9)


@pytest.mark.parametrize("count, cells, min_rate, passes", [
    (5, 25, 0.2, False),  # 5 x float32(1/25) is just below float32(0.2)
    (3, 15, 0.2, True),  # 3 x float32(1/15) is just above it
    (1, 4, 0.25, True),  # exactly at the threshold: inclusive
])
def test_candidate_threshold_follows_the_product(count, cells, min_rate, passes):
    detection_count = np.array([[count]], np.uint32)
    rate, fold, flags = run_detection(2, detection_count, np.array([count + 1], np.uint32),
                                      np.array([cells], np.uint32), cells + 10, min_rate, 0.0, 1)
    assert bool(flags[0, 0]) is passes
    assert rate[0, 0] == f32(count) * (f32(1) / f32(cells))


def test_detection_special_rows():
    # A cell type holding every cell: background 0, fold changes NaN, no candidate. A cell type of
    # 0 cells (all counts 0): rates and fold changes NaN.
    count = np.array([[3, 0, 4], [0, 0, 0]], np.uint32)
    rate, fold, flags = run_detection(2, count, count.sum(0).astype(np.uint32), np.array([10, 0], np.uint32),
                                      10, 0.0, 0.0, 2)
    assert np.all(np.isnan(fold[0])) and not flags.any()
    assert np.all(np.isnan(rate[1])) and np.all(np.isnan(fold[1]))


@pytest.mark.parametrize("which", [0, 1, 2])
def test_detection_without_cell_types_or_genes_writes_nothing(which):
    for count in [np.zeros((0, 4), np.uint32), np.zeros((3, 0), np.uint32), None]:
        rate = np.full((2, 2), 9, np.float32)
        args = [count, None if which == 0 else np.zeros(4, np.uint32), None, 10]
        if which == 0:
            groupstat.get_detection_rate(*args, rate, 2)
        elif which == 1:
            groupstat.get_detection_rate_and_fold_change(*args, rate, rate, 0)
        else:
            groupstat.get_detection_rate_and_fold_change_and_pareto_candidates(
                *args, 0.1, 1.0, rate, rate, np.zeros((2, 2), bool), 0)
        assert np.all(rate == 9)
    # get_detection_rate never reads total_detection_count, which may be None.
    count, _, cells, total_cells = detection_case(10)
    rate = np.zeros(count.shape, np.float32)
    groupstat.get_detection_rate(count, None, cells, total_cells, rate, 3)
    assert same_bits(rate, detection_reference(count, count.sum(0), cells, total_cells, 0, 0)[0])


# ---- Pareto front -------------------------------------------------------------------------------


def pareto_reference(rate, fold, flags):
    """Flags of the genes no gene of their row dominates (the parallel form's definition)."""
    out = flags.copy()
    for row in range(rate.shape[0]):
        r, f = rate[row], fold[row]
        for gene in np.flatnonzero(flags[row]):
            others = np.arange(len(r)) != gene
            dominated = others & (r >= r[gene]) & (f >= f[gene]) & (
                (r != r[gene]) | (f != f[gene]) | (np.arange(len(r)) > gene))
            if dominated.any():
                out[row, gene] = 0
    return out


def run_pareto(rate, fold, flags, num_threads):
    out = flags.copy()
    assert groupstat.pareto_front(rate, fold, out, num_threads) is None
    return out


@pytest.mark.parametrize("num_threads", [1, 0, 2, 3, 50])
def test_pareto_front_of_candidates_matches_reference(num_threads):
    count, total_count, cells, total_cells = detection_case(11, num_types=6, num_genes=300)
    rate, fold, flags = run_detection(2, count, total_count, cells, total_cells, 0.1, 1.2, 2)
    rate[2, 10:14] = rate[2, 20]  # identical pairs: the highest index stays
    fold[2, 10:14] = fold[2, 20]
    flags[2, 10:14] = flags[2, 20] = 1
    flags = flags.view(bool)
    expected = pareto_reference(rate, fold, flags)
    assert expected.sum() >= 6 and np.isinf(fold[expected]).any()
    np.testing.assert_array_equal(run_pareto(rate, fold, flags, num_threads), expected)


@pytest.mark.parametrize("rate, fold, flags, serial, parallel", [
    # an unflagged gene dominates a flagged one: only the parallel form removes it
    ([0.5, 0.6], [2, 3], [1, 0], [1, 0], [0, 0]),
    ([0.5, 0.6], [3, 2], [1, 1], [1, 1], [1, 1]),  # neither dominates
    ([0.5, 0.5, 0.5], [2, 2, 2], [1, 1, 1], [0, 0, 1], [0, 0, 1]),  # ties: highest index stays
    ([0.3, 0.7, 0.5], [np.inf, np.inf, 1], [1, 1, 1], [0, 1, 0], [0, 1, 0]),
    ([0.3, 0.7], [5, 1], [1, 0], [1, 0], [1, 0]),  # a single flag stays
    ([0.3, 0.7], [np.nan, 1], [1, 1], [0, 1], [1, 1]),  # NaN: removed serially, never in parallel
    ([0.0, 0.0], [0, 0], [0, 0], [0, 0], [0, 0]),
])
def test_pareto_forms_on_small_rows(rate, fold, flags, serial, parallel):
    rate = np.array([rate], np.float32)
    fold = np.array([fold], np.float32)
    flags = np.array([flags], np.uint8) * 3  # surviving flags keep their byte
    np.testing.assert_array_equal(run_pareto(rate, fold, flags, 1), np.array([serial]) * 3)
    for t in [0, 2, 8]:
        np.testing.assert_array_equal(run_pareto(rate, fold, flags, t), np.array([parallel]) * 3)


def test_pareto_front_without_rows_changes_nothing():
    flags = np.ones((2, 2), bool)
    groupstat.pareto_front(None, None, flags, 0)
    groupstat.pareto_front(np.zeros((0, 3), np.float32), None, flags, 1)
    assert flags.all()


# ---- refused input ------------------------------------------------------------------------------


def csr_args():
    return dict(data=np.ones(4), indices=np.array([0, 2, 1, 2], np.int32), indptr=np.array([0, 2, 3, 4], np.int32),
                group_indices=np.array([0, 1, 2], np.uint32), group_ends=np.array([1, 3], np.uint32),
                gene_map=np.array([0, -1, 1], np.int32), nnz=np.zeros((2, 2), np.uint32),
                total=np.zeros((2, 2)), result=np.zeros((2, 3), np.uint32), num_threads=2)


def csc_args():
    return dict(data=np.ones(4), indices=np.array([0, 2, 1, 2], np.int32), indptr=np.array([0, 2, 3, 4], np.int32),
                group_map=np.array([0, 1, 1], np.int32), has_missing=False, gene_map=np.array([2, 0], np.uint32),
                nnz=np.zeros((2, 2), np.uint32), total=np.zeros((2, 2)), result=np.zeros((2, 3), np.uint32),
                num_threads=2)


CSR_FUNCTIONS = ["groupby_sum_csr", *CSR_COUNTS]
CSC_FUNCTIONS = ["groupby_sum_csc", *CSC_COUNTS]


def call(name, args):
    fn = getattr(groupstat, name)
    params = fn.__text_signature__.strip("()").replace(" ", "").split(",")
    if name in ("groupby_getnnz_csr", "groupby_getnnz_csc"):
        args = dict(args, nnz=np.zeros((args["nnz"].shape[0], 3), np.uint32)) if "full_nnz" not in args else args
    return fn(**{p: args[p] for p in params})


@pytest.mark.parametrize("name", CSR_FUNCTIONS)
@pytest.mark.parametrize("change, match", [
    (dict(indptr=np.array([0, 3, 2, 4], np.int32)), "cannot decrease"),
    (dict(indptr=np.array([0, 2, 3, 5], np.int32)), "beyond"),
    (dict(indptr=np.zeros(0, np.int32)), "indptr is empty"),
    (dict(group_ends=np.array([2, 1], np.uint32)), "group ends cannot decrease"),
    (dict(group_ends=np.array([1, 4], np.uint32)), "beyond the 3 elements of group_indices"),
    (dict(group_indices=np.array([0, 3, 2], np.uint32)), "not a row"),
    (dict(indices=np.array([0, 9, 1, 2], np.int32)), r"indices\[1\] is 9"),
    (dict(indices=np.array([0, -1, 1, 2], np.int32)), r"indices\[1\] is -1"),
    (dict(nnz=np.zeros((1, 2), np.uint32), result=np.zeros((1, 3), np.uint32)), "fewer than the 2 groups"),
])
def test_csr_functions_refuse_malformed_input(name, change, match):
    args = csr_args()
    args.update(change)
    with pytest.raises(ValueError, match=match):
        call(name, args)


@pytest.mark.parametrize("name", CSR_COUNTS[1:])
@pytest.mark.parametrize("gene_map, match", [
    (np.array([0, -2, 1], np.int32), r"gene_map\[1\] is -2"),
    (np.array([0, 2, 1], np.int32), r"gene_map\[1\] is 2"),
    (np.array([0, 1], np.int32), r"indices\[1\] is 2, outside \[0, 2\), the length of gene_map"),
])
def test_csr_gene_map_refused(name, gene_map, match):
    args = csr_args()
    args["gene_map"] = gene_map
    with pytest.raises(ValueError, match=match):
        call(name, args)


@pytest.mark.parametrize("name", CSC_FUNCTIONS)
@pytest.mark.parametrize("change, match", [
    (dict(indptr=np.array([0, 3, 2, 4], np.int32)), "cannot decrease"),
    (dict(indices=np.array([0, 3, 1, 2], np.int32)), r"indices\[1\] is 3, outside \[0, 3\), the length of group_map"),
    (dict(group_map=np.array([0, 2, 1], np.int32)), r"group_map\[2\] is 1|group_map\[1\] is 2"),
    (dict(group_map=np.array([0, -1, 1], np.int32)), r"group_map\[1\] is -1, not a row"),
    (dict(group_map=np.array([0, -2, 1], np.int32), has_missing=True), r"group_map\[1\] is -2, neither -1"),
])
def test_csc_functions_refuse_malformed_input(name, change, match):
    args = csc_args()
    args.update(change)
    if "group_map" in change and name.endswith("for_gene_subset"):
        args["gene_map"] = np.array([1, 0], np.uint32)  # columns whose cells meet the bad group
    with pytest.raises(ValueError, match=match):
        call(name, args)


@pytest.mark.parametrize("name, change, match", [
    ("groupby_sum_csc", dict(result=np.zeros((2, 2), np.uint32)), "result has 2 columns, but the matrix has 3"),
    ("groupby_getnnz_csc", dict(nnz=np.zeros((2, 4), np.uint32), full_nnz=True), "nnz has 4 columns"),
    ("groupby_getnnz_csc_for_gene_subset", dict(gene_map=np.array([0], np.uint32)), "gene_map has 1 elements"),
    ("groupby_getnnz_csc_for_gene_subset", dict(gene_map=np.array([0, 3], np.uint32)), r"gene_map\[1\] is 3"),
    ("groupby_getnnz_and_total_csc_for_gene_subset", dict(total=np.zeros((2, 3))), "total has shape"),
])
def test_csc_shapes_refused(name, change, match):
    args = csc_args()
    args.update(change)
    with pytest.raises(ValueError, match=match):
        call(name, args)


def test_csr_total_shape_refused():
    args = csr_args()
    args["total"] = np.zeros((2, 3))
    with pytest.raises(ValueError, match="total has shape"):
        call("groupby_getnnz_and_total_csr_for_gene_subset", args)


@pytest.mark.parametrize("which", [0, 1, 2])
@pytest.mark.parametrize("change, error", [
    (dict(cells=np.ones(2, np.uint32)), ValueError),
    (dict(total_count=np.ones(3, np.uint32)), ValueError),
    (dict(out_shape=(3, 5)), ValueError),
    (dict(out_type=np.float64), ValueError),
    (dict(count_type=np.int32), ValueError),
    (dict(total_cells=-1), OverflowError),
    (dict(num_threads=-1), OverflowError),
])
def test_detection_refused_input(which, change, error):
    count = np.ones((3, 4), np.uint32) * change.get("count_type", np.uint32)(1)
    total_count = change.get("total_count", np.full(4, 5, np.uint32))
    cells = change.get("cells", np.full(3, 2, np.uint32))
    out = np.zeros(change.get("out_shape", (3, 4)), change.get("out_type", np.float32))
    total_cells = change.get("total_cells", 10)
    num_threads = change.get("num_threads", 2)
    if which == 0 and "total_count" in change:
        total_count = None  # never read there
        error = None
    flags = np.zeros((3, 4), bool)
    fn = [lambda: groupstat.get_detection_rate(count, total_count, cells, total_cells, out, num_threads),
          lambda: groupstat.get_detection_rate_and_fold_change(count, total_count, cells, total_cells,
                                                               out, out.copy(), num_threads),
          lambda: groupstat.get_detection_rate_and_fold_change_and_pareto_candidates(
              count, total_count, cells, total_cells, 0.1, 1.0, out, out.copy(), flags, num_threads)][which]
    if error is None:
        fn()
        return
    with pytest.raises(error):
        fn()
    assert np.all(out == 0) and not flags.any()


def test_pareto_refused_input():
    rate = np.ones((2, 3), np.float32)
    with pytest.raises(ValueError, match="fold_change has shape"):
        groupstat.pareto_front(rate, np.ones((2, 2), np.float32), np.ones((2, 3), bool), 1)
    with pytest.raises(ValueError, match="is_pareto has shape"):
        groupstat.pareto_front(rate, rate, np.ones((3, 3), bool), 2)
    read_only = rate.copy()
    read_only.setflags(write=False)
    with pytest.raises(ValueError):
        groupstat.pareto_front(read_only, rate, np.ones((2, 3), bool), 1)


def test_variant_choice_and_argument_handling():
    args = csr_args()
    with pytest.raises(TypeError):  # no variant for int8 values
        groupstat.groupby_sum_csr(args["data"].astype(np.int8), args["indices"], args["indptr"],
                                  args["group_indices"], args["group_ends"], args["result"], 1)
    with pytest.raises(ValueError):  # indptr of another index type than indices
        groupstat.groupby_getnnz_csr(args["indices"], args["indptr"].astype(np.int64), args["group_indices"],
                                     args["group_ends"], np.zeros((2, 3), np.uint32), 1)
    with pytest.raises(TypeError):
        groupstat.groupby_getnnz_csr(args["indices"], args["indptr"], args["group_indices"], args["group_ends"])
    with pytest.raises(OverflowError):
        groupstat.groupby_getnnz_csr(args["indices"], args["indptr"], args["group_indices"],
                                     args["group_ends"], np.zeros((2, 3), np.uint32), -1)
    assert groupstat.groupby_sum_csr(data=args["data"], indices=args["indices"], indptr=args["indptr"],
                                     group_indices=args["group_indices"], group_ends=args["group_ends"],
                                     result=args["result"], num_threads=1) is None


@pytest.mark.parametrize("change, outcome", [
    ("del e['get_thread_offset[int64]']; del e['get_thread_offset[1]']", "ImportError"),
    ("del e['get_thread_offset[int64]']", "imported"),  # the numbered key serves
    ("e['get_thread_offset[int64]'] = e['get_thread_offsets[int64]']", "TypeError"),  # another signature
])
def test_import_binds_both_thread_offset_variants(change, outcome):
    # A fresh interpreter: a module that imported once cannot be initialised again.
    code = textwrap.dedent(f"""
        import importlib
        e = importlib.import_module('tamul.{BEST_LEVEL}.auxkit').native_exports
        {change}
        try:
            importlib.import_module('tamul.{BEST_LEVEL}.groupstat')
            print('imported')
        except (ImportError, TypeError) as err:
            print(type(err).__name__, 'get_thread_offset' in str(err))
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == (outcome if outcome == "imported" else outcome + " True"), out.stderr
