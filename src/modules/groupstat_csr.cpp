// groupstat: aggregation of CSR count matrices (cells by genes) over groups given as runs of
// cell numbers: pseudobulk sums, and stored-entry counts with value totals for all genes or a
// subset of genes.

#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include "modules/groupstat.hpp"
#include "support/function.hpp"
#include "support/scalars.hpp"

namespace tamul::groupstat {

// The counting functions' docstrings end with the paths and failures they share.
#define GROUPSTAT_CSR_COUNTS_DOC \
    " Paths: num_threads 1 runs serially with the lock held; with fewer groups than num_threads " \
    "every group's cells are split among num_threads workers whose per-worker counts are added " \
    "(totals may then differ from the serial ones in the last bits); otherwise whole groups go " \
    "to a team of num_threads threads (the runtime's maximum for 0). Counts are identical on " \
    "every path. Returns None. Raises ValueError for malformed pointers or groups, outputs with " \
    "too few rows, or a stored gene index out of range (rows may already be written), and " \
    "MemoryError when the per-worker scratch cannot be had."

namespace {

using qc::DataIndexVariants;
using IndexVariants = Variants<V<int32_t>, V<int64_t>>;

// A CSR matrix with its group_ranges layout, checked: the pointers, the group ends and every
// cell listed in a group. `stored` is the number of stored entries the arrays hold (the
// shorter of indices and data where values are read).
template <class I>
struct CsrArgs {
    // Stored gene indices of each row. A kernel's bad position points into this array.
    View<const I> indices;
    View<const I> indptr;
    // Cell numbers of all groups laid end to end. Group g is the slice that group_ends bounds.
    View<const uint32_t> group_indices;
    // Running end of each group in group_indices; its length is the number of groups.
    View<const uint32_t> group_ends;

    // Only wraps the arrays; check() must run before groups() is handed to a kernel.
    CsrArgs(PyObject* indices_obj, PyObject* indptr_obj, PyObject* group_indices_obj,
            PyObject* group_ends_obj)
        : indices(indices_obj),
          indptr(indptr_obj),
          group_indices(group_indices_obj),
          group_ends(group_ends_obj) {}

    // indptr is checked first because its row count is the bound every listed cell must stay
    // below. Returns the number of groups, the length of group_ends.
    uint64_t check(uint64_t stored, const char* stored_names) const {
        uint32_t num_rows = qc::check_indptr(indptr, stored, stored_names, "rows");
        return check_group_ranges(group_indices, group_ends, num_rows);
    }

    // Carries no group count. Callers pass the checked num_groups to the kernels separately.
    template <class D>
    kg::CsrGroups<D, I> groups(const D* data) const {
        return {data, indices.data(), indptr.data(), group_indices.data(), group_ends.data()};
    }
};

// Outputs with at least one row per group; rows past the groups are not touched.
void check_group_rows(const char* name, uint64_t rows, uint64_t num_groups) {
    // Extra rows are allowed and left untouched; only too few rows are refused.
    if (rows < num_groups)
        raise(PyExc_ValueError, "%s has %s rows, fewer than the %s groups (elements of group_ends)",
              name, thousands(rows).c_str(), thousands(num_groups).c_str());
}

// ---- groupby_sum_csr -------------------------------------------------------------------------------

struct GroupbySumCsr {
    static constexpr const char* name = "groupby_sum_csr";
    static constexpr const char* params[] = {"data",       "indices", "indptr",     "group_indices",
                                             "group_ends", "result",  "num_threads"};
    static constexpr Decider deciders[] = {{0, 1}, {1, 1}};
    using variants = DataIndexVariants;
    static constexpr const char* doc =
        "Pseudobulk sums of a CSR matrix (cells by genes; data int32, uint32, int64, uint64, "
        "float32 or float64, indices and indptr int32 or int64) over groups of cells: group g "
        "holds the cells group_indices[group_ends[g-1]:group_ends[g]] (uint32 arrays; a cell "
        "may be listed more than once). Row g of result (uint32, at least one row per group, "
        "one column per gene) is zeroed and receives, for every stored entry of its cells, the "
        "value as an unsigned 32-bit amount added modulo 2^32: integers keep their low 32 bits, "
        "floats truncate toward zero to a signed 64-bit integer whose low 32 bits count (NaN, "
        "infinities and floats outside that range count 0). Rows past the groups are not "
        "touched. Groups are divided among the smaller of num_threads and the number of groups "
        "(serial with the lock held at most 1). Returns None. Raises ValueError for malformed "
        "pointers or groups, too few rows in result, or a stored gene index outside result's "
        "columns (rows before it may already be written).";

    template <class D, class I>
    static Ref call(Args a) {
        View<const D> data(a[0]);
        CsrArgs<I> m(a[1], a[2], a[3], a[4]);
        View<uint32_t, 2> result(a[5]);
        uint32_t num_threads = to_uint32(a[6]);

        // The shorter of data and indices bounds the stored entries, so indptr cannot point past
        // the end of either array.
        uint64_t num_groups = m.check(std::min(data.size(), m.indices.size()), "indices and data");
        check_group_rows("result", result.rows(), num_groups);
        // No check ties the columns of result to the matrix's genes. A stored gene index at
        // num_genes or above is instead reported by the kernel as a bad position.
        uint64_t num_genes = result.cols();

        kg::CsrGroups<D, I> groups = m.groups(data.data());
        // At most one worker per group, so each worker owns whole rows of result.
        uint32_t team = team_clamped(num_threads, num_groups);
        uint64_t bad = qc::run_team(team, [&](uint32_t t, uint32_t n) {
            // The argument order here is (count, workers, worker), unlike column_chunk's (count,
            // worker, workers).
            Range<uint64_t> r = static_split<uint64_t>(num_groups, n, t);
            return kg::sum_csr_groups(groups, r.begin, r.end, result.data(), num_genes);
        });
        // bad is a position in indices whose gene does not fit result; rows summed before it stay
        // written.
        if (bad != kg::no_position)
            qc::raise_bad_index(m.indices, bad, num_genes, "the number of columns of result");
        return none();
    }
};

// ---- stored-entry counts (and totals) --------------------------------------------------------------

// Scratch rows of the split-group form, one per worker that receives cells, each num_columns
// wide; left uncleared (every worker clears its own row for every group). Sizes are formed in
// 64 bits; one that cannot be had is a MemoryError before any output is written.
template <class T>
std::unique_ptr<T[]> scratch_rows(uint64_t rows, uint64_t num_columns) {
    // No scratch is needed when no worker gets cells, and a null pointer is returned without
    // allocating.
    if (rows == 0) return nullptr;
    // Checks by division so that the product cannot overflow. For example, with 4 rows of
    // uint32_t, num_columns above the 64-bit maximum divided by 16 throws std::bad_alloc, just as
    // a failed new would.
    if (num_columns > std::numeric_limits<uint64_t>::max() / sizeof(T) / rows) throw std::bad_alloc();
    // Left uninitialised on purpose, since every worker clears its own row before each group.
    return std::unique_ptr<T[]>(new T[rows * num_columns]);
}

// The three paths of the CSR counting functions. num_threads 1 runs serially with the lock
// held; fewer groups than num_threads splits every group's cells among num_threads workers
// (each counting into a scratch row of its own, the rows then added in worker order);
// otherwise whole groups are divided among num_threads workers (the runtime's maximum for 0).
template <bool with_total, class D, class I>
uint64_t count_csr(const kg::CsrGroups<D, I>& m,
                   const kg::GeneColumns& columns,
                   uint64_t num_groups,
                   uint32_t num_threads,
                   uint32_t* nnz,
                   double* total,
                   uint64_t num_columns) {
    // Serial: every group on the calling thread, with no scratch.
    if (num_threads == 1)
        return kg::count_csr_groups<with_total>(m, columns, 0, num_groups, nnz, total, num_columns);
    // For example, 3 groups with num_threads 8 take this path, so all 8 workers share each group's
    // cells instead of 5 of them sitting idle. num_threads 0 never takes it.
    if (num_groups < num_threads) {
        // The number of scratch rows the split needs, as the kernel counts them from the group
        // ends.
        uint64_t rows = kg::split_rows(m.group_ends, num_groups, num_threads);
        std::unique_ptr<uint32_t[]> thread_nnz = scratch_rows<uint32_t>(rows, num_columns);
        std::unique_ptr<double[]> thread_total;
        // thread_total stays null in the count-only form.
        if constexpr (with_total) thread_total = scratch_rows<double>(rows, num_columns);
        // The rows are added into the outputs by column, so the adding team is capped at one
        // worker per column.
        uint32_t reduction_team = team_clamped(num_threads, num_columns);
        // run_region is handed to the kernel, which starts its own regions and gets back the
        // smallest bad position among their workers.
        return kg::count_csr_split<with_total>(
            m, columns, num_groups, num_threads, thread_nnz.get(), thread_total.get(), nnz, total,
            num_columns, reduction_team,
            [](uint32_t workers, auto&& body) { return run_region(workers, body); });
    }
    // Workers past the last group would get none: no more workers than groups.
    uint32_t workers = team_clamped(team_maximum(num_threads), num_groups);
    // Whole groups per worker, so rows are written by one worker each. For example, 10 groups with
    // num_threads 4 give 4 workers of 2 or 3 groups.
    return run_region(workers, [&](uint32_t t, uint32_t n) {
        Range<uint64_t> r = static_split<uint64_t>(num_groups, n, t);
        return kg::count_csr_groups<with_total>(m, columns, r.begin, r.end, nnz, total, num_columns);
    });
}

// Shared by the two getnnz functions. A null gene_map means stored gene g goes to output column g.
template <class I>
Ref getnnz_csr(CsrArgs<I>& m, const View<const int32_t>* gene_map, View<uint32_t, 2>& nnz,
               uint32_t num_threads) {
    // No values are read, so only indices bounds the stored entries.
    uint64_t num_groups = m.check(m.indices.size(), "indices");
    check_group_rows("nnz", nnz.rows(), num_groups);
    uint64_t num_columns = nnz.cols();
    // Every entry of gene_map must be -1 or a column of nnz before any count is written.
    if (gene_map) check_gene_to_column_map(*gene_map, num_columns, "nnz");
    // Checks have already run, so malformed input still raises. With no groups or no columns there
    // is nothing to write, and nnz is left as it was.
    if (num_groups == 0 || num_columns == 0) return none();

    // bound is the limit a stored gene index must stay below: the length of gene_map when genes
    // are mapped, otherwise the width of nnz.
    kg::GeneColumns columns = gene_map ? kg::GeneColumns{gene_map->data(), gene_map->size()}
                                       : kg::GeneColumns{nullptr, num_columns};
    // The template keyword is required because m's type depends on I. No data is read, so uint8_t
    // with null only fills the type.
    uint64_t bad = count_csr<false>(m.template groups<uint8_t>(nullptr), columns, num_groups,
                                    num_threads, nnz.data(), nullptr, num_columns);
    // The message names whichever limit bound came from.
    if (bad != kg::no_position)
        qc::raise_bad_index(m.indices, bad, columns.bound,
                            gene_map ? "the length of gene_map" : "the number of columns of nnz");
    return none();
}

struct GroupbyGetnnzCsr {
    static constexpr const char* name = "groupby_getnnz_csr";
    static constexpr const char* params[] = {"indices",    "indptr", "group_indices",
                                             "group_ends", "nnz",    "num_threads"};
    static constexpr Decider deciders[] = {{0, 1}};
    using variants = IndexVariants;
    static constexpr const char* doc =
        "Stored entries per group and gene of a CSR matrix (cells by genes; indices and indptr "
        "int32 or int64), groups given as runs group_indices[group_ends[g-1]:group_ends[g]] "
        "(uint32). Row g of nnz (uint32, at least one row per group, one column per gene) is "
        "overwritten with the number of stored entries (explicit zeros included; a repeated "
        "index counts twice) of its cells in each gene, modulo 2^32; rows past the groups are "
        "not touched." GROUPSTAT_CSR_COUNTS_DOC;

    template <class I>
    static Ref call(Args a) {
        CsrArgs<I> m(a[0], a[1], a[2], a[3]);
        View<uint32_t, 2> nnz(a[4]);
        uint32_t num_threads = to_uint32(a[5]);
        // The full-matrix form, with every gene its own column.
        return getnnz_csr(m, nullptr, nnz, num_threads);
    }
};

struct GroupbyGetnnzCsrForGeneSubset {
    static constexpr const char* name = "groupby_getnnz_csr_for_gene_subset";
    static constexpr const char* params[] = {"indices", "indptr", "group_indices", "group_ends",
                                             "gene_map", "nnz",   "num_threads"};
    static constexpr Decider deciders[] = {{0, 1}};
    using variants = IndexVariants;
    static constexpr const char* doc =
        "Stored entries per group and kept gene of a CSR matrix (cells by genes; indices and "
        "indptr int32 or int64), groups given as runs group_indices[group_ends[g-1]:"
        "group_ends[g]] (uint32). gene_map (int32, one entry per gene of the matrix) names the "
        "column of nnz that receives each gene, or -1 for a gene not kept. Row g of nnz "
        "(uint32, at least one row per group) is overwritten with the counts of its cells' "
        "entries, modulo 2^32; rows past the groups are not touched." GROUPSTAT_CSR_COUNTS_DOC;

    template <class I>
    static Ref call(Args a) {
        CsrArgs<I> m(a[0], a[1], a[2], a[3]);
        View<const int32_t> gene_map(a[4]);
        View<uint32_t, 2> nnz(a[5]);
        uint32_t num_threads = to_uint32(a[6]);
        // Passing the address is what makes getnnz_csr take the subset path.
        return getnnz_csr(m, &gene_map, nnz, num_threads);
    }
};

struct GroupbyGetnnzAndTotalCsrForGeneSubset {
    static constexpr const char* name = "groupby_getnnz_and_total_csr_for_gene_subset";
    static constexpr const char* params[] = {"data",       "indices",  "indptr",
                                             "group_indices", "group_ends", "gene_map",
                                             "nnz",        "total",    "num_threads"};
    static constexpr Decider deciders[] = {{0, 1}, {1, 1}};
    using variants = DataIndexVariants;
    static constexpr const char* doc =
        "Stored entries and value totals per group and kept gene of a CSR matrix (cells by "
        "genes; data int32, uint32, int64, uint64, float32 or float64, indices and indptr int32 "
        "or int64), groups given as runs group_indices[group_ends[g-1]:group_ends[g]] (uint32). "
        "gene_map (int32, one entry per gene of the matrix) names the output column of each "
        "gene, or -1 for a gene not kept. Row g of nnz (uint32) and of total (float64, the "
        "shape of nnz) are overwritten with the count of its cells' entries (modulo 2^32) and "
        "the sum of their values converted to float64 (NaN and infinities propagate); rows past "
        "the groups are not touched." GROUPSTAT_CSR_COUNTS_DOC;

    template <class D, class I>
    static Ref call(Args a) {
        View<const D> data(a[0]);
        CsrArgs<I> m(a[1], a[2], a[3], a[4]);
        View<const int32_t> gene_map(a[5]);
        View<uint32_t, 2> nnz(a[6]);
        View<double, 2> total(a[7]);
        uint32_t num_threads = to_uint32(a[8]);

        // The shorter of data and indices bounds the stored entries, since both are read here.
        uint64_t num_groups = m.check(std::min(data.size(), m.indices.size()), "indices and data");
        check_group_rows("nnz", nnz.rows(), num_groups);
        // total is indexed with the same stride and rows as nnz, so its shape must match exactly.
        check_same_shape("total", total.rows(), total.cols(), "nnz", nnz.rows(), nnz.cols());
        uint64_t num_columns = nnz.cols();
        check_gene_to_column_map(gene_map, num_columns, "nnz");
        // Returns only after every check, as in getnnz_csr, so malformed input still raises even
        // when nothing is to be written.
        if (num_groups == 0 || num_columns == 0) return none();

        // Here a stored gene index is bounded by gene_map's length, not by the width of nnz.
        kg::GeneColumns columns{gene_map.data(), gene_map.size()};
        uint64_t bad = count_csr<true>(m.groups(data.data()), columns, num_groups, num_threads,
                                       nnz.data(), total.data(), num_columns);
        // Rows counted before the bad entry may already hold counts and totals.
        if (bad != kg::no_position)
            qc::raise_bad_index(m.indices, bad, columns.bound, "the length of gene_map");
        return none();
    }
};

}  // namespace

// Each add_ function registers one struct's function on the module.
void add_groupby_sum_csr(PyObject* module) { add_function<GroupbySumCsr>(module); }
void add_groupby_getnnz_csr(PyObject* module) { add_function<GroupbyGetnnzCsr>(module); }
void add_groupby_getnnz_csr_for_gene_subset(PyObject* module) {
    add_function<GroupbyGetnnzCsrForGeneSubset>(module);
}
void add_groupby_getnnz_and_total_csr_for_gene_subset(PyObject* module) {
    add_function<GroupbyGetnnzAndTotalCsrForGeneSubset>(module);
}

}  // namespace tamul::groupstat
