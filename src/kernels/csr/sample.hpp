#pragma once
// Reading a CSR matrix at (row, column) coordinate pairs: one value per pair.
//
// Three ways to find the column in the row: a scan of the whole row that sums every match, a
// lower-bound search that sums the run of matches (rows with non-decreasing columns), and a
// lower-bound search that copies the one match bit for bit (canonical rows).

#include <cstdint>
#include <limits>
#include <type_traits>

#include "kernels/common/span.hpp"
#include "kernels/common/wrapping.hpp"
#include "kernels/csr/common.hpp"

namespace tamul::kern::csr {

enum class SampleMode { scan, sorted, canonical };

// A coordinate (row or column) as the index type: its two's-complement value at the index
// type's width, so a 64-bit coordinate meets 32-bit indices with its low 32 bits and an
// unsigned 32-bit coordinate meeting 32-bit indices is read as signed.
template <class I, class C>
inline I coordinate_of(C c) {
    return static_cast<I>(c);
}

// Whether a coordinate, taken as the index type, names one of n_row rows.
template <class I, class R>
inline bool row_in_range(R r, uint64_t n_row) {
    I i = coordinate_of<I>(r);
    return i >= 0 && static_cast<uint64_t>(i) < n_row;
}

// First position in [first, first + count) whose column is not less than j (first + count
// when there is none): the halving search on signed index comparisons.
template <class I>
inline I lower_bound_column(const I* Aj, I first, I count, I j) {
    while (count > 0) {
        I half = count / 2;
        if (Aj[first + half] < j) {
            first += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    return first;
}

// Entries compared at once by the scan: a block without the column costs one vector compare.
inline constexpr int64_t scan_block = 16;

// The sum of the values stored at column j in [row_start, row_end), in storage order. Blocks
// of entries are first tested for the column as a whole (vectorised); only a block that holds
// it is walked, adding its matches left to right.
template <class I, class V>
inline V scan_row(const I* Aj, const V* Ax, I row_start, I row_end, I j) {
    V x = V(0);
    I k = row_start;
    for (; row_end - k >= scan_block; k += scan_block) {
        bool any = false;
        for (int64_t b = 0; b < scan_block; ++b)
            any |= Aj[k + b] == j;
        if (any)
            for (int64_t b = 0; b < scan_block; ++b)
                if (Aj[k + b] == j) x = wrapping_add(x, Ax[k + b]);
    }
    for (; k < row_end; ++k)
        if (Aj[k] == j) x = wrapping_add(x, Ax[k]);
    return x;
}

// Samples land on rows in any order, so each starts with misses on its pointers, its first
// entries and the page tables. The loop fetches ahead: the pointers of the sample sample_far
// on, and, by a real load (a prefetch hint that misses the TLB may be dropped), the first
// entries of the sample sample_near on. A scan reads the whole row, so for it the next lines of
// that row, up to scan_ahead_bytes from its start, are hinted too (the real load has brought
// their page in): the row's misses then overlap instead of following one another.
inline constexpr uint64_t sample_far = 16;
inline constexpr uint64_t sample_near = 8;
inline constexpr uint64_t cache_line = 64;
inline constexpr uint64_t scan_ahead_bytes = 1024;

template <SampleMode M, class I, class R>
inline void fetch_ahead(const I* Ap, const I* Aj, const R* Bi, uint64_t n, uint64_t end) {
    if (n + sample_far < end)
        __builtin_prefetch(Ap + static_cast<uint64_t>(coordinate_of<I>(Bi[n + sample_far])));
    if (n + sample_near < end) {
        uint64_t i = static_cast<uint64_t>(coordinate_of<I>(Bi[n + sample_near]));
        I row_start = Ap[i], row_end = Ap[i + 1];
        if (row_start < row_end) {
            int first = static_cast<int>(*reinterpret_cast<const volatile char*>(Aj + row_start));
            asm volatile("" : : "r"(first));
            if constexpr (M == SampleMode::scan) {
                const char* line = reinterpret_cast<const char*>(Aj + row_start);
                uint64_t bytes = static_cast<uint64_t>(row_end - row_start) * sizeof(I);
                if (bytes > scan_ahead_bytes) bytes = scan_ahead_bytes;
                for (uint64_t at = cache_line; at < bytes; at += cache_line)
                    __builtin_prefetch(line + at);
            }
        }
    }
}

// First sample n in [begin, end) whose row, taken as the index type, is outside [0, n_row) or
// whose non-empty row has pointers outside [0, stored), where stored is the number of entries
// Aj and Ax both hold; end when every sample is sound. Reads Bi and the sampled rows' pointers
// only.
//   Requires: Ap holds n_row + 1 pointers.
template <class I, class R>
inline uint64_t first_unsound_sample(const I* Ap,
                                     uint64_t n_row,
                                     uint64_t stored,
                                     const R* Bi,
                                     uint64_t begin,
                                     uint64_t end) {
    for (uint64_t n = begin; n < end; ++n) {
        if (!row_in_range<I>(Bi[n], n_row)) return n;
        uint64_t i = static_cast<uint64_t>(coordinate_of<I>(Bi[n]));
        I row_start = Ap[i], row_end = Ap[i + 1];
        if (row_start < row_end && (row_start < 0 || static_cast<uint64_t>(row_end) > stored))
            return n;
    }
    return end;
}

// Writes Bx[n] for samples n in [begin, end), in order.
//   Requires: every sample in [begin, end) passed first_unsound_sample (so rows ahead may be
//   read); sorted mode: the sampled rows hold non-decreasing columns; canonical mode: strictly
//   increasing (otherwise the search runs its usual steps and the result is what they give).
//   Control: keep_going() before each sample; check_signals() after sample n when
//   n % 8192 == 8191 (never in canonical mode). Returns false when stopped.
template <SampleMode M, class I, class V, class R, class C, class Control>
inline bool sample_values(const I* Ap,
                          const I* Aj,  // in
                          const V* Ax,  // in
                          const R* Bi,  // in
                          const C* Bj,  // in
                          V* Bx,        // out
                          uint64_t begin,
                          uint64_t end,
                          Control& control) {
    for (uint64_t n = begin; n < end; ++n) {
        if (!control.keep_going()) return false;
        fetch_ahead<M>(Ap, Aj, Bi, n, end);
        uint64_t i = static_cast<uint64_t>(coordinate_of<I>(Bi[n]));
        I row_start = Ap[i], row_end = Ap[i + 1];
        I j = coordinate_of<I>(Bj[n]);
        V x = V(0);
        if (row_start < row_end) {
            if constexpr (M == SampleMode::scan) {
                x = scan_row(Aj, Ax, row_start, row_end, j);
            } else {
                I offset = lower_bound_column<I>(Aj, row_start, row_end - row_start, j);
                if constexpr (M == SampleMode::sorted) {
                    while (offset < row_end && Aj[offset] == j) {
                        x = wrapping_add(x, Ax[offset]);
                        ++offset;
                    }
                } else {
                    if (offset < row_end && Aj[offset] == j) x = Ax[offset];
                }
            }
        }
        Bx[n] = x;
        if constexpr (M != SampleMode::canonical) {
            if (signal_due(n) && !control.check_signals()) return false;
        }
    }
    return true;
}

}  // namespace tamul::kern::csr
