#pragma once
// The work of one read_all_datasets call, phase by phase, as seen by one logical worker t of T.
// The calling thread builds a ReadPlan, runs each phase's worker function for t = 0 .. T-1 in a
// parallel region, and does the serial steps in between.
//
// Every reading phase is resumable: a worker keeps a cursor (part, item, bytes done) and, when
// an interruption stops it, the next run of the same phase continues where it stopped. So a
// signal whose handler does not raise costs no repeated reads.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "kernels/common/atomic_min.hpp"
#include "kernels/common/span.hpp"
#include "kernels/hdf5/global_heap.hpp"
#include "kernels/hdf5/positioned_read.hpp"

namespace tamul::kern::hdf5 {

// ⌊n·t/T⌋ .. ⌊n·(t+1)/T⌋ with the products formed exactly.
inline Range<uint64_t> proportional_range(uint64_t n, uint32_t t, uint32_t num_threads) {
    using U = unsigned __int128;
    return {static_cast<uint64_t>(U{n} * t / num_threads),
            static_cast<uint64_t>(U{n} * (t + 1) / num_threads)};
}

// Where a worker stands in a phase: the part (or dataset), the item within it and the bytes of
// that item's range already read.
struct Cursor {
    uint64_t part = 0;
    uint64_t item = 0;
    uint64_t done = 0;
    uint64_t stamp = 0;  // last lookup stamp this worker used (phase 4)
};

// A fault in the file found by a worker of phase 4: an element whose object is not in its
// collection.
struct ElementFault {
    bool set = false;
    uint32_t dataset = 0;
    uint64_t element = 0;
    uint64_t address = 0;
    uint32_t object_index = 0;
};

struct ContiguousTarget {
    unsigned char* destination = nullptr;
    int64_t byte_count = 0;
    uint64_t file_offset = 0;
};

struct ChunkTable {
    const uint64_t* file_offsets = nullptr;
    const uint64_t* byte_sizes = nullptr;
    const uint64_t* destinations = nullptr;
    const uint64_t* thread_boundaries = nullptr;  // T + 1 entries
};

template <class T>
std::unique_ptr<T[]> uninitialised(uint64_t n) {
    return std::make_unique_for_overwrite<T[]>(n);
}

// First position k in [1, count) with boundaries[k] < boundaries[k - 1], or count when the
// entries never decrease.
inline uint64_t first_decrease(const uint64_t* boundaries, uint64_t count) {
    for (uint64_t k = 1; k < count; ++k)
        if (boundaries[k] < boundaries[k - 1]) return k;
    return count;
}

// First chunk in [begin, end) with a non-zero size but destination address 0, or end.
inline uint64_t first_null_destination(const ChunkTable& chunks, uint64_t begin, uint64_t end) {
    for (uint64_t k = begin; k < end; ++k)
        if (chunks.byte_sizes[k] != 0 && chunks.destinations[k] == 0) return k;
    return end;
}

struct VlenDataset {
    uint64_t file_offset = 0;
    uint64_t num_strings = 0;  // n, at most 2^32 - 1
    std::unique_ptr<unsigned char[]> raw_references;  // n × ref_size
    std::unique_ptr<uint64_t[]> addresses;            // n
    std::unique_ptr<uint32_t[]> object_indices;       // n
    std::unique_ptr<uint32_t[]> sorted_orders;        // n
    std::vector<uint64_t> unique_addresses;           // c
    std::vector<uint64_t> group_boundaries;           // c + 1
    std::vector<uint64_t> collection_sizes;           // c
    std::vector<uint64_t> collection_offsets;         // c
    uint64_t buffer_total = 0;
    std::unique_ptr<unsigned char[]> buffer;      // buffer_total
    std::unique_ptr<uint64_t[]> string_offsets;   // n
    int64_t* offsets_out = nullptr;               // n + 1 entries, zero-filled
    unsigned char* data_out = nullptr;

    uint64_t num_collections() const { return unique_addresses.size(); }
};

struct ReadPlan {
    ReadShared shared;
    uint32_t num_threads = 1;  // T
    uint32_t length_size = 0;
    uint32_t offset_size = 0;
    std::vector<ContiguousTarget> contiguous;
    ChunkTable chunks;
    std::vector<VlenDataset> vlen;
    std::vector<uint32_t> large_vlen_indices;
    std::vector<uint32_t> small_vlen_indices;
    // Lookup tables: T slices of `lookup_stride` entries each.
    uint64_t lookup_stride = 0;
    std::unique_ptr<uint64_t[]> lookup_offsets;
    std::unique_ptr<uint64_t[]> lookup_lengths;
    std::unique_ptr<uint64_t[]> lookup_stamps;
    // The lowest-numbered worker that met an element fault in phase 4 (UINT32_MAX while none).
    // A worker leaves the phase once a worker before it has met one, never because of one after
    // it: the fault reported, this worker's, is then the one that running the workers one after
    // another gives, however they were spread over OS threads.
    std::atomic<uint32_t> first_faulty_worker{UINT32_MAX};
    std::vector<ElementFault> faults;  // one per worker
    std::vector<Cursor> cursors;       // one per worker, reset before each phase

    uint64_t ref_size() const { return reference_size(offset_size); }

    void reset_cursors() { cursors.assign(num_threads, Cursor{}); }

    bool has_fault() const { return first_faulty_worker.load() < num_threads; }

    // Notes worker t's element fault for the others.
    void fault_met(uint32_t t) { lower_to(first_faulty_worker, t); }

    // Runs items [begin, end) of part `part` from worker t's cursor. `item(k, done)` handles
    // item k and returns false when the worker must leave the phase. Returns false when the
    // worker left.
    template <class Item>
    bool run_part(uint32_t t, uint64_t part, uint64_t begin, uint64_t end, Item&& item) {
        Cursor& c = cursors[t];
        if (c.part > part) return true;
        if (c.part < part) {
            c.part = part;
            c.item = begin;
            c.done = 0;
        }
        if (c.item < begin) {
            c.item = begin;
            c.done = 0;
        }
        for (; c.item < end; ++c.item, c.done = 0) {
            if (shared.must_stop() || first_faulty_worker.load(std::memory_order_relaxed) < t)
                return false;
            if (!item(c.item, c.done)) return false;
        }
        return true;
    }

    // Phase 1: contiguous bytes, this worker's chunks, its share of the large vlen datasets'
    // references and its whole small vlen datasets.
    void phase_raw(uint32_t t) {
        const uint32_t T = num_threads;
        const uint64_t R = ref_size();
        bool go = run_part(t, 0, 0, contiguous.size(), [&](uint64_t i, uint64_t& done) {
            const ContiguousTarget& target = contiguous[i];
            Range<uint64_t> r = proportional_range(static_cast<uint64_t>(target.byte_count), t, T);
            if (r.size() == 0) return true;
            return positioned_read(shared, target.destination + r.begin, r.size(),
                                   target.file_offset + r.begin, done);
        });
        if (!go) return;
        go = run_part(t, 1, chunks.thread_boundaries[t], chunks.thread_boundaries[t + 1],
                      [&](uint64_t k, uint64_t& done) {
                          uint64_t size = chunks.byte_sizes[k];
                          if (size == 0) return true;
                          auto* dest = reinterpret_cast<unsigned char*>(
                              static_cast<uintptr_t>(chunks.destinations[k]));
                          return positioned_read(shared, dest, size, chunks.file_offsets[k], done);
                      });
        if (!go) return;
        go = run_part(t, 2, 0, large_vlen_indices.size(), [&](uint64_t k, uint64_t& done) {
            VlenDataset& v = vlen[large_vlen_indices[k]];
            Range<uint64_t> r = proportional_range(v.num_strings, t, T);
            if (r.size() == 0) return true;
            if (!positioned_read(shared, v.raw_references.get() + r.begin * R, r.size() * R,
                                 v.file_offset + r.begin * R, done))
                return false;
            decode_references(v.raw_references.get(), r.begin, r.end, offset_size,
                              v.addresses.get(), v.object_indices.get());
            return true;
        });
        if (!go) return;
        Range<uint64_t> mine = proportional_range(small_vlen_indices.size(), t, T);
        run_part(t, 3, mine.begin, mine.end, [&](uint64_t k, uint64_t& done) {
            VlenDataset& v = vlen[small_vlen_indices[k]];
            if (!positioned_read(shared, v.raw_references.get(), v.num_strings * R,
                                 v.file_offset, done))
                return false;
            decode_references(v.raw_references.get(), 0, v.num_strings, offset_size,
                              v.addresses.get(), v.object_indices.get());
            return true;
        });
    }

    // Phase 3: the size field of every distinct collection of every dataset.
    void phase_sizes(uint32_t t) {
        for (uint64_t d = 0; d < vlen.size(); ++d) {
            VlenDataset& v = vlen[d];
            Range<uint64_t> r = proportional_range(v.num_collections(), t, num_threads);
            bool go = run_part(t, d, r.begin, r.end, [&](uint64_t j, uint64_t& done) {
                uint64_t address = v.unique_addresses[j];
                if (done == 0) v.collection_sizes[j] = 0;
                if (address == 0 || length_size == 0) return true;
                auto* field = reinterpret_cast<unsigned char*>(&v.collection_sizes[j]);
                return positioned_read(shared, field, length_size, address + 8, done);
            });
            if (!go) return;
        }
    }

    // Phase 4: read each of this worker's collections whole, walk its objects and map its
    // elements to their strings.
    void phase_collections(uint32_t t) {
        Cursor& c = cursors[t];
        LookupSlice slice{lookup_offsets.get() + t * lookup_stride,
                          lookup_lengths.get() + t * lookup_stride,
                          lookup_stamps.get() + t * lookup_stride, lookup_stride};
        for (uint64_t d = 0; d < vlen.size(); ++d) {
            VlenDataset& v = vlen[d];
            Range<uint64_t> r = proportional_range(v.num_collections(), t, num_threads);
            bool go = run_part(t, d, r.begin, r.end, [&](uint64_t j, uint64_t& done) {
                uint64_t size = v.collection_sizes[j];
                if (size == 0) return true;
                uint64_t start = v.collection_offsets[j];
                if (!positioned_read(shared, v.buffer.get() + start, size, v.unique_addresses[j],
                                     done))
                    return false;
                uint64_t stamp = ++c.stamp;
                walk_collection(v.buffer.get(), start, start + size, length_size, stamp, slice);
                for (uint64_t k = v.group_boundaries[j]; k < v.group_boundaries[j + 1]; ++k) {
                    uint32_t e = v.sorted_orders[k];
                    uint32_t i = v.object_indices[e];
                    if (i >= slice.stride || slice.stamps[i] != stamp) {
                        ElementFault& f = faults[t];
                        f = {true, static_cast<uint32_t>(d), e, v.unique_addresses[j], i};
                        fault_met(t);
                        return false;
                    }
                    v.offsets_out[e + 1] = static_cast<int64_t>(slice.lengths[i]);
                    v.string_offsets[e] = slice.offsets[i];
                }
                return true;
            });
            if (!go) return;
        }
    }

    // Phase 5: every element's string into the dataset's data array. No reads, no stops.
    void phase_copy(uint32_t t) {
        for (VlenDataset& v : vlen) {
            Range<uint64_t> r = proportional_range(v.num_strings, t, num_threads);
            for (uint64_t e = r.begin; e < r.end; ++e) {
                uint64_t begin = static_cast<uint64_t>(v.offsets_out[e]);
                uint64_t length = static_cast<uint64_t>(v.offsets_out[e + 1]) - begin;
                if (length != 0)
                    std::memcpy(v.data_out + begin, v.buffer.get() + v.string_offsets[e], length);
            }
        }
    }
};

}  // namespace tamul::kern::hdf5
