#pragma once
// Gathers through an index list: elements of a 1-D array or rows of a 2-D array, copied as raw
// words.

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace tamul::kern::gather {

// An index as an unsigned 64-bit position: a negative signed index becomes a huge one, so one
// unsigned comparison with the length refuses it too.
template <class I>
inline uint64_t position(I index) {
    if constexpr (std::is_signed_v<I>) return static_cast<uint64_t>(static_cast<int64_t>(index));
    else return static_cast<uint64_t>(index);
}

// First i in [begin, end) with indices[i] outside [0, bound), or end.
template <class I>
inline uint64_t first_out_of_range(const I* indices,  // in
                                   uint64_t begin,
                                   uint64_t end,
                                   uint64_t bound) {
    // A branch-free test per block keeps the common all-valid case vectorised.
    constexpr uint64_t block = 4096;
    for (uint64_t b = begin; b < end; b += block) {
        uint64_t e = b + block < end ? b + block : end;
        bool bad = false;
        for (uint64_t i = b; i < e; ++i) bad |= position(indices[i]) >= bound;
        if (bad)
            for (uint64_t i = b; i < e; ++i)
                if (position(indices[i]) >= bound) return i;
    }
    return end;
}

// output[i] = input[indices[i]] for i in [begin, end).
// Requires: every indices[i] in [0, length of input); output holds at least end elements.
template <class T, class I>
inline void subset_1d(const T* input,    // in
                      const I* indices,  // in
                      T* output,         // out
                      uint64_t begin,
                      uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) output[i] = input[position(indices[i])];
}

// The first `cols` words of output row i = input row indices[i], for i in [begin, end).
// Requires: every indices[i] below the input's row count; output rows i < end exist and hold
// at least `cols` words; rows are `input_stride` and `output_stride` words apart.
template <class T, class I>
inline void subset_2d(const T* input,  // in
                      uint64_t input_stride,
                      const I* indices,  // in
                      T* output,         // out
                      uint64_t output_stride,
                      uint64_t cols,
                      uint64_t begin,
                      uint64_t end) {
    if (cols == 0) return;
    for (uint64_t i = begin; i < end; ++i)
        std::memcpy(output + i * output_stride, input + position(indices[i]) * input_stride,
                    cols * sizeof(T));
}

}  // namespace tamul::kern::gather
