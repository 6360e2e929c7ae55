// csr_column_index1 and csr_column_index2: column selection of a CSR matrix in two passes.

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

// Describes csr_column_index1 for add_function. call is instantiated for each pair in variants,
// and the deciders name the arguments whose array types choose the pair: col_idxs at position 1
// and Ap at position 4.
struct ColumnIndex1 {
    static constexpr const char* name = "csr_column_index1";
    static constexpr const char* doc =
        "Pass 1 of selecting columns col_idxs of a CSR matrix (Ap, Aj): counts how often each "
            "column is selected, writes the result's row pointers Bp and turns the counts into end"
            " offsets in col_offsets. The caller then allocates Bj and Bx with Bp[n_row] elements "
            "and calls csr_column_index2. Returns None. Raises ValueError or IndexError for arrays"
            " that do not fit or columns out of range.";
    static constexpr const char* params[] = {"n_idx", "col_idxs",    "n_row", "n_col",      "Ap",
                                             "Aj",    "col_offsets", "Bp",    "num_threads"};
    // col_idxs (selection type), Ap (index type).
    static constexpr Decider deciders[] = {{1, 1}, {4, 1}};
    using variants = Product<SelectionTypes, IndexTypes>;

    template <class S, class I>
    static Ref call(Args a) {
        uint32_t n_idx = to_uint32(a[0]);
        View<const S> col_idxs(a[1]);
        uint32_t n_row = to_uint32(a[2]);
        uint32_t n_col = to_uint32(a[3]);
        View<const I> Ap(a[4]);
        View<const I> Aj(a[5]);
        View<I> col_offsets(a[6]);
        View<I> Bp(a[7]);
        uint32_t num_threads = to_uint32(a[8]);

        // The lengths and the selection are vouched for before the first write; the rows as
        // they are read (selection_pass1 puts everything back if one is refused).
        require_length("col_idxs", col_idxs.size(), n_idx);
        // n_row is widened before the + 1, so n_row = 4,294,967,295 asks for 4,294,967,296
        // pointers instead of wrapping to 0.
        require_length("Ap", Ap.size(), uint64_t{n_row} + 1);
        require_length("col_offsets", col_offsets.size(), n_col);
        require_length("Bp", Bp.size(), uint64_t{n_row} + 1);
        // The end offsets written into col_offsets, of type I, reach n_idx once every selection is
        // counted, so n_idx must fit I. With 32-bit I, n_idx = 3,000,000,000 exceeds 2,147,483,647
        // and is refused.
        if (uint64_t{n_idx} > static_cast<uint64_t>(std::numeric_limits<I>::max()))
            raise(PyExc_OverflowError, "n_idx is %s, more selections than the index type can count",
                  thousands(uint64_t{n_idx}).c_str());
        uint32_t team = team_clamped(num_threads, n_row);
        check_selection("col_idxs", col_idxs.cspan(), n_idx, n_col, "columns of A", team);
        // A null row list, with n_row as its count, stands where csr_outer_index1 passes its
        // row_indices. The pointer span is cut to n_row + 1 entries whatever Ap's length.
        selection_pass1(static_cast<const uint32_t*>(nullptr), n_row, col_idxs.cspan(), n_idx,
                        n_col, Span<const I>{Ap.data(), uint64_t{n_row} + 1}, Aj.cspan(),
                        col_offsets.span(), Bp.span(), team);
        return none();
    }
};

// Describes csr_column_index2. The types come from col_offsets (index) and Ax (value word); values
// are moved as words, so no arithmetic on them is needed.
struct ColumnIndex2 {
    static constexpr const char* name = "csr_column_index2";
    static constexpr const char* doc =
        "Pass 2 of column selection: from col_order (selection positions grouped by column) "
            "and col_offsets of pass 1, writes the result's column indices Bj and values Bx (moved"
            " as words, bit for bit). Returns None. Raises ValueError for arrays that do not fit.";
    static constexpr const char* params[] = {
        "col_order", "col_offsets", "nnz", "Ap", "Aj", "Ax", "Bp", "Bj", "Bx", "num_threads"};
    // col_offsets (index type), Ax (value word).
    static constexpr Decider deciders[] = {{1, 1}, {5, 1}};
    using variants = Product<IndexTypes, WordTypes>;

    template <class I, class W>
    static Ref call(Args a) {
        View<const int64_t> col_order(a[0]);
        View<const I> col_offsets(a[1]);
        I nnz = to_scalar<I>(a[2]);
        View<const I> Ap(a[3]);
        View<const I> Aj(a[4]);
        View<const W> Ax(a[5]);
        View<I> Bp(a[6]);
        View<I> Bj(a[7]);
        View<W> Bx(a[8]);
        uint32_t num_threads = to_uint32(a[9]);

        // Pass 2 takes no n_row or n_col: the row count comes from Ap's length and the column
        // count from col_offsets.
        uint64_t n_row = rows_of("Ap", Ap.cspan());
        uint64_t n_col = col_offsets.size();
        // Entries are read as (Aj, Ax) pairs, so the shorter array bounds how many can be read;
        // the Bj and Bx pair written is bounded the same way.
        uint64_t stored = std::min(Aj.size(), Ax.size());
        uint64_t capacity = std::min(Bj.size(), Bx.size());
        uint32_t team = team_clamped(num_threads, n_row);

        // Offsets, output pointers and the entries read are vouched for before the first
        // write; a stored column beyond col_offsets is refused where it is met.
        uint64_t j = csr::first_bad_offset(col_offsets.data(), n_col, col_order.size());
        if (j < n_col)
            raise(PyExc_ValueError, "col_offsets[%s] is %s, outside the %s positions of col_order",
                  thousands(j).c_str(), number(col_offsets[j]).c_str(),
                  thousands(col_order.size()).c_str());
        check_output_pointers(Bp.cspan(), n_row, capacity);
        // limit is handed to the serial kernel, and the kernel's returned count is compared with
        // limit afterwards.
        uint64_t limit = static_cast<uint64_t>(Bp[n_row]);

        if (team <= 1) {
            // A zero or negative nnz reads no entries. nnz = -5 gives entries = 0, so the
            // selection fills nothing and any Bp[n_row] above 0 is refused below.
            if (nnz > 0 && static_cast<uint64_t>(nnz) > stored)
                raise(PyExc_ValueError, "nnz is %s, more than the %s entries of Aj and Ax",
                      number(nnz).c_str(), thousands(stored).c_str());
            uint64_t entries = nnz > 0 ? static_cast<uint64_t>(nnz) : 0;
            SerialControl control;
            // The serial kernel walks the first entries of Aj and Ax directly, not row by row
            // through Ap, and returns how many places it wrote.
            int64_t written = csr::column_emit_serial(Aj.data(), Ax.data(), col_offsets.data(),
                                                      n_col, col_order.data(), entries, Bj.data(),
                                                      Bx.data(), limit, control);
            control.finish();
            // Example: Bp[n_row] = 10 while the selection fills 7 places raises ValueError.
            if (static_cast<uint64_t>(written) != limit)
                raise(PyExc_ValueError,
                      "Bp[%s] is %s, more than the %s entries the selection fills",
                      thousands(n_row).c_str(), number(Bp[n_row]).c_str(),
                      thousands(static_cast<uint64_t>(written)).c_str());
            return none();
        }
        // Unlike the serial branch, the workers walk A row by row through Ap, so Ap's pointers are
        // checked against stored first.
        check_listed_pointers(Span<const I>{Ap.data(), n_row + 1}, Aj.cspan(),
                              static_cast<const uint32_t*>(nullptr), n_row, stored);
        // bounds holds team + 1 row numbers; worker w takes rows bounds[w] up to bounds[w + 1].
        std::vector<uint32_t> bounds = row_boundaries(Span<const I>{Ap.data(), n_row + 1}, team);
        parallel_region(team,
                        [&](Worker& w) {
                            csr::column_emit_rows(Ap.data(), Aj.data(), Ax.data(),
                                                  col_offsets.data(), n_col, col_order.data(),
                                                  Bp.data(), Bj.data(), Bx.data(),
                                                  bounds[w.index()], bounds[w.index() + 1], w);
                        },
                        {.checks_signals = true});
        return none();
    }
};

}  // namespace

void add_csr_column_index1(PyObject* module) { add_function<ColumnIndex1>(module); }
void add_csr_column_index2(PyObject* module) { add_function<ColumnIndex2>(module); }

}  // namespace tamul::csrkit
