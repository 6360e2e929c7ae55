#pragma once
// The final labelling of a Leiden run: communities of at least min_cluster_size cells become
// clusters 0 .. K-1 in increasing order of their identifiers; a cell of a smaller community
// takes the label of the first neighbour in its row of `neighbors` that already belongs to a
// kept cluster. While scanning those rows it notices a neighbour index past the cells and a row
// that lists its own cell, and stops there.

#include <cstdint>

namespace tamul::kern::leiden {

enum class LabelStatus : uint8_t {
    completed,
    too_large,               // a scanned neighbour index is at least num_cells
    self_neighbors,          // a scanned row lists its own cell
    no_acceptable_neighbor,  // `cell` needs a label and none of its neighbours can give one
    no_neighbors_matrix,     // `cell` needs a label and there is no neighbors matrix
    missing_row,             // `cell` needs a label and neighbors has no row for it
};

struct LabelResult {
    LabelStatus status = LabelStatus::completed;
    uint32_t num_clusters = 0;  // K, the number of kept communities, in every outcome
    uint64_t cell = 0;          // where the labelling stopped, for the failures
};

struct NeighborRows {
    const uint32_t* data = nullptr;  // rows of `cols` entries; null when there is no matrix
    uint64_t rows = 0;
    uint64_t cols = 0;
    bool present = false;
};

// When the labelling stops, cells below `cell` hold labels and the others still hold community
// identifiers.
// Requires: final_communities holds num_cells identifiers below num_cells; the three scratch
// arrays hold num_cells entries each.
inline LabelResult label_small_clusters(uint32_t* final_communities,  // inout
                                        uint32_t num_cells,
                                        NeighborRows neighbors,  // in
                                        uint32_t min_cluster_size,
                                        uint32_t* community_sizes,          // scratch
                                        uint32_t* original_to_contiguous,   // scratch
                                        uint32_t* contiguous_sizes) {       // scratch
    LabelResult result;
    for (uint32_t c = 0; c < num_cells; ++c) community_sizes[c] = 0;
    for (uint32_t i = 0; i < num_cells; ++i) ++community_sizes[final_communities[i]];
    uint32_t K = 0;
    for (uint32_t c = 0; c < num_cells; ++c)
        if (community_sizes[c] >= min_cluster_size) {
            original_to_contiguous[c] = K;
            contiguous_sizes[K] = community_sizes[c];
            ++K;
        }
    result.num_clusters = K;
    for (uint32_t i = 0; i < num_cells; ++i) {
        const uint32_t c = final_communities[i];
        if (community_sizes[c] >= min_cluster_size) {
            final_communities[i] = original_to_contiguous[c];
            continue;
        }
        result.cell = i;
        if (!neighbors.present) {
            result.status = LabelStatus::no_neighbors_matrix;
            return result;
        }
        if (neighbors.cols == 0) {
            result.status = LabelStatus::no_acceptable_neighbor;
            return result;
        }
        if (i >= neighbors.rows) {
            result.status = LabelStatus::missing_row;
            return result;
        }
        const uint32_t* row = neighbors.data + uint64_t{i} * neighbors.cols;
        bool labelled = false;
        for (uint64_t j = 0; j < neighbors.cols; ++j) {
            const uint32_t neighbor = row[j];
            if (neighbor >= num_cells) {
                result.status = LabelStatus::too_large;
                return result;
            }
            if (neighbor == i) {
                result.status = LabelStatus::self_neighbors;
                return result;
            }
            const uint32_t other = final_communities[neighbor];
            if (neighbor < i) {
                // Already labelled, whatever community it came from.
                if (contiguous_sizes[other] >= min_cluster_size) {
                    final_communities[i] = other;
                    labelled = true;
                    break;
                }
            } else if (community_sizes[other] >= min_cluster_size) {
                final_communities[i] = original_to_contiguous[other];
                labelled = true;
                break;
            }
        }
        if (!labelled) {
            result.status = LabelStatus::no_acceptable_neighbor;
            return result;
        }
    }
    return result;
}

}  // namespace tamul::kern::leiden
