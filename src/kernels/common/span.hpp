#pragma once
// Plain views and work splits shared by every kernel. No interpreter in here.

#include <cstddef>
#include <cstdint>
#include <utility>

namespace tamul {

// A one-dimensional run of elements: what a typed array view hands to a kernel, and what
// native exports take by value (element address and length).
template <class T>
struct Span {
    T* data = nullptr;
    uint64_t size = 0;

    T& operator[](uint64_t i) const { return data[i]; }
    T* begin() const { return data; }
    T* end() const { return data + size; }
    bool empty() const { return size == 0; }
};

// A C-contiguous two-dimensional block, rows one after another.
template <class T>
struct Span2 {
    T* data = nullptr;
    uint64_t rows = 0;
    uint64_t cols = 0;

    T* row(uint64_t i) const { return data + i * cols; }
};

// Half-open range of items.
template <class N>
struct Range {
    N begin = 0;
    N end = 0;
    N size() const { return end - begin; }
};

// Division of a plain loop of n items among T workers: chunks of n / T, the first n mod T
// workers take one more. Worker t's items are consecutive and in increasing order.
template <class N>
inline Range<N> static_split(N n, N num_workers, N t) {
    N chunk = n / num_workers;
    N rest = n % num_workers;
    if (t < rest) {
        N begin = t * (chunk + 1);
        return {begin, begin + chunk + 1};
    }
    N begin = rest + t * chunk;
    return {begin, begin + chunk};
}

// What a kernel calls to learn whether it may go on. A serial caller or a test passes
// NoControl; the parallel frame passes its worker, which stops when another worker failed or a
// signal handler raised.
//   keep_going():     cheap; called before each item of a loop that stops early.
//   check_signals():  runs pending signal handlers at the loop's cadence; false means stop.
struct NoControl {
    bool keep_going() const { return true; }
    bool check_signals() const { return true; }
};

}  // namespace tamul
