#pragma once
// Doublet calls: flags by a score threshold, or by an expected fraction of the highest scores.
// Flags are one byte each, 1 for a singlet and 0 for a doublet, written at the cell's target
// position: batch_indices[i] when a batch map is given, else i.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>

namespace tamul::kern::doublets {

// Where cell i's flag (and copied score) goes.
struct Targets {
    const uint32_t* batch_indices = nullptr;  // null: the identity
    uint64_t operator()(uint64_t i) const { return batch_indices ? batch_indices[i] : i; }
};

// Cells [begin, end): singlet when the score is strictly below the median of the simulated
// doublets' scores. doublet_scores, when not null, receives the score at the target position.
inline void flag_by_threshold(const float* cxds_scores,  // in
                              float median_cxds_score_sim,
                              Targets targets,
                              uint8_t* singlets,       // out
                              float* doublet_scores,   // out, or null
                              uint64_t begin,
                              uint64_t end) {
    // One loop with the copy and one without: a store under a condition inside the loop would
    // become a masked vector store, which some processors that run AVX2 take in microcode.
    if (doublet_scores) {
        for (uint64_t i = begin; i < end; ++i) {
            uint64_t t = targets(i);
            singlets[t] = cxds_scores[i] < median_cxds_score_sim ? 1 : 0;
            doublet_scores[t] = cxds_scores[i];
        }
        return;
    }
    for (uint64_t i = begin; i < end; ++i)
        singlets[targets(i)] = cxds_scores[i] < median_cxds_score_sim ? 1 : 0;
}

// Number of doublets for an expected fraction in [0, 1]: the cell count in float times the
// fraction in float, truncated; at most num_cells (the float count can round above it).
inline uint64_t doublet_count(uint64_t num_cells, float doublet_fraction) {
    float product = static_cast<float>(num_cells) * doublet_fraction;
    if (!(product < static_cast<float>(num_cells))) return num_cells;
    uint64_t n = static_cast<uint64_t>(product);
    return n < num_cells ? n : num_cells;
}

// doublet_indices = 0 .. num_cells - 1 reordered so that the num_doublets cells first listed
// score at least as high as every cell after them. A NaN score ranks below every number, so
// the ordering stays a strict weak order.
// With num_doublets equal to num_cells the numbering stays as it is.
// Requires: num_doublets <= num_cells.
inline void select_highest(const float* cxds_scores,  // in
                           uint32_t* doublet_indices,  // out
                           uint64_t num_cells,
                           uint64_t num_doublets) {
    std::iota(doublet_indices, doublet_indices + num_cells, uint32_t{0});
    if (num_doublets >= num_cells) return;
    auto higher = [cxds_scores](uint32_t a, uint32_t b) {
        float x = cxds_scores[a], y = cxds_scores[b];
        if (std::isnan(y)) return !std::isnan(x);
        return x > y;
    };
    std::nth_element(doublet_indices, doublet_indices + num_doublets, doublet_indices + num_cells,
                     higher);
}

// The flag `flag` for the cells doublet_indices[begin, end).
inline void flag_listed(const uint32_t* doublet_indices,  // in
                        Targets targets,
                        uint8_t flag,
                        uint8_t* singlets,  // out
                        uint64_t begin,
                        uint64_t end) {
    for (uint64_t k = begin; k < end; ++k) singlets[targets(doublet_indices[k])] = flag;
}

// doublet_scores[batch_indices[i]] = cxds_scores[i] for cells [begin, end).
inline void copy_scores(const float* cxds_scores,     // in
                        const uint32_t* batch_indices,  // in
                        float* doublet_scores,          // out
                        uint64_t begin,
                        uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) doublet_scores[batch_indices[i]] = cxds_scores[i];
}

}  // namespace tamul::kern::doublets
