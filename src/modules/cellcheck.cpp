// cellcheck: per-cell quality-control metrics (totals, stored entries, mitochondrial fraction),
// the mitochondrial mask and the MALAT1 presence masks, on CSR and CSC count matrices.

#include <cstdint>
#include <vector>

#include "kernels/qc/cellcheck.hpp"
#include "modules/qc.hpp"
#include "support/module.hpp"
#include "support/native_exports.hpp"
#include "support/scalars.hpp"

namespace tamul::cellcheck {

using namespace tamul::py;
using namespace tamul::qc;
namespace kq = tamul::kern::qc;

namespace {

// get_thread_offset of both index types; bound at start-up, constant afterwards.
KernelEntries kernel;

// Per-thread tables of per-cell sums for the CSC forms: one array per worker, each sized and
// zeroed by its own worker.
struct CellTables {
    // Number of workers for the first pass, from team_clamped over the genes (columns); the second
    // pass in the callers reuses it.
    uint32_t team = 1;
    // Equals team, but is at least 1, so a team of 0 or 1 still gets one table for the serial form
    // to fill.
    uint32_t count = 1;  // tables: one per worker, one for the serial form
    // arrays[t] belongs to worker t alone; the constructor's initializer creates count empty
    // vectors, and each worker sizes and zeroes its own inside run_team.
    std::vector<std::vector<kq::CellSums>> arrays;
    // Filled only by all(); its data() is the table-of-tables handed to the second-pass kernels.
    std::vector<const kq::CellSums*> pointers;

    // The CSC forms' first pass: each worker adds its share of the columns (split by stored
    // entries) into a table of its own over all cells. A stored row index at or past num_cells
    // raises, naming `cells` as the bound.
    template <bool with_counts, class D, class I, class IndexView>
    CellTables(std::bool_constant<with_counts>, const kq::Compressed<D, I>& m, const IndexView& indptr, const uint8_t* mt_genes,
               uint32_t num_genes, uint64_t num_cells, uint32_t num_threads,
               const IndexView& indices, const char* cells)
        : team(team_clamped(num_threads, num_genes)), count(team <= 1 ? 1 : team), arrays(count) {
        // run_team returns a position in indices, or no_position; the last argument is the work
        // measure: count tables of num_cells entries to zero, plus one visit per stored index.
        uint64_t bad = run_team(team, [&](uint32_t t, uint32_t n) {
            // The zeroing must come before add_csc_columns, which adds into the table rather than
            // storing.
            arrays[t].assign(num_cells, kq::CellSums{});
            // Worker t's column range comes from get_thread_offset over indptr, so shares hold
            // about equal numbers of stored entries, not equal numbers of columns.
            abi::RowRange r = range_of(kernel, indptr, num_genes, t, n);
            // with_counts is true for the metrics and false for the mito mask, which needs no
            // count of stored entries per cell.
            return kq::add_csc_columns<with_counts>(m, mt_genes, r.first, r.second, num_cells,
                                                    arrays[t].data());
        }, num_cells * count + indices.size());
        // The raise comes only after every worker has finished, so tables may already hold partial
        // sums; they are discarded with the object.
        if (bad != no_position) raise_bad_index(indices, bad, num_cells, cells);
    }
    // Rebuilds the pointer list from scratch on each call, so calling all() twice does not append
    // duplicates; the result stays valid only while arrays and pointers are left unchanged.
    const kq::CellSums* const* all() {
        pointers.clear();
        for (auto& a : arrays)
            pointers.push_back(a.data());
        return pointers.data();
    }
};

// mt_genes as the CSR passes read it, with the list of its genes; taken on the calling thread.
struct PackedGenes {
    // Filled in two passes: the first list_gene_flags call, given nullptr, supplies the size the
    // vector is built with; the second writes the entries.
    std::vector<uint64_t> list;
    // Holds pointers into the mask bytes and into list, so a copy of a PackedGenes would keep
    // pointing at the original's list.
    kq::GeneSet set;
    explicit PackedGenes(const View<Byte>& mt_genes)
        : list(kq::list_gene_flags(bytes(mt_genes), mt_genes.size(), nullptr)) {
        kq::list_gene_flags(bytes(mt_genes), mt_genes.size(), list.data());
        set = {bytes(mt_genes), mt_genes.size(), list.data(), list.size()};
    }
};

// ---- cellcheck_metrics_csr / cellcheck_metrics_csc ---------------------------------------------

constexpr const char* metrics_params[] = {"data",          "indices",    "indptr",
                                          "mt_genes",      "num_counts", "num_genes_per_cell",
                                          "mito_fraction", "num_threads"};

struct MetricsCsr {
    static constexpr const char* name = "cellcheck_metrics_csr";
    static constexpr const char* doc =
        "For every cell (row) of a CSR count matrix: its total count (num_counts, uint32, "
            "wrapping), its stored entries (num_genes_per_cell, uint32) and the fraction of its "
            "counts on the genes marked in the byte mask mt_genes (mito_fraction, float32). "
            "Overwrites the three outputs; the same bits for every num_threads. Returns None. "
            "Raises ValueError for arrays that do not fit and IndexError for a gene out of range.";
    static constexpr auto& params = metrics_params;
    static constexpr Decider deciders[] = {{0, 1}, {1, 1}};
    static constexpr DispatchRule dispatch = DispatchRule::unknown_tells_nothing;
    using variants = DataIndexVariants;

    template <class D, class I>
    static Ref call(Args a) {
        View<const D> data(a[0]);
        View<const I> indices(a[1]);
        View<const I> indptr(a[2]);
        View<Byte> mt_genes(a[3]);
        View<uint32_t> num_counts(a[4]);
        View<uint32_t> num_genes_per_cell(a[5]);
        View<float> mito_fraction(a[6]);
        uint32_t num_threads = to_uint32(a[7]);

        // The pointers are checked against the shorter of data and indices, so no row can reach
        // past either array; "rows" names the count in messages.
        uint32_t rows =
            check_indptr(indptr, std::min(data.size(), indices.size()), "indices and data", "rows");
        // All three outputs are checked before any worker starts, so a length error leaves every
        // output untouched.
        check_length("num_counts", num_counts.size(), rows, "rows");
        check_length("num_genes_per_cell", num_genes_per_cell.size(), rows, "rows");
        check_length("mito_fraction", mito_fraction.size(), rows, "rows");

        // m holds only raw pointers; the views above must outlive every use of it.
        kq::Compressed<D, I> m{data.data(), indices.data(), indptr.data()};
        // Built once on the calling thread and then only read by the workers.
        PackedGenes mt(mt_genes);
        // Clamped to the row count, so an empty matrix or a small one gets no more workers than it
        // has rows.
        uint32_t team = team_clamped(num_threads, rows);
        // The work measure here is one unit per row plus one per stored entry.
        uint64_t bad = run_team(team, [&](uint32_t t, uint32_t n) {
            abi::RowRange r = range_of(kernel, indptr, rows, t, n);
            return kq::metrics_csr_rows(m, mt.set, r.first, r.second, num_counts.data(),
                                        num_genes_per_cell.data(), mito_fraction.data());
        }, rows + data.size());
        // bad is a position in indices whose gene is at or past mt_genes.size(); the outputs of
        // rows already processed may hold their values when this raises.
        if (bad != no_position)
            raise_bad_index(indices, bad, mt_genes.size(), "the length of mt_genes");
        return none();
    }
};

struct MetricsCsc {
    static constexpr const char* name = "cellcheck_metrics_csc";
    static constexpr const char* doc =
        "As cellcheck_metrics_csr, for a CSC count matrix (columns are genes, rows are cells).";
    static constexpr auto& params = metrics_params;
    static constexpr Decider deciders[] = {{0, 1}, {1, 1}};
    static constexpr DispatchRule dispatch = DispatchRule::unknown_tells_nothing;
    using variants = DataIndexVariants;

    template <class D, class I>
    static Ref call(Args a) {
        View<const D> data(a[0]);
        View<const I> indices(a[1]);
        View<const I> indptr(a[2]);
        View<Byte> mt_genes(a[3]);
        View<uint32_t> num_counts(a[4]);
        View<uint32_t> num_genes_per_cell(a[5]);
        View<float> mito_fraction(a[6]);
        uint32_t num_threads = to_uint32(a[7]);

        // In CSC form the pointers run over columns, so their count is the number of genes, not of
        // cells.
        uint32_t num_genes = check_indptr(indptr, std::min(data.size(), indices.size()),
                                          "indices and data", "columns");
        // The pointers do not tell how many cells there are, so num_counts' length defines it;
        // every stored row index is checked against it in the first pass.
        uint64_t num_cells = num_counts.size();
        // With no cells the call returns before the mt_genes and output lengths are checked and
        // before any index is read.
        if (num_cells == 0) return none();
        // Unlike the CSR form, the mask is checked against the column count up front, since each
        // column is one gene.
        check_length("mt_genes", mt_genes.size(), num_genes, "columns");
        check_length("num_genes_per_cell", num_genes_per_cell.size(), num_cells,
                     "cells of num_counts");
        check_length("mito_fraction", mito_fraction.size(), num_cells, "cells of num_counts");

        kq::Compressed<D, I> m{data.data(), indices.data(), indptr.data()};
        // true_type selects the form of add_csc_columns that also counts stored entries per cell.
        CellTables sums(std::true_type{}, m, indptr, bytes(mt_genes), num_genes, num_cells,
                        num_threads, indices, "the number of cells (the length of num_counts)");
        const uint32_t team = sums.team;
        const kq::CellSums* const* all = sums.all();
        if (team <= 1) {
            // The serial form clears the whole of both count outputs before it fills them.
            std::fill_n(num_genes_per_cell.data(), num_genes_per_cell.size(), 0u);
        }
        // Second pass: cells, not columns, are split statically, and each worker folds all count
        // tables for its own cells into the three outputs, so no two workers write the same cell.
        run_plain(team, [&](uint32_t t, uint32_t n) {
            // Example: 10 cells for 3 workers gives each worker a contiguous block of about 10/3
            // cells.
            Range<uint64_t> r = static_split<uint64_t>(num_cells, n, t);
            kq::metrics_from_tables(all, sums.count, r.begin, r.end, num_counts.data(),
                                    num_genes_per_cell.data(), mito_fraction.data());
        });
        return none();
    }
};

// ---- mito_mask_csr / mito_mask_csc -------------------------------------------------------------

constexpr const char* mask_params[] = {
    "data", "indices", "indptr", "mt_genes", "max_mito_fraction", "mito_mask", "num_threads"};

struct MitoMaskCsr {
    static constexpr const char* name = "mito_mask_csr";
    static constexpr const char* doc =
        "Writes into the byte mask mito_mask, for every cell (row) of a CSR count matrix, "
            "whether it has a non-zero total count and a mitochondrial fraction (genes marked in "
            "mt_genes) of at most the threshold. Returns None. Raises ValueError or IndexError as "
            "cellcheck_metrics_csr does.";
    static constexpr auto& params = mask_params;
    static constexpr Decider deciders[] = {{0, 1}, {1, 1}};
    static constexpr DispatchRule dispatch = DispatchRule::unknown_tells_nothing;
    using variants = DataIndexVariants;

    template <class D, class I>
    static Ref call(Args a) {
        View<const D> data(a[0]);
        View<const I> indices(a[1]);
        View<const I> indptr(a[2]);
        View<Byte> mt_genes(a[3]);
        // The threshold is read as a float32 and compared against the per-cell fraction inside the
        // kernel.
        float max_mito_fraction = to_float(a[4]);
        View<Byte> mito_mask(a[5]);
        uint32_t num_threads = to_uint32(a[6]);

        uint32_t rows =
            check_indptr(indptr, std::min(data.size(), indices.size()), "indices and data", "rows");
        // Only the mask's length is checked against the rows; mt_genes is bounded through the
        // stored indices instead.
        check_length("mito_mask", mito_mask.size(), rows, "rows");

        kq::Compressed<D, I> m{data.data(), indices.data(), indptr.data()};
        PackedGenes mt(mt_genes);
        uint32_t team = team_clamped(num_threads, rows);
        // Same split and error path as cellcheck_metrics_csr, without a work measure argument.
        uint64_t bad = run_team(team, [&](uint32_t t, uint32_t n) {
            abi::RowRange r = range_of(kernel, indptr, rows, t, n);
            return kq::mito_mask_csr_rows(m, mt.set, max_mito_fraction, r.first, r.second,
                                          writable_bytes(mito_mask));
        });
        if (bad != no_position)
            raise_bad_index(indices, bad, mt_genes.size(), "the length of mt_genes");
        return none();
    }
};

struct MitoMaskCsc {
    static constexpr const char* name = "mito_mask_csc";
    static constexpr const char* doc =
        "As mito_mask_csr, for a CSC count matrix.";
    static constexpr auto& params = mask_params;
    static constexpr Decider deciders[] = {{0, 1}, {1, 1}};
    static constexpr DispatchRule dispatch = DispatchRule::unknown_tells_nothing;
    using variants = DataIndexVariants;

    template <class D, class I>
    static Ref call(Args a) {
        View<const D> data(a[0]);
        View<const I> indices(a[1]);
        View<const I> indptr(a[2]);
        View<Byte> mt_genes(a[3]);
        float max_mito_fraction = to_float(a[4]);
        View<Byte> mito_mask(a[5]);
        uint32_t num_threads = to_uint32(a[6]);

        uint32_t num_genes = check_indptr(indptr, std::min(data.size(), indices.size()),
                                          "indices and data", "columns");
        // The mask's length stands for the number of cells, as num_counts does in
        // cellcheck_metrics_csc.
        uint64_t num_cells = mito_mask.size();
        if (num_cells == 0) return none();
        check_length("mt_genes", mt_genes.size(), num_genes, "columns");

        kq::Compressed<D, I> m{data.data(), indices.data(), indptr.data()};
        // false_type: the tables gather totals and mitochondrial sums only.
        CellTables sums(std::false_type{}, m, indptr, bytes(mt_genes), num_genes, num_cells,
                        num_threads, indices, "the number of cells (the length of mito_mask)");
        const kq::CellSums* const* all = sums.all();
        // Uses the first pass's team, so a serial first pass also gives a serial second pass.
        run_plain(sums.team, [&](uint32_t t, uint32_t n) {
            Range<uint64_t> r = static_split<uint64_t>(num_cells, n, t);
            kq::mito_mask_from_tables(all, sums.count, max_mito_fraction, r.begin, r.end,
                                      writable_bytes(mito_mask));
        });
        return none();
    }
};

// ---- malat1_mask_csr, malat1_mask_csr_scan, malat1_mask_csr_check ------------------------------

constexpr const char* malat1_params[] = {"indices", "indptr", "MALAT1_index", "MALAT1_mask",
                                         "num_threads"};

// Selects, at compile time, which of the three kernels malat1_mask runs; all three share argument
// handling and row split.
enum class Malat1 { search, scan, check };

template <Malat1 form, class I>
Ref malat1_mask(Args a) {
    View<const I> indices(a[0]);
    View<const I> indptr(a[1]);
    I malat1_index = to_scalar<I>(a[2]);
    View<Byte> mask(a[3]);
    uint32_t num_threads = to_uint32(a[4]);

    // Only indices is checked against the pointers: these forms read no values, so no data array
    // is taken.
    uint32_t rows = check_indptr(indptr, indices.size(), "indices", "rows");
    check_length("MALAT1_mask", mask.size(), rows, "rows");

    uint32_t team = team_clamped(num_threads, rows);
    // One format result per worker, at least one, so the serial form has a slot too; only the
    // check form writes them.
    std::vector<kq::RowOrder> order(team <= 1 ? 1 : team);
    run_plain(team, [&](uint32_t t, uint32_t n) {
        abi::RowRange r = range_of(kernel, indptr, rows, t, n);
        if constexpr (form == Malat1::search)
            kq::malat1_search_rows(indices.data(), indptr.data(), malat1_index, r.first, r.second,
                                   writable_bytes(mask));
        else if constexpr (form == Malat1::scan)
            kq::malat1_scan_rows(indices.data(), indptr.data(), malat1_index, r.first, r.second,
                                 writable_bytes(mask));
        else
            order[t] = kq::malat1_check_rows(indices.data(), indptr.data(), malat1_index, r.first,
                                             r.second, writable_bytes(mask));
    });
    if constexpr (form == Malat1::check) {
        bool canonical = true, sorted = true;
        // A single row failing in any worker's share makes the matching flag false for the whole
        // matrix.
        for (const kq::RowOrder& o : order) {
            canonical &= o.canonical;
            sorted &= o.sorted;
        }
        // The tuple is built as (canonical, sorted), in that order.
        return check(
            Py_BuildValue("(OO)", canonical ? Py_True : Py_False, sorted ? Py_True : Py_False));
    } else {
        return none();
    }
}

struct Malat1MaskCsr {
    static constexpr const char* name = "malat1_mask_csr";
    static constexpr const char* doc =
        "Writes into a byte mask, for every cell (row) of a CSR matrix whose rows hold sorted "
            "columns, whether the row stores an entry in the MALAT1 gene's column (found by binary"
            " search; any stored value counts). Returns None. Raises ValueError for arrays that do"
            " not fit.";
    static constexpr auto& params = malat1_params;
    static constexpr Decider deciders[] = {{0, 1}};
    using variants = Variants<V<int32_t>, V<int64_t>>;
    template <class I>
    static Ref call(Args a) {
        return malat1_mask<Malat1::search, I>(a);
    }
};

struct Malat1MaskCsrScan {
    static constexpr const char* name = "malat1_mask_csr_scan";
    static constexpr const char* doc =
        "As malat1_mask_csr for rows in any order: a linear scan that stops at the first hit.";
    static constexpr auto& params = malat1_params;
    static constexpr Decider deciders[] = {{0, 1}};
    using variants = Variants<V<int32_t>, V<int64_t>>;
    template <class I>
    static Ref call(Args a) {
        return malat1_mask<Malat1::scan, I>(a);
    }
};

struct Malat1MaskCsrCheck {
    static constexpr const char* name = "malat1_mask_csr_check";
    static constexpr const char* doc =
        "As malat1_mask_csr_scan, scanning every stored entry, and also returns the format "
            "flags (sorted, canonical) of the rows.";
    static constexpr auto& params = malat1_params;
    static constexpr Decider deciders[] = {{0, 1}};
    using variants = Variants<V<int32_t>, V<int64_t>>;
    template <class I>
    static Ref call(Args a) {
        return malat1_mask<Malat1::check, I>(a);
    }
};

void exec_cellcheck(PyObject* module) {
    // Must come before any function is callable: every form's row split goes through kernel's
    // get_thread_offset.
    bind_exports(kernel_module_path, {Export::get_thread_offset}, kernel);
    add_function<MetricsCsr>(module);
    add_function<MetricsCsc>(module);
    add_function<MitoMaskCsr>(module);
    add_function<MitoMaskCsc>(module);
    add_function<Malat1MaskCsr>(module);
    add_function<Malat1MaskCsrScan>(module);
    add_function<Malat1MaskCsrCheck>(module);
}

}  // namespace

}  // namespace tamul::cellcheck

TAMUL_DEFINE_MODULE(cellcheck,
                    tamul::cellcheck::exec_cellcheck,
                    "Per-cell quality-control metrics and the mitochondrial and MALAT1 gene masks.")
