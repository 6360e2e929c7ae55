#pragma once
// Index lists checked against a bound, and negative indices wrapped to the positions they
// address from the end. Every comparison is made without arithmetic on the indices, and the
// wrap adds in unsigned arithmetic, so the extreme values (INT32_MIN, INT64_MIN, a bound of
// the type's minimum) never overflow.

#include <cstdint>
#include <type_traits>

namespace tamul::kern::csr {

// Unsigned list: in bounds when i < length, compared at the list's full width.
template <class T>
inline bool out_of_bounds_unsigned(T i, uint32_t length) {
    return static_cast<uint64_t>(i) >= length;
}

// Signed list: in bounds when -length <= i < length; a length of 0 or below puts every index
// out of bounds. -length is formed only for a positive length, where it cannot overflow.
template <class T>
inline bool out_of_bounds_signed(T i, T length) {
    return length <= 0 || i >= length || i < -length;
}

// i + length in two's complement, defined for every pair.
template <class T>
inline T wrapped(T i, T length) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(i) + static_cast<U>(length));
}

// First out-of-bounds position of an unsigned list in [begin, end), or end.
template <class T>
inline uint64_t first_out_of_bounds_unsigned(const T* x,  // in
                                             uint64_t begin,
                                             uint64_t end,
                                             uint32_t length) {
    constexpr uint64_t block = 4096;
    for (uint64_t b = begin; b < end; b += block) {
        uint64_t e = end - b < block ? end : b + block;
        bool bad = false;
        for (uint64_t k = b; k < e; ++k) bad |= out_of_bounds_unsigned(x[k], length);
        if (bad)
            for (uint64_t k = b; k < e; ++k)
                if (out_of_bounds_unsigned(x[k], length)) return k;
    }
    return end;
}

// Whether an unsigned list holds an out-of-bounds index in [begin, end). Scans in blocks and
// asks stop() before each, so that a worker gives up soon after another found one.
template <class T, class Stop>
inline bool any_out_of_bounds_unsigned(const T* x,  // in
                                       uint64_t begin,
                                       uint64_t end,
                                       uint32_t length,
                                       Stop&& stop) {
    constexpr uint64_t block = 65536;
    for (uint64_t b = begin; b < end; b += block) {
        if (stop()) return false;
        uint64_t e = end - b < block ? end : b + block;
        if (first_out_of_bounds_unsigned(x, b, e, length) < e) return true;
    }
    return false;
}

// Scan of a signed list over [begin, end): the first out-of-bounds position (or end), and
// whether an in-bounds negative index comes before it.
struct SignedScan {
    uint64_t first_out;
    bool negative;
};

template <class T, class Stop>
inline SignedScan scan_signed(const T* x, uint64_t begin, uint64_t end, T length, Stop&& stop) {
    constexpr uint64_t block = 4096;
    bool negative = false;
    for (uint64_t b = begin; b < end; b += block) {
        if (stop()) break;
        uint64_t e = end - b < block ? end : b + block;
        bool bad = false, neg = false;
        for (uint64_t k = b; k < e; ++k) {
            bad |= out_of_bounds_signed(x[k], length);
            neg |= x[k] < 0;
        }
        if (bad) {
            for (uint64_t k = b; k < e; ++k) {
                if (out_of_bounds_signed(x[k], length)) return {k, negative};
                negative |= x[k] < 0;
            }
        }
        negative |= neg;
    }
    return {end, negative};
}

// x[k] += length for every negative x[k] in [begin, end), with no check.
template <class T>
inline void wrap_range(T* x, uint64_t begin, uint64_t end, T length) {
    for (uint64_t k = begin; k < end; ++k) x[k] = x[k] < 0 ? wrapped(x[k], length) : x[k];
}

}  // namespace tamul::kern::csr
