#pragma once
// Scaling rows of a float32 matrix to unit Euclidean length. One per-row routine serves every
// caller, so a row's result depends only on the row: the serial and threaded forms, and the
// centroid merge of Harmony, give the same bits.

#include <cstdint>

#include <immintrin.h>

namespace tamul::kern::harmonize {

// 1/sqrt(s) from the processor's single-precision estimate refined by one Newton step. s = 0
// gives NaN (the estimate is +inf), as does s = +inf: a zero or overflowing row is not guarded.
inline float reciprocal_sqrt(float s) {
    float y0 = _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(s)));
    return ((s * y0) * y0 + (-3.0f)) * (y0 * (-0.5f));
}

// Sum of squares of a row: four interleaved partial sums over the whole groups of four
// (element j into sum j mod 4), combined as (p0 + p2) + (p1 + p3), then the tail in order.
inline float row_sum_of_squares(const float* x, uint64_t n) {
    uint64_t whole = n - n % 4;
    float p[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (uint64_t j = 0; j < whole; j += 4)
        for (uint32_t l = 0; l < 4; ++l) p[l] += x[j + l] * x[j + l];
    float s = (p[0] + p[2]) + (p[1] + p[3]);
    for (uint64_t j = whole; j < n; ++j) s += x[j] * x[j];
    return s;
}

// out = in / |in|, one row of n values; in and out may be the same row.
inline void normalize_row(const float* in, float* out, uint64_t n) {
    float y = reciprocal_sqrt(row_sum_of_squares(in, n));
    for (uint64_t j = 0; j < n; ++j) out[j] = in[j] * y;
}

// Rows [begin, end) of a row-major matrix with `cols` columns, in increasing order.
inline void normalize_rows_range(const float* in,  // in
                                 float* out,       // out (may equal in)
                                 uint64_t cols,
                                 uint64_t begin,
                                 uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) normalize_row(in + i * cols, out + i * cols, cols);
}

}  // namespace tamul::kern::harmonize
