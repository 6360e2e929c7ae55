#pragma once
// Scans that find the first malformed element of a pointer array or of a list of rows, so that
// a call can refuse its input before it writes anything.

#include <cstdint>

#include "kernels/qc/counts.hpp"

namespace tamul::kern::qc {

// First position p in [1, n) with indptr[p] < indptr[p - 1], or no_position.
template <class I>
inline uint64_t first_decrease(const I* indptr, uint64_t n) {
    // A branch-free test per block keeps the common, valid case vectorised.
    constexpr uint64_t block = 4096;
    for (uint64_t b = 1; b < n; b += block) {
        uint64_t e = b + block < n ? b + block : n;
        bool bad = false;
        for (uint64_t p = b; p < e; ++p)
            bad |= indptr[p] < indptr[p - 1];
        if (bad)
            for (uint64_t p = b; p < e; ++p)
                if (indptr[p] < indptr[p - 1]) return p;
    }
    return no_position;
}

// First position p in [0, n) whose row cell_indices[p] is outside [0, num_rows), or
// no_position.
inline uint64_t first_bad_row(const int64_t* cell_indices, uint64_t n, uint64_t num_rows) {
    constexpr uint64_t block = 4096;
    for (uint64_t b = 0; b < n; b += block) {
        uint64_t e = b + block < n ? b + block : n;
        bool bad = false;
        for (uint64_t p = b; p < e; ++p)
            bad |= static_cast<uint64_t>(cell_indices[p]) >= num_rows;
        if (bad)
            for (uint64_t p = b; p < e; ++p)
                if (static_cast<uint64_t>(cell_indices[p]) >= num_rows) return p;
    }
    return no_position;
}

}  // namespace tamul::kern::qc
