#pragma once
// Row selection by list and by slice, with and without format flags. Included by
// csrkit_rows.cpp (plain forms) and csrkit_rows_check.cpp (_check forms), so that the two
// halves of the variant table compile in parallel.

#include <algorithm>
#include <cstdint>

#include "kernels/csr/rows.hpp"
#include "modules/csrkit_common.hpp"
#include "support/function.hpp"
#include "support/parallel.hpp"
#include "support/scalars.hpp"
#include "support/views.hpp"

namespace tamul::csrkit::rows {

using namespace tamul::py;
namespace csr = tamul::kern::csr;

// Refuses a selection the copy must not follow: a chosen row outside A (IndexError), a chosen
// row whose pointers run backwards or past Aj or Ax, or a Bp that does not hold the chosen
// rows' lengths from 0 or does not fit Bj and Bx (ValueError). Nothing has been written.
// Takes the lengths of Aj, Ax, Bj and Bx, not their views, so that it is compiled once per
// index type and row source rather than once per word width too.
template <class I, class RowAt>
void check_selection(const char* list_name,
                     const RowAt& row_at,
                     uint64_t n,
                     const View<const I>& Ap,
                     uint64_t Aj_size,
                     uint64_t Ax_size,
                     const View<I>& Bp,
                     uint64_t Bj_size,
                     uint64_t Bx_size,
                     uint32_t team) {
    uint64_t n_rows = Ap.size() ? Ap.size() - 1 : 0;
    uint64_t limit = std::min(Aj_size, Ax_size);
    require_length("Bp", Bp.size(), n + 1);
    if (Bp[0] != 0) raise(PyExc_ValueError, "Bp[0] is %s, not 0", number(Bp[0]).c_str());
    uint64_t i = first_fault(team, n, [&](uint64_t begin, uint64_t end) {
        return csr::first_selection_fault(row_at, begin, end, Ap.data(), n_rows, limit,
                                          Bp.data());
    });
    if (i < n) {
        switch (csr::selection_fault(row_at, i, Ap.data(), n_rows, limit, Bp.data())) {
            case csr::RowFault::row_out_of_range:
                if constexpr (requires { row_at.rows; })
                    raise(PyExc_IndexError, "%s[%s] is %s, outside the %s rows of A", list_name,
                          thousands(i).c_str(), number(row_at.rows[i]).c_str(),
                          thousands(n_rows).c_str());
                [[fallthrough]];
            case csr::RowFault::bad_row: {
                uint64_t r = row_at(i);
                raise(PyExc_ValueError,
                      "row %s of A runs from Ap[%s] = %s to %s, outside the %s entries of Aj "
                      "and Ax",
                      thousands(r).c_str(), thousands(r).c_str(), number(Ap[r]).c_str(),
                      number(Ap[r + 1]).c_str(), thousands(limit).c_str());
            }
            default: {
                uint64_t r = row_at(i);
                raise(PyExc_ValueError,
                      "Bp[%s] - Bp[%s] is %s, not the %s entries of row %s of A",
                      thousands(i + 1).c_str(), thousands(i).c_str(),
                      number(int64_t(uint64_t(Bp[i + 1]) - uint64_t(Bp[i]))).c_str(),
                      thousands(csr::as_position(Ap[r + 1]) - csr::as_position(Ap[r])).c_str(),
                      thousands(r).c_str());
            }
        }
    }
    uint64_t total = csr::as_position(Bp[n]);
    require_length("Bj", Bj_size, total);
    require_length("Bx", Bx_size, total);
}

// Runs the copy serially (team <= 1, lock held) or in one region of `team` workers over
// static shares of the n positions, and returns the flags of the copied rows.
template <bool with_flags, bool key_on_row, class I, class W, class RowAt>
csr::LocalFlags copy(uint32_t team,
                     const RowAt& row_at,
                     uint64_t n,
                     const View<const I>& Ap,
                     const View<const I>& Aj,
                     const View<const W>& Ax,
                     const View<I>& Bp,
                     const View<I>& Bj,
                     const View<W>& Bx) {
    if (team <= 1) {
        SerialControl control;
        csr::LocalFlags flags;
        csr::copy_rows<with_flags, key_on_row>(row_at, 0, n, Ap.data(), Aj.data(), Ax.data(),
                                               Bp.data(), Bj.data(), Bx.data(), flags, control);
        control.finish();
        return flags;
    }
    csr::SharedFlags shared;
    parallel_region(
        team,
        [&](Worker& w) {
            Range<uint64_t> r = w.static_range<uint64_t>(n);
            csr::LocalFlags flags;
            csr::copy_rows<with_flags, false>(row_at, r.begin, r.end, Ap.data(), Aj.data(),
                                              Ax.data(), Bp.data(), Bj.data(), Bx.data(), flags,
                                              w);
            shared.merge(flags);
        },
        {.checks_signals = true, .work = n + csr::as_position(Bp[n])});
    return shared.get();
}

template <bool with_flags>
struct RowIndex {
    static constexpr const char* name = with_flags ? "csr_row_index_check" : "csr_row_index";
    static constexpr const char* doc =
        with_flags
            ? "As csr_row_index, and also returns the format flags (sorted, canonical) of the "
              "copied rows."
            : "Builds a CSR matrix from chosen rows of (Ap, Aj, Ax): row i of the result is row "
              "rows[i], copied in stored order into Bj and Bx (values as words, bit for bit) at "
              "the row pointers Bp the caller computed. Returns None. Raises IndexError for a row "
              "out of range and ValueError for arrays that do not fit.";
    static constexpr const char* params[] = {"n_row_idx", "rows", "Ap", "Aj", "Ax",
                                             "Bp",        "Bj",   "Bx", "num_threads"};
    static constexpr Decider deciders[] = {{1, 1}, {2, 1}, {4, 1}};
    using variants = Product<SelectionTypes, IndexTypes, WordTypes>;

    template <class R, class I, class W>
    static Ref call(Args a) {
        uint64_t n = to_uint32(a[0]);
        View<const R> rows(a[1]);
        View<const I> Ap(a[2]);
        View<const I> Aj(a[3]);
        View<const W> Ax(a[4]);
        View<I> Bp(a[5]);
        View<I> Bj(a[6]);
        View<W> Bx(a[7]);
        uint32_t num_threads = to_uint32(a[8]);

        csr::LocalFlags flags;
        if (n > 0) {
            require_length("rows", rows.size(), n);
            uint32_t team = team_clamped(num_threads, n);
            csr::RowList<R> row_at{rows.data()};
            check_selection("rows", row_at, n, Ap, Aj.size(), Ax.size(), Bp, Bj.size(), Bx.size(),
                            team);
            flags = copy<with_flags, false>(team, row_at, n, Ap, Aj, Ax, Bp, Bj, Bx);
        }
        if constexpr (with_flags) return format_flags(flags);
        else return none();
    }
};

template <bool with_flags>
struct RowSlice {
    static constexpr const char* name = with_flags ? "csr_row_slice_check" : "csr_row_slice";
    static constexpr const char* doc =
        with_flags
            ? "As csr_row_slice, and also returns the format flags (sorted, canonical) of the "
              "copied rows."
            : "As csr_row_index, with the rows that range(start, stop, step) yields. Returns None.";
    static constexpr const char* params[] = {"start", "stop", "step", "Ap", "Aj",
                                             "Ax",    "Bp",   "Bj",   "Bx", "num_threads"};
    static constexpr Decider deciders[] = {{3, 1}, {5, 1}};
    using variants = Product<IndexTypes, WordTypes>;

    template <class I, class W>
    static Ref call(Args a) {
        int32_t start = to_int32(a[0]);
        int32_t stop = to_int32(a[1]);
        int32_t step = to_int32(a[2]);
        View<const I> Ap(a[3]);
        View<const I> Aj(a[4]);
        View<const W> Ax(a[5]);
        View<I> Bp(a[6]);
        View<I> Bj(a[7]);
        View<W> Bx(a[8]);
        uint32_t num_threads = to_uint32(a[9]);

        // The plain form walks Python's range, which refuses a step of 0 before anything.
        if constexpr (!with_flags)
            if (step == 0) raise(PyExc_ValueError, "range() arg 3 must not be zero");
        uint64_t n = csr::slice_length(start, stop, step);
        csr::LocalFlags flags;
        if (n > 0) {
            // First and last row, in 64 bits, before any copy.
            int64_t first = start;
            int64_t last = first + static_cast<int64_t>(n - 1) * step;
            int64_t low = std::min(first, last), high = std::max(first, last);
            uint64_t n_rows = Ap.size() ? Ap.size() - 1 : 0;
            if (low < 0)
                raise(PyExc_OverflowError, "can't convert negative value to %.200s",
                      "unsigned int");
            if (static_cast<uint64_t>(high) >= n_rows)
                raise(PyExc_IndexError, "row %s of the slice is outside the %s rows of A",
                      thousands(static_cast<uint64_t>(high)).c_str(), thousands(n_rows).c_str());
            uint32_t team = team_clamped(num_threads, n);
            csr::RowStep row_at{static_cast<uint32_t>(start), static_cast<uint32_t>(step)};
            check_selection("slice", row_at, n, Ap, Aj.size(), Ax.size(), Bp, Bj.size(), Bx.size(),
                            team);
            // The plain serial form keys its signal checks on the row number, like a walk over
            // the range; every other form on the position.
            if (!with_flags && team <= 1)
                flags = copy<with_flags, true>(team, row_at, n, Ap, Aj, Ax, Bp, Bj, Bx);
            else
                flags = copy<with_flags, false>(team, row_at, n, Ap, Aj, Ax, Bp, Bj, Bx);
        }
        if constexpr (with_flags) return format_flags(flags);
        else return none();
    }
};

}  // namespace tamul::csrkit::rows
