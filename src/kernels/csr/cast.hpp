#pragma once
// Element-wise conversion between the six numeric value types.
//
// Integers convert by C++'s rules (same width: the bit pattern read in the target's
// signedness; narrower: the low bits; wider: extended by the source's signedness); integers to
// floats and float64 to float32 round to nearest, ties to even. Floats to integers truncate
// toward zero and saturate outside the target's range: below it the minimum, above it the
// maximum, NaN 0. That last rule makes every conversion defined, where a plain cast would be
// undefined behaviour.

#include <cstdint>
#include <limits>
#include <type_traits>

namespace tamul::kern::csr {

template <class To, class From>
inline To convert(From v) {
    if constexpr (std::is_floating_point_v<From> && std::is_integral_v<To>) {
        // 2^(digits) is exact in every float type; values at or past it are out of range.
        constexpr From above = static_cast<From>(std::numeric_limits<To>::max() / 2 + 1) * From(2);
        constexpr From below = static_cast<From>(std::numeric_limits<To>::min());
        if (!(v == v)) return To(0);
        if (v < below) return std::numeric_limits<To>::min();
        if (v >= above) return std::numeric_limits<To>::max();
        return static_cast<To>(v);
    } else {
        return static_cast<To>(v);
    }
}

// output[i] = convert(input[i]) for i in [begin, end).
template <class From, class To>
inline void cast_range(const From* input,  // in
                       To* output,         // out
                       uint64_t begin,
                       uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) output[i] = convert<To>(input[i]);
}

}  // namespace tamul::kern::csr
