#pragma once
// Co-expression scores of whole tiles of rows at once. A row's score is one chain of float
// subtractions over its gene pairs (a, b), a < b, in increasing (a, b) order. A tile of 64 rows
// walks the pairs of the genes its rows hold in that same order, rows in vector lanes: a pair
// a lane's row does not hold subtracts +0.0, which leaves any float unchanged, so every row sees
// exactly its own subtractions in its own order, while one S entry serves all the lanes. Where
// the rows of a tile hold few pairs among many genes, the tile is scored row by row instead
// (cxds_rows), to the same bits.
//
// Two forms of a tile, same bits. The BMI2 form: for each gene a only the rows holding a take
// lanes (their holdings of every later gene b packed by pext), so no lane runs a row that gene
// a leaves unchanged. The portable form: all 64 rows run every gene a, each keeping the result
// only where it holds a; more lanes, but no pext, which some processors that have it run in
// microcode at tens of cycles or more.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "kernels/doublets/bits.hpp"
#include "kernels/doublets/pairs.hpp"

namespace tamul::kern::doublets {

namespace tile {

using lanes_f = float __attribute__((vector_size(32)));
using lanes_i = int32_t __attribute__((vector_size(32)));

// Rows per tile, one bit each in a word per gene; 8 vectors of 8 lanes.
inline constexpr int vectors = 8;
inline constexpr uint64_t rows = 64;

// Rough costs, in cycles: a pair scored alone (a load and a dependent subtraction), and one
// gene pair of a whole tile in each form (the BMI2 form runs about half the lanes).
inline constexpr uint64_t row_pair_cost = 2;
inline constexpr uint64_t pair_cost(BitForm form) { return form == BitForm::bmi2 ? 6 : 9; }

// Lane masks of the 8 bits of a byte: lane l all ones where bit l is set.
alignas(32) inline constexpr std::array<std::array<int32_t, 8>, 256> byte_masks = [] {
    std::array<std::array<int32_t, 8>, 256> t{};
    for (int x = 0; x < 256; ++x)
        for (int l = 0; l < 8; ++l) t[x][l] = (x >> l) & 1 ? -1 : 0;
    return t;
}();

inline const lanes_i& byte_mask(uint64_t byte) {
    return *reinterpret_cast<const lanes_i*>(byte_masks[byte].data());
}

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
          holders_(new (std::nothrow) uint64_t[num_genes]),
          masks_(new (std::nothrow) tile::lanes_i[num_genes * tile::vectors]) {}

    bool usable() const { return seen_ && slot_ && genes_ && holders_ && masks_; }

    uint64_t num_genes_;
    std::unique_ptr<uint64_t[]> seen_;        // genes held by the tile, one bit each; cleared after
    std::unique_ptr<uint32_t[]> slot_;        // gene -> its rank among the tile's genes
    std::unique_ptr<uint32_t[]> genes_;       // the tile's genes, ascending
    std::unique_ptr<uint64_t[]> holders_;     // per tile gene: bit r set where row r holds it
    std::unique_ptr<tile::lanes_i[]> masks_;  // per tile gene: all ones in the lanes holding it
};

namespace detail {

// The portable form: scores of a tile's rows into score[0, 64) from its u genes (ascending) and
// their holders. masks is scratch of u x tile::vectors vectors.
inline void masked_tile(const float* S,
                        uint64_t S_stride,
                        const uint32_t* genes,
                        const uint64_t* holders,
                        uint64_t u,
                        tile::lanes_i* masks,
                        float* score) {
    using tile::lanes_f;
    using tile::lanes_i;
    constexpr int V = tile::vectors;
    for (uint64_t g = 0; g < u; ++g)
        for (int j = 0; j < V; ++j) masks[g * V + j] = tile::byte_mask((holders[g] >> (8 * j)) & 255);
    lanes_f sum[V] = {};
    for (uint64_t ai = 0; ai + 1 < u; ++ai) {
        const float* S_row = S + static_cast<uint64_t>(genes[ai]) * S_stride;
        // Every lane runs the gene; only the lanes that hold gene a keep the result.
        lanes_f run[V];
        for (int j = 0; j < V; ++j) run[j] = sum[j];
        const lanes_i* mask_b = masks + (ai + 1) * V;
        for (uint64_t bi = ai + 1; bi < u; ++bi, mask_b += V) {
            float x = S_row[genes[bi]];
            lanes_i s = (lanes_i)(lanes_f){x, x, x, x, x, x, x, x};
#pragma GCC unroll 8
            for (int j = 0; j < V; ++j) run[j] -= (lanes_f)(s & mask_b[j]);
        }
        const lanes_i* mask_a = masks + ai * V;
        for (int j = 0; j < V; ++j)
            sum[j] = (lanes_f)(((lanes_i)run[j] & mask_a[j]) | ((lanes_i)sum[j] & ~mask_a[j]));
    }
    std::memcpy(score, sum, sizeof(sum));
}

#if defined(__BMI2__)
// Gene a's pass over genes b of ranks [b_begin, u) for the n rows holding a, packed into the
// lanes of `run` (NV = ceil(n / 8) vectors): lane r subtracts S[a, b] where the r-th of those
// rows holds b, +0.0 elsewhere.
template <int NV>
inline void packed_pass(const float* S_row, const uint32_t* genes, const uint64_t* holders,
                        uint64_t b_begin, uint64_t u, uint64_t holders_a, tile::lanes_f* run) {
    using tile::lanes_f;
    using tile::lanes_i;
    lanes_f r[NV];
    for (int j = 0; j < NV; ++j) r[j] = run[j];
    for (uint64_t bi = b_begin; bi < u; ++bi) {
        uint64_t packed = _pext_u64(holders[bi], holders_a);
        float x = S_row[genes[bi]];
        lanes_i s = (lanes_i)(lanes_f){x, x, x, x, x, x, x, x};
#pragma GCC unroll 8
        for (int j = 0; j < NV; ++j) r[j] -= (lanes_f)(s & tile::byte_mask((packed >> (8 * j)) & 255));
    }
    for (int j = 0; j < NV; ++j) run[j] = r[j];
}

// The BMI2 form of masked_tile, to the same bits.
inline void packed_tile(const float* S,
                        uint64_t S_stride,
                        const uint32_t* genes,
                        const uint64_t* holders,
                        uint64_t u,
                        float* score) {
    using tile::lanes_f;
    std::fill_n(score, tile::rows, 0.0f);
    for (uint64_t ai = 0; ai + 1 < u; ++ai) {
        uint64_t holders_a = holders[ai];
        // The scores of the rows holding gene a, packed in their order.
        alignas(32) float packed[tile::rows] = {};
        int n = 0;
        for (uint64_t h = holders_a; h; h &= h - 1) packed[n++] = score[std::countr_zero(h)];
        const float* S_row = S + static_cast<uint64_t>(genes[ai]) * S_stride;
        lanes_f* run = reinterpret_cast<lanes_f*>(packed);
        switch ((n + 7) / 8) {
            case 1: packed_pass<1>(S_row, genes, holders, ai + 1, u, holders_a, run); break;
            case 2: packed_pass<2>(S_row, genes, holders, ai + 1, u, holders_a, run); break;
            case 3: packed_pass<3>(S_row, genes, holders, ai + 1, u, holders_a, run); break;
            case 4: packed_pass<4>(S_row, genes, holders, ai + 1, u, holders_a, run); break;
            case 5: packed_pass<5>(S_row, genes, holders, ai + 1, u, holders_a, run); break;
            case 6: packed_pass<6>(S_row, genes, holders, ai + 1, u, holders_a, run); break;
            case 7: packed_pass<7>(S_row, genes, holders, ai + 1, u, holders_a, run); break;
            default: packed_pass<8>(S_row, genes, holders, ai + 1, u, holders_a, run); break;
        }
        n = 0;
        for (uint64_t h = holders_a; h; h &= h - 1) score[std::countr_zero(h)] = packed[n++];
    }
}
#endif

// Scores rows [begin, end) (at most tile::rows) in lanes, in the given form. Returns false,
// with nothing written, when the tile is cheaper row by row.
template <class I>
bool cxds_tile(const I* indices,
               const I* indptr,
               const float* S,
               uint64_t S_stride,
               float* cxds_scores,
               uint64_t begin,
               uint64_t end,
               CxdsScratch& scratch,
               BitForm form) {
    uint64_t row_pairs = 0, longest = 0;
    for (uint64_t cell = begin; cell < end; ++cell) {
        uint64_t e = static_cast<uint64_t>(indptr[cell + 1] - indptr[cell]);
        longest = std::max(longest, e);
        row_pairs += e * (e > 0 ? e - 1 : 0) / 2;
    }
    uint64_t pair_cost = tile::pair_cost(form);
    auto tile_cost = [&](uint64_t u) { return u * (u > 0 ? u - 1 : 0) / 2 * pair_cost; };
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

    // Lanes take each pair once, in gene order: a tile with a row whose genes do not rise
    // strictly is scored row by row, as the row stands.
    uint64_t* holders = scratch.holders_.get();
    std::fill_n(holders, u, uint64_t{0});
    bool rising = true;
    for (uint64_t cell = begin; cell < end; ++cell)
        for (I p = indptr[cell]; p < indptr[cell + 1]; ++p) {
            rising &= p == indptr[cell] || indices[p - 1] < indices[p];
            holders[slot[indices[p]]] |= uint64_t{1} << (cell - begin);
        }
    if (!rising) return false;

    alignas(32) float score[tile::rows];
#if defined(__BMI2__)
    if (form == BitForm::bmi2)
        packed_tile(S, S_stride, genes, holders, u, score);
    else
#endif
        masked_tile(S, S_stride, genes, holders, u, scratch.masks_.get(), score);
    std::copy(score, score + (end - begin), cxds_scores + begin);
    return true;
}

}  // namespace detail

// What cxds_rows computes, to the same bits, tile by tile: in lanes where that is cheaper,
// row by row otherwise. `form` chooses how a tile is scored; a BMI2 form where the level has
// none is scored in the portable form.
// Requires: as cxds_rows, with indices below scratch's num_genes.
template <class I>
void cxds_tiles(const I* indices,  // in
                const I* indptr,   // in
                const float* S,    // in
                uint64_t S_stride,
                float* cxds_scores,  // out: [begin, end)
                uint64_t begin,
                uint64_t end,
                CxdsScratch& scratch,
                BitForm form) {
    if (!scratch.usable()) {
        cxds_rows(indices, indptr, S, S_stride, cxds_scores, begin, end);
        return;
    }
    if (!bmi2_form_built) form = BitForm::portable;
    // Row-by-row tiles are gathered into one run, which cxds_rows interleaves.
    uint64_t pending = begin;
    for (uint64_t t = begin; t < end; t += tile::rows) {
        uint64_t t_end = std::min(end, t + tile::rows);
        if (detail::cxds_tile(indices, indptr, S, S_stride, cxds_scores, t, t_end, scratch, form)) {
            if (pending < t) cxds_rows(indices, indptr, S, S_stride, cxds_scores, pending, t);
            pending = t_end;
        }
    }
    if (pending < end) cxds_rows(indices, indptr, S, S_stride, cxds_scores, pending, end);
}

// Scores rows [begin, end) with a scratch of its own for num_genes genes (the rows' indices lie
// below it): tile by tile, or row by row when there is no memory for the scratch.
// Requires: as cxds_tiles.
template <class I>
void cxds_range(const I* indices,  // in
                const I* indptr,   // in
                const float* S,    // in
                uint64_t S_stride,
                uint64_t num_genes,
                float* cxds_scores,  // out: [begin, end)
                uint64_t begin,
                uint64_t end,
                BitForm form) {
    CxdsScratch scratch(num_genes);
    cxds_tiles(indices, indptr, S, S_stride, cxds_scores, begin, end, scratch, form);
}

}  // namespace tamul::kern::doublets
