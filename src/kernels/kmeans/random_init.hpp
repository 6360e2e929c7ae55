#pragma once
// Random seeding: num_clusters distinct cells drawn with one generator, by rejection over a
// one-bit-per-cell set; centroid i is the row of the i-th cell drawn.

#include <cstdint>
#include <cstring>
#include <vector>

#include "kernels/kmeans/common.hpp"

namespace tamul::kern::kmeans {

// Requires: 1 <= num_clusters <= num_cells < 2^32 (otherwise no draw could end).
inline void kmeans_random_init(const Entries& entries,
                               const float* X,     // in: num_cells x num_dimensions
                               float* centroids,   // out: num_clusters x num_dimensions
                               uint64_t num_cells,
                               uint32_t num_clusters,
                               uint64_t num_dimensions,
                               uint64_t seed) {
    uint64_t state = entries.srand(seed);
    std::vector<uint64_t> used((num_cells + 63) / 64, 0);
    const uint32_t bound = static_cast<uint32_t>(num_cells);
    for (uint64_t i = 0; i < num_clusters; ++i) {
        uint32_t j;
        do {
            j = entries.randint(bound, &state);
        } while (used[j / 64] >> (j % 64) & 1);
        used[j / 64] |= uint64_t{1} << (j % 64);
        std::memcpy(centroids + i * num_dimensions, X + uint64_t{j} * num_dimensions,
                    num_dimensions * sizeof(float));
    }
}

}  // namespace tamul::kern::kmeans
