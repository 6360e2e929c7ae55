#pragma once
// Choice of the kept genes: those whose detection rate lies closest to one half, found with a
// max-heap of capacity num_genes over (gene, |rate - 0.5|) in the caller's arrays, without the
// genes that no cell or every cell detects.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "kernels/common/native_abi.hpp"

namespace tamul::kern::doublets {

// The two heap operations of auxkit's native exports.
struct HeapOps {
    abi::heap_replace_top_fn replace_top = nullptr;
    abi::heap_pop_fn pop = nullptr;
};

// 1 / num_cells, divided in double precision and rounded once to float.
inline float inverse_count(uint64_t num_cells) {
    return static_cast<float>(1.0 / static_cast<double>(num_cells));
}

// A gene that no cell or every cell detects tells nothing about co-expression; a count above
// num_cells cannot be a detection count and is put with them.
inline bool uninformative(uint32_t count, uint64_t num_cells) {
    return count == 0 || count >= num_cells;
}

// Fills varsels[0, k) with the kept genes in ascending order and returns k; 0 when every gene
// that entered the selection is uninformative. distances is scratch (heap keys); varsels and
// distances are overwritten in positions [0, num_genes) either way.
// Requires: num_cells >= 1; 1 <= num_genes <= num_total_genes; all_detection_counts holds
// num_total_genes counts, varsels and distances num_genes elements each.
inline uint32_t select_genes(const uint32_t* all_detection_counts,  // in
                             uint32_t num_total_genes,
                             uint64_t num_cells,
                             uint32_t* varsels,   // out
                             float* distances,    // out (scratch)
                             uint32_t num_genes,
                             HeapOps heap) {
    float inverse_num_cells = inverse_count(num_cells);
    std::fill_n(distances, num_genes, FLT_MAX);
    // Until num_genes genes are in, the root keeps FLT_MAX and every gene enters; a gene as far
    // from one half as the current worst one never displaces it.
    float worst_distance = FLT_MAX;
    for (uint32_t gene = 0; gene < num_total_genes; ++gene) {
        float p = static_cast<float>(all_detection_counts[gene]) * inverse_num_cells;
        float distance = std::fabs(p - 0.5f);
        if (distance < worst_distance) {
            heap.replace_top(varsels, distances, gene, distance, num_genes);
            worst_distance = distances[0];
        }
    }

    // Below 2^23 cells the uninformative genes are strictly the farthest from one half and all
    // come to the root first; with more cells rounding can tie them with an informative root,
    // so whatever is left of them below it is dropped as well.
    uint32_t k = num_genes;
    while (k > 0 && uninformative(all_detection_counts[varsels[0]], num_cells)) {
        heap.pop(varsels, distances, k);
        --k;
    }
    uint32_t kept = 0;
    for (uint32_t i = 0; i < k; ++i) {
        if (uninformative(all_detection_counts[varsels[i]], num_cells)) continue;
        varsels[kept] = varsels[i];
        distances[kept] = distances[i];
        ++kept;
    }
    std::sort(varsels, varsels + kept);
    return kept;
}

// detection_counts[i] and ps[i] of the kept genes varsels[0, k).
inline void fill_rates(const uint32_t* all_detection_counts,  // in
                       const uint32_t* varsels,               // in
                       uint32_t k,
                       uint64_t num_cells,
                       uint32_t* detection_counts,  // out
                       float* ps) {                 // out
    float inverse_num_cells = inverse_count(num_cells);
    for (uint32_t i = 0; i < k; ++i) {
        uint32_t count = all_detection_counts[varsels[i]];
        detection_counts[i] = count;
        ps[i] = static_cast<float>(count) * inverse_num_cells;
    }
}

}  // namespace tamul::kern::doublets
