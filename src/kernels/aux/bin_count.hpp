#pragma once
// Counting bin numbers, or summing a weight per bin number. A team of W workers: each worker
// but the last counts into a private buffer, the last counts straight into the output after
// zeroing it, and the buffers are merged serially in worker order afterwards.

#include <cstdint>
#include <type_traits>
#include <vector>

#include "kernels/common/span.hpp"
#include "kernels/common/wrapping.hpp"

namespace tamul::kern::bins {

// Whether a value is a bin number of [0, num_bins).
template <class T>
inline bool in_range(T v, uint64_t num_bins) {
    if constexpr (std::is_signed_v<T>)
        return v >= 0 && static_cast<uint64_t>(v) < num_bins;
    else
        return static_cast<uint64_t>(v) < num_bins;
}

// First position in [begin, end) whose value is not a bin number, or end.
template <class T>
inline uint64_t first_out_of_range(const T* arr, uint64_t begin, uint64_t end, uint64_t num_bins) {
    // A branch-free scan per block keeps the common all-valid case vectorised.
    constexpr uint64_t block = 4096;
    for (uint64_t b = begin; b < end; b += block) {
        uint64_t e = b + block < end ? b + block : end;
        bool bad = false;
        for (uint64_t i = b; i < e; ++i) bad |= !in_range(arr[i], num_bins);
        if (bad)
            for (uint64_t i = b; i < e; ++i)
                if (!in_range(arr[i], num_bins)) return i;
    }
    return end;
}

// Adds 1 (weights == nullptr) or weights[i] to counts[arr[i]] for i in [begin, end), in order.
// With `skip_invalid`, values outside [0, counts.size) are skipped and counted in *skipped.
// Requires: without skip_invalid, every value is a bin number.
template <bool skip_invalid, class T, class C, class W>
inline void count_range(const T* arr,      // in
                        const W* weights,  // in, or nullptr
                        C* counts,         // inout: num_bins
                        uint64_t num_bins,
                        uint64_t begin,
                        uint64_t end,
                        uint64_t* skipped) {
    for (uint64_t i = begin; i < end; ++i) {
        T v = arr[i];
        if constexpr (skip_invalid) {
            if (!in_range(v, num_bins)) {
                ++*skipped;
                continue;
            }
        }
        C& bin = counts[static_cast<uint64_t>(v)];
        bin = wrapping_add(bin, weights ? static_cast<C>(weights[i]) : C(1));
    }
}

// Elements of worker t among W: ceil(n / W) consecutive elements each; the last worker takes
// everything from (W - 1) * chunk on.
inline Range<uint64_t> worker_range(uint64_t n, uint32_t W, uint32_t t) {
    uint64_t chunk = (n + W - 1) / W;
    uint64_t begin = t * chunk;
    uint64_t end = t + 1 == W ? n : (t + 1) * chunk;
    if (begin > n) begin = n;
    if (end > n) end = n;
    if (end < begin) end = begin;
    return {begin, end};
}

// One worker's part of the parallel form. `thread_counts` has W - 1 empty buffers.
template <bool skip_invalid, class T, class C, class W>
inline void count_worker(Span<const T> arr,
                         const W* weights,
                         Span<C> counts,
                         std::vector<std::vector<C>>& thread_counts,
                         uint32_t num_workers,
                         uint32_t t,
                         uint64_t* skipped) {
    Range<uint64_t> r = worker_range(arr.size, num_workers, t);
    C* target;
    if (t + 1 == num_workers) {
        for (uint64_t j = 0; j < counts.size; ++j) counts[j] = C(0);
        target = counts.data;
    } else {
        thread_counts[t].assign(counts.size, C(0));
        target = thread_counts[t].data();
    }
    count_range<skip_invalid>(arr.data, weights, target, counts.size, r.begin, r.end, skipped);
}

// Adds the private buffers into counts in worker order.
template <class C>
inline void merge(Span<C> counts, const std::vector<std::vector<C>>& thread_counts) {
    for (const auto& buffer : thread_counts) {
        if (buffer.size() != counts.size) continue;  // a worker that could not size its buffer
        for (uint64_t j = 0; j < counts.size; ++j) counts[j] = wrapping_add(counts[j], buffer[j]);
    }
}

// Serial form: zero, then count in order.
template <bool skip_invalid, class T, class C, class W>
inline void count_serial(Span<const T> arr, const W* weights, Span<C> counts, uint64_t* skipped) {
    for (uint64_t j = 0; j < counts.size; ++j) counts[j] = C(0);
    count_range<skip_invalid>(arr.data, weights, counts.data, counts.size, 0, arr.size, skipped);
}

}  // namespace tamul::kern::bins
