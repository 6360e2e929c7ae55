#pragma once
// Label transfer: each query cell takes the cell-type code most common among its reference
// neighbours (lowest code on ties), with that code's share of the neighbours as confidence, and
// optionally the runner-up code and its share.

#include <algorithm>
#include <cstdint>

namespace tamul::kern::harmonize {

struct LabelTransferArrays {
    const uint32_t* neighbors = nullptr;        // in: num_cells x k positions into codes
    const uint32_t* codes = nullptr;            // in: cell-type code of every reference cell
    uint32_t* cell_types = nullptr;             // out: num_cells
    float* confidences = nullptr;               // out: num_cells
    uint32_t* next_best_cell_types = nullptr;   // out: num_cells, or nullptr (single-best mode)
    float* next_best_confidences = nullptr;     // out: num_cells when next_best_cell_types is set
};

// First position (row-major, in [begin, end) rows) whose neighbour lies past the reference or
// whose code is num_cell_types or more; `end * k` when there is none. Reads only what it tests,
// and raises `largest_code` to the largest code it reads.
inline uint64_t first_bad_neighbor(const LabelTransferArrays& a,
                                   uint64_t k,
                                   uint64_t num_reference,
                                   uint32_t num_cell_types,
                                   uint64_t begin,
                                   uint64_t end,
                                   uint32_t& largest_code) {
    for (uint64_t p = begin * k; p < end * k; ++p) {
        uint32_t n = a.neighbors[p];
        if (n >= num_reference || a.codes[n] >= num_cell_types) return p;
        largest_code = std::max(largest_code, a.codes[n]);
    }
    return end * k;
}

// Counts a vote needs: codes above the largest one read never get a vote, and a code without
// votes never displaces a lower one, so counting up to the largest code (and at least codes 0
// and 1, which the vote starts from) gives the result of counting all num_cell_types codes.
inline uint32_t vote_width(uint32_t largest_code, uint32_t num_cell_types) {
    return std::min(num_cell_types, std::max<uint32_t>(largest_code, 1) + 1);
}

// Votes of cells [begin, end) with one counts array of num_cell_types entries.
// Requires: num_cell_types >= 2; every neighbour below the reference size and every code it
// reaches below num_cell_types.
inline void label_transfer_range(const LabelTransferArrays& a,
                                 uint64_t k,
                                 uint32_t num_cell_types,
                                 float inv_num_neighbors,
                                 uint32_t* counts,  // scratch: num_cell_types
                                 uint64_t begin,
                                 uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) {
        std::fill(counts, counts + num_cell_types, 0u);
        const uint32_t* row = a.neighbors + i * k;
        for (uint64_t j = 0; j < k; ++j) ++counts[a.codes[row[j]]];
        if (!a.next_best_cell_types) {
            uint32_t best = counts[0] < counts[1] ? 1u : 0u;
            for (uint32_t c = 2; c < num_cell_types; ++c)
                if (counts[c] > counts[best]) best = c;
            a.cell_types[i] = best;
            a.confidences[i] = static_cast<float>(counts[best]) * inv_num_neighbors;
        } else {
            uint32_t best = 0, second = 1;
            if (!(counts[0] >= counts[1])) std::swap(best, second);
            for (uint32_t c = 2; c < num_cell_types; ++c) {
                if (counts[c] > counts[best]) {
                    second = best;
                    best = c;
                } else if (counts[c] > counts[second]) {
                    second = c;
                }
            }
            a.cell_types[i] = best;
            a.confidences[i] = static_cast<float>(counts[best]) * inv_num_neighbors;
            a.next_best_cell_types[i] = second;
            a.next_best_confidences[i] = static_cast<float>(counts[second]) * inv_num_neighbors;
        }
    }
}

}  // namespace tamul::kern::harmonize
