#pragma once
// Co-expression scores of whole tiles of rows at once. A row's score is one chain of float
// subtractions over its gene pairs (a, b), a < b, in increasing (a, b) order. A tile of 64 rows
// walks the pairs of the genes its rows hold in that same order, every row in its own vector
// lane: a pair the lane's row does not hold subtracts +0.0, which leaves any float unchanged,
// so every row sees exactly its own subtractions in its own order, while one S entry serves all
// 64 rows. Where the rows of a tile hold few pairs among many genes, the tile is scored row by
// row instead (cxds_rows), to the same bits.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <new>

#include "kernels/doublets/pairs.hpp"

namespace tamul::kern::doublets {

namespace tile {

using lanes_f = float __attribute__((vector_size(32)));
using lanes_i = int32_t __attribute__((vector_size(32)));

// Rows per tile: `vectors` vectors of 8 lanes, enough independent chains to hide the
// subtraction's latency.
inline constexpr int vectors = 8;
inline constexpr uint64_t rows = 8 * vectors;

// Rough costs, in cycles: a pair scored alone (a load and a dependent subtraction), and one
// gene pair of a whole tile (its masks stream from the second-level cache).
inline constexpr uint64_t row_pair_cost = 2;
inline constexpr uint64_t tile_pair_cost = 9;

}  // namespace tile

// Per-worker scratch of cxds_tiles over genes [0, num_genes).
class CxdsScratch {
public:
    // Null buffers (no memory) make every tile go row by row.
    explicit CxdsScratch(uint64_t num_genes)
        : num_genes_(num_genes),
          seen_(new (std::nothrow) uint64_t[(num_genes + 63) / 64]()),
          slot_(new (std::nothrow) uint32_t[num_genes]),
          genes_(new (std::nothrow) uint32_t[num_genes]),
          masks_(new (std::nothrow) tile::lanes_i[num_genes * tile::vectors]) {}

    bool usable() const { return seen_ && slot_ && genes_ && masks_; }

    uint64_t num_genes_;
    std::unique_ptr<uint64_t[]> seen_;     // genes held by the tile, one bit each; cleared after
    std::unique_ptr<uint32_t[]> slot_;     // gene -> its rank among the tile's genes
    std::unique_ptr<uint32_t[]> genes_;    // the tile's genes, ascending
    std::unique_ptr<tile::lanes_i[]> masks_;  // per tile gene: all-ones in the lanes that hold it
};

namespace detail {

// Scores rows [begin, end) (at most tile::rows) in lanes. Returns false, with nothing written,
// when the tile is cheaper row by row.
template <class I>
bool cxds_tile(const I* indices, const I* indptr, const float* S, uint64_t S_stride,
               float* cxds_scores, uint64_t begin, uint64_t end, CxdsScratch& scratch) {
    using tile::lanes_f;
    using tile::lanes_i;
    constexpr int V = tile::vectors;
    uint64_t row_pairs = 0, longest = 0;
    for (uint64_t cell = begin; cell < end; ++cell) {
        uint64_t e = static_cast<uint64_t>(indptr[cell + 1] - indptr[cell]);
        longest = std::max(longest, e);
        row_pairs += e * (e > 0 ? e - 1 : 0) / 2;
    }
    auto tile_cost = [](uint64_t u) { return u * (u > 0 ? u - 1 : 0) / 2 * tile::tile_pair_cost; };
    uint64_t row_cost = row_pairs * tile::row_pair_cost;
    // The tile holds at least the genes of its longest row.
    if (tile_cost(longest) >= row_cost) return false;
    uint64_t* seen = scratch.seen_.get();
    for (uint64_t p = static_cast<uint64_t>(indptr[begin]); p < static_cast<uint64_t>(indptr[end]); ++p) {
        uint64_t g = static_cast<uint64_t>(indices[p]);
        seen[g / 64] |= uint64_t{1} << (g % 64);
    }
    uint32_t* genes = scratch.genes_.get();
    uint32_t* slot = scratch.slot_.get();
    uint64_t u = 0;
    uint64_t words = (scratch.num_genes_ + 63) / 64;
    for (uint64_t w = 0; w < words; ++w) {
        for (uint64_t bits = seen[w]; bits; bits &= bits - 1) {
            uint32_t g = static_cast<uint32_t>(w * 64 + static_cast<uint64_t>(std::countr_zero(bits)));
            slot[g] = static_cast<uint32_t>(u);
            genes[u++] = g;
        }
        seen[w] = 0;
    }
    if (tile_cost(u) >= row_cost) return false;

    lanes_i* masks = scratch.masks_.get();
    std::fill_n(masks, u * V, lanes_i{});
    for (uint64_t cell = begin; cell < end; ++cell) {
        uint64_t lane = cell - begin;
        for (I p = indptr[cell]; p < indptr[cell + 1]; ++p)
            masks[slot[indices[p]] * V + lane / 8][lane % 8] = -1;
    }
    lanes_f score[V] = {};
    for (uint64_t ai = 0; ai + 1 < u; ++ai) {
        const float* S_row = S + static_cast<uint64_t>(genes[ai]) * S_stride;
        // Every lane runs the row; only the lanes that hold gene a keep the result.
        lanes_f run[V];
        for (int j = 0; j < V; ++j) run[j] = score[j];
        const lanes_i* mask_b = masks + (ai + 1) * V;
        for (uint64_t bi = ai + 1; bi < u; ++bi, mask_b += V) {
            float x = S_row[genes[bi]];
            lanes_i s = (lanes_i)(lanes_f){x, x, x, x, x, x, x, x};
#pragma GCC unroll 8
            for (int j = 0; j < V; ++j) run[j] -= (lanes_f)(s & mask_b[j]);
        }
        const lanes_i* mask_a = masks + ai * V;
        for (int j = 0; j < V; ++j)
            score[j] = (lanes_f)(((lanes_i)run[j] & mask_a[j]) | ((lanes_i)score[j] & ~mask_a[j]));
    }
    for (uint64_t cell = begin; cell < end; ++cell)
        cxds_scores[cell] = score[(cell - begin) / 8][(cell - begin) % 8];
    return true;
}

}  // namespace detail

// What cxds_rows computes, to the same bits, tile by tile: in lanes where that is cheaper,
// row by row otherwise.
// Requires: as cxds_rows, with indices below scratch's num_genes.
template <class I>
void cxds_tiles(const I* indices,  // in
                const I* indptr,   // in
                const float* S,    // in
                uint64_t S_stride,
                float* cxds_scores,  // out: [begin, end)
                uint64_t begin,
                uint64_t end,
                CxdsScratch& scratch) {
    if (!scratch.usable()) {
        cxds_rows(indices, indptr, S, S_stride, cxds_scores, begin, end);
        return;
    }
    // Row-by-row tiles are gathered into one run, which cxds_rows interleaves.
    uint64_t pending = begin;
    for (uint64_t t = begin; t < end; t += tile::rows) {
        uint64_t t_end = std::min(end, t + tile::rows);
        if (detail::cxds_tile(indices, indptr, S, S_stride, cxds_scores, t, t_end, scratch)) {
            if (pending < t) cxds_rows(indices, indptr, S, S_stride, cxds_scores, pending, t);
            pending = t_end;
        }
    }
    if (pending < end) cxds_rows(indices, indptr, S, S_stride, cxds_scores, pending, end);
}

}  // namespace tamul::kern::doublets
