#pragma once
// Lloyd iterations in tiles. Cells are cut into chunks of chunk_size rows and centroids into
// tiles; each (chunk, tile) block of distance terms comes from one sgemm onto the tile's
// centroid norms, the product partial_distances makes (see assign_chunk). Each
// chunk keeps its own per-cluster coordinate sums, and chunks are added in chunk order, so the
// result is the same bits for every team size, serial or not.
//
// The driver is written once over a Runner, which the module supplies:
//   uint32_t team() const          logical workers of every region (1 for the serial form)
//   static constexpr bool serial   the serial form: relocation failures raise at once
//   void region(body)              runs body(worker, team) for every worker, then joins
//   void check_signals()           pending signals on the calling thread; throws to stop
//   void chunk_done(chunk)         after each chunk of an iteration's assignment (worker side)
//   uint32_t relocate(f)           runs the relocation f on the calling thread; returns its count
// Region bodies use no barriers: every phase below is a region of its own.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "kernels/common/span.hpp"
#include "kernels/kmeans/common.hpp"
#include "kernels/kmeans/relocate.hpp"

namespace tamul::kern::kmeans {

// Largest chunk for which the tile is 1 MiB / (4 x chunk_size) centroids; above it one centroid
// per tile. Both keep one block of chunk_size x tile float32 within 1 MiB.
inline constexpr uint32_t largest_divided_chunk = 0x40000;
inline constexpr uint32_t block_bytes = 0x100000;

// Centroids per distance tile for a chunk size.
// Requires: chunk_size >= 1.
inline uint32_t cluster_tile_size(uint32_t chunk_size, uint32_t num_clusters) {
    uint32_t tile = chunk_size > largest_divided_chunk ? 1u : block_bytes / (4u * chunk_size);
    return std::min(tile, num_clusters);
}

struct Sizes {
    uint64_t num_cells = 0;
    uint32_t num_clusters = 0;
    uint32_t num_dimensions = 0;
    uint32_t chunk_size = 0;
    uint32_t num_chunks = 0;
    uint32_t cluster_tile_size = 0;

    // Requires: chunk_size >= 1, num_cells < 2^32.
    static Sizes of(uint64_t num_cells, uint32_t num_clusters, uint32_t num_dimensions,
                    uint32_t chunk_size) {
        Sizes s;
        s.num_cells = num_cells;
        s.num_clusters = num_clusters;
        s.num_dimensions = num_dimensions;
        s.chunk_size = chunk_size;
        s.num_chunks = static_cast<uint32_t>((num_cells + chunk_size - 1) / chunk_size);
        s.cluster_tile_size = kmeans::cluster_tile_size(chunk_size, num_clusters);
        return s;
    }
    uint64_t chunk_start(uint32_t c) const { return uint64_t{c} * chunk_size; }
    uint32_t chunk_rows(uint32_t c) const {
        uint64_t start = chunk_start(c);
        return static_cast<uint32_t>(std::min<uint64_t>(chunk_size, num_cells - start));
    }
    // Rows a distance block ever holds: a chunk never has more rows than there are cells.
    uint64_t block_rows() const { return std::min<uint64_t>(chunk_size, num_cells); }
};

// to[0 .. count) = from[0 .. count), in whole vectors inline: a block row is a few hundred
// bytes, too short to be worth a call into the C library.
inline void copy_floats(float* to, const float* from, uint32_t count) {
    uint32_t j = 0;
    for (; j + row_lanes <= count; j += row_lanes)
        __builtin_memcpy(to + j, from + j, row_lanes * sizeof(float));
    for (; j < count; ++j) to[j] = from[j];
}

// Sets rows [0, rows) of a block (row stride `stride`) to the `count` norms.
inline void fill_norms(float* block, uint32_t rows, uint32_t stride, const float* norms,
                       uint32_t count) {
    for (uint64_t i = 0; i < rows; ++i) copy_floats(block + i * stride, norms, count);
}

// Assigns the cells of chunk c to their nearest centroid: the lowest index among the smallest
// distance terms (strict comparison, tiles and columns in increasing order). A cell whose terms
// are all NaN keeps label 0, so every label is a valid cluster.
//
// Each (chunk, tile) block is the distance routine's product: the tile's centroid norms copied
// into every row, then one sgemm adding -2 X_i . C_j onto them. The copy for the next tile is
// made row by row right after the row's scan, while the row is still in the core's cache, and
// the rows are scanned from the last to the first: the product runs over the rows from the
// first, so both passes start on the rows the other one touched last.
inline void assign_chunk(const Entries& entries,
                         const Sizes& s,
                         uint32_t c,
                         const float* X,               // in
                         const float* centroids,       // in
                         const float* centroid_norms,  // in
                         float* block,                 // scratch: block_rows x tile
                         uint32_t* labels,             // out: the chunk's cells
                         float* min_distances) {       // out: the chunk's cells
    const uint64_t d = s.num_dimensions;
    const uint64_t start = s.chunk_start(c);
    const uint32_t rows = s.chunk_rows(c);
    const uint32_t tile = s.cluster_tile_size;
    const int blas_d = static_cast<int>(s.num_dimensions);
    for (uint64_t i = start; i < start + rows; ++i) {
        min_distances[i] = largest_float;
        labels[i] = 0;
    }
    fill_norms(block, rows, tile, centroid_norms, std::min(tile, s.num_clusters));
    for (uint64_t tile_start = 0; tile_start < s.num_clusters; tile_start += tile) {
        const uint32_t current =
            static_cast<uint32_t>(std::min<uint64_t>(tile, s.num_clusters - tile_start));
        const uint64_t next_start = tile_start + tile;
        const uint32_t next = next_start < s.num_clusters
                                  ? static_cast<uint32_t>(
                                        std::min<uint64_t>(tile, s.num_clusters - next_start))
                                  : 0u;
        entries.sgemm('T', 'N', static_cast<int>(current), static_cast<int>(rows), blas_d, -2.0f,
                      centroids + tile_start * d, blas_d, X + start * d, blas_d, 1.0f, block,
                      static_cast<int>(tile));
        for (uint32_t i = rows; i-- > 0;) {
            float* b = block + uint64_t{i} * tile;
            float best = min_distances[start + i];
            uint64_t j;
            if (scan_row(b, current, best, j)) {
                min_distances[start + i] = best;
                labels[start + i] = static_cast<uint32_t>(tile_start + j);
            }
            copy_floats(b, centroid_norms + next_start, next);
        }
    }
}

// Zeroes the chunk's slice of per-cluster sums, then adds each cell's row to its cluster's row
// and counts it, cells in increasing order.
inline void accumulate_chunk(const Sizes& s,
                             uint32_t c,
                             const float* X,         // in
                             const uint32_t* labels,  // in
                             float* slice,           // out: num_clusters x d, this chunk's sums
                             uint32_t* counts) {     // inout: num_clusters
    const uint64_t d = s.num_dimensions;
    std::fill(slice, slice + uint64_t{s.num_clusters} * d, 0.0f);
    const uint64_t start = s.chunk_start(c);
    const uint64_t end = start + s.chunk_rows(c);
    for (uint64_t i = start; i < end; ++i) {
        uint32_t k = labels[i];
        ++counts[k];
        const float* x = X + i * d;
        float* row = slice + uint64_t{k} * d;
        for (uint64_t m = 0; m < d; ++m) row[m] += x[m];
    }
}

// Cluster k's count from the per-worker counts, and its sum from zero plus every chunk's slice
// in chunk order.
inline void reduce_cluster(const Sizes& s,
                           uint32_t k,
                           const float* chunk_sums,  // in: num_chunks slices
                           const std::vector<std::vector<uint32_t>>& worker_counts,
                           float* centroids_new,       // out: row k
                           uint32_t* num_cells_per_cluster) {  // out: entry k
    const uint64_t d = s.num_dimensions;
    uint32_t count = 0;
    for (const auto& wc : worker_counts) count += wc[k];
    num_cells_per_cluster[k] = count;
    float* row = centroids_new + uint64_t{k} * d;
    std::fill(row, row + d, 0.0f);
    const uint64_t slice_size = uint64_t{s.num_clusters} * d;
    for (uint64_t c = 0; c < s.num_chunks; ++c) {
        const float* part = chunk_sums + c * slice_size + uint64_t{k} * d;
        for (uint64_t m = 0; m < d; ++m) row[m] += part[m];
    }
}

// Row k times the float32 reciprocal (taken in double) of its count; a row of count 0 stays.
inline void divide_cluster(const Sizes& s, uint32_t k, const uint32_t* num_cells_per_cluster,
                           float* centroids_new) {
    uint32_t n = num_cells_per_cluster[k];
    if (n == 0) return;
    float inverse = static_cast<float>(1.0 / static_cast<double>(n));
    float* row = centroids_new + uint64_t{k} * s.num_dimensions;
    for (uint64_t m = 0; m < s.num_dimensions; ++m) row[m] *= inverse;
}

// The caller's arrays of one call.
struct LloydArrays {
    const float* X = nullptr;               // num_cells x d
    uint32_t* cluster_labels = nullptr;     // num_cells
    float* centroids = nullptr;             // num_clusters x d, seeded
    float* centroids_new = nullptr;         // num_clusters x d
    uint32_t* num_cells_per_cluster = nullptr;  // num_clusters
    float* min_distances = nullptr;         // num_cells
    float* cell_norms = nullptr;            // num_cells, or nullptr: not stored
};

// Runs Lloyd iterations from the seeded centroids until num_kmeans_iterations (0: no limit) or
// the convergence test stops them, then assigns and counts once more against the final
// centroids. The two centroid arrays swap roles after every iteration; returns the number of
// iterations, whose parity tells which array holds the final centroids.
// Without a limit the loop also stops when the total no longer changes or is NaN.
// Requires: 1 <= num_clusters <= num_cells < 2^32, num_dimensions >= 1, chunk_size >= 1, labels
// and counts arrays of their sizes.
template <class Runner>
uint32_t lloyd(const Entries& entries,
               const LloydArrays& a,
               const Sizes& s,
               uint32_t num_kmeans_iterations,
               float tolerance,
               Runner& runner) {
    const uint64_t n = s.num_cells;
    const uint64_t d = s.num_dimensions;
    const uint32_t k = s.num_clusters;
    const uint32_t team = runner.team();

    // Scratch, all taken first: a failure is a MemoryError before any work.
    std::vector<float> centroid_norms(k);
    std::vector<float> chunk_sums(checked_count(s.num_chunks, k, d));
    std::vector<std::vector<float>> worker_blocks(team);
    std::vector<std::vector<uint32_t>> worker_counts(team);
    for (uint32_t t = 0; t < team; ++t) {
        worker_blocks[t].resize(checked_count(s.block_rows(), s.cluster_tile_size));
        worker_counts[t].resize(k);
    }
    const uint64_t slice_size = uint64_t{k} * d;

    // Squared norms of the cells and their float32 sum in cell order.
    float sum_of_squared_norms = 0.0f;
    if (a.cell_norms) {
        runner.region([&](uint32_t w, uint32_t count) {
            Range<uint64_t> r = static_split<uint64_t>(n, count, w);
            for (uint64_t i = r.begin; i < r.end; ++i)
                a.cell_norms[i] = squared_norm(a.X + i * d, s.num_dimensions);
        });
        sum_of_squared_norms = sum_in_order(a.cell_norms, n);
    } else {
        for (uint64_t i = 0; i < n; ++i)
            sum_of_squared_norms += squared_norm(a.X + i * d, s.num_dimensions);
    }

    float* current = a.centroids;
    float* next = a.centroids_new;

    auto centroid_norms_region = [&] {
        runner.region([&](uint32_t w, uint32_t count) {
            Range<uint32_t> r = static_split<uint32_t>(k, count, w);
            for (uint32_t c = r.begin; c < r.end; ++c)
                centroid_norms[c] = squared_norm(current + uint64_t{c} * d, s.num_dimensions);
        });
    };

    // Assigns every chunk's cells to the nearest of `current` and counts them per worker; in an
    // iteration (`accumulate`) also fills the chunk's slice of sums and reports the chunk done.
    // Workers take the chunks in increasing order from a shared counter, one at a time, so that
    // a worker whose core is shared with other programs does fewer chunks instead of holding up
    // the others. Which worker runs a chunk changes no result: each chunk writes only its own
    // cells and its own slice of sums, and the counts are exact integers summed over workers.
    struct alignas(64) ChunkCounter {
        std::atomic<uint64_t> next{0};
    } chunk_counter;
    auto assignment_region = [&](bool accumulate) {
        chunk_counter.next.store(0, std::memory_order_relaxed);
        runner.region([&](uint32_t w, uint32_t) {
            std::vector<uint32_t>& counts = worker_counts[w];
            std::fill(counts.begin(), counts.end(), 0u);
            float* block = worker_blocks[w].data();
            for (;;) {
                const uint64_t taken = chunk_counter.next.fetch_add(1, std::memory_order_relaxed);
                if (taken >= s.num_chunks) break;
                const uint32_t c = static_cast<uint32_t>(taken);
                assign_chunk(entries, s, c, a.X, current, centroid_norms.data(), block,
                             a.cluster_labels, a.min_distances);
                if (accumulate) {
                    accumulate_chunk(s, c, a.X, a.cluster_labels,
                                     chunk_sums.data() + c * slice_size, counts.data());
                    runner.chunk_done(c);
                } else {
                    uint64_t start = s.chunk_start(c);
                    uint64_t end = start + s.chunk_rows(c);
                    for (uint64_t i = start; i < end; ++i) ++counts[a.cluster_labels[i]];
                }
            }
        });
    };

    uint32_t iteration = 0;
    float old_total = 0.0f;
    for (;;) {
        centroid_norms_region();
        assignment_region(true);
        runner.region([&](uint32_t w, uint32_t count) {
            Range<uint32_t> r = static_split<uint32_t>(k, count, w);
            for (uint32_t c = r.begin; c < r.end; ++c)
                reduce_cluster(s, c, chunk_sums.data(), worker_counts, next,
                               a.num_cells_per_cluster);
        });
        uint32_t num_empty = runner.relocate([&] {
            return relocate_empty_clusters(entries, a.X, a.cluster_labels, current, next,
                                           a.num_cells_per_cluster, n, s.num_dimensions, k);
        });
        if (Runner::serial && num_empty != 0)
            throw std::invalid_argument(relocation_message(k, num_empty));
        runner.region([&](uint32_t w, uint32_t count) {
            Range<uint32_t> r = static_split<uint32_t>(k, count, w);
            for (uint32_t c = r.begin; c < r.end; ++c)
                divide_cluster(s, c, a.num_cells_per_cluster, next);
        });
        if (num_empty != 0) throw std::invalid_argument(relocation_message(k, num_empty));
        std::swap(current, next);
        runner.check_signals();
        ++iteration;
        if (iteration == num_kmeans_iterations) break;
        float total = sum_in_order(a.min_distances, n, sum_of_squared_norms);
        if (iteration >= 2) {
            if (old_total * tolerance > old_total - total) break;
            // Without an iteration limit a total that stopped moving (or is NaN) ends the loop:
            // the test above alone could run forever on a fixed point with tolerance 0.
            if (num_kmeans_iterations == 0 && (total == old_total || std::isnan(total))) break;
        }
        old_total = total;
    }

    // Final assignment against the newest centroids, and counts from zero.
    centroid_norms_region();
    assignment_region(false);
    runner.region([&](uint32_t w, uint32_t count) {
        Range<uint32_t> r = static_split<uint32_t>(k, count, w);
        for (uint32_t c = r.begin; c < r.end; ++c) {
            uint32_t total = 0;
            for (const auto& wc : worker_counts) total += wc[c];
            a.num_cells_per_cluster[c] = total;
        }
    });
    return iteration;
}

}  // namespace tamul::kern::kmeans
