#pragma once
// Submatrix windows of a CSR matrix: rows ir0 <= i < ir1, columns ic0 <= j < ic1.
//
// Pass 1 writes the window's row pointers Bp (the count of each window row's entries inside
// the column range, summed); pass 2 copies those entries, with their columns shifted by ic0,
// into Bj and Bx. Both passes find a row's entries either by scanning it or, for rows with
// non-decreasing columns, by two lower-bound searches.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "kernels/common/span.hpp"
#include "kernels/csr/common.hpp"
#include "kernels/csr/sample.hpp"

namespace tamul::kern::csr {

// A window row's selected positions, from the two lower-bound searches of the sorted forms:
// p1 = first position not below ic0, p2 = first position from p1 not below ic1.
template <class I>
inline void sorted_run(const I* Aj, I row_start, I row_end, I ic0, I ic1, I& p1, I& p2) {
    p1 = lower_bound_column<I>(Aj, row_start, row_end - row_start, ic0);
    p2 = lower_bound_column<I>(Aj, p1, row_end - p1, ic1);
}

// c(r) by scanning: stored entries of the row with ic0 <= Aj[k] < ic1.
template <class I>
inline I count_scan(const I* Aj, I row_start, I row_end, I ic0, I ic1) {
    I c = 0;
    for (I k = row_start; k < row_end; ++k)
        c += static_cast<I>(Aj[k] >= ic0 && Aj[k] < ic1);
    return c;
}

// Aj[k] - ic0 in the index type, wrapping at its width (ic0 may be negative).
template <class I>
inline I shift_column(I j, I ic0) {
    using U = std::make_unsigned_t<I>;
    return static_cast<I>(static_cast<U>(j) - static_cast<U>(ic0));
}

enum class WindowMode { scan, scan_check, sorted };

// Pass 1 over window rows [first, last): writes Bp[r + 1] = c(r) (counts, when `counts_only`)
// or the running total starting from `total` (serial form). Ap points at the window's first
// row pointer, Ap[ir0].
//   Requires: every non-empty window row's pointers within Aj.
//   Control: check_signals() after row r when r % 8192 == 8191 (scan forms only).
//   Returns false when a signal check failed.
template <WindowMode M, class I, class Control>
inline bool window_count(const I* Ap,
                         const I* Aj,
                         I ic0,
                         I ic1,
                         I* Bp,  // out: Bp[first + 1 .. last]
                         uint32_t first,
                         uint32_t last,
                         bool counts_only,
                         SharedFlags* flags,
                         Control& control) {
    I total = counts_only ? I(0) : Bp[first];
    LocalFlags local;
    bool finished = true;
    for (uint32_t r = first; r < last; ++r) {
        I row_start = Ap[r], row_end = Ap[r + 1];
        I c = 0;
        if (row_start < row_end) {
            if constexpr (M == WindowMode::sorted) {
                I p1, p2;
                sorted_run(Aj, row_start, row_end, ic0, ic1, p1, p2);
                c = p2 - p1;
            } else {
                c = count_scan(Aj, row_start, row_end, ic0, ic1);
                if constexpr (M == WindowMode::scan_check) {
                    scan_flags(Aj + row_start, static_cast<uint64_t>(row_end - row_start), local);
                }
            }
        }
        if (counts_only) {
            Bp[r + 1] = c;
        } else {
            total += c;
            Bp[r + 1] = total;
        }
        if constexpr (M != WindowMode::sorted) {
            if (signal_due(r) && !control.check_signals()) {
                finished = false;
                break;
            }
        }
    }
    if constexpr (M == WindowMode::scan_check) {
        flags->merge(local);
    }
    return finished;
}

// Pass 2 over window rows [first, last): copies each row's selected entries to Bj/Bx from
// position n (serial form: n carried from row to row, starting at 0) or from Bp[r] (parallel
// form). Every write stays below Bp[r + 1] (parallel) or `limit` (serial); a row that would
// pass its bound, or a parallel row that leaves places of its range unfilled, throws.
//   Requires: every non-empty window row's pointers within Aj and Ax.
//   Control: check_signals() after row r when r % 8192 == 8191 (scan form only).
//   Returns the place after the last one written (meaningful for the serial form).
template <bool Sorted, class I, class W, class Control>
inline uint64_t window_emit(const I* Ap,
                            const I* Aj,
                            const W* Ax,
                            I ic0,
                            I ic1,
                            const I* Bp,  // in: parallel form only
                            I* Bj,        // out
                            W* Bx,        // out
                            uint32_t first,
                            uint32_t last,
                            uint64_t limit,  // serial form only
                            Control& control) {
    uint64_t n = 0;
    for (uint32_t r = first; r < last; ++r) {
        I row_start = Ap[r], row_end = Ap[r + 1];
        uint64_t bound = limit;
        if (Bp) {
            n = static_cast<uint64_t>(Bp[r]);
            bound = static_cast<uint64_t>(Bp[r + 1]);
        }
        if (row_start < row_end) {
            if constexpr (Sorted) {
                I p1, p2;
                sorted_run(Aj, row_start, row_end, ic0, ic1, p1, p2);
                if (p1 < p2) {
                    uint64_t run = static_cast<uint64_t>(p2 - p1);
                    if (run > bound - n)
                        throw std::invalid_argument(
                            "Bp leaves fewer places for a window row than its entries need");
                    for (uint64_t k = 0; k < run; ++k) {
                        Bj[n + k] = shift_column(Aj[p1 + static_cast<I>(k)], ic0);
                        Bx[n + k] = Ax[p1 + static_cast<I>(k)];
                    }
                    n += run;
                }
            } else {
                for (I k = row_start; k < row_end; ++k) {
                    I j = Aj[k];
                    if (j >= ic0 && j < ic1) {
                        if (n >= bound)
                            throw std::invalid_argument(
                                "Bp leaves fewer places for a window row than its entries need");
                        Bj[n] = shift_column(j, ic0);
                        Bx[n] = Ax[k];
                        ++n;
                    }
                }
            }
        }
        if (Bp && n != bound)
            throw std::invalid_argument(
                "Bp leaves more places for a window row than its entries fill");
        if constexpr (!Sorted) {
            if (signal_due(r) && !control.check_signals()) return n;
        }
    }
    return n;
}

// Splits the R window rows among T threads by the stored entries inside the window: the
// targets are measured from the window's first pointer, so a window deep inside a matrix
// balances as well as one at its start. Boundaries come out non-decreasing (clamped), so the
// ranges [b[t], b[t + 1]) cover every window row exactly once whatever the pointers hold.
template <class I>
inline std::vector<uint32_t> window_split(const I* Ap, uint32_t R, uint32_t T) {
    std::vector<uint32_t> b(static_cast<size_t>(T) + 1, 0);
    b[T] = R;
    int64_t base = static_cast<int64_t>(Ap[0]);
    int64_t top = static_cast<int64_t>(Ap[R]);
    uint64_t total = top > base ? static_cast<uint64_t>(top - base) : 0;
    uint64_t chunk = total / T;
    for (uint32_t t = 1; t < T; ++t) {
        // First window row p in [0, R] whose pointer, relative to the first, reaches t * chunk.
        uint64_t target = static_cast<uint64_t>(t) * chunk;
        uint64_t lo = 0, count = static_cast<uint64_t>(R) + 1;
        while (count > 0) {
            uint64_t step = count / 2;
            int64_t rel = static_cast<int64_t>(Ap[lo + step]) - base;
            if (rel < 0 || static_cast<uint64_t>(rel) < target) {
                lo += step + 1;
                count -= step + 1;
            } else {
                count = step;
            }
        }
        uint32_t p = static_cast<uint32_t>(std::min<uint64_t>(lo, R));
        b[t] = std::max(p, b[t - 1]);
    }
    return b;
}

// First window row r in [0, R) whose non-empty pointers leave [0, stored); R when none.
template <class I>
inline uint64_t first_unsound_window_row(const I* Ap, uint64_t R, uint64_t stored) {
    for (uint64_t r = 0; r < R; ++r) {
        I row_start = Ap[r], row_end = Ap[r + 1];
        if (row_start < row_end && (row_start < 0 || static_cast<uint64_t>(row_end) > stored))
            return r;
    }
    return R;
}

}  // namespace tamul::kern::csr
