#pragma once
// Order predicates over the rows of a CSR matrix, and the in-place rewrites that establish
// order (sorting the entries of each row by column) or drop stored zeros.

#include <cstdint>
#include <utility>

#include "kernels/common/span.hpp"
#include "kernels/csr/common.hpp"

namespace tamul::kern::csr {

// First row in [begin, end) whose entries the predicates would read outside Aj: a row with
// e > s and s < 0 or e > limit. Rows with e <= s are never read.
template <class I>
inline uint64_t first_row_outside(const I* Ap,  // in: end + 1
                                  uint64_t begin,
                                  uint64_t end,
                                  uint64_t limit) {
    for (uint64_t i = begin; i < end; ++i) {
        I s = Ap[i], e = Ap[i + 1];
        if (e > s && (s < 0 || as_position(e) > limit)) return i;
    }
    return end;
}

// First row in [begin, end) that breaks the order, or end. `canonical`: every row strictly
// increasing, and a row whose end pointer is below its start pointer fails; otherwise: every
// row non-decreasing, and such a row is skipped. A row is examined to its first violation;
// `control.keep_going()` is asked before each row.
// Requires: every row with e > s lies within Aj.
template <bool canonical, class I, class Control>
inline uint64_t first_unordered_row(const I* Ap,  // in: end + 1
                                    const I* Aj,  // in
                                    uint64_t begin,
                                    uint64_t end,
                                    Control& control) {
    for (uint64_t i = begin; i < end; ++i) {
        if (!control.keep_going()) return end;
        I s = Ap[i], e = Ap[i + 1];
        if constexpr (canonical) {
            if (e < s) return i;
        }
        // An empty or inverted row has no pairs to compare (and s + 1 could overflow when s is
        // the type's largest value).
        if (e <= s) continue;
        for (I k = s + 1; k < e; ++k) {
            if constexpr (canonical) {
                if (Aj[k - 1] >= Aj[k]) return i;
            } else {
                if (Aj[k - 1] > Aj[k]) return i;
            }
        }
    }
    return end;
}

// ---------------------------------------------------------------------------------------------
// Sorting the entries of one row by column, in place, pairs moved together.
//
// Introspective sort: quick sort with a median-of-three pivot, heap sort once the recursion
// is deeper than 2 log2(m), insertion sort for runs of at most 16 (where it beats
// partitioning on every machine we measured). Not stable.

namespace sort_detail {

inline constexpr int64_t insertion_max = 16;

template <class I, class W>
inline void swap_pair(I* key, W* val, int64_t a, int64_t b) {
    std::swap(key[a], key[b]);
    std::swap(val[a], val[b]);
}

template <class I, class W>
inline void insertion_sort(I* key, W* val, int64_t n) {
    for (int64_t i = 1; i < n; ++i) {
        I k = key[i];
        W v = val[i];
        int64_t j = i;
        while (j > 0 && k < key[j - 1]) {
            key[j] = key[j - 1];
            val[j] = val[j - 1];
            --j;
        }
        key[j] = k;
        val[j] = v;
    }
}

template <class I, class W>
inline void sift_down(I* key, W* val, int64_t root, int64_t n) {
    I k = key[root];
    W v = val[root];
    while (true) {
        int64_t child = 2 * root + 1;
        if (child >= n) break;
        if (child + 1 < n && key[child] < key[child + 1]) ++child;
        if (!(k < key[child])) break;
        key[root] = key[child];
        val[root] = val[child];
        root = child;
    }
    key[root] = k;
    val[root] = v;
}

template <class I, class W>
inline void heap_sort(I* key, W* val, int64_t n) {
    for (int64_t i = n / 2 - 1; i >= 0; --i) sift_down(key, val, i, n);
    for (int64_t end = n - 1; end > 0; --end) {
        swap_pair(key, val, 0, end);
        sift_down(key, val, 0, end);
    }
}

template <class I, class W>
inline void intro_sort(I* key, W* val, int64_t n, int depth) {
    while (n > insertion_max) {
        if (depth == 0) {
            heap_sort(key, val, n);
            return;
        }
        --depth;
        // Median of first, middle and last goes to position 0 as the pivot; the other two
        // bracket the partition so neither scan runs off the range.
        int64_t mid = n / 2, last = n - 1;
        if (key[mid] < key[0]) swap_pair(key, val, mid, 0);
        if (key[last] < key[0]) swap_pair(key, val, last, 0);
        if (key[last] < key[mid]) swap_pair(key, val, last, mid);
        swap_pair(key, val, 0, mid);
        I pivot = key[0];
        int64_t i = 0, j = n;
        while (true) {
            do ++i; while (key[i] < pivot);
            do --j; while (pivot < key[j]);
            if (i >= j) break;
            swap_pair(key, val, i, j);
        }
        swap_pair(key, val, 0, j);
        // Recurse into the smaller side, loop on the larger: the stack stays O(log m).
        int64_t left = j, right = n - j - 1;
        if (left < right) {
            intro_sort(key, val, left, depth);
            key += j + 1;
            val += j + 1;
            n = right;
        } else {
            intro_sort(key + j + 1, val + j + 1, right, depth);
            n = left;
        }
    }
    insertion_sort(key, val, n);
}

}  // namespace sort_detail

template <class I, class W>
inline void sort_row(I* key, W* val, int64_t n) {
    if (n < 2) return;
    // Rows that are already in order (the common case after a first sort) cost one pass.
    int64_t k = 1;
    while (k < n && !(key[k] < key[k - 1])) ++k;
    if (k == n) return;
    int depth = 0;
    for (int64_t m = n; m > 1; m >>= 1) depth += 2;
    sort_detail::intro_sort(key, val, n, depth);
}

// Sorts rows [begin, end) of A.
// Requires: Ap non-decreasing over the rows, and every row within Aj and Ax.
// Thread-safety: rows of different workers share no positions.
template <class I, class W>
inline void sort_rows(const I* Ap,  // in
                      I* Aj,        // inout
                      W* Ax,        // inout
                      uint64_t begin,
                      uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) {
        int64_t s = static_cast<int64_t>(Ap[i]), e = static_cast<int64_t>(Ap[i + 1]);
        sort_row(Aj + s, Ax + s, e - s);
    }
}

// ---------------------------------------------------------------------------------------------
// Dropping stored zeros in place.

// Removes the entries whose value compares equal to zero (+0.0 and -0.0 alike) from rows
// 0 .. n_row - 1, closing the gaps and rewriting Ap[1 .. n_row]. Ap[0] is taken to be 0 and is
// neither read nor written. Kept entries keep their order; an entry only moves towards the
// front, so no scratch is needed.
// Requires: 0 <= Ap[1] <= ... <= Ap[n_row] <= the lengths of Aj and Ax.
template <class I, class V>
inline void eliminate_zeros(uint64_t n_row,
                            I* Ap,  // inout
                            I* Aj,  // inout
                            V* Ax) {  // inout
    I kept = 0;
    I row_start = 0;
    for (uint64_t i = 0; i < n_row; ++i) {
        I row_end = Ap[i + 1];
        for (I k = row_start; k < row_end; ++k) {
            V v = Ax[k];
            if (v != V(0)) {
                Aj[kept] = Aj[k];
                Ax[kept] = v;
                ++kept;
            }
        }
        Ap[i + 1] = kept;
        row_start = row_end;
    }
}

}  // namespace tamul::kern::csr
