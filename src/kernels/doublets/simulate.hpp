#pragma once
// Simulated doublets: random pairs of cells (parents) merged into binarised rows. A gene both
// parents hold is kept; a gene one parent holds with a value above 1 is kept; any other gene of
// one parent is kept on a coin flip from a second stream.

#include <cstdint>

#include "kernels/common/native_abi.hpp"

namespace tamul::kern::doublets {

// The generator entries of auxkit's native exports.
struct RandomOps {
    abi::srand_fn srand = nullptr;
    abi::rand_fn rand = nullptr;
    abi::randint_fn randint = nullptr;
};

// Upper bound of the simulated stored entries: the stored entries of both parents summed over
// all doublets, from the parent draws that simulate_doublets makes with the same seed.
// Requires: indptr holds num_cells + 1 non-decreasing pointers.
template <class I>
uint64_t simulated_max_nnz(const I* indptr,  // in
                           uint64_t num_cells,
                           uint64_t seed,
                           RandomOps random) {
    uint64_t state = random.srand(seed);
    uint32_t bound = static_cast<uint32_t>(num_cells);
    uint64_t max_nnz = 0;
    for (uint64_t d = 0; d < num_cells; ++d) {
        uint32_t cell_i = random.randint(bound, &state);
        uint32_t cell_j = random.randint(bound, &state);
        max_nnz += static_cast<uint64_t>(indptr[cell_i + 1] - indptr[cell_i]) +
                   static_cast<uint64_t>(indptr[cell_j + 1] - indptr[cell_j]);
    }
    return max_nnz;
}

// Writes sim_indptr[0, num_cells] and sim_indices[0, nnz).
// Requires: indptr holds num_cells + 1 non-decreasing pointers from 0 or more into data and
// indices; sim_indptr holds num_cells + 1 elements and sim_indices at least
// simulated_max_nnz(indptr, num_cells, seed) elements, a count that I can represent.
template <class D, class I>
void simulate_doublets(const D* data,     // in
                       const I* indices,  // in
                       const I* indptr,   // in
                       I* sim_indices,    // out
                       I* sim_indptr,     // out
                       uint64_t num_cells,
                       uint64_t seed,
                       RandomOps random) {
    uint64_t state = random.srand(seed);
    uint64_t coinflip_state = random.srand(seed + 1);
    uint32_t bound = static_cast<uint32_t>(num_cells);
    I nnz = 0;
    sim_indptr[0] = 0;
    auto single_parent = [&](I gene, D value) {
        if (value > static_cast<D>(1) || (random.rand(&coinflip_state) & 1u)) sim_indices[nnz++] = gene;
    };
    for (uint64_t d = 0; d < num_cells; ++d) {
        uint32_t cell_i = random.randint(bound, &state);
        uint32_t cell_j = random.randint(bound, &state);
        I i = indptr[cell_i], i_end = indptr[cell_i + 1];
        I j = indptr[cell_j], j_end = indptr[cell_j + 1];
        while (i < i_end && j < j_end) {
            if (indices[i] == indices[j]) {
                sim_indices[nnz++] = indices[i];
                ++i;
                ++j;
            } else if (indices[i] < indices[j]) {
                single_parent(indices[i], data[i]);
                ++i;
            } else {
                single_parent(indices[j], data[j]);
                ++j;
            }
        }
        for (; i < i_end; ++i) single_parent(indices[i], data[i]);
        for (; j < j_end; ++j) single_parent(indices[j], data[j]);
        sim_indptr[d + 1] = nnz;
    }
}

}  // namespace tamul::kern::doublets
