#pragma once
// Relocation of empty clusters: before the sums of an iteration are divided, every cluster that
// received no cell takes one of the cells lying farthest from their own centroids. The farthest
// cell goes to the lowest-numbered empty cluster, the next to the next, and so on.

#include <cstdint>
#include <vector>

#include "kernels/kmeans/common.hpp"

namespace tamul::kern::kmeans {

// Moves cells into the empty clusters of `num_cells_per_cluster`: the chosen cell's row is
// subtracted from its old cluster's sum and becomes the empty cluster's sum, and the counts move
// with it. Labels are not touched. Returns 0, or the number of empty clusters when no cell can
// be spared (the farthest cell sits on its centroid); nothing is written then.
// All scratch is taken before the first write, so a std::bad_alloc leaves the arrays untouched.
// Cells whose distance is not a number never enter the heap, and heap slots that no cell entered
// are never used: with fewer usable cells than empty clusters only the usable ones move, and with
// none the relocation counts as impossible.
// Requires: labels < num_clusters; num_cells < 2^32; num_dimensions >= 1.
inline uint32_t relocate_empty_clusters(const Entries& entries,
                                        const float* X,               // in: num_cells x d
                                        const uint32_t* labels,       // in: num_cells
                                        const float* centroids,       // in: num_clusters x d
                                        float* centroids_new,         // inout: sums
                                        uint32_t* num_cells_per_cluster,  // inout: counts
                                        uint64_t num_cells,
                                        uint32_t num_dimensions,
                                        uint32_t num_clusters) {
    const uint64_t d = num_dimensions;
    uint32_t num_empty = 0;
    for (uint32_t k = 0; k < num_clusters; ++k) num_empty += num_cells_per_cluster[k] == 0;
    if (num_empty == 0) return 0;

    std::vector<uint32_t> empty_clusters;
    empty_clusters.reserve(num_empty);
    std::vector<uint32_t> ids(num_empty, 0);
    std::vector<float> keys(num_empty, -largest_float);
    for (uint32_t k = 0; k < num_clusters; ++k)
        if (num_cells_per_cluster[k] == 0) empty_clusters.push_back(k);

    // While a slot is unfilled the root holds -largest_float (every distance is >= 0), so each
    // accepted cell fills one slot until all are filled.
    uint32_t filled = 0;
    for (uint64_t i = 0; i < num_cells; ++i) {
        float dist = squared_distance(X + i * d, centroids + labels[i] * d, num_dimensions);
        if (dist > keys[0]) {
            entries.min_heap_replace_top(ids.data(), keys.data(), static_cast<uint32_t>(i), dist,
                                         num_empty);
            if (filled < num_empty) ++filled;
        }
    }
    entries.min_heap_sort(ids.data(), keys.data(), num_empty);
    // Sorted by decreasing distance, the filled slots come first.
    if (filled == 0 || keys[0] == 0.0f) return num_empty;

    for (uint32_t j = 0; j < filled; ++j) {
        uint64_t c = ids[j];
        uint64_t target = empty_clusters[j];
        uint64_t old = labels[c];
        const float* x = X + c * d;
        float* old_row = centroids_new + old * d;
        float* target_row = centroids_new + target * d;
        for (uint64_t m = 0; m < d; ++m) {
            old_row[m] -= x[m];
            target_row[m] = x[m];
        }
        --num_cells_per_cluster[old];
        ++num_cells_per_cluster[target];
    }
    return 0;
}

}  // namespace tamul::kern::kmeans
