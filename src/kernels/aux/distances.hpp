#pragma once
// Blocks of partial squared distances through one sgemm, and the float32 vector norm.

#include <cmath>
#include <cstdint>

#include "kernels/common/native_abi.hpp"

namespace tamul::kern::distances {

// out[i * out_stride + j] = Y_norms[j] - 2 X_i . Y_j for i < num_X, j < num_Y.
// Requires: out_stride >= num_Y when num_X > 1; dimensions below 2^31.
inline void partial_distances(abi::sgemm_fn sgemm,
                              const float* X,        // in: num_X x num_dimensions
                              const float* Y,        // in: num_Y x num_dimensions
                              const float* Y_norms,  // in: num_Y
                              float* out,            // out
                              uint32_t num_X,
                              uint32_t num_Y,
                              uint32_t out_stride,
                              uint32_t num_dimensions) {
    if (num_X == 0 || num_Y == 0) return;
    for (uint64_t i = 0; i < num_X; ++i) {
        float* row = out + i * static_cast<uint64_t>(out_stride);
        for (uint32_t j = 0; j < num_Y; ++j) row[j] = Y_norms[j];
    }
    // With no dimensions every dot product is 0 and the copied norms are the answer.
    if (num_dimensions == 0) return;
    // With a single row the stride is never used; BLAS still wants ldc >= m.
    uint32_t ldc = num_X == 1 && out_stride < num_Y ? num_Y : out_stride;
    sgemm('T', 'N', static_cast<int>(num_Y), static_cast<int>(num_X),
          static_cast<int>(num_dimensions), -2.0f, Y, static_cast<int>(num_dimensions), X,
          static_cast<int>(num_dimensions), 1.0f, out, static_cast<int>(ldc));
}

// Square root of the float32 sum of squares: four lanes over whole groups of four, combined as
// (l0 + l2) + (l1 + l3), then the tail in order. The order and the rounding of every square
// before its addition are part of the result, on every level: no fused multiply-add here.
__attribute__((optimize("fp-contract=off"))) inline float norm(const float* x, uint64_t n) {
    float s = 0.0f;
    uint64_t whole = n & ~uint64_t{3};
    if (n >= 4) {
        float l0 = 0.0f, l1 = 0.0f, l2 = 0.0f, l3 = 0.0f;
        for (uint64_t m = 0; m < whole; m += 4) {
            float a = x[m] * x[m], b = x[m + 1] * x[m + 1];
            float c = x[m + 2] * x[m + 2], d = x[m + 3] * x[m + 3];
            l0 += a;
            l1 += b;
            l2 += c;
            l3 += d;
        }
        s = (l0 + l2) + (l1 + l3);
    } else {
        whole = 0;
    }
    for (uint64_t k = whole; k < n; ++k) {
        float sq = x[k] * x[k];
        s += sq;
    }
    return std::sqrt(s);
}

}  // namespace tamul::kern::distances
