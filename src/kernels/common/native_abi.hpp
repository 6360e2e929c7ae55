#pragma once
// C signatures of the native entry points that auxkit publishes and other modules bind at
// import. Kernels take these as plain function pointers, so a kernel can be driven by the
// bound entries in a module and by the same entries in a test.

#include <cstdint>

#include "kernels/common/span.hpp"

namespace tamul::abi {

// First row and end row (exclusive) of one thread's share of a CSR (or CSC) matrix.
struct RowRange {
    uint32_t first;
    uint32_t second;
};

using norm_fn = float (*)(Span<const float> x);
using random_normal_fn = float (*)(uint64_t* state);
using random_uniform_fn = float (*)(uint64_t* state);
template <class I>
using get_thread_offset_fn = RowRange (*)(Span<const I> indptr,
                                          uint32_t thread_index,
                                          uint32_t num_threads);
using srand_fn = uint64_t (*)(uint64_t seed);
using rand_fn = uint32_t (*)(uint64_t* state);
using randint_fn = uint32_t (*)(uint32_t bound, uint64_t* state);
template <class T>
using bin_count_nogil_fn = void (*)(Span<const T> arr, Span<uint32_t> counts, uint32_t num_threads);
template <class I>
using get_thread_offsets_fn = void (*)(Span<const I> indptr, uint32_t* out, uint32_t num_threads);
using sgemm_fn = void (*)(char transa,
                          char transb,
                          int m,
                          int n,
                          int k,
                          float alpha,
                          const float* A,
                          int lda,
                          const float* B,
                          int ldb,
                          float beta,
                          float* C,
                          int ldc);
using sgemv_fn = void (*)(char trans,
                          int m,
                          int n,
                          float alpha,
                          const float* A,
                          int lda,
                          const float* x,
                          int incx,
                          float beta,
                          float* y,
                          int incy);
using partial_distances_fn = void (*)(const float* X,
                                      const float* Y,
                                      const float* Y_norms,
                                      float* out,
                                      uint32_t num_X,
                                      uint32_t num_Y,
                                      uint32_t out_stride,
                                      uint32_t num_dimensions);
using heap_pop_fn = void (*)(uint32_t* ids, float* keys, uint32_t size);
using heap_sort_fn = void (*)(uint32_t* ids, float* keys, uint32_t size);
using heap_replace_top_fn = void (*)(uint32_t* ids, float* keys, uint32_t id, float key, uint32_t size);

// SciPy's BLAS entry points as it exports them: every argument by address.
using scipy_sgemm_fn = void (*)(char*, char*, int*, int*, int*, float*, float*, int*, float*, int*,
                                float*, float*, int*);
using scipy_sgemv_fn = void (*)(char*, int*, int*, float*, float*, int*, float*, int*, float*,
                                float*, int*);

}  // namespace tamul::abi
