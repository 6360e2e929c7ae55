// varsel: per-gene statistics for highly-variable-gene selection on CSR and CSC count matrices:
// means, unbiased variances and stored-entry counts over all cells or a subset, and sums of
// clipped counts over one batch of cells.

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "kernels/qc/varsel.hpp"
#include "modules/qc.hpp"
#include "support/module.hpp"
#include "support/native_exports.hpp"
#include "support/scalars.hpp"

namespace tamul::varsel {

using namespace tamul::py;
using namespace tamul::qc;
namespace kq = tamul::kern::qc;

namespace {

// get_thread_offset of both index types; bound at start-up, constant afterwards.
KernelEntries kernel;

// Per-worker arrays of per-gene accumulators, each sized and zeroed by its own worker; the
// totals of a gene add the workers' values in worker order.
template <class T>
struct GeneTables {
    // One accumulator array per worker. A worker writes only its own array, so workers need no
    // locking while they add.
    std::vector<std::vector<T>> arrays;
    explicit GeneTables(uint32_t count) : arrays(count) {}
    // Called by each worker at the start of its work. It resizes the worker's array to num_genes
    // zeroed entries and returns it. Every array must be sized this way before total is called,
    // because total reads index g of every array.
    T* size_for(uint32_t worker, uint64_t num_genes) {
        arrays[worker].assign(num_genes, T{});
        return arrays[worker].data();
    }
    template <class Field>
    auto total(uint64_t g, Field field) const {
        // The running sum has the field's own type with const and reference removed, so each field
        // is totalled in the type it is stored in.
        std::remove_cvref_t<decltype(arrays[0][0].*field)> s = 0;
        for (const auto& a : arrays)
            s += a[g].*field;
        return s;
    }
};

// Refuses a pair of output arrays when either is shorter than num_genes. `what` names that count
// in the message.
void check_outputs(const View<float>& a,
                   const char* a_name,
                   const View<float>& b,
                   const char* b_name,
                   uint64_t num_genes,
                   const char* what) {
    check_length(a_name, a.size(), num_genes, what);
    check_length(b_name, b.size(), num_genes, what);
}

// ---- gene_mean_and_variance_csr / gene_mean_and_variance_csc -----------------------------------

struct MeanVarianceCsr {
    // Exported name of the CSR form, which runs over rows and their stored gene indices.
    static constexpr const char* name = "gene_mean_and_variance_csr";
    static constexpr const char* doc =
        "For every gene (column) of a CSR count matrix, over all cells or the rows in "
            "cell_indices: the mean and unbiased variance (float32, from exact 64-bit sums) and "
            "the number of stored entries (uint32), written into the caller's arrays. Returns "
            "None. Raises ValueError for arrays or cell lists that do not fit and IndexError for a"
            " gene out of range.";
    // call reads a[0] to a[9] in this order, so these names and the argument positions must stay
    // in step.
    static constexpr const char* params[] = {
        "data", "indices", "indptr",        "cell_indices", "num_cells", "num_dataset_genes",
        "mean", "var",     "nonzero_count", "num_threads"};
    static constexpr Decider deciders[] = {{0, 1}, {1, 1}};
    static constexpr DispatchRule dispatch = DispatchRule::unknown_tells_nothing;
    using variants = DataIndexVariants;

    template <class D, class I>
    static Ref call(Args a) {
        View<const D> data(a[0]);
        View<const I> indices(a[1]);
        View<const I> indptr(a[2]);
        View<const int64_t> cell_indices(a[3]);
        uint64_t num_cells = to_uint64(a[4]);
        uint32_t num_genes = to_uint32(a[5]);
        View<float> mean(a[6]);
        View<float> var(a[7]);
        View<uint32_t> nonzero_count(a[8]);
        uint32_t num_threads = to_uint32(a[9]);
        // With no genes there is nothing to write, so the call returns None before any array is
        // checked.
        if (num_genes == 0) return none();

        // Pointers are checked against the shorter of data and indices, so every row's entries lie
        // within both arrays. The row count is kept to check cell_indices against.
        uint32_t rows =
            check_indptr(indptr, std::min(data.size(), indices.size()), "indices and data", "rows");
        const char* per_gene = "genes of num_dataset_genes";
        check_outputs(mean, "mean", var, "var", num_genes, per_gene);
        check_length("nonzero_count", nonzero_count.size(), num_genes, per_gene);
        // An empty cell_indices selects the whole-matrix form, which runs over stored entries
        // rather than rows.
        bool subset = !cell_indices.empty();
        uint64_t items;
        if (subset) {
            // cell_indices may be longer than num_cells. Only its first num_cells elements are
            // checked and visited.
            check_length("cell_indices", cell_indices.size(), num_cells, "cells of num_cells");
            check_cell_indices(cell_indices, num_cells, rows);
            items = num_cells;
        } else {
            // The whole-matrix form reads data at every position of indices, so data must be at
            // least that long.
            check_length("data", data.size(), indices.size(), "entries of indices");
            // Work is split over the positions of indices, not over rows.
            items = indices.size();
        }

        kq::Compressed<D, I> m{data.data(), indices.data(), indptr.data()};
        uint32_t team = team_clamped(num_threads, items);
        // A team of 0 or 1 still needs one table, because run_team then calls the work once as
        // worker 0 of 1.
        uint32_t tables = team <= 1 ? 1 : team;
        GeneTables<kq::GeneMoments> acc_tables(tables);
        // Each worker zeroes its own table, then adds its chunk of items. For example, 10 items
        // over 4 workers gives chunks [0,3), [3,6), [6,9) and [9,10). The smallest bad position
        // any worker reports comes back as bad.
        uint64_t bad = run_team(team, [&](uint32_t t, uint32_t n) {
            kq::GeneMoments* acc = acc_tables.size_for(t, num_genes);
            Range<uint64_t> r = chunk_of(items, t, n);
            if (subset)
                return kq::add_moment_rows(m, cell_indices.data(), r.begin, r.end, num_genes, acc);
            return kq::add_moment_entries(m.data, m.indices, r.begin, r.end, num_genes, acc);
        });
        // bad is a position in indices whose gene is not below num_genes. The message reports that
        // stored value.
        if (bad != no_position) raise_bad_index(indices, bad, num_genes, "num_dataset_genes");

        // The serial form clears the whole of nonzero_count before it fills its genes.
        if (team <= 1) std::fill_n(nonzero_count.data(), nonzero_count.size(), 0u);
        // The scale comes only from num_cells, not from the number of rows or entries actually
        // visited.
        kq::MomentScale scale = kq::moment_scale(num_cells);
        // The second pass splits genes, so each gene's outputs are written by one worker alone.
        // Each worker combines all tables for its genes.
        run_plain(team, [&](uint32_t t, uint32_t n) {
            Range<uint64_t> r = static_split<uint64_t>(num_genes, n, t);
            for (uint64_t g = r.begin; g < r.end; ++g) {
                using M = kq::GeneMoments;
                kq::finalize_moments(acc_tables.total(g, &M::sum),
                                     acc_tables.total(g, &M::sum_of_squares), scale, &mean[g],
                                     &var[g]);
                // The per-worker stored-entry counts are summed and written into the uint32
                // output.
                nonzero_count[g] = acc_tables.total(g, &M::count);
            }
        });
        return none();
    }
};

// CSC form: each column is one gene, and a byte mask chooses the cells instead of a list.
struct MeanVarianceCsc {
    static constexpr const char* name = "gene_mean_and_variance_csc";
    static constexpr const char* doc =
        "As gene_mean_and_variance_csr for a CSC count matrix, with the cells chosen by a byte"
            " mask cell_mask.";
    static constexpr const char* params[] = {
        "data", "indices", "indptr",        "cell_mask",  "num_cells", "num_dataset_genes",
        "mean", "var",     "nonzero_count", "num_threads"};
    static constexpr Decider deciders[] = {{0, 1}, {1, 1}};
    static constexpr DispatchRule dispatch = DispatchRule::unknown_tells_nothing;
    using variants = DataIndexVariants;

    template <class D, class I>
    static Ref call(Args a) {
        View<const D> data(a[0]);
        View<const I> indices(a[1]);
        View<const I> indptr(a[2]);
        View<Byte> cell_mask(a[3]);
        uint64_t num_cells = to_uint64(a[4]);
        uint32_t num_genes = to_uint32(a[5]);
        View<float> mean(a[6]);
        View<float> var(a[7]);
        View<uint32_t> nonzero_count(a[8]);
        uint32_t num_threads = to_uint32(a[9]);
        // As in the CSR form, no genes means None before any check.
        if (num_genes == 0) return none();

        // The column count comes from indptr and must equal num_dataset_genes. That lets each
        // gene's result go straight to its own slot.
        uint32_t columns = check_indptr(indptr, std::min(data.size(), indices.size()),
                                        "indices and data", "columns");
        if (columns != num_genes)
            raise(PyExc_ValueError, "indptr has %s elements, not num_dataset_genes + 1 = %s",
                  thousands(indptr.size()).c_str(),
                  thousands(static_cast<uint64_t>(num_genes) + 1).c_str());
        const char* per_gene = "genes of num_dataset_genes";
        check_outputs(mean, "mean", var, "var", num_genes, per_gene);
        check_length("nonzero_count", nonzero_count.size(), num_genes, per_gene);

        kq::Compressed<D, I> m{data.data(), indices.data(), indptr.data()};
        // One accumulator per gene. Workers take disjoint column ranges, so they share this array
        // without per-worker tables.
        std::vector<kq::GeneMoments> out(num_genes);
        // The team is limited by the number of genes, the unit the work is split by.
        uint32_t team = team_clamped(num_threads, num_genes);
        uint64_t bad = run_team(team, [&](uint32_t t, uint32_t n) {
            // With a team of 0 or 1 this is every column. Otherwise the kernel module's
            // get_thread_offset splits the columns using the pointer array.
            abi::RowRange r = range_of(kernel, indptr, num_genes, t, n);
            // The mask and its length are passed together. A stored row index at or beyond the
            // mask length is reported as a bad position.
            return kq::moment_columns(m, bytes(cell_mask), cell_mask.size(), r.first, r.second,
                                      out.data());
        });
        // Here the limit on a stored index is the mask length, not a gene count.
        if (bad != no_position)
            raise_bad_index(indices, bad, cell_mask.size(), "the length of cell_mask");

        kq::MomentScale scale = kq::moment_scale(num_cells);
        // Finalising runs serially on the calling thread, one gene after another, from the single
        // accumulator array.
        for (uint64_t g = 0; g < num_genes; ++g) {
            kq::finalize_moments(out[g].sum, out[g].sum_of_squares, scale, &mean[g], &var[g]);
            nonzero_count[g] = out[g].count;
        }
        return none();
    }
};

// ---- clipped_sum_csr / clipped_sum_csc ---------------------------------------------------------

struct ClippedSumCsr {
    // CSR form of the clipped sums: each gene's counts are clipped at that gene's clip_val.
    static constexpr const char* name = "clipped_sum_csr";
    static constexpr const char* doc =
        "For every gene of a CSR count matrix, over the rows in cell_indices (or all num_cells"
            " rows; num_cells 0 visits none): the sum of the counts clipped at the gene's clip_val"
            " and the sum of their squares, exact in 64 bits, written as float32 into "
            "batch_counts_sum and squared_batch_counts_sum. Returns None. Raises ValueError for "
            "arrays or cell lists that do not fit and IndexError for a gene out of range.";
    static constexpr const char* params[] = {
        "data",       "indices",           "indptr",
        "num_cells",  "num_dataset_genes", "cell_indices",
        "clip_val",   "batch_counts_sum",  "squared_batch_counts_sum",
        "num_threads"};
    static constexpr Decider deciders[] = {{0, 1}, {1, 1}};
    static constexpr DispatchRule dispatch = DispatchRule::unknown_tells_nothing;
    using variants = DataIndexVariants;

    template <class D, class I>
    static Ref call(Args a) {
        View<const D> data(a[0]);
        View<const I> indices(a[1]);
        View<const I> indptr(a[2]);
        uint64_t num_cells = to_uint64(a[3]);
        uint32_t num_genes = to_uint32(a[4]);
        View<const int64_t> cell_indices(a[5]);
        View<const float> clip_val(a[6]);
        View<float> batch_counts_sum(a[7]);
        View<float> squared_batch_counts_sum(a[8]);
        uint32_t num_threads = to_uint32(a[9]);
        // With no genes the call returns before any check.
        if (num_genes == 0) return none();

        uint32_t rows =
            check_indptr(indptr, std::min(data.size(), indices.size()), "indices and data", "rows");
        const char* per_gene = "genes of num_dataset_genes";
        // clip_val is read at every gene index, so it needs at least num_genes elements.
        check_length("clip_val", clip_val.size(), num_genes, per_gene);
        check_outputs(batch_counts_sum, "batch_counts_sum", squared_batch_counts_sum,
                      "squared_batch_counts_sum", num_genes, per_gene);
        // Both forms must visit the same cells: num_cells is the length of a given cell list,
        // or else the number of rows, or 0, which visits no row (both outputs 0 for every gene).
        bool subset = !cell_indices.empty();
        if (subset) {
            // Unlike the mean-variance form, the list length must equal num_cells exactly, so it
            // cannot be longer.
            if (cell_indices.size() != num_cells)
                raise(PyExc_ValueError, "cell_indices has %s elements, but num_cells is %s",
                      thousands(cell_indices.size()).c_str(), thousands(num_cells).c_str());
            check_cell_indices(cell_indices, num_cells, rows);
        } else if (num_cells != 0 && num_cells != rows) {
            // Without a list, num_cells must be 0 or the row count. For example, a matrix of 500
            // rows accepts num_cells 0 or 500 but refuses 400.
            raise(PyExc_ValueError,
                  "num_cells is %s, but the matrix has %s rows and no cell_indices are given",
                  thousands(num_cells).c_str(), thousands(static_cast<uint64_t>(rows)).c_str());
        }

        kq::Compressed<D, I> m{data.data(), indices.data(), indptr.data()};
        // The team is limited by num_cells, the number of rows to be visited.
        uint32_t team = team_clamped(num_threads, num_cells);
        uint32_t tables = team <= 1 ? 1 : team;
        GeneTables<kq::GeneClip> acc_tables(tables);
        uint64_t bad = run_team(team, [&](uint32_t t, uint32_t n) {
            kq::GeneClip* acc = acc_tables.size_for(t, num_genes);
            if (subset) {
                // Listed cells are split in equal chunks of list positions, as in the
                // mean-variance form.
                Range<uint64_t> r = chunk_of(num_cells, t, n);
                return kq::add_clipped_listed_rows(m, cell_indices.data(), r.begin, r.end,
                                                   num_genes, clip_val.data(), acc);
            }
            // Without a list, the rows are split by range_of. num_cells here is the row count or
            // 0, so the cast to 32 bits keeps its value.
            abi::RowRange r = range_of(kernel, indptr, static_cast<uint32_t>(num_cells), t, n);
            return kq::add_clipped_rows(m, r.first, r.second, num_genes, clip_val.data(), acc);
        });
        // A stored gene index at or beyond num_genes is reported with the limit num_dataset_genes.
        if (bad != no_position) raise_bad_index(indices, bad, num_genes, "num_dataset_genes");

        // As in the mean-variance form, the genes are split so that each output element has one
        // writer. Each gene combines its out-of-range count, sum and sum of squares from every
        // worker, together with its clip_val.
        run_plain(team, [&](uint32_t t, uint32_t n) {
            Range<uint64_t> r = static_split<uint64_t>(num_genes, n, t);
            using C = kq::GeneClip;
            for (uint64_t g = r.begin; g < r.end; ++g)
                kq::finalize_clipped(acc_tables.total(g, &C::num_out_of_range),
                                     acc_tables.total(g, &C::sum),
                                     acc_tables.total(g, &C::sum_of_squares), clip_val[g],
                                     &batch_counts_sum[g], &squared_batch_counts_sum[g]);
        });
        return none();
    }
};

// CSC form of the clipped sums. It takes no num_cells or num_dataset_genes: the gene count comes
// from indptr and the cells from the mask.
struct ClippedSumCsc {
    static constexpr const char* name = "clipped_sum_csc";
    static constexpr const char* doc =
        "As clipped_sum_csr for a CSC count matrix, with the cells chosen by a byte mask "
            "cell_mask.";
    static constexpr const char* params[] = {"data",
                                             "indices",
                                             "indptr",
                                             "cell_mask",
                                             "clip_val",
                                             "batch_counts_sum",
                                             "squared_batch_counts_sum",
                                             "num_threads"};
    static constexpr Decider deciders[] = {{0, 1}, {1, 1}};
    static constexpr DispatchRule dispatch = DispatchRule::unknown_tells_nothing;
    using variants = DataIndexVariants;

    template <class D, class I>
    static Ref call(Args a) {
        View<const D> data(a[0]);
        View<const I> indices(a[1]);
        View<const I> indptr(a[2]);
        View<Byte> cell_mask(a[3]);
        View<const float> clip_val(a[4]);
        View<float> batch_counts_sum(a[5]);
        View<float> squared_batch_counts_sum(a[6]);
        uint32_t num_threads = to_uint32(a[7]);

        // The gene count is the column count of indptr. The pointer check therefore runs before
        // the empty case is tested.
        uint32_t num_genes = check_indptr(indptr, std::min(data.size(), indices.size()),
                                          "indices and data", "columns");
        // A matrix with no columns returns None once its indptr has passed the check.
        if (num_genes == 0) return none();
        // The messages name the matrix's columns, because no gene count is passed in.
        const char* per_gene = "columns of the matrix";
        check_length("clip_val", clip_val.size(), num_genes, per_gene);
        check_outputs(batch_counts_sum, "batch_counts_sum", squared_batch_counts_sum,
                      "squared_batch_counts_sum", num_genes, per_gene);

        kq::Compressed<D, I> m{data.data(), indices.data(), indptr.data()};
        // One accumulator per gene, filled through disjoint column ranges as in the CSC
        // mean-variance form.
        std::vector<kq::GeneClip> out(num_genes);
        uint32_t team = team_clamped(num_threads, num_genes);
        uint64_t bad = run_team(team, [&](uint32_t t, uint32_t n) {
            abi::RowRange r = range_of(kernel, indptr, num_genes, t, n);
            return kq::clipped_columns(m, bytes(cell_mask), cell_mask.size(), clip_val.data(),
                                       r.first, r.second, out.data());
        });
        // A stored row index not below the mask length is refused using that length.
        if (bad != no_position)
            raise_bad_index(indices, bad, cell_mask.size(), "the length of cell_mask");

        // Serial finalising from the single per-gene array, using each gene's clip_val.
        for (uint64_t g = 0; g < num_genes; ++g)
            kq::finalize_clipped(out[g].num_out_of_range, out[g].sum, out[g].sum_of_squares,
                                 clip_val[g], &batch_counts_sum[g], &squared_batch_counts_sum[g]);
        return none();
    }
};

void exec_varsel(PyObject* module) {
    // get_thread_offset is bound before any function is registered. The CSC forms and
    // clipped_sum_csr's whole-matrix form reach it through range_of.
    bind_exports(kernel_module_path, {Export::get_thread_offset}, kernel);
    add_function<MeanVarianceCsr>(module);
    add_function<MeanVarianceCsc>(module);
    add_function<ClippedSumCsr>(module);
    add_function<ClippedSumCsc>(module);
}

}  // namespace

}  // namespace tamul::varsel

TAMUL_DEFINE_MODULE(varsel,
                    tamul::varsel::exec_varsel,
                    "Per-gene means, variances, stored-entry counts and clipped sums for highly variable gene selection.")
