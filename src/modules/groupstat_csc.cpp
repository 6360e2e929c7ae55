// groupstat: aggregation of CSC count matrices (genes as columns, cells as row indices) over
// groups given as a group number per cell: pseudobulk sums, and stored-entry counts with value
// totals for all genes or for a list of genes.

#include <algorithm>
#include <cstdint>

#include "modules/groupstat.hpp"
#include "support/function.hpp"
#include "support/scalars.hpp"

namespace tamul::groupstat {

// The counting functions' docstrings end with the team rule and failures they share.
#define GROUPSTAT_CSC_COUNTS_DOC                                                                  \
    " Both outputs are overwritten whole (all rows and columns) by the calling thread first. "   \
    "Output columns are divided among the smaller of num_threads and the number of output "      \
    "columns (serial with the lock held at most 1); every column is counted by one thread in "   \
    "stored order, so results are identical for every num_threads. Returns None. Raises "        \
    "ValueError for malformed pointers, outputs of the wrong shape, a gene_map entry that is "   \
    "not a matrix column, a stored cell without a group_map entry, or a group (other than -1 "   \
    "with has_missing) that is not a row of the outputs (columns may already be written)."

namespace {

using qc::DataIndexVariants;
using IndexVariants = Variants<V<int32_t>, V<int64_t>>;

// A CSC matrix with its cell_group_ids layout; the pointers are checked on construction.
template <class I>
struct CscArgs {
    // Stored row indices, read as cell numbers: each one is looked up in group_map, and raise_bad
    // reads it again to name the cell behind a reported position.
    View<const I> indices;
    View<const I> indptr;
    // Group of each cell, indexed by cell number; -1 is accepted as "no group" only when
    // has_missing is set.
    View<const int32_t> group_map;
    // Stays false unless the caller sets it after construction, which every call does from its
    // has_missing argument.
    bool has_missing = false;
    // Zero until check() runs. check_matrix_columns and check_column_to_gene_map both read it, so
    // check() must come before them.
    uint32_t num_matrix_columns = 0;

    // Only wraps the three arrays; nothing is validated until check() is called.
    CscArgs(PyObject* indices_obj, PyObject* indptr_obj, PyObject* group_map_obj)
        : indices(indices_obj), indptr(indptr_obj), group_map(group_map_obj) {}

    // stored is the number of entries the arrays really hold, so an indptr that points past the
    // end of either array is refused. The number of columns check_indptr returns is kept for the
    // later shape checks.
    void check(uint64_t stored, const char* stored_names) {
        num_matrix_columns = qc::check_indptr(indptr, stored, stored_names, "columns");
    }

    // Bundles the raw pointers for the kernel. group_map.size() goes along as a bound so that a
    // cell past the end of group_map can be reported rather than read, and num_groups is the
    // output's row count that every group is compared against.
    template <class D>
    kg::CscGroups<D, I> groups(const D* data, uint64_t num_groups) const {
        return {data, indices.data(), indptr.data(), group_map.data(), group_map.size(),
                has_missing, num_groups};
    }

    // Turns the first bad position a kernel reported into a ValueError that names the cell, its
    // group_map entry and the output's row count.
    [[noreturn]] void raise_bad(uint64_t position, uint64_t rows, const char* output) const {
        raise_bad_cell(indices, position, group_map, has_missing, rows, output);
    }
};

// The full-matrix forms walk the columns of their output in one form and those of the matrix
// in the other: the two must be the same.
template <class I>
void check_matrix_columns(const CscArgs<I>& m, const char* output, uint64_t columns) {
    // The sum walks matrix columns and writes the output column with the same number, so any
    // mismatch would index past one of the two.
    if (columns != m.num_matrix_columns)
        raise(PyExc_ValueError, "%s has %s columns, but the matrix has %s (indptr has %s elements)",
              output, thousands(columns).c_str(),
              thousands(static_cast<uint64_t>(m.num_matrix_columns)).c_str(),
              thousands(m.indptr.size()).c_str());
}

// Matrix columns of worker t under the split by stored entries (get_thread_offset).
template <class I>
Range<uint64_t> entry_balanced(const CscArgs<I>& m, uint64_t count, uint32_t t, uint32_t n) {
    // Splits by stored entries through indptr, not by column count. The cast to 32 bits is exact
    // because both callers pass an output column count that check_matrix_columns has already found
    // equal to num_matrix_columns, which is itself 32 bits.
    abi::RowRange r = qc::range_of(groupstat_kernel, m.indptr, static_cast<uint32_t>(count), t, n);
    return {r.first, r.second};
}

// Output columns of worker t under equal chunks.
Range<uint64_t> equal_chunks(uint64_t count, uint32_t t, uint32_t n) {
    // Every worker gets a near-equal run of output columns whatever their stored entries, for
    // outputs whose columns do not follow the matrix's.
    auto [first, end] = kg::column_chunk(count, t, n);
    return {first, end};
}

// ---- groupby_sum_csc -----------------------------------------------------------------------------

struct GroupbySumCsc {
    // The name Python sees; params below gives the order in which call reads a[0], a[1], and so
    // on.
    static constexpr const char* name = "groupby_sum_csc";
    static constexpr const char* params[] = {"data",        "indices", "indptr",     "group_map",
                                             "has_missing", "result",  "num_threads"};
    static constexpr Decider deciders[] = {{0, 1}, {1, 1}};
    using variants = DataIndexVariants;
    static constexpr const char* doc =
        "Pseudobulk sums of a CSC matrix (genes as columns, cells as row indices; data int32, "
        "uint32, int64, uint64, float32 or float64, indices and indptr int32 or int64) over "
        "groups given per cell: group_map[cell] (int32) is the row of result (uint32, groups by "
        "genes, one column per matrix column) that receives the cell's values; with has_missing "
        "true, -1 marks a cell of no group, whose entries are skipped. result is zeroed whole, "
        "then every value is added as an unsigned 32-bit amount modulo 2^32 (integers keep their "
        "low 32 bits, floats truncate toward zero to a signed 64-bit integer whose low 32 bits "
        "count; NaN, infinities and floats outside that range count 0). Columns are divided by "
        "stored entries among the smaller of num_threads and the number of genes (serial with "
        "the lock held at most 1). Returns None. Raises ValueError for malformed pointers, a "
        "result whose columns are not the matrix's, a stored cell without a group_map entry, or "
        "a group that is not a row of result (columns may already be written).";

    // Instantiated once per data and index type pair listed in DataIndexVariants.
    template <class D, class I>
    static Ref call(Args a) {
        View<const D> data(a[0]);
        CscArgs<I> m(a[1], a[2], a[3]);
        m.has_missing = to_bool(a[4]);
        View<uint32_t, 2> result(a[5]);
        uint32_t num_threads = to_uint32(a[6]);

        // The shorter of data and indices bounds the entries, so neither array is read past its
        // end.
        m.check(std::min(data.size(), m.indices.size()), "indices and data");
        // This has to follow m.check, which is what sets num_matrix_columns.
        check_matrix_columns(m, "result", result.cols());
        uint64_t num_genes = result.cols();
        // Every cell is cleared before the kernel adds into it, so a group with no entries in a
        // gene reads 0.
        std::fill_n(result.data(), result.count(), 0u);

        // Rows of result are the groups, so a group_map value of result.rows() or above is
        // reported as a bad cell.
        kg::CscGroups<D, I> groups = m.groups(data.data(), result.rows());
        // The team is never larger than the number of genes, so no worker is left without a
        // column.
        uint32_t team = team_clamped(num_threads, num_genes);
        uint64_t bad = qc::run_team(team, [&](uint32_t t, uint32_t n) {
            Range<uint64_t> r = entry_balanced(m, num_genes, t, n);
            // Columns are disjoint between workers, so each cell of result has exactly one writer.
            // num_genes is the row stride of result.
            return kg::sum_csc_columns(groups, r.begin, r.end, result.data(), num_genes);
        });
        // Raised only after every worker has finished, so columns handled before the failure keep
        // their partial sums.
        if (bad != kg::no_position) m.raise_bad(bad, result.rows(), "result");
        return none();
    }
};

// ---- stored-entry counts (and totals) ------------------------------------------------------------

// Clears the outputs, then counts output columns on the calling thread (team of at most 1) or
// in a team, each worker taking the columns `split` gives it.
template <bool with_total, class D, class I, class Split>
void count_csc(const CscArgs<I>& m,
               const D* data,
               const uint32_t* gene_map,
               View<uint32_t, 2>& nnz,
               double* total,
               uint32_t num_threads,
               Split&& split) {
    // Output columns: the matrix's for the full form, and the entries of gene_map for the subset
    // forms.
    uint64_t num_columns = nnz.cols();
    std::fill_n(nnz.data(), nnz.count(), 0u);
    // total has the shape of nnz (the total form checks this first), so it holds nnz.count()
    // doubles too.
    if constexpr (with_total) std::fill_n(total, nnz.count(), 0.0);

    kg::CscGroups<D, I> groups = m.groups(data, nnz.rows());
    // Clamped to the number of output columns, as in the sum, so every worker has a column to
    // count.
    uint32_t team = team_clamped(num_threads, num_columns);
    uint64_t bad = qc::run_team(team, [&](uint32_t t, uint32_t n) {
        // With a team of at most one, the single worker takes every column without calling split.
        // This is what lets entry_balanced go unused on the serial path.
        Range<uint64_t> r = team <= 1 ? Range<uint64_t>{0, num_columns} : split(num_columns, t, n);
        // A null gene_map means output column c is matrix column c. The full-matrix caller passes
        // null and has already checked that the column counts agree.
        return kg::count_csc_columns<with_total>(groups, gene_map, r.begin, r.end, nnz.data(),
                                                 total, num_columns);
    });
    // A bad cell is always reported against nnz, including in the form that also fills total.
    if (bad != kg::no_position) m.raise_bad(bad, nnz.rows(), "nnz");
}

struct GroupbyGetnnzCsc {
    static constexpr const char* name = "groupby_getnnz_csc";
    static constexpr const char* params[] = {"indices", "indptr", "group_map", "has_missing",
                                             "nnz",     "num_threads"};
    static constexpr Decider deciders[] = {{0, 1}};
    using variants = IndexVariants;
    static constexpr const char* doc =
        "Stored entries per group and gene of a CSC matrix (genes as columns, cells as row "
        "indices; indices and indptr int32 or int64), groups given per cell by group_map "
        "(int32; with has_missing true, -1 marks a cell of no group). nnz (uint32, groups by "
        "genes, one column per matrix column) receives the number of stored entries (explicit "
        "zeros included; a repeated index counts twice). With a team, columns are divided by "
        "stored entries." GROUPSTAT_CSC_COUNTS_DOC;

    template <class I>
    static Ref call(Args a) {
        CscArgs<I> m(a[0], a[1], a[2]);
        m.has_missing = to_bool(a[3]);
        View<uint32_t, 2> nnz(a[4]);
        uint32_t num_threads = to_uint32(a[5]);

        // No values are read here, so only indices bounds the stored entries.
        m.check(m.indices.size(), "indices");
        check_matrix_columns(m, "nnz", nnz.cols());
        // uint8_t with null data only fills the template. With with_total false the kernel reads
        // no values.
        count_csc<false, uint8_t>(m, nullptr, nullptr, nnz, nullptr, num_threads,
                                  [&](uint64_t count, uint32_t t, uint32_t n) {
                                      return entry_balanced(m, count, t, n);
                                  });
        return none();
    }
};

struct GroupbyGetnnzCscForGeneSubset {
    static constexpr const char* name = "groupby_getnnz_csc_for_gene_subset";
    static constexpr const char* params[] = {"indices",     "indptr", "group_map", "gene_map",
                                             "has_missing", "nnz",    "num_threads"};
    static constexpr Decider deciders[] = {{0, 1}};
    using variants = IndexVariants;
    static constexpr const char* doc =
        "Stored entries per group and listed gene of a CSC matrix (genes as columns, cells as "
        "row indices; indices and indptr int32 or int64), groups given per cell by group_map "
        "(int32; with has_missing true, -1 marks a cell of no group). Output column c of nnz "
        "(uint32, groups by listed genes) counts the entries of matrix column gene_map[c] "
        "(uint32, at least one entry per output column; a gene may be listed twice). With a "
        "team, output columns are divided into equal chunks." GROUPSTAT_CSC_COUNTS_DOC;

    template <class I>
    static Ref call(Args a) {
        CscArgs<I> m(a[0], a[1], a[2]);
        View<const uint32_t> gene_map(a[3]);
        m.has_missing = to_bool(a[4]);
        View<uint32_t, 2> nnz(a[5]);
        uint32_t num_threads = to_uint32(a[6]);

        m.check(m.indices.size(), "indices");
        // This needs num_matrix_columns, so it comes after m.check. gene_map must cover every
        // output column and name real matrix columns.
        check_column_to_gene_map(gene_map, nnz.cols(), "nnz", m.num_matrix_columns);
        // The stored-entry split is over matrix columns, which the output columns do not follow
        // here: a gene may be listed twice or not at all.
        count_csc<false, uint8_t>(m, nullptr, gene_map.data(), nnz, nullptr, num_threads,
                                  equal_chunks);
        return none();
    }
};

struct GroupbyGetnnzAndTotalCscForGeneSubset {
    static constexpr const char* name = "groupby_getnnz_and_total_csc_for_gene_subset";
    static constexpr const char* params[] = {"data",     "indices",     "indptr",
                                             "group_map", "gene_map",   "has_missing",
                                             "nnz",      "total",       "num_threads"};
    static constexpr Decider deciders[] = {{0, 1}, {1, 1}};
    using variants = DataIndexVariants;
    static constexpr const char* doc =
        "Stored entries and value totals per group and listed gene of a CSC matrix (genes as "
        "columns, cells as row indices; data int32, uint32, int64, uint64, float32 or float64, "
        "indices and indptr int32 or int64), groups given per cell by group_map (int32; with "
        "has_missing true, -1 marks a cell of no group). Output column c of nnz (uint32) and of "
        "total (float64, the shape of nnz) count the entries of matrix column gene_map[c] "
        "(uint32) and add their values converted to float64. With a team, output columns are "
        "divided into equal chunks." GROUPSTAT_CSC_COUNTS_DOC;

    template <class D, class I>
    static Ref call(Args a) {
        View<const D> data(a[0]);
        CscArgs<I> m(a[1], a[2], a[3]);
        View<const uint32_t> gene_map(a[4]);
        m.has_missing = to_bool(a[5]);
        View<uint32_t, 2> nnz(a[6]);
        View<double, 2> total(a[7]);
        uint32_t num_threads = to_uint32(a[8]);

        m.check(std::min(data.size(), m.indices.size()), "indices and data");
        // Checked before counting, since count_csc clears nnz.count() doubles of total.
        check_same_shape("total", total.rows(), total.cols(), "nnz", nnz.rows(), nnz.cols());
        check_column_to_gene_map(gene_map, nnz.cols(), "nnz", m.num_matrix_columns);
        // D is deduced from data.data(). Here the kernel reads values and adds them into total as
        // float64.
        count_csc<true>(m, data.data(), gene_map.data(), nnz, total.data(), num_threads,
                        equal_chunks);
        return none();
    }
};

}  // namespace

// Each add_ function registers one struct's function on the module under its name, params and doc.
void add_groupby_sum_csc(PyObject* module) { add_function<GroupbySumCsc>(module); }
void add_groupby_getnnz_csc(PyObject* module) { add_function<GroupbyGetnnzCsc>(module); }
void add_groupby_getnnz_csc_for_gene_subset(PyObject* module) {
    add_function<GroupbyGetnnzCscForGeneSubset>(module);
}
void add_groupby_getnnz_and_total_csc_for_gene_subset(PyObject* module) {
    add_function<GroupbyGetnnzAndTotalCscForGeneSubset>(module);
}

}  // namespace tamul::groupstat
