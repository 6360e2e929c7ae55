#pragma once
// Binary heaps over two parallel caller arrays, ids and keys; root at 0, children 2p+1, 2p+2.
// On equal keys the right child is taken and a sifted element sinks below an equal child: the
// final order of equal keys depends on it.

#include <cstdint>

namespace tamul::kern::heap {

struct MaxOrder {
    static bool prefer_right(float right, float left) { return right >= left; }
    static bool stops_above(float key, float child) { return key > child; }
};
struct MinOrder {
    static bool prefer_right(float right, float left) { return right <= left; }
    static bool stops_above(float key, float child) { return key < child; }
};

// Sifts (id, key) down from the root over positions [0, n).
// Requires: n >= 1.
template <class Order>
inline void sift_down(uint32_t* ids,  // inout
                      float* keys,    // inout
                      uint32_t id,
                      float key,
                      uint32_t n) {
    uint64_t p = 0;
    for (;;) {
        uint64_t c = 2 * p + 1;
        if (c >= n) break;
        if (c + 1 < n && Order::prefer_right(keys[c + 1], keys[c])) ++c;
        if (Order::stops_above(key, keys[c])) break;
        ids[p] = ids[c];
        keys[p] = keys[c];
        p = c;
    }
    ids[p] = id;
    keys[p] = key;
}

// Discards the root and sifts (id, key) down. size 0 leaves the arrays alone.
template <class Order>
inline void replace_top(uint32_t* ids, float* keys, uint32_t id, float key, uint32_t size) {
    if (size == 0) return;
    sift_down<Order>(ids, keys, id, key, size);
}

// Discards the root; the last element, sifted over all `size` positions, takes its place.
template <class Order>
inline void pop(uint32_t* ids, float* keys, uint32_t size) {
    if (size == 0) return;
    sift_down<Order>(ids, keys, ids[size - 1], keys[size - 1], size);
}

// In place: keys increasing for a max-heap, decreasing for a min-heap.
template <class Order>
inline void sort(uint32_t* ids, float* keys, uint32_t size) {
    for (uint32_t n = size; n >= 1; --n) {
        uint32_t top_id = ids[0];
        float top_key = keys[0];
        pop<Order>(ids, keys, n);
        ids[n - 1] = top_id;
        keys[n - 1] = top_key;
    }
}

}  // namespace tamul::kern::heap
