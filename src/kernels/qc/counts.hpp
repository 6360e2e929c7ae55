#pragma once
// Stored values as exact unsigned counts, and the per-cell and per-gene finalisation formulas of
// the quality-control and gene-variability statistics. Sums are kept as wrapping unsigned
// integers, so they do not depend on the order of their terms; only these formulas round, and
// their order of operations (including the fused multiply-adds, spelled out with std::fma) is
// part of the result.

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace tamul::kern::qc {

// Position that no array has: "no bad entry found".
inline constexpr uint64_t no_position = std::numeric_limits<uint64_t>::max();

// A float truncated toward zero into an unsigned integer of type U. Values that are not counts
// get a defined result, the same on every build: NaN and negative values give 0, values of 2^N
// or more (infinity included) give 2^N - 1.
template <class U, class F>
inline U float_to_unsigned(F x) {
    static_assert(std::is_floating_point_v<F> && std::is_unsigned_v<U>);
    if constexpr (sizeof(U) == 4) {
        constexpr F limit = F(4294967296.0);
        constexpr F half = F(2147483648.0);
        // Counts take the short path: one predictable test, one exact 32-bit conversion.
        if (x >= F(0) && x < half) [[likely]]
            return static_cast<U>(static_cast<int32_t>(x));
        if (!(x >= F(0))) return 0;  // NaN and negatives
        if (x >= limit) return std::numeric_limits<U>::max();
        return static_cast<U>(static_cast<int64_t>(x));
    } else {
        constexpr F limit = F(18446744073709551616.0);
        constexpr F half = F(9223372036854775808.0);
        // Counts lie far below 2^63: one predictable test keeps them on the short path.
        if (x >= F(0) && x < half) [[likely]]
            return static_cast<U>(static_cast<int64_t>(x));
        if (!(x >= F(0))) return 0;
        if (x >= limit) return std::numeric_limits<U>::max();
        return static_cast<U>(x);
    }
}

// A stored count as the unsigned 32-bit value the per-cell sums add: integers keep their low 32
// bits (a negative 32-bit count wraps), floats truncate toward zero.
template <class D>
inline uint32_t count32(D v) {
    if constexpr (std::is_floating_point_v<D>) return float_to_unsigned<uint32_t>(v);
    else return static_cast<uint32_t>(v);
}

// A stored count as the unsigned 64-bit value the per-gene sums add: signed integers are
// sign-extended and taken modulo 2^64, floats truncate toward zero.
template <class D>
inline uint64_t count64(D v) {
    if constexpr (std::is_floating_point_v<D>) return float_to_unsigned<uint64_t>(v);
    else if constexpr (std::is_signed_v<D>) return static_cast<uint64_t>(static_cast<int64_t>(v));
    else return static_cast<uint64_t>(v);
}

// Mitochondrial fraction of a cell: both sums rounded to float, one true single-precision
// division (0 / 0 is NaN, x / 0 is +infinity).
inline float mito_fraction(uint32_t mt_sum, uint32_t row_sum) {
    float mt = static_cast<float>(mt_sum);
    float total = static_cast<float>(row_sum);
    return mt / total;
}

// Mask rule: a cell passes when its total is non-zero and its fraction is at most the threshold
// (a NaN threshold passes nothing).
inline uint8_t mito_pass(uint32_t mt_sum, uint32_t row_sum, float max_mito_fraction) {
    if (row_sum == 0) return 0;
    return max_mito_fraction >= mito_fraction(mt_sum, row_sum) ? 1 : 0;
}

// Factors of the mean and unbiased variance over n cells. No guard for n of 0 or 1: the factors
// are then +infinity, and the results follow IEEE arithmetic.
struct MomentScale {
    float inv_num_cells;
    float inv_num_pairs_of_cells;
    double num_cells;
};

inline MomentScale moment_scale(uint64_t n) {
    MomentScale s;
    s.inv_num_cells = static_cast<float>(1.0 / static_cast<double>(n));
    uint64_t pairs = n * (n - 1);  // modulo 2^64, as the sums
    s.inv_num_pairs_of_cells = static_cast<float>(1.0 / static_cast<double>(pairs));
    s.num_cells = static_cast<double>(n);
    return s;
}

// mean = float(S) * (1/n); var = float(1/(n(n-1))) * (Q*n - S*S), where S*S is rounded first
// and the product with Q and the subtraction are one fused operation.
inline void finalize_moments(uint64_t sum,
                             uint64_t sum_of_squares,
                             const MomentScale& s,
                             float* mean,
                             float* var) {
    *mean = static_cast<float>(sum) * s.inv_num_cells;
    double sum_d = static_cast<double>(sum);
    double square_of_sum = sum_d * sum_d;
    double spread = std::fma(static_cast<double>(sum_of_squares), s.num_cells, -square_of_sum);
    *var = static_cast<float>(static_cast<double>(s.inv_num_pairs_of_cells) * spread);
}

// Clipping rule: true when the count, rounded to float, lies above the clip value.
inline bool above_clip(uint64_t value, float clip) { return static_cast<float>(value) > clip; }

// Clipped sums of a gene from its exact totals: N counts above the clip value c, the sum S and
// sum of squares Q of the others. Each total is rounded to float; N*c + S and (c*c)*N + Q are
// single fused multiply-adds, c*c being rounded first.
inline void finalize_clipped(uint64_t num_out_of_range,
                             uint64_t sum,
                             uint64_t sum_of_squares,
                             float clip,
                             float* batch_counts_sum,
                             float* squared_batch_counts_sum) {
    float n = static_cast<float>(num_out_of_range);
    float s = static_cast<float>(sum);
    float q = static_cast<float>(sum_of_squares);
    *batch_counts_sum = std::fma(n, clip, s);
    float clip_squared = clip * clip;
    *squared_batch_counts_sum = std::fma(clip_squared, n, q);
}

}  // namespace tamul::kern::qc
