#pragma once
// Variable-length string references and global heap collections, as stored in the file:
// decoding of references, the walk of one collection's objects into a per-thread lookup table,
// and the serial checks that keep a corrupt or hostile file from steering reads or allocations.
//
// Layouts (little-endian, unsigned; O = size of offsets, L = size of lengths, both 1..8):
//   reference:   sequence length (4) | collection address (O) | object index (4)
//   collection:  "GCOL" (4) | version (1) | reserved (3) | collection size (L) | pad to 8 | objects
//   object:      index (2) | reference count (2) | reserved (4) | data size (L) | pad to 8 |
//                data, padded to a multiple of 8
// Writers pad both headers to a multiple of 8 bytes, so a header is 16 bytes for every L from 1
// to 8 (not 8 + L: with 4-byte lengths the four bytes behind the size are padding). Object index
// 0 marks the free space that ends a collection's objects.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernels/common/span.hpp"

namespace tamul::kern::hdf5 {

// Heap object indices are 16-bit on disk: a reference to a larger index names no object.
constexpr uint32_t max_heap_object_index = 65535;
// Datasets with at least this many strings are split among threads by elements; smaller ones
// are read whole by one thread.
constexpr uint64_t large_vlen_threshold = 10000;

// Low `width` bytes (0..8) at p as a little-endian number, zero-extended.
inline uint64_t load_le(const unsigned char* p, uint32_t width) {
    uint64_t v = 0;
    if (width == 8) {  // the common size of offsets and lengths; the host is little-endian
        std::memcpy(&v, p, 8);
        return v;
    }
    for (uint32_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

inline uint64_t round_up8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

// Size of a collection header and of an object header for `length_size` L.
inline uint64_t heap_header_size(uint32_t length_size) { return round_up8(8 + uint64_t{length_size}); }

// Stored size of one reference for `offset_size` O.
inline uint64_t reference_size(uint32_t offset_size) { return uint64_t{offset_size} + 8; }

// Decodes references [begin, end) of `raw` into collection addresses and object indices.
inline void decode_references(const unsigned char* raw,  // in
                              uint64_t begin,
                              uint64_t end,
                              uint32_t offset_size,
                              uint64_t* addresses,        // out
                              uint32_t* object_indices) {  // out
    uint64_t stride = reference_size(offset_size);
    for (uint64_t e = begin; e < end; ++e) {
        const unsigned char* r = raw + e * stride;
        addresses[e] = load_le(r + 4, offset_size);
        object_indices[e] = static_cast<uint32_t>(load_le(r + 4 + offset_size, 4));
    }
}

// One thread's slice of the object lookup: entry i is valid only while stamps[i] equals the
// stamp of the collection being mapped, so nothing recorded from another collection (or
// another dataset) is ever taken for an object that this collection lacks.
struct LookupSlice {
    uint64_t* offsets;  // position of the object's string in the dataset's buffer
    uint64_t* lengths;  // its length, one trailing zero byte removed
    uint64_t* stamps;
    uint64_t stride;  // max object index + 1, at most 65,536
};

// Walks the objects of the collection held at buffer[start, end) and records every object
// whose index is below the slice's stride under `stamp`. A collection too small for a header
// and one object records nothing; object index 0 (free space) or an object that runs past the
// end ends the walk.
// Requires: end >= start; buffer holds [start, end).
inline void walk_collection(const unsigned char* buffer,  // in
                            uint64_t start,
                            uint64_t end,
                            uint32_t length_size,
                            uint64_t stamp,
                            const LookupSlice& slice) {  // out: this collection's entries
    const uint64_t h = heap_header_size(length_size);
    if (end - start < 2 * h) return;
    uint64_t p = start + h;
    for (;;) {
        // Here p + h <= end.
        uint64_t index = load_le(buffer + p, 2);
        if (index == 0) return;
        uint64_t size = load_le(buffer + p + 8, length_size);
        uint64_t d = p + h;
        if (size > end - d) return;
        if (index < slice.stride) {
            uint64_t length = size;
            if (size != 0 && buffer[d + size - 1] == 0) --length;
            slice.offsets[index] = d;
            slice.lengths[index] = length;
            slice.stamps[index] = stamp;
        }
        uint64_t padded = round_up8(size);  // size <= end - d, so no wrap
        if (padded > end - d || h > end - d - padded) return;
        p = d + padded;
    }
}

// Largest object index in `object_indices`, and the first element whose index exceeds
// max_heap_object_index (n when none does).
struct IndexScan {
    uint32_t max_index = 0;
    uint64_t first_too_large = 0;
};
inline IndexScan scan_object_indices(const uint32_t* object_indices, uint64_t n) {
    IndexScan s{0, n};
    for (uint64_t e = 0; e < n; ++e) {
        uint32_t i = object_indices[e];
        if (i > max_heap_object_index) {
            s.first_too_large = e;
            return s;
        }
        s.max_index = std::max(s.max_index, i);
    }
    return s;
}

// Element numbers 0 .. n-1 ordered by collection address, ascending. The order within one
// collection does not matter, so the sort works on runs of consecutive elements that share an
// address: writers fill one collection after another, so there are few runs, usually in order
// already, and the work is one pass plus a sort of the runs.
inline void sort_by_address(const uint64_t* addresses, uint32_t* orders, uint64_t n) {
    struct Run {
        uint64_t address;
        uint64_t start;
        uint64_t end;
    };
    std::vector<Run> runs;
    for (uint64_t e = 0; e < n;) {
        uint64_t start = e;
        uint64_t address = addresses[e];
        while (++e < n && addresses[e] == address) {
        }
        runs.push_back({address, start, e});
    }
    auto by_address = [](const Run& a, const Run& b) { return a.address < b.address; };
    if (!std::is_sorted(runs.begin(), runs.end(), by_address))
        std::sort(runs.begin(), runs.end(), by_address);
    uint64_t k = 0;
    for (const Run& r : runs)
        for (uint64_t e = r.start; e < r.end; ++e) orders[k++] = static_cast<uint32_t>(e);
}

// sorted[k] = addresses[orders[k]] for k in [begin, end).
inline void gather_sorted_addresses(const uint64_t* addresses,  // in
                                    const uint32_t* orders,     // in
                                    uint64_t begin,
                                    uint64_t end,
                                    uint64_t* sorted) {  // out
    for (uint64_t k = begin; k < end; ++k) sorted[k] = addresses[orders[k]];
}

// Distinct addresses of `sorted` (n >= 1, ascending) and where each one's elements start in
// the sorted order; boundaries end with n. Both containers are appended to.
template <class Vec>
void list_collections(const uint64_t* sorted, uint64_t n, Vec& unique_addresses, Vec& boundaries) {
    unique_addresses.push_back(sorted[0]);
    boundaries.push_back(0);
    for (uint64_t k = 1; k < n; ++k) {
        if (sorted[k] != sorted[k - 1]) {
            unique_addresses.push_back(sorted[k]);
            boundaries.push_back(k);
        }
    }
    boundaries.push_back(n);
}

// What is wrong with a collection, as the serial checks find it.
enum class CollectionFault : uint8_t {
    none = 0,
    header_past_end,  // its header does not fit in the file
    smaller_than_header,
    past_end,  // its size reaches past the end of the file
    overlaps,  // it reaches into the next collection
};

struct CollectionCheck {
    CollectionFault fault = CollectionFault::none;
    uint64_t collection = 0;  // j
};

// Before the size fields are read: every non-zero address must leave room for a header in a
// file of `file_size` bytes.
inline CollectionCheck check_collection_addresses(const uint64_t* unique_addresses,
                                                  uint64_t c,
                                                  uint64_t file_size,
                                                  uint32_t length_size) {
    const uint64_t h = heap_header_size(length_size);
    for (uint64_t j = 0; j < c; ++j) {
        uint64_t a = unique_addresses[j];
        if (a != 0 && (a > file_size || h > file_size - a))
            return {CollectionFault::header_past_end, j};
    }
    return {};
}

// After the size fields are read: a non-zero size covers at least a header, stays inside the
// file and ends before the next collection that has a size, so that a dataset's collections
// together never need more bytes than the file holds.
inline CollectionCheck check_collection_sizes(const uint64_t* unique_addresses,
                                              const uint64_t* sizes,
                                              uint64_t c,
                                              uint64_t file_size,
                                              uint32_t length_size) {
    const uint64_t h = heap_header_size(length_size);
    bool have_previous = false;
    uint64_t previous_end = 0;
    uint64_t previous = 0;
    for (uint64_t j = 0; j < c; ++j) {
        uint64_t a = unique_addresses[j];
        uint64_t s = sizes[j];
        if (a == 0 || s == 0) continue;
        if (s < h) return {CollectionFault::smaller_than_header, j};
        if (a > file_size || s > file_size - a) return {CollectionFault::past_end, j};
        if (have_previous && previous_end > a) return {CollectionFault::overlaps, previous};
        have_previous = true;
        previous_end = a + s;
        previous = j;
    }
    return {};
}

// Start of each collection within the dataset's buffer (the sum of the sizes before it), and
// the buffer's total. False when the sum leaves 64 bits.
inline bool collection_offsets(const uint64_t* sizes, uint64_t* offsets, uint64_t c, uint64_t* total) {
    uint64_t sum = 0;
    for (uint64_t j = 0; j < c; ++j) {
        offsets[j] = sum;
        if (__builtin_add_overflow(sum, sizes[j], &sum)) return false;
    }
    *total = sum;
    return true;
}

// Running sums in place: entries 1..n of `offsets` hold string lengths on entry and end
// offsets on return. False (entries partly summed) when a sum leaves the signed 64-bit range.
inline bool running_sums(int64_t* offsets, uint64_t n) {
    uint64_t total = 0;
    for (uint64_t k = 1; k <= n; ++k) {
        uint64_t len = static_cast<uint64_t>(offsets[k]);
        if (len > static_cast<uint64_t>(INT64_MAX) - total) return false;
        total += len;
        offsets[k] = static_cast<int64_t>(total);
    }
    return true;
}

}  // namespace tamul::kern::hdf5
