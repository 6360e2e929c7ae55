#pragma once
// What every k-means kernel shares: the bound kernel entry points, the row arithmetic that must
// be one routine for every caller (so equal rows give equal norms), in-order float32 sums,
// checked scratch sizes and the texts of the module's ValueErrors.

#include <cmath>
#include <cstdint>
#include <immintrin.h>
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

// Position of the first value of row[0 .. count) equal to `value` (which must occur there).
inline uint64_t first_equal(const float* row, uint64_t count, float value) {
    uint64_t j = 0;
#if defined(__AVX__)
    const __m256 target = _mm256_set1_ps(value);
    for (; j + 8 <= count; j += 8) {
        int hits = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(row + j), target, _CMP_EQ_OQ));
        if (hits) return j + static_cast<uint64_t>(__builtin_ctz(static_cast<unsigned>(hits)));
    }
#elif defined(__SSE2__)
    const __m128 target = _mm_set1_ps(value);
    for (; j + 4 <= count; j += 4) {
        int hits = _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(row + j), target));
        if (hits) return j + static_cast<uint64_t>(__builtin_ctz(static_cast<unsigned>(hits)));
    }
#endif
    while (row[j] != value) ++j;
    return j;
}

typedef float lane_values __attribute__((vector_size(4 * row_lanes)));
typedef int32_t lane_mask __attribute__((vector_size(4 * row_lanes)));

// Whether any lane of a comparison result is set. These vectors are passed by reference: below
// AVX a 32-byte vector passed or returned by value goes through memory, under an ABI GCC warns
// about.
inline bool any_lane(const lane_mask& m) {
#if defined(__AVX__)
    __m256i v;
    __builtin_memcpy(&v, &m, sizeof v);
    return !_mm256_testz_si256(v, v);
#else
    uint64_t w[4];
    static_assert(sizeof w == sizeof m);
    __builtin_memcpy(w, &m, sizeof w);
    return ((w[0] | w[1]) | (w[2] | w[3])) != 0;
#endif
}

// low becomes a where a is strictly below it: NaN in a is never taken.
inline void take_lower(lane_values& low, const lane_values& a) { low = a < low ? a : low; }

// The nearest-centroid scan of one row of distance terms: starting from `best`, the first
// position j whose value is strictly below every earlier one and below `best` (NaN never wins).
// Same outcome as comparing one value at a time, found in two passes: the smallest value below
// `best` (vector lanes that take a value only when it is strictly smaller, so NaN is never
// taken), then, only when there is one, the first position holding a value equal to it. The
// value stored is the one at that position, so that of +0 and -0 the first one met counts, as
// the one-at-a-time scan keeps it. Most rows hold nothing below `best` once the nearest
// centroids have been met; they cost one pass of vector minima and one test.
inline bool scan_row(const float* row, uint64_t count, float& best, uint64_t& index) {
    static_assert(row_lanes == 8);
    const lane_values start = {best, best, best, best, best, best, best, best};
    // Four independent chains of minima, so that consecutive loads do not wait on one another.
    lane_values low0 = start, low1 = start, low2 = start, low3 = start;
    const uint64_t whole = count - count % row_lanes;
    uint64_t j = 0;
    for (; j + 4 * row_lanes <= whole; j += 4 * row_lanes) {
        lane_values a, b, c, d;
        __builtin_memcpy(&a, row + j, sizeof a);
        __builtin_memcpy(&b, row + j + row_lanes, sizeof b);
        __builtin_memcpy(&c, row + j + 2 * row_lanes, sizeof c);
        __builtin_memcpy(&d, row + j + 3 * row_lanes, sizeof d);
        take_lower(low0, a);
        take_lower(low1, b);
        take_lower(low2, c);
        take_lower(low3, d);
    }
    for (; j < whole; j += row_lanes) {
        lane_values a;
        __builtin_memcpy(&a, row + j, sizeof a);
        take_lower(low0, a);
    }
    take_lower(low0, low2);
    take_lower(low1, low3);
    take_lower(low1, low0);
    low0 = low1;
    float low = best;
    const lane_mask below = low0 < start;
    if (any_lane(below)) {
        // Smallest of the eight lanes: halves, then quarters, then pairs.
        lane_values swapped = __builtin_shuffle(low0, lane_mask{4, 5, 6, 7, 0, 1, 2, 3});
        take_lower(low0, swapped);
        swapped = __builtin_shuffle(low0, lane_mask{2, 3, 0, 1, 6, 7, 4, 5});
        take_lower(low0, swapped);
        swapped = __builtin_shuffle(low0, lane_mask{1, 0, 3, 2, 5, 4, 7, 6});
        take_lower(low0, swapped);
        low = low0[0];
    }
    for (j = whole; j < count; ++j)
        if (row[j] < low) low = row[j];
    if (!(low < best)) return false;
    const uint64_t at = first_equal(row, count, low);
    best = row[at];
    index = at;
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
