#pragma once
// Stored entries per CSR row, threshold masks over counts and row sums, and the all-zero
// column predicate of a dense matrix.

#include <cstdint>
#include <type_traits>

namespace tamul::kern::rows {

// Difference b - a of two row pointers, wrapping in their width (no signed overflow).
template <class I>
inline I difference(I a, I b) {
    using U = std::make_unsigned_t<I>;
    return static_cast<I>(static_cast<U>(b) - static_cast<U>(a));
}

// output[i] = low 32 bits of indptr[i + 1] - indptr[i], for i in [begin, end).
template <class I>
inline void getnnz(const I* indptr,  // in: at least end + 1 entries
                   uint32_t* output,  // out
                   uint64_t begin,
                   uint64_t end) {
    for (uint64_t i = begin; i < end; ++i)
        output[i] = static_cast<uint32_t>(difference(indptr[i], indptr[i + 1]));
}

// output[i] = (indptr[i + 1] - indptr[i] >= threshold), compared as signed numbers of I's width.
template <class I>
inline void getnnz_at_least(const I* indptr,  // in: at least end + 1 entries
                            I threshold,
                            uint8_t* output,  // out
                            uint64_t begin,
                            uint64_t end) {
    for (uint64_t i = begin; i < end; ++i)
        output[i] = difference(indptr[i], indptr[i + 1]) >= threshold;
}

// output[i] = (values[i] >= threshold), in T's own signedness.
template <class T>
inline void at_least(const T* values,  // in
                     T threshold,
                     uint8_t* output,  // out
                     uint64_t begin,
                     uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) output[i] = values[i] >= threshold;
}

// The type in which a row sum of T meets an unsigned 32-bit threshold: one that holds both for
// the integer types (so a threshold of 2^31 or more is never wrapped to a negative int32), the
// data's own precision for floats.
template <class T>
using Comparison = std::conditional_t<std::is_same_v<T, int32_t>, int64_t, T>;

// Sum of values[begin, end) in T: integers wrap modulo 2^32 or 2^64; floats are added in eight
// interleaved partial sums (the grouping is fixed, so a row's sum never depends on the team).
template <class T>
inline T sum(const T* values, uint64_t begin, uint64_t end) {
    if constexpr (std::is_integral_v<T>) {
        using U = std::make_unsigned_t<T>;
        U s = 0;
        for (uint64_t j = begin; j < end; ++j) s += static_cast<U>(values[j]);
        return static_cast<T>(s);
    } else {
        constexpr int lanes = 8;
        T partial[lanes] = {};
        uint64_t j = begin;
        for (; j + lanes <= end; j += lanes)
            for (int k = 0; k < lanes; ++k) partial[k] += values[j + k];
        T s = 0;
        for (int k = 0; k < lanes; ++k) s += partial[k];
        for (; j < end; ++j) s += values[j];
        return s;
    }
}

// output[i] = (sum of data over row i >= threshold) for i in [begin, end). Rows are read only
// within [0, data_size): pointers outside it, or a row whose end is below its start, read
// nothing past the data (the row sums what lies inside).
template <class T, class I>
inline void sum_at_least(const T* data,  // in
                         uint64_t data_size,
                         const I* indptr,  // in: at least end + 1 entries
                         uint32_t threshold,
                         uint8_t* output,  // out
                         uint64_t begin,
                         uint64_t end) {
    using C = Comparison<T>;
    const C bound = static_cast<C>(threshold);
    auto clamp = [data_size](I p) -> uint64_t {
        if (p < 0) return 0;
        return static_cast<uint64_t>(p) < data_size ? static_cast<uint64_t>(p) : data_size;
    };
    for (uint64_t i = begin; i < end; ++i) {
        uint64_t start = clamp(indptr[i]);
        uint64_t stop = clamp(indptr[i + 1]);
        T s = start < stop ? sum(data, start, stop) : T(0);
        output[i] = static_cast<C>(s) >= bound;
    }
}

// Whether a value counts as non-zero. Made as for finite values: a NaN is neither above nor
// below zero, so it does not count.
template <class T>
inline bool nonzero(T v) {
    if constexpr (std::is_floating_point_v<T>) return v < T(0) || v > T(0);
    else return v != T(0);
}

// Whether some column of the rows x cols matrix X (rows one after another) is zero in every
// row. No columns: false; columns but no rows: true. Rows are read in order, keeping the
// columns still all zero, and the scan ends once none is left.
// Requires: candidates has room for cols entries (scratch).
template <class T>
inline bool has_all_zero_columns(const T* X,  // in
                                 uint64_t rows,
                                 uint64_t cols,
                                 uint64_t* candidates) {
    if (cols == 0) return false;
    if (rows == 0) return true;
    uint64_t left = 0;
    for (uint64_t c = 0; c < cols; ++c)
        if (!nonzero(X[c])) candidates[left++] = c;
    for (uint64_t r = 1; r < rows && left > 0; ++r) {
        const T* row = X + r * cols;
        uint64_t kept = 0;
        for (uint64_t k = 0; k < left; ++k) {
            uint64_t c = candidates[k];
            candidates[kept] = c;
            kept += !nonzero(row[c]);
        }
        left = kept;
    }
    return left > 0;
}

}  // namespace tamul::kern::rows
