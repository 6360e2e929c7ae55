// csr_outer_index1 and csr_outer_index2: rows-by-columns selection of a CSR matrix in two
// passes.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernels/csr/select.hpp"
#include "modules/csrkit.hpp"
#include "modules/csrkit_select.hpp"

namespace tamul::csrkit {

using namespace tamul::py;
namespace csr = tamul::kern::csr;

namespace {

// Describes csr_outer_index1. Three deciders choose the row list type, the column list type and
// the index type from row_indices, col_indices and Ap.
struct OuterIndex1 {
    static constexpr const char* name = "csr_outer_index1";
    static constexpr const char* doc =
        "Pass 1 of cutting a CSR matrix by a list of rows and a list of columns at once: "
            "counts how often each column is selected, writes the result's row pointers Bp and the"
            " end offsets col_offsets. Returns None. Raises ValueError or IndexError for arrays "
            "that do not fit or indices out of range.";
    static constexpr const char* params[] = {"row_indices", "col_indices", "num_columns",
                                             "Ap",          "Aj",          "col_offsets",
                                             "Bp",          "num_threads"};
    // row_indices, col_indices (selection types), Ap (index type).
    static constexpr Decider deciders[] = {{0, 1}, {1, 1}, {3, 1}};
    using variants = Product<SelectionTypes, SelectionTypes, IndexTypes>;

    template <class R, class S, class I>
    static Ref call(Args a) {
        View<const R> row_indices(a[0]);
        View<const S> col_indices(a[1]);
        uint32_t num_columns = to_uint32(a[2]);
        View<const I> Ap(a[3]);
        View<const I> Aj(a[4]);
        View<I> col_offsets(a[5]);
        View<I> Bp(a[6]);
        uint32_t num_threads = to_uint32(a[7]);

        // A's row count comes from Ap's length; row_indices are checked against it below.
        uint64_t n_row = rows_of("Ap", Ap.cspan());
        uint64_t m = row_indices.size();
        // Both lists are capped at 4,294,967,295 elements, so a list of 4,294,967,296 is refused
        // before anything else is checked.
        if (m > UINT32_MAX || col_indices.size() > UINT32_MAX)
            raise(PyExc_ValueError,
                  "row_indices and col_indices hold at most 4,294,967,295 elements");
        require_length("col_offsets", col_offsets.size(), num_columns);
        // The result has one row per entry of row_indices, so Bp needs m + 1 pointers.
        require_length("Bp", Bp.size(), m + 1);
        // col_offsets, of type I, ends at the number of column selections, so that number must fit
        // I.
        if (col_indices.size() > static_cast<uint64_t>(std::numeric_limits<I>::max()))
            raise(PyExc_OverflowError,
                  "col_indices holds %s elements, more than the index type can count",
                  thousands(col_indices.size()).c_str());
        // Here the team is bounded by the m selected rows, the rows this pass walks.
        uint32_t team = team_clamped(num_threads, m);
        // The lengths and both lists are vouched for before the first write; the rows as they
        // are read (selection_pass1 puts everything back if one is refused).
        check_selection("row_indices", row_indices.cspan(), m, n_row, "rows of A", team);
        check_selection("col_indices", col_indices.cspan(), col_indices.size(), num_columns,
                        "columns of A", team);
        // Unlike csr_column_index1, which passes a null row list and n_row, this call passes
        // row_indices with m, and the whole of Ap.
        selection_pass1(row_indices.data(), m, col_indices.cspan(), col_indices.size(), num_columns,
                        Ap.cspan(), Aj.cspan(), col_offsets.span(), Bp.span(), team);
        return none();
    }
};

// Describes csr_outer_index2. Its types come from row_indices, col_offsets and Ax; values move as
// words.
struct OuterIndex2 {
    static constexpr const char* name = "csr_outer_index2";
    static constexpr const char* doc =
        "Pass 2 of the outer selection: writes the result's column indices Bj and values Bx "
            "(bit for bit) from col_order and the col_offsets of pass 1. Returns None. Raises "
            "ValueError for arrays that do not fit.";
    static constexpr const char* params[] = {"row_indices", "col_order", "col_offsets", "nnz",
                                             "Ap",          "Aj",        "Ax",          "Bp",
                                             "Bj",          "Bx",        "num_threads"};
    // row_indices (selection type), col_offsets (index type), Ax (value word).
    static constexpr Decider deciders[] = {{0, 1}, {2, 1}, {6, 1}};
    using variants = Product<SelectionTypes, IndexTypes, WordTypes>;

    template <class R, class I, class W>
    static Ref call(Args a) {
        View<const R> row_indices(a[0]);
        View<const int64_t> col_order(a[1]);
        View<const I> col_offsets(a[2]);
        to_scalar<I>(a[3]);  // nnz: range-checked, otherwise unused
        View<const I> Ap(a[4]);
        View<const I> Aj(a[5]);
        View<const W> Ax(a[6]);
        View<I> Bp(a[7]);
        View<I> Bj(a[8]);
        View<W> Bx(a[9]);
        uint32_t num_threads = to_uint32(a[10]);

        uint64_t n_row = rows_of("Ap", Ap.cspan());
        uint64_t m = row_indices.size();
        uint64_t n_col = col_offsets.size();
        uint64_t stored = std::min(Aj.size(), Ax.size());
        // The team is bounded by A's rows, not by the selected rows.
        uint32_t team = team_clamped(num_threads, n_row);

        // The row list is checked again because this pass reads Ap at every listed row.
        check_selection("row_indices", row_indices.cspan(), m, n_row, "rows of A", team);
        uint64_t j = csr::first_bad_offset(col_offsets.data(), n_col, col_order.size());
        if (j < n_col)
            raise(PyExc_ValueError, "col_offsets[%s] is %s, outside the %s positions of col_order",
                  thousands(j).c_str(), number(col_offsets[j]).c_str(),
                  thousands(col_order.size()).c_str());
        // Bp here holds one row per selected row, m in all, and is checked against the shorter of
        // Bj and Bx.
        check_output_pointers(Bp.cspan(), m, std::min(Bj.size(), Bx.size()));
        // Only the pointers of listed rows are checked against stored, since only those rows are
        // read.
        check_listed_pointers(Ap.cspan(), Aj.cspan(), row_indices.data(), m, stored);

        // The lambda's control is generic, so one body serves both the SerialControl of the serial
        // branch and each Worker. stored is passed so the kernel knows how many (Aj, Ax) pairs
        // exist.
        auto emit = [&](uint64_t begin, uint64_t end, auto& control) {
            csr::outer_emit_rows(row_indices.data(), Ap.data(), Aj.data(), Ax.data(), stored,
                                 col_offsets.data(), n_col, col_order.data(), Bp.data(), Bj.data(),
                                 Bx.data(), begin, end, control);
        };
        if (team <= 1) {
            SerialControl control;
            // The serial branch covers all m selected rows; with m = 0 it calls emit on an empty
            // range.
            emit(0, m, control);
            control.finish();
            return none();
        }
        // With no selected rows there is nothing to split, so no region is started.
        if (m == 0) return none();
        parallel_region(team,
                        [&](Worker& w) {
                            // static_range sees only m, so it splits the selected rows by count,
                            // not by how many entries each row holds. Bp from pass 1 fixes where
                            // each row writes.
                            Range<uint64_t> r = w.static_range<uint64_t>(m);
                            emit(r.begin, r.end, w);
                        },
                        {.checks_signals = true});
        return none();
    }
};

}  // namespace

void add_csr_outer_index1(PyObject* module) { add_function<OuterIndex1>(module); }
void add_csr_outer_index2(PyObject* module) { add_function<OuterIndex2>(module); }

}  // namespace tamul::csrkit
