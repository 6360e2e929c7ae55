// groupstat: pseudobulk aggregation per group of cells (sums, stored-entry counts and value
// totals from CSR and CSC count matrices) and the marker statistics built on detection counts:
// detection rates, fold changes, threshold candidates and their Pareto front.

#include <cstdint>

#include "kernels/groupstat/markers.hpp"
#include "kernels/qc/checks.hpp"
#include "modules/groupstat.hpp"
#include "support/module.hpp"
#include "support/scalars.hpp"

namespace tamul::groupstat {

// Bound by exec_groupstat at module start-up, before any function of the module is added. Its only
// binding is the get_thread_offset entry point from kernel_module_path.
KernelEntries groupstat_kernel;

// Both dimensions must match; a mismatch in either raises ValueError naming both arrays. For
// example, an output of shape (3, 4) against an input of (3, 5) fails even though the rows agree.
void check_same_shape(const char* name,
                      uint64_t rows,
                      uint64_t cols,
                      const char* other,
                      uint64_t other_rows,
                      uint64_t other_cols) {
    if (rows != other_rows || cols != other_cols)
        raise(PyExc_ValueError, "%s has shape (%s, %s), but %s has shape (%s, %s)", name,
              thousands(rows).c_str(), thousands(cols).c_str(), other,
              thousands(other_rows).c_str(), thousands(other_cols).c_str());
}

// group_ends holds cumulative end offsets into group_indices, so group g lists
// group_indices[ends[g-1] .. ends[g]), with 0 as the start of group 0. For example, ends [2, 2, 5]
// give groups of 2, 0 and 3 rows. Returns the number of groups. An empty group_ends returns 0
// before group_indices is looked at, so any group_indices passes then.
uint64_t check_group_ranges(const View<const uint32_t>& group_indices,
                            const View<const uint32_t>& group_ends,
                            uint32_t num_rows) {
    uint64_t num_groups = group_ends.size();
    if (num_groups == 0) return 0;
    const uint32_t* ends = group_ends.data();
    // The message reads ends[bad - 1], so a reported position is the later element of a decreasing
    // pair. Equal neighbouring ends are allowed and mean an empty group.
    uint64_t bad = kern::qc::first_decrease(ends, num_groups);
    if (bad != kg::no_position)
        raise(PyExc_ValueError, "group_ends[%s] = %s is below group_ends[%s] = %s: group ends cannot decrease",
              thousands(bad).c_str(), thousands(static_cast<uint64_t>(ends[bad])).c_str(),
              thousands(bad - 1).c_str(), thousands(static_cast<uint64_t>(ends[bad - 1])).c_str());
    // The ends are now known not to decrease, so the last one is the largest. This single
    // comparison therefore bounds every group's range inside group_indices.
    uint64_t listed = ends[num_groups - 1];
    if (listed > group_indices.size())
        raise(PyExc_ValueError, "group_ends ends at %s, beyond the %s elements of group_indices",
              thousands(listed).c_str(), thousands(group_indices.size()).c_str());
    // Only the listed prefix is validated: elements of group_indices past the last end are not
    // checked here. An index equal to num_rows is out of range.
    bad = kg::first_at_or_above(group_indices.data(), listed, num_rows);
    if (bad != kg::no_position)
        raise(PyExc_ValueError, "group_indices[%s] is %s, not a row of the %s rows of the matrix",
              thousands(bad).c_str(), thousands(static_cast<uint64_t>(group_indices[bad])).c_str(),
              thousands(static_cast<uint64_t>(num_rows)).c_str());
    return num_groups;
}

// gene_map sends each gene to an output column, or to -1 when the gene is dropped. Every entry is
// checked, whatever its length, and any negative value other than -1 is rejected along with
// columns at or past num_columns.
void check_gene_to_column_map(const View<const int32_t>& gene_map,
                              uint64_t num_columns,
                              const char* output) {
    uint64_t bad = kg::first_bad_column(gene_map.data(), gene_map.size(), num_columns);
    if (bad != kg::no_position)
        raise(PyExc_ValueError, "gene_map[%s] is %s, neither -1 (gene not kept) nor a column of the %s columns of %s",
              thousands(bad).c_str(), thousands(static_cast<int64_t>(gene_map[bad])).c_str(),
              thousands(num_columns).c_str(), output);
}

// The reverse direction: one entry per output column, naming a matrix column. Its length is
// checked against num_columns first, then each of those num_columns entries must be below
// num_matrix_columns.
void check_column_to_gene_map(const View<const uint32_t>& gene_map,
                              uint64_t num_columns,
                              const char* output,
                              uint32_t num_matrix_columns) {
    qc::check_length("gene_map", gene_map.size(), num_columns,
                     (std::string("columns of ") + output).c_str());
    uint64_t bad = kg::first_at_or_above(gene_map.data(), num_columns, num_matrix_columns);
    if (bad != kg::no_position)
        raise(PyExc_ValueError, "gene_map[%s] is %s, not a column of the %s columns of the matrix",
              thousands(bad).c_str(), thousands(static_cast<uint64_t>(gene_map[bad])).c_str(),
              thousands(static_cast<uint64_t>(num_matrix_columns)).c_str());
}

namespace {

using kg::MarkerOutputs;

// ---- detection rates, fold changes and candidates ------------------------------------------------

// The arguments the three detection functions share, with their checks. Outputs must have the
// shape of detection_count; the per-gene and per-cell-type inputs at least as many entries as
// they are read for. Nothing is checked when there is nothing to compute.
struct DetectionArgs {
    // Cell types x genes. The row count and column count define every other shape these functions
    // check.
    View<const uint32_t, 2> detection_count;
    View<const uint32_t> total_detection_count;
    View<const uint32_t> num_cells_per_cell_type;
    uint32_t total_num_cells;

    // All four arguments are converted here, before anything is checked. A bad total_num_cells
    // therefore raises even when nothing would be computed.
    DetectionArgs(Args a)
        : detection_count(a[0]),
          total_detection_count(a[1]),
          num_cells_per_cell_type(a[2]),
          total_num_cells(to_uint32(a[3])) {}

    uint64_t num_cell_types() const { return detection_count.rows(); }
    uint64_t num_genes() const { return detection_count.cols(); }
    // Callers return before any check when this holds. With zero cell types or zero genes, wrongly
    // sized inputs and outputs are accepted silently.
    bool nothing_to_do() const { return num_cell_types() == 0 || num_genes() == 0; }

    // get_detection_rate passes false because the rate never reads total_detection_count. The
    // fold-change functions pass true, since their background count subtracts from it.
    void check(bool reads_totals) const {
        qc::check_length("num_cells_per_cell_type", num_cells_per_cell_type.size(),
                         num_cell_types(), "cell types (rows) of detection_count");
        if (reads_totals)
            qc::check_length("total_detection_count", total_detection_count.size(), num_genes(),
                             "genes (columns) of detection_count");
    }
    void check_output(const char* name, uint64_t rows, uint64_t cols) const {
        check_same_shape(name, rows, cols, "detection_count", num_cell_types(), num_genes());
    }
    // Raw pointers only; the views in this struct must outlive the returned value for the kernel
    // calls to stay valid.
    kg::DetectionCounts counts() const {
        return {detection_count.data(), total_detection_count.data(),
                num_cells_per_cell_type.data(), total_num_cells, num_genes()};
    }
};

// The kernels take flags as uint8_t; Byte elements are reinterpreted in place rather than copied.
inline uint8_t* flag_bytes(const View<Byte, 2>& v) { return reinterpret_cast<uint8_t*>(v.data()); }

// The fold-change functions always run a team (when there is a cell type): the smaller of
// num_threads and the cell types, or the runtime's maximum for 0. Workers past the last cell
// type would get no rows, so none are started.
template <MarkerOutputs form>
void detection_team(const kg::DetectionCounts& in,
                    uint64_t num_cell_types,
                    uint32_t num_threads,
                    float* rate,
                    float* fold,
                    uint8_t* flags,
                    float min_rate,
                    float min_fold) {
    // team_maximum turns num_threads 0 into the runtime's maximum; other values pass through.
    // Unlike get_detection_rate and pareto_front, there is no serial branch: even one worker runs
    // inside a parallel region.
    uint32_t team = team_maximum(num_threads);
    // Capping at the cell types keeps every worker busy. For example, num_threads 8 with 3 cell
    // types starts 3 workers, each given one row by static_range.
    uint32_t workers = team_clamped(team, num_cell_types);
    parallel_region(workers, [&](Worker& w) {
        Range<uint64_t> rows = w.static_range<uint64_t>(num_cell_types);
        // Workers get disjoint row ranges, so their writes to rate, fold and flags never overlap.
        kg::detection_rows<form>(in, rows.begin, rows.end, rate, fold, flags, min_rate, min_fold);
    });
}

struct GetDetectionRate {
    static constexpr const char* name = "get_detection_rate";
    static constexpr const char* params[] = {"detection_count",
                                             "total_detection_count",
                                             "num_cells_per_cell_type",
                                             "total_num_cells",
                                             "detection_rate",
                                             "num_threads"};
    static constexpr const char* doc =
        "Detection rate of every gene in every cell type: detection_count[t, g] (uint32, cell "
        "types x genes) times the single-precision reciprocal of num_cells_per_cell_type[t] "
        "(uint32), written to detection_rate (float32, the shape of detection_count). "
        "total_detection_count and total_num_cells are converted but not read; "
        "total_detection_count may be None. Runs serially with the lock held when the smaller "
        "of num_threads and the number of cell types is at most 1, otherwise in that many "
        "threads. Returns None. Raises ValueError for an output of another shape or "
        "num_cells_per_cell_type shorter than the cell types.";

    static Ref call(Args a) {
        DetectionArgs in(a);
        View<float, 2> detection_rate(a[4]);
        uint32_t num_threads = to_uint32(a[5]);
        // Returning first means an empty detection_count skips the output-shape check too.
        if (in.nothing_to_do()) return none();
        in.check(false);
        in.check_output("detection_rate", detection_rate.rows(), detection_rate.cols());

        kg::DetectionCounts counts = in.counts();
        uint64_t rows = in.num_cell_types();
        // num_threads goes straight to team_clamped without team_maximum. Per the docstring, any
        // result of at most 1 (num_threads 0 included) runs serially with the lock held inside
        // qc::run_plain.
        uint32_t team = team_clamped(num_threads, rows);
        qc::run_plain(team, [&](uint32_t t, uint32_t n) {
            // Block t of n contiguous row blocks. The body uses the n it is handed, so it splits
            // rows correctly whatever team size run_plain actually uses.
            Range<uint64_t> r = static_split<uint64_t>(rows, n, t);
            // The fold and flag pointers are null and the thresholds unused, as the rate-only form
            // writes nothing else.
            kg::detection_rows<MarkerOutputs::rate>(counts, r.begin, r.end, detection_rate.data(),
                                                    nullptr, nullptr, 0.0f, 0.0f);
        });
        return none();
    }
};

struct GetDetectionRateAndFoldChange {
    static constexpr const char* name = "get_detection_rate_and_fold_change";
    static constexpr const char* params[] = {"detection_count",
                                             "total_detection_count",
                                             "num_cells_per_cell_type",
                                             "total_num_cells",
                                             "detection_rate",
                                             "fold_change",
                                             "num_threads"};
    static constexpr const char* doc =
        "Detection rate and fold change of every gene in every cell type. The rate is "
        "detection_count[t, g] times the single-precision reciprocal of "
        "num_cells_per_cell_type[t]; the fold change is (rate x background cells) / background "
        "count in single precision, the background being total_num_cells - cells of the type "
        "and total_detection_count[g] - detection_count[t, g] (uint32 differences). A gene "
        "detected only in its own cell type gets +inf, one detected nowhere NaN. Writes "
        "detection_rate and fold_change (float32, the shape of detection_count). Runs in a team "
        "of the smaller of num_threads and the cell types (the runtime's maximum for 0). "
        "Returns None. Raises ValueError for outputs of another shape or inputs shorter than "
        "the cell types or genes.";

    static Ref call(Args a) {
        DetectionArgs in(a);
        View<float, 2> detection_rate(a[4]);
        View<float, 2> fold_change(a[5]);
        uint32_t num_threads = to_uint32(a[6]);
        if (in.nothing_to_do()) return none();
        // The fold change reads total_detection_count per gene, so its length is checked here,
        // unlike in get_detection_rate.
        in.check(true);
        in.check_output("detection_rate", detection_rate.rows(), detection_rate.cols());
        in.check_output("fold_change", fold_change.rows(), fold_change.cols());

        // Null flags and zero thresholds: this form writes only rate and fold change.
        detection_team<MarkerOutputs::rate_and_fold_change>(
            in.counts(), in.num_cell_types(), num_threads, detection_rate.data(),
            fold_change.data(), nullptr, 0.0f, 0.0f);
        return none();
    }
};

struct GetDetectionRateAndFoldChangeAndParetoCandidates {
    static constexpr const char* name = "get_detection_rate_and_fold_change_and_pareto_candidates";
    static constexpr const char* params[] = {"detection_count",
                                             "total_detection_count",
                                             "num_cells_per_cell_type",
                                             "total_num_cells",
                                             "min_detection_rate",
                                             "min_fold_change",
                                             "detection_rate",
                                             "fold_change",
                                             "is_pareto",
                                             "num_threads"};
    static constexpr const char* doc =
        "Detection rates and fold changes as get_detection_rate_and_fold_change computes them, "
        "and the candidate flags: is_pareto[t, g] (one-byte elements, the shape of "
        "detection_count) is 1 when the rate is at least min_detection_rate and the fold change "
        "at least min_fold_change (both thresholds rounded to float32; a NaN passes neither), "
        "else 0. Runs in a team of the smaller of num_threads and the cell types (the runtime's "
        "maximum for 0). Returns None. Raises ValueError for outputs of another shape or inputs "
        "shorter than the cell types or genes.";

    static Ref call(Args a) {
        DetectionArgs in(a);
        // Thresholds are rounded to float32 here, before any shape check. The comparisons then
        // happen in single precision against the float32 rates and folds.
        float min_detection_rate = to_float(a[4]);
        float min_fold_change = to_float(a[5]);
        View<float, 2> detection_rate(a[6]);
        View<float, 2> fold_change(a[7]);
        View<Byte, 2> is_pareto(a[8]);
        uint32_t num_threads = to_uint32(a[9]);
        if (in.nothing_to_do()) return none();
        in.check(true);
        in.check_output("detection_rate", detection_rate.rows(), detection_rate.cols());
        in.check_output("fold_change", fold_change.rows(), fold_change.cols());
        // All three outputs share detection_count's shape, so one row-major offset indexes each of
        // them.
        in.check_output("is_pareto", is_pareto.rows(), is_pareto.cols());

        // Flags are written for every gene, 1 or 0, so is_pareto's earlier contents are
        // overwritten rather than combined.
        detection_team<MarkerOutputs::candidates>(
            in.counts(), in.num_cell_types(), num_threads, detection_rate.data(),
            fold_change.data(), flag_bytes(is_pareto), min_detection_rate, min_fold_change);
        return none();
    }
};

// ---- Pareto front ----------------------------------------------------------------------------------

struct ParetoFront {
    static constexpr const char* name = "pareto_front";
    static constexpr const char* params[] = {"detection_rate", "fold_change", "is_pareto",
                                             "num_threads"};
    static constexpr const char* doc =
        "Reduces the flagged genes of every cell type (row) to their Pareto front in detection "
        "rate and fold change (float32, cell types x genes, taken as writable views but only "
        "read): a flag of is_pareto (one-byte elements, same shape) is set to 0 when another gene "
        "is at least as high on both values (among identical pairs the highest index stays). "
        "num_threads 1 runs the serial sweep, which compares only with genes still flagged; any "
        "other value decides every flag against all genes of its row in a team of that many "
        "threads (the runtime's maximum for 0). Surviving flags keep their byte. Returns None. "
        "Raises ValueError for arrays of different shapes.";

    // The flags given in is_pareto are the candidates. Only set flags are cleared, so a gene must
    // already be flagged to survive.
    static Ref call(Args a) {
        View<float, 2> detection_rate(a[0]);
        View<float, 2> fold_change(a[1]);
        View<Byte, 2> is_pareto(a[2]);
        uint32_t num_threads = to_uint32(a[3]);
        uint64_t rows = detection_rate.rows(), cols = detection_rate.cols();
        // An empty detection_rate returns before the other shapes are compared, so mismatched
        // fold_change or is_pareto arrays pass in that case.
        if (rows == 0 || cols == 0) return none();
        check_same_shape("fold_change", fold_change.rows(), fold_change.cols(), "detection_rate",
                         rows, cols);
        check_same_shape("is_pareto", is_pareto.rows(), is_pareto.cols(), "detection_rate", rows,
                         cols);

        const float* rate = detection_rate.data();
        const float* fold = fold_change.data();
        uint8_t* flags = flag_bytes(is_pareto);
        // Only exactly 1 takes the serial sweep. 0 goes to the team below and becomes the
        // runtime's maximum.
        if (num_threads == 1) {
            // Row r starts at element r * cols in each array. For example, row 2 of a 4 x 5 array
            // starts at element 10.
            for (uint64_t r = 0; r < rows; ++r)
                kg::pareto_row_serial(rate + r * cols, fold + r * cols, flags + r * cols, cols);
            return none();
        }
        // Rows past the team's last worker would get nothing: no more workers than rows.
        uint32_t workers = team_clamped(team_maximum(num_threads), rows);
        // Each row belongs to exactly one worker, and a row's decisions read and write only that
        // row. Workers therefore never touch the same flags.
        parallel_region(workers, [&](Worker& w) {
            Range<uint64_t> mine = w.static_range<uint64_t>(rows);
            for (uint64_t r = mine.begin; r < mine.end; ++r)
                kg::pareto_row_independent(rate + r * cols, fold + r * cols, flags + r * cols, cols);
        });
        return none();
    }
};

void exec_groupstat(PyObject* module) {
    // The kernel entry points are bound before any function is added. A binding failure stops
    // start-up before the module gains functions.
    bind_exports(kernel_module_path, {Export::get_thread_offset}, groupstat_kernel);
    // Functions are added in this order; the groupby counting and summing functions sit between
    // the detection functions and pareto_front.
    add_function<GetDetectionRate>(module);
    add_function<GetDetectionRateAndFoldChange>(module);
    add_function<GetDetectionRateAndFoldChangeAndParetoCandidates>(module);
    add_groupby_getnnz_csc(module);
    add_groupby_getnnz_csc_for_gene_subset(module);
    add_groupby_getnnz_and_total_csc_for_gene_subset(module);
    add_groupby_getnnz_csr(module);
    add_groupby_getnnz_csr_for_gene_subset(module);
    add_groupby_getnnz_and_total_csr_for_gene_subset(module);
    add_groupby_sum_csr(module);
    add_groupby_sum_csc(module);
    add_function<ParetoFront>(module);
}

}  // namespace

}  // namespace tamul::groupstat

// Registers groupstat with exec_groupstat as its start-up function and this text as the module's
// description.
TAMUL_DEFINE_MODULE(groupstat, tamul::groupstat::exec_groupstat,
                    "Pseudobulk sums and stored-entry counts per group of cells, and marker-gene "
                    "detection rates, fold changes and their Pareto front.")
