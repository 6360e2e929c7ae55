#pragma once
// Concatenation of arrays end to end, split among threads in 64-byte chunks of output.
//
// Each array is cut into chunks counted from its own start (its last chunk may be partial);
// chunks are numbered globally, array i owning chunks chunk_offset[i] .. chunk_offset[i + 1] - 1.
// Thread t of T takes the global chunks [floor(C t / T), floor(C (t + 1) / T)), so threads
// start and end on chunk boundaries of each array and never share an output byte.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kernels/common/span.hpp"

namespace tamul::kern::concat {

// Output bytes per chunk: the unit of the thread split.
constexpr uint64_t chunk_bytes = 64;
// Chunks between two interrupt polls of the dense copy: 2^19 chunks of 64 bytes are 32 MiB.
constexpr uint64_t poll_chunks = uint64_t{1} << 19;
// Largest piece the serial dense copy makes between two signal checks (32 MiB).
constexpr uint64_t serial_piece_bytes = uint64_t{1} << 25;

// Worker t's chunks among T workers. Requires: T > 0, t < T; total * T < 2^64 is not needed
// (the products are formed in 128 bits).
inline Range<uint64_t> chunk_range(uint64_t total_chunks, uint64_t t, uint64_t T) {
    using u128 = unsigned __int128;
    return {static_cast<uint64_t>(static_cast<u128>(total_chunks) * t / T),
            static_cast<uint64_t>(static_cast<u128>(total_chunks) * (t + 1) / T)};
}

// Calls piece(i, first, end) for the chunks [position, end) of the arrays laid end to end, one
// call per array, in order; `first` and `end` are chunk numbers within array i. A piece is
// also cut at every multiple of `cut` global chunks (cut = 0: no such cuts). After each piece
// `position` is advanced past it, then after(previous, position) decides whether to go on.
// Requires: chunk_offset holds num_arrays + 1 non-decreasing prefix sums, chunk_offset[0] = 0;
// position <= end <= chunk_offset[num_arrays].
template <class Piece, class After>
inline void for_each_piece(const uint64_t* chunk_offset,  // in
                           uint64_t num_arrays,
                           uint64_t& position,  // inout
                           uint64_t end,
                           uint64_t cut,
                           Piece&& piece,
                           After&& after) {
    if (position >= end) return;
    // First array whose chunks reach past `position`.
    uint64_t i = static_cast<uint64_t>(
        std::upper_bound(chunk_offset, chunk_offset + num_arrays + 1, position) - chunk_offset - 1);
    while (position < end && i < num_arrays) {
        uint64_t array_end = chunk_offset[i + 1];
        if (array_end <= position) {
            ++i;
            continue;
        }
        uint64_t stop = std::min(end, array_end);
        if (cut) stop = std::min(stop, (position / cut + 1) * cut);
        piece(i, position - chunk_offset[i], stop - chunk_offset[i]);
        uint64_t previous = position;
        position = stop;
        if (!after(previous, position)) return;
    }
}

// One piece of the dense copy: chunks [first, end) of array i.
inline void copy_bytes(const unsigned char* source,  // in: array i's bytes
                       uint64_t byte_count,
                       unsigned char* target,  // out: where array i starts in the output
                       uint64_t first,
                       uint64_t end) {
    uint64_t from = first * chunk_bytes;
    uint64_t n = std::min(byte_count - from, (end - first) * chunk_bytes);
    std::memcpy(target + from, source + from, n);
}

// One piece of the row-pointer concatenation: entries [first, end) * chunk_entries of array i,
// shifted by `shift` (in the element type's wrapping arithmetic; array 0 is copied unchanged).
template <class T>
inline void copy_shifted(const T* source,  // in: the array's entries 1 .. count
                         uint64_t count,
                         T* target,  // out: where the array's rows start in the output
                         T shift,
                         bool unchanged,
                         uint64_t chunk_entries,
                         uint64_t first,
                         uint64_t end) {
    using U = std::make_unsigned_t<T>;
    uint64_t from = first * chunk_entries;
    uint64_t n = std::min(count - from, (end - first) * chunk_entries);
    if (unchanged) {
        std::memcpy(target + from, source + from, n * sizeof(T));
        return;
    }
    const T* s = source + from;
    T* d = target + from;
    for (uint64_t k = 0; k < n; ++k)
        d[k] = static_cast<T>(static_cast<U>(s[k]) + static_cast<U>(shift));
}

}  // namespace tamul::kern::concat
