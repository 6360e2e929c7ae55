#pragma once
// Row selection: row i of B is a copy of the i-th chosen row of A, entries in stored order,
// values moved as words. The chosen rows come from a list (RowList) or from a range with a
// step (RowStep); B's row pointers are the caller's and are only read.

#include <cstdint>
#include <cstring>

#include "kernels/common/span.hpp"
#include "kernels/csr/common.hpp"

namespace tamul::kern::csr {

// Chosen rows from a list of row numbers of any selection type.
template <class R>
struct RowList {
    const R* rows;
    // Whether position i names a row of A; the list is read at its full width.
    bool valid(uint64_t i, uint64_t n_rows) const { return in_range(rows[i], n_rows); }
    uint64_t operator()(uint64_t i) const { return static_cast<uint64_t>(rows[i]); }
};

// Chosen rows start, start + step, ... in unsigned 32-bit arithmetic. The caller vouches for
// the first and the last row, and so for every row between them.
struct RowStep {
    uint32_t start;
    uint32_t step;
    bool valid(uint64_t, uint64_t) const { return true; }
    uint64_t operator()(uint64_t i) const {
        return static_cast<uint32_t>(start + static_cast<uint32_t>(i) * step);
    }
};

enum class RowFault {
    none,
    row_out_of_range,  // a chosen row is not a row of A
    bad_row,           // the chosen row's pointers run backwards or past Aj / Ax
    bad_output,        // Bp does not follow the chosen rows' lengths
};

// What is wrong with position i of a selection, checked in the order the copy relies on it.
// `limit` is the shorter length of Aj and Ax. Bp[0] = 0 is the caller's to check.
// Requires: Ap holds n_rows + 1 elements, Bp at least i + 2.
template <class I, class RowAt>
inline RowFault selection_fault(const RowAt& row_at,
                                uint64_t i,
                                const I* Ap,  // in: n_rows + 1
                                uint64_t n_rows,
                                uint64_t limit,
                                const I* Bp) {  // in
    if (!row_at.valid(i, n_rows)) return RowFault::row_out_of_range;
    uint64_t r = row_at(i);
    if (!row_inside(Ap, r, limit)) return RowFault::bad_row;
    uint64_t len = as_position(Ap[r + 1]) - as_position(Ap[r]);
    uint64_t b0 = as_position(Bp[i]), b1 = as_position(Bp[i + 1]);
    if (b1 < b0 || b1 - b0 != len) return RowFault::bad_output;
    return RowFault::none;
}

// First position in [begin, end) with a fault, or end.
template <class I, class RowAt>
inline uint64_t first_selection_fault(const RowAt& row_at,
                                      uint64_t begin,
                                      uint64_t end,
                                      const I* Ap,
                                      uint64_t n_rows,
                                      uint64_t limit,
                                      const I* Bp) {
    for (uint64_t i = begin; i < end; ++i)
        if (selection_fault(row_at, i, Ap, n_rows, limit, Bp) != RowFault::none) return i;
    return end;
}

// Copies the chosen rows of positions [begin, end) to B at Bp[i], in position order; with
// `with_flags` also scans each copied row into `flags`. Signal checks follow position i, or,
// with `key_on_row`, the row number r, whenever it is 8191 modulo 8192.
// Requires: every position passed selection_fault, Bp[0] = 0 and Bp[n] fits Bj and Bx.
// Thread-safety: positions of different workers write disjoint runs of Bj and Bx.
template <bool with_flags, bool key_on_row, class I, class W, class RowAt, class Control>
inline void copy_rows(const RowAt& row_at,
                      uint64_t begin,
                      uint64_t end,
                      const I* Ap,  // in
                      const I* Aj,  // in
                      const W* Ax,  // in
                      const I* Bp,  // in
                      I* Bj,        // out
                      W* Bx,        // out
                      LocalFlags& flags,
                      Control& control) {
    for (uint64_t i = begin; i < end; ++i) {
        if (!control.keep_going()) return;
        uint64_t r = row_at(i);
        uint64_t s = static_cast<uint64_t>(Ap[r]);
        uint64_t len = static_cast<uint64_t>(Ap[r + 1]) - s;
        uint64_t p = static_cast<uint64_t>(Bp[i]);
        if (len) {
            std::memcpy(Bj + p, Aj + s, len * sizeof(I));
            std::memcpy(Bx + p, Ax + s, len * sizeof(W));
            if constexpr (with_flags) scan_flags(Aj + s, len, flags);
        }
        if (signal_due(key_on_row ? r : i) && !control.check_signals()) return;
    }
}

// Number of rows of range(start, stop, step), computed exactly; 0 for step = 0.
inline uint64_t slice_length(int32_t start, int32_t stop, int32_t step) {
    int64_t a = start, b = stop, s = step;
    if (s > 0) return a < b ? static_cast<uint64_t>((b - a + s - 1) / s) : 0;
    if (s < 0) return a > b ? static_cast<uint64_t>((a - b - s - 1) / -s) : 0;
    return 0;
}

}  // namespace tamul::kern::csr
