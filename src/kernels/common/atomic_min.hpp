#pragma once
// A minimum shared by the workers of a region: the first bad position, the lowest worker that
// ended. Workers only ever lower it, so its final value does not depend on their order.

#include <atomic>

namespace tamul {

// Lowers `shared` to `value` when `value` is smaller. Relaxed: readers during the region only
// compare against it, and the final value is read after the join.
template <class T>
inline void lower_to(std::atomic<T>& shared, T value) noexcept {
    T seen = shared.load(std::memory_order_relaxed);
    while (value < seen && !shared.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

}  // namespace tamul
