#pragma once
// One pass over a weighted CSR graph before a Leiden run: row pointers that start at 0, never
// decrease and stay inside the column and weight arrays; neighbours inside [0, num_cells);
// weights finite and not negative. The run itself trusts every one of these, so a graph that
// fails here must never reach it.

#include <cmath>
#include <cstdint>

namespace tamul::kern::leiden {

enum class GraphFault : uint8_t {
    none,
    first_pointer,      // indptr[0] != 0
    decreasing,         // indptr[at + 1] < indptr[at]
    past_indices,       // indptr[num_cells] > length of indices
    past_data,          // indptr[num_cells] > length of data
    index_out_of_range, // indices[at] outside [0, num_cells)
    bad_weight,         // data[at] NaN, infinite or negative
};

struct GraphCheck {
    GraphFault fault = GraphFault::none;
    uint64_t at = 0;  // the row (pointer faults) or the stored entry (index and weight faults)
};

// Requires: indptr holds num_cells + 1 entries; indices and data hold the counts given.
template <class I>
GraphCheck check_graph(const I* indptr,   // in
                       uint64_t num_cells,
                       const I* indices,  // in
                       uint64_t num_indices,
                       const float* data,  // in
                       uint64_t num_data) {
    if (indptr[0] != 0) return {GraphFault::first_pointer, 0};
    for (uint64_t i = 0; i < num_cells; ++i)
        if (indptr[i + 1] < indptr[i]) return {GraphFault::decreasing, i};
    // Non-decreasing from 0, so the last pointer bounds every row.
    uint64_t num_edges = static_cast<uint64_t>(indptr[num_cells]);
    if (num_edges > num_indices) return {GraphFault::past_indices, num_cells};
    if (num_edges > num_data) return {GraphFault::past_data, num_cells};
    for (uint64_t j = 0; j < num_edges; ++j) {
        I v = indices[j];
        if (v < 0 || static_cast<uint64_t>(v) >= num_cells)
            return {GraphFault::index_out_of_range, j};
    }
    for (uint64_t j = 0; j < num_edges; ++j) {
        float w = data[j];
        if (!(w >= 0.0f) || std::isinf(w)) return {GraphFault::bad_weight, j};
    }
    return {};
}

}  // namespace tamul::kern::leiden
