#pragma once
// What every csrkit kernel shares: the signal-check cadence, the format flags of copied or
// examined rows, and the scans that vouch for row pointers, row numbers and column indices
// before a kernel trusts them. No interpreter in here.
//
// Conventions of the kernels under src/kernels/csr/:
//   I  index type of pointers and indices (int32_t or int64_t), one per call
//   W  value word (uint32_t or uint64_t) for values that are only moved, bit for bit
//   V  numeric value type, for values that are compared or converted
//   R  element type of a selection list (int32_t, uint32_t, int64_t, uint64_t)
// Scans return the first position in [begin, end) that breaks their rule, or `end`, so that a
// caller can run them over static shares and report the lowest position, whatever the team.

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "kernels/common/span.hpp"

namespace tamul::kern::csr {

// Outer iterations (rows, selected rows, window rows, samples) between two signal checks.
inline constexpr uint64_t signal_interval = 8192;
// Stored entries between two signal checks of the serial second column-selection pass.
inline constexpr uint64_t serial_entry_signal_interval = 1048576;

// Whether the check falls after outer iteration i (i counts from 0): once per 8192.
inline bool signal_due(uint64_t i) { return (i & (signal_interval - 1)) == signal_interval - 1; }

// ---------------------------------------------------------------------------------------------
// Format flags: (has_canonical_format, has_sorted_indices) of the examined rows, as stored.

// One worker's flags, kept in plain bools while it runs and published once at its end.
struct LocalFlags {
    bool canonical = true;
    bool sorted = true;
};

// Compares each stored index after the first with the one before it, as signed numbers of the
// index type: not greater clears `canonical`, less clears `sorted`. Fewer than two entries
// change nothing. Scans the whole run even once both flags are false (the result is the same
// and the loop stays branch-free).
template <class I>
inline void scan_flags(const I* indices,  // in: len
                       uint64_t len,
                       LocalFlags& flags) {
    if (len < 2) return;
    bool not_greater = false, less = false;
    for (uint64_t k = 1; k < len; ++k) {
        not_greater |= indices[k - 1] >= indices[k];
        less |= indices[k - 1] > indices[k];
    }
    if (not_greater) flags.canonical = false;
    if (less) flags.sorted = false;
}

// The two cells shared by the workers of a region: set true before it, only ever cleared.
struct SharedFlags {
    std::atomic<bool> canonical{true};
    std::atomic<bool> sorted{true};

    void merge(const LocalFlags& local) {
        if (!local.canonical) canonical.store(false, std::memory_order_relaxed);
        if (!local.sorted) sorted.store(false, std::memory_order_relaxed);
    }
    LocalFlags get() const {
        return {canonical.load(std::memory_order_relaxed), sorted.load(std::memory_order_relaxed)};
    }
};

// ---------------------------------------------------------------------------------------------
// Numbers as the kernels use them.

// Whether selection number r names one of n items (0 <= r < n), at r's full width.
template <class R>
inline bool in_range(R r, uint64_t n) {
    if constexpr (std::is_signed_v<R>)
        return r >= 0 && static_cast<uint64_t>(r) < n;
    else
        return static_cast<uint64_t>(r) < n;
}

// A stored index or pointer as an unsigned position; negative values become huge, so one
// unsigned comparison against a bound refuses both.
template <class I>
inline uint64_t as_position(I v) {
    return static_cast<uint64_t>(static_cast<std::make_signed_t<I>>(v));
}

// ---------------------------------------------------------------------------------------------
// Scans that vouch for input before a kernel trusts it.

// Row pointers: first position k in [begin, end) where Ap[k] breaks
//   0 <= Ap[k] <= limit  and  Ap[k - 1] <= Ap[k] (for k > 0),
// or end. `limit` is the number of entries the pointers may address (the shortest of the
// arrays the rows are read from or written to).
template <class I>
inline uint64_t first_bad_pointer(const I* Ap,  // in: at least end
                                  uint64_t begin,
                                  uint64_t end,
                                  uint64_t limit) {
    for (uint64_t k = begin; k < end; ++k) {
        uint64_t v = as_position(Ap[k]);
        if (v > limit) return k;
        if (k > 0 && Ap[k - 1] > Ap[k]) return k;
    }
    return end;
}

// Stored indices: first position k in [begin, end) with Aj[k] outside [0, bound), or end.
// Branch-free per block, so the common all-valid case runs at memory speed.
template <class I>
inline uint64_t first_index_out_of_range(const I* Aj,  // in: at least end
                                         uint64_t begin,
                                         uint64_t end,
                                         uint64_t bound) {
    constexpr uint64_t block = 4096;
    for (uint64_t b = begin; b < end; b += block) {
        uint64_t e = end - b < block ? end : b + block;
        bool bad = false;
        for (uint64_t k = b; k < e; ++k) bad |= as_position(Aj[k]) >= bound;
        if (bad)
            for (uint64_t k = b; k < e; ++k)
                if (as_position(Aj[k]) >= bound) return k;
    }
    return end;
}

// Whether row r of A (pointers Ap[r], Ap[r + 1]) lies inside [0, limit) and does not run
// backwards.
template <class I>
inline bool row_inside(const I* Ap, uint64_t r, uint64_t limit) {
    uint64_t s = as_position(Ap[r]), e = as_position(Ap[r + 1]);
    return s <= e && e <= limit;
}

}  // namespace tamul::kern::csr
