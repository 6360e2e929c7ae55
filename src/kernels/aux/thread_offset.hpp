#pragma once
// Splits the rows of a CSR (or the columns of a CSC) matrix among threads so that each gets
// about the same number of stored entries, never splitting a row.

#include <cstdint>
#include <type_traits>

#include "kernels/common/native_abi.hpp"
#include "kernels/common/span.hpp"

namespace tamul::kern::offsets {

// First position p in [0, n] with indptr[p] >= target (compared as unsigned 64-bit, int32
// elements sign-extended), or n + 1 when there is none.
template <class I>
inline uint64_t lower_bound(const I* indptr, uint64_t n, uint64_t target) {
    uint64_t first = 0, count = n + 1;
    while (count > 0) {
        uint64_t step = count / 2;
        uint64_t value = static_cast<uint64_t>(static_cast<int64_t>(indptr[first + step]));
        if (value < target) {
            first += step + 1;
            count -= step + 1;
        } else {
            count = step;
        }
    }
    return first;
}

// Entries per thread: unsigned 32-bit division for int32 pointers, signed 64-bit for int64.
template <class I>
inline uint64_t chunk_of(I nnz, uint32_t num_threads) {
    if constexpr (sizeof(I) == 4) {
        return static_cast<uint32_t>(nnz) / num_threads;
    } else {
        return static_cast<uint64_t>(static_cast<int64_t>(nnz) / static_cast<int64_t>(num_threads));
    }
}

template <class I>
inline uint32_t boundary(const I* indptr, uint32_t n, uint64_t target) {
    uint64_t p = lower_bound(indptr, n, target);
    return static_cast<uint32_t>(p) < n ? static_cast<uint32_t>(p) : n;
}

// Thread `thread_index`'s rows. An empty indptr or no threads gives [0, 0).
template <class I>
inline abi::RowRange get_thread_offset(Span<const I> indptr, uint32_t thread_index, uint32_t num_threads) {
    if (indptr.size == 0 || num_threads == 0) return {0, 0};
    uint32_t n = static_cast<uint32_t>(indptr.size - 1);
    uint64_t chunk = chunk_of(indptr[n], num_threads);
    uint32_t start = thread_index == 0 ? 0 : boundary(indptr.data, n, thread_index * chunk);
    uint32_t end = thread_index + 1 >= num_threads ? n
                                                   : boundary(indptr.data, n, (thread_index + 1) * chunk);
    return {start, end};
}

// All num_threads + 1 boundaries. Nothing is written when num_threads is 0 but out[0] = 0.
template <class I>
inline void get_thread_offsets(Span<const I> indptr, uint32_t* out, uint32_t num_threads) {
    if (indptr.size == 0) {
        for (uint32_t t = 0; t <= num_threads; ++t) out[t] = 0;
        return;
    }
    uint32_t n = static_cast<uint32_t>(indptr.size - 1);
    out[0] = 0;
    if (num_threads == 0) return;
    uint64_t chunk = chunk_of(indptr[n], num_threads);
    uint64_t target = 0;
    for (uint32_t k = 1; k < num_threads; ++k) {
        target += chunk;
        out[k] = boundary(indptr.data, n, target);
    }
    out[num_threads] = n;
}

}  // namespace tamul::kern::offsets
