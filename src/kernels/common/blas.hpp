#pragma once
// Row-major single-precision matrix products through a column-major sgemm.

#include "kernels/common/native_abi.hpp"

namespace tamul::kern {

// C (m x n, leading dimension ldc) = alpha * op(A) * op(B) + beta * C, all row-major.
// A row-major matrix is its transpose in column-major terms, so the product is formed as
// C^T = op(B)^T * op(A)^T: operands swapped, m and n swapped.
// Requires: m, n, k > 0 and leading dimensions >= 1 (callers skip empty products).
inline void sgemm_row_major(abi::sgemm_fn sgemm,
                            bool trans_a,
                            bool trans_b,
                            int m,
                            int n,
                            int k,
                            float alpha,
                            const float* A,  // in
                            int lda,
                            const float* B,  // in
                            int ldb,
                            float beta,
                            float* C,  // inout
                            int ldc) {
    sgemm(trans_b ? 'T' : 'N', trans_a ? 'T' : 'N', n, m, k, alpha, B, ldb, A, lda, beta, C, ldc);
}

}  // namespace tamul::kern
