#pragma once
// What every k-means kernel shares: the bound kernel entry points, the row arithmetic that must
// be one routine for every caller (so equal rows give equal norms), in-order float32 sums,
// checked scratch sizes and the texts of the module's ValueErrors.

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "kernels/common/native_abi.hpp"

namespace tamul::kern::kmeans {

// The entry points of auxkit that k-means uses, bound once at import.
struct Entries {
    abi::random_uniform_fn random_uniform = nullptr;
    abi::srand_fn srand = nullptr;
    abi::randint_fn randint = nullptr;
    abi::sgemm_fn sgemm = nullptr;
    abi::partial_distances_fn partial_distances = nullptr;
    abi::heap_sort_fn min_heap_sort = nullptr;
    abi::heap_replace_top_fn min_heap_replace_top = nullptr;
};

// Starting value of every nearest-centroid scan: the largest finite float32 (0x7f7fffff).
inline constexpr float largest_float = std::numeric_limits<float>::max();

// Lanes of the row sums below. Fixed, so that the grouping of additions (and with it the bits of
// every norm and distance) does not depend on what the compiler makes of the loop.
inline constexpr uint32_t row_lanes = 8;

// Squared Euclidean norm of a row: r[0]^2 plus the squares of r[1..d) summed in eight lanes
// (lanes combined pairwise, then the tail in order). Every squared norm of the module goes
// through this routine.
// Requires: d >= 1.
inline float squared_norm(const float* r, uint32_t d) {
    float first = r[0] * r[0];
    const float* x = r + 1;
    uint64_t n = d - 1;
    uint64_t whole = n - n % row_lanes;
    float acc[row_lanes] = {};
    for (uint64_t i = 0; i < whole; i += row_lanes)
        for (uint32_t l = 0; l < row_lanes; ++l) acc[l] += x[i + l] * x[i + l];
    float rest = ((acc[0] + acc[4]) + (acc[2] + acc[6])) + ((acc[1] + acc[5]) + (acc[3] + acc[7]));
    for (uint64_t i = whole; i < n; ++i) rest += x[i] * x[i];
    return first + rest;
}

// Squared Euclidean distance of two rows, from coordinate differences, grouped as squared_norm.
// Requires: d >= 1.
inline float squared_distance(const float* a, const float* b, uint32_t d) {
    float diff0 = a[0] - b[0];
    float first = diff0 * diff0;
    uint64_t n = d - 1;
    uint64_t whole = n - n % row_lanes;
    float acc[row_lanes] = {};
    for (uint64_t i = 1; i < whole + 1; i += row_lanes)
        for (uint32_t l = 0; l < row_lanes; ++l) {
            float diff = a[i + l] - b[i + l];
            acc[l] += diff * diff;
        }
    float rest = ((acc[0] + acc[4]) + (acc[2] + acc[6])) + ((acc[1] + acc[5]) + (acc[3] + acc[7]));
    for (uint64_t i = whole + 1; i < d; ++i) {
        float diff = a[i] - b[i];
        rest += diff * diff;
    }
    return first + rest;
}

// The nearest-centroid scan of one row of distance terms: starting from `best`, the first
// position j whose value is strictly below every earlier one and below `best` (NaN never wins).
// Same outcome as comparing one value at a time: eight lanes each keep their own strict minimum
// and the first position holding it, then the lanes are merged (smallest value, and among equal
// values the smallest position), then the positions past the last whole group of eight follow one
// at a time. The lanes are vectors so that the scan runs in SIMD registers on every level.
// Requires: count < 2^31.
inline bool scan_row(const float* row, uint64_t count, float& best, uint64_t& index) {
    typedef float lane_values __attribute__((vector_size(4 * row_lanes)));
    typedef int32_t lane_positions __attribute__((vector_size(4 * row_lanes)));
    lane_values low_lanes;
    lane_positions at_lanes;
    for (uint32_t l = 0; l < row_lanes; ++l) {
        low_lanes[l] = best;
        at_lanes[l] = -1;
    }
    lane_positions offsets;
    for (uint32_t l = 0; l < row_lanes; ++l) offsets[l] = static_cast<int32_t>(l);
    const uint64_t whole = count - count % row_lanes;
    for (uint64_t j = 0; j < whole; j += row_lanes) {
        lane_values v;
        __builtin_memcpy(&v, row + j, sizeof v);
        lane_positions lower = v < low_lanes;
        low_lanes = lower ? v : low_lanes;
        at_lanes = lower ? offsets + static_cast<int32_t>(j) : at_lanes;
    }
    float low = best;
    int64_t at = -1;
    for (uint32_t l = 0; l < row_lanes; ++l) {
        if (at_lanes[l] < 0) continue;
        if (low_lanes[l] < low || (low_lanes[l] == low && at_lanes[l] < at)) {
            low = low_lanes[l];
            at = at_lanes[l];
        }
    }
    for (uint64_t j = whole; j < count; ++j) {
        if (row[j] < low) {
            low = row[j];
            at = static_cast<int64_t>(j);
        }
    }
    if (at < 0) return false;
    best = low;
    index = static_cast<uint64_t>(at);
    return true;
}

// start + v[0] + v[1] + ... + v[n-1], one float32 addition at a time, in index order.
inline float sum_in_order(const float* v, uint64_t n, float start = 0.0f) {
    float s = start;
    for (uint64_t i = 0; i < n; ++i) s += v[i];
    return s;
}

// a * b (* c) as an element count; a product that does not fit is reported as running out of
// memory, which it would be.
inline uint64_t checked_count(uint64_t a, uint64_t b, uint64_t c = 1) {
    uint64_t ab;
    uint64_t abc;
    if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc))
        throw std::bad_alloc();
    return abc;
}

// "1,234,567"
inline std::string with_thousands(uint64_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    size_t lead = digits.size() % 3;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (i + 3 - lead) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

inline std::string same_loadings_message() {
    return "all cells have the same principal component loadings";
}

inline std::string distinct_loadings_message(uint32_t num_clusters) {
    return "num_clusters (" + with_thousands(num_clusters) +
           ") is greater than the number of cells with distinct principal component loadings; "
           "decrease num_clusters";
}

inline std::string relocation_message(uint32_t num_clusters, uint32_t num_empty) {
    return "num_clusters (" + with_thousands(num_clusters) +
           ") is greater than the number of cells with distinct principal component loadings (" +
           with_thousands(num_clusters - num_empty) + "); decrease num_clusters";
}

inline std::string non_finite_message() {
    return "the squared distances between cells do not sum to a finite value: X holds NaN or "
           "infinite values, or values too large for float32";
}

}  // namespace tamul::kern::kmeans
