#pragma once
// CSR to CSC: every column of the result lists its entries in ascending row order, entries of
// one row in one column in their order within the row. Values are moved as words.
//
// Serial form: count per column into Bp, prefix sums, scatter row by row with Bp as the
// running slot of each column, shift Bp back to column starts.
// Parallel form, over T workers that each own one row range (rows split by stored entries):
//   1. count_columns: worker t counts its entries per column into its own counts;
//   2. column_totals: Bp[c] = the sum over workers of counts[t][c];
//   3. exclusive prefix sums of Bp (prefix_sums) and Bp[n_col] = nnz;
//   4. column_offsets: offsets[t][c] = Bp[c] + the counts of workers before t in column c;
//   5. scatter: worker t writes its rows through its own offsets.
// Row ranges ascend with the worker number and each worker's slots of a column follow those
// of all lower workers, so every column comes out in ascending row order, as in the serial
// form.

#include <cstdint>
#include <type_traits>
#include <vector>

#include "kernels/common/span.hpp"
#include "kernels/csr/common.hpp"

namespace tamul::kern::csr {

// Per-worker column counters. As wide as the index type, so that one worker's entries of one
// column can never wrap them.
template <class I>
using ColumnCount = std::make_unsigned_t<I>;

// Exclusive prefix sums of Bp[0 .. n_col - 1] in place.
template <class I>
inline void prefix_sums(I* Bp, uint64_t n_col) {
    I cumsum = 0;
    for (uint64_t c = 0; c < n_col; ++c) {
        I count = Bp[c];
        Bp[c] = cumsum;
        cumsum += count;
    }
}

// Serial form. Returns false when a signal handler raised (Bp then holds running slots, not
// column starts, and Bi / Bx are partly written).
// Requires: Ap[0] = 0, Ap non-decreasing up to nnz = Ap[n_row] <= the lengths of Aj and Ax;
// every Aj[k], k < nnz, in [0, n_col); Bp holds n_col + 1, Bi and Bx nnz elements.
template <class I, class W, class Control>
inline bool tocsc_serial(uint64_t n_row,
                         uint64_t n_col,
                         const I* Ap,  // in: n_row + 1
                         const I* Aj,  // in: nnz
                         const W* Ax,  // in: nnz
                         I* Bp,        // out: n_col + 1
                         I* Bi,        // out: nnz
                         W* Bx,        // out: nnz
                         Control& control) {
    uint64_t nnz = static_cast<uint64_t>(Ap[n_row]);
    for (uint64_t c = 0; c < n_col; ++c) Bp[c] = 0;
    for (uint64_t k = 0; k < nnz; ++k) Bp[Aj[k]]++;
    prefix_sums(Bp, n_col);
    Bp[n_col] = static_cast<I>(nnz);
    for (uint64_t r = 0; r < n_row; ++r) {
        I end = Ap[r + 1];
        for (I jj = Ap[r]; jj < end; ++jj) {
            I c = Aj[jj];
            I dest = Bp[c];
            Bi[dest] = static_cast<I>(r);
            Bx[dest] = Ax[jj];
            Bp[c] = dest + 1;
        }
        if (signal_due(r) && !control.check_signals()) return false;
    }
    for (uint64_t c = n_col; c > 0; --c) Bp[c] = Bp[c - 1];
    Bp[0] = 0;
    return true;
}

// Step 1 for one worker over rows [first, end): sizes `counts` to n_col zeros and counts the
// worker's entries per column. Returns the first position whose column lies outside
// [0, n_col), or Ap[end] when there is none; entries at and after it are not counted.
// Requires: the rows' pointers are non-decreasing and within Aj.
template <class I>
inline uint64_t count_columns(const I* Ap,  // in
                              const I* Aj,  // in
                              uint64_t first,
                              uint64_t end,
                              uint64_t n_col,
                              std::vector<ColumnCount<I>>& counts) {  // out
    counts.assign(n_col, 0);
    ColumnCount<I>* cnt = counts.data();
    uint64_t k_end = static_cast<uint64_t>(Ap[end]);
    for (uint64_t k = static_cast<uint64_t>(Ap[first]); k < k_end; ++k) {
        uint64_t c = as_position(Aj[k]);
        if (c >= n_col) return k;
        cnt[c]++;
    }
    return k_end;
}

// Step 2 for the columns [c0, c1).
template <class I>
inline void column_totals(const std::vector<std::vector<ColumnCount<I>>>& counts,
                          uint64_t c0,
                          uint64_t c1,
                          I* Bp) {  // out
    for (uint64_t c = c0; c < c1; ++c) Bp[c] = 0;
    for (const auto& worker : counts)
        for (uint64_t c = c0; c < c1; ++c) Bp[c] += static_cast<I>(worker[c]);
}

// Step 4 for the columns [c0, c1).
template <class I>
inline void column_offsets(const std::vector<std::vector<ColumnCount<I>>>& counts,
                           uint64_t c0,
                           uint64_t c1,
                           const I* Bp,  // in: column starts
                           std::vector<std::vector<I>>& offsets) {  // out: sized n_col each
    for (uint64_t c = c0; c < c1; ++c) offsets[0][c] = Bp[c];
    for (size_t t = 1; t < counts.size(); ++t) {
        const ColumnCount<I>* before = counts[t - 1].data();
        const I* prev = offsets[t - 1].data();
        I* cur = offsets[t].data();
        for (uint64_t c = c0; c < c1; ++c) cur[c] = prev[c] + static_cast<I>(before[c]);
    }
}

// Step 5 for one worker over rows [first, end), through its own offsets. Signal checks follow
// row r (its number in the matrix) when r is 8191 modulo 8192; when a check fails the worker
// stops, while a worker that only sees another's failure finishes its rows.
// Thread-safety: the slots a worker's offsets designate are its own.
template <class I, class W, class Control>
inline void scatter(const I* Ap,  // in
                    const I* Aj,  // in
                    const W* Ax,  // in
                    uint64_t first,
                    uint64_t end,
                    I* offsets,  // inout: n_col
                    I* Bi,       // out
                    W* Bx,       // out
                    Control& control) {
    for (uint64_t r = first; r < end; ++r) {
        I row_end = Ap[r + 1];
        for (I jj = Ap[r]; jj < row_end; ++jj) {
            I c = Aj[jj];
            I dest = offsets[c];
            Bi[dest] = static_cast<I>(r);
            Bx[dest] = Ax[jj];
            offsets[c] = dest + 1;
        }
        if (signal_due(r) && control.keep_going() && !control.check_signals()) return;
    }
}

}  // namespace tamul::kern::csr
