#pragma once
// Sums in an element type that wrap instead of overflowing.

#include <type_traits>

namespace tamul::kern {

// a + b in T: integer sums wrap modulo 2^32 or 2^64 (added as unsigned, so a signed sum past its
// range wraps instead of being undefined); float sums round in T's own precision.
template <class T>
inline T wrapping_add(T a, T b) {
    if constexpr (std::is_integral_v<T>) {
        using U = std::make_unsigned_t<T>;
        return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
    } else {
        return a + b;
    }
}

}  // namespace tamul::kern
