#pragma once
// Gene-pair work over a CSR pattern of the kept genes: the count of cells holding exactly one
// gene of each pair, and every row's co-expression score from the pair scores S.

#include <algorithm>
#include <bit>
#include <cstdint>

namespace tamul::kern::doublets {

// obs[i, j] = detection_counts[i] + detection_counts[j] for the pairs i < j of rows
// [begin, end), in unsigned 32-bit arithmetic (the sum may wrap; the subtractions bring it back).
// Requires: obs holds num_genes rows of obs_stride >= num_genes elements.
inline void pair_sums_rows(const uint32_t* detection_counts,  // in
                           uint64_t num_genes,
                           uint32_t* obs,  // out: strict upper triangle of rows [begin, end)
                           uint64_t obs_stride,
                           uint64_t begin,
                           uint64_t end) {
    for (uint64_t gene_i = begin; gene_i < end; ++gene_i) {
        uint32_t count_i = detection_counts[gene_i];
        uint32_t* row = obs + gene_i * obs_stride;
        for (uint64_t gene_j = gene_i + 1; gene_j < num_genes; ++gene_j)
            row[gene_j] = count_i + detection_counts[gene_j];
    }
}

// Subtracts 2 from obs[a, b] for every pair of positions p < q of the rows [cell_begin,
// cell_end), a = indices[p] and b = indices[q], for the genes a with a mod num_workers ==
// worker: each row of obs has one writer. With one worker every pair is taken.
// Requires: indptr valid for these rows; indices lie in [0, rows of obs) and in [0, obs_stride).
template <class I>
void subtract_pairs(const I* indices,  // in
                    const I* indptr,   // in
                    uint64_t cell_begin,
                    uint64_t cell_end,
                    uint32_t* obs,  // inout
                    uint64_t obs_stride,
                    uint32_t worker,
                    uint32_t num_workers) {
    for (uint64_t cell = cell_begin; cell < cell_end; ++cell) {
        I end = indptr[cell + 1];
        for (I p = indptr[cell]; p < end; ++p) {
            uint64_t a = static_cast<uint64_t>(indices[p]);
            if (num_workers > 1 && a % num_workers != worker) continue;
            uint32_t* row = obs + a * obs_stride;
            for (I q = p + 1; q < end; ++q) row[indices[q]] -= 2;
        }
    }
}

// The bit-set form of the co-detection counts. For a chunk of cells, every gene gets one bit
// per cell, held tile by tile: a tile covers tile_cells cells, and holds tile_words words per
// gene, gene after gene. Then obs[a, b] loses 2 x (cells of the chunk holding both a and b),
// counted a word at a time, which is the same integer modulo 2^32 as subtracting 2 per cell.
inline constexpr uint64_t codetection_tile_words = 64;
inline constexpr uint64_t codetection_tile_cells = codetection_tile_words * 64;

// Tiles of a chunk: up to 16, as many as 32 MiB of bit sets hold (at least one).
inline uint64_t codetection_chunk_tiles(uint64_t num_genes) {
    uint64_t tile_bytes = std::max<uint64_t>(num_genes, 1) * codetection_tile_words * sizeof(uint64_t);
    return std::clamp<uint64_t>((uint64_t{32} << 20) / tile_bytes, 1, 16);
}

inline uint64_t codetection_chunk_cells(uint64_t num_genes) {
    return codetection_chunk_tiles(num_genes) * codetection_tile_cells;
}

// Words of the bit sets of one chunk.
inline uint64_t codetection_chunk_words(uint64_t num_genes) {
    return codetection_chunk_tiles(num_genes) * num_genes * codetection_tile_words;
}

// Whether the cells [cell_begin, cell_end) of a chunk are cheaper to count through bit sets
// than pair by pair: one pair of stored entries costs about as much as one word of a gene pair.
template <class I>
bool codetection_pays(const I* indptr, uint64_t cell_begin, uint64_t cell_end, uint64_t num_genes) {
    uint64_t entry_pairs = 0;
    for (uint64_t cell = cell_begin; cell < cell_end; ++cell) {
        uint64_t e = static_cast<uint64_t>(indptr[cell + 1] - indptr[cell]);
        entry_pairs += e * (e > 0 ? e - 1 : 0) / 2;
    }
    uint64_t gene_pairs = num_genes * (num_genes > 0 ? num_genes - 1 : 0) / 2;
    return entry_pairs > gene_pairs * ((cell_end - cell_begin + 63) / 64);
}

// Fills tiles [tile_begin, tile_end) of the chunk that starts at cell_begin and ends at
// cell_end: clears them and sets the bit of every stored entry of their cells.
// Requires: column indices below num_genes; bits holds codetection_chunk_words(num_genes).
template <class I>
void codetection_fill(const I* indices,  // in
                      const I* indptr,   // in
                      uint64_t cell_begin,
                      uint64_t cell_end,
                      uint64_t num_genes,
                      uint64_t tile_begin,
                      uint64_t tile_end,
                      uint64_t* bits) {  // out: the tiles' words
    constexpr uint64_t W = codetection_tile_words;
    for (uint64_t t = tile_begin; t < tile_end; ++t) {
        uint64_t* tile = bits + t * num_genes * W;
        std::fill_n(tile, num_genes * W, uint64_t{0});
        uint64_t first = cell_begin + t * codetection_tile_cells;
        uint64_t last = std::min(cell_end, first + codetection_tile_cells);
        for (uint64_t cell = first; cell < last; ++cell) {
            uint64_t word = (cell - first) / 64;
            uint64_t bit = uint64_t{1} << ((cell - first) % 64);
            for (I p = indptr[cell]; p < indptr[cell + 1]; ++p)
                tile[static_cast<uint64_t>(indices[p]) * W + word] |= bit;
        }
    }
}

// Takes 2 x (cells holding both a and b) off obs[a, b] for the genes a with a mod num_workers
// == worker and every b > a, over the chunk of `chunk_cells` cells whose tiles are in bits.
inline void codetection_subtract(const uint64_t* bits,  // in: codetection_fill's tiles
                                 uint64_t chunk_cells,
                                 uint64_t num_genes,
                                 uint32_t* obs,  // inout: rows of this worker's genes
                                 uint64_t obs_stride,
                                 uint32_t worker,
                                 uint32_t num_workers) {
    constexpr uint64_t W = codetection_tile_words;
    uint64_t tiles = (chunk_cells + codetection_tile_cells - 1) / codetection_tile_cells;
    for (uint64_t t = 0; t < tiles; ++t) {
        const uint64_t* tile = bits + t * num_genes * W;
        uint64_t tile_cells = std::min(codetection_tile_cells, chunk_cells - t * codetection_tile_cells);
        uint64_t words = (tile_cells + 63) / 64;
        for (uint64_t a = worker; a < num_genes; a += num_workers) {
            const uint64_t* bits_a = tile + a * W;
            uint32_t* row = obs + a * obs_stride;
            uint64_t b = a + 1;
            // Four genes b at a time, each word of a read once for them.
            for (; b + 4 <= num_genes; b += 4) {
                const uint64_t* bits_b = tile + b * W;
                uint64_t both0 = 0, both1 = 0, both2 = 0, both3 = 0;
                for (uint64_t w = 0; w < words; ++w) {
                    uint64_t x = bits_a[w];
                    both0 += static_cast<uint64_t>(std::popcount(x & bits_b[w]));
                    both1 += static_cast<uint64_t>(std::popcount(x & bits_b[W + w]));
                    both2 += static_cast<uint64_t>(std::popcount(x & bits_b[2 * W + w]));
                    both3 += static_cast<uint64_t>(std::popcount(x & bits_b[3 * W + w]));
                }
                row[b] -= 2 * static_cast<uint32_t>(both0);
                row[b + 1] -= 2 * static_cast<uint32_t>(both1);
                row[b + 2] -= 2 * static_cast<uint32_t>(both2);
                row[b + 3] -= 2 * static_cast<uint32_t>(both3);
            }
            for (; b < num_genes; ++b) {
                const uint64_t* bits_b = tile + b * W;
                uint64_t both = 0;
                for (uint64_t w = 0; w < words; ++w)
                    both += static_cast<uint64_t>(std::popcount(bits_a[w] & bits_b[w]));
                row[b] -= 2 * static_cast<uint32_t>(both);
            }
        }
    }
}

namespace detail {

// One row being scored: its next pair is (indices[p], indices[q]); row_end ends the row.
template <class I>
struct CxdsCursor {
    uint64_t cell;
    I p, q, row_end;
    float score;
};

// Finishes a cursor's row alone, in the same pair order.
template <class I>
void finish_row(const I* indices, const float* S, uint64_t S_stride, CxdsCursor<I>& c) {
    float score = c.score;
    for (I p = c.p, q = c.q; p + 1 < c.row_end; ++p, q = p + 1) {
        const float* S_row = S + static_cast<uint64_t>(indices[p]) * S_stride;
        for (; q < c.row_end; ++q) score -= S_row[indices[q]];
    }
    c.score = score;
}

}  // namespace detail

// cxds_scores[cell] = -(sum of S[indices[p], indices[q]] over p < q of the row), subtracted
// one pair at a time in float, p ascending and q ascending within p, for rows [begin, end).
// Each row's subtractions form one dependent chain, so several rows are scored side by side,
// each in its own order, for their chains to overlap.
// Requires: indptr valid for these rows; indices in [0, rows of S) and in [0, S_stride).
template <class I>
void cxds_rows(const I* indices,  // in
               const I* indptr,   // in
               const float* S,    // in
               uint64_t S_stride,
               float* cxds_scores,  // out: [begin, end)
               uint64_t begin,
               uint64_t end) {
    constexpr int lanes = 4;
    using Cursor = detail::CxdsCursor<I>;
    uint64_t next = begin;
    // Starts the next row with a pair; rows with fewer than two entries score 0 at once.
    auto start = [&](Cursor& c) {
        while (next < end) {
            uint64_t cell = next++;
            I lo = indptr[cell], hi = indptr[cell + 1];
            if (hi - lo >= 2) {
                c = {cell, lo, lo + 1, hi, 0.0f};
                return true;
            }
            cxds_scores[cell] = 0.0f;
        }
        return false;
    };
    Cursor c[lanes];
    int live = 0;
    while (live < lanes && start(c[live])) ++live;
    if (live == lanes) {
        for (;;) {
            // A stretch of pairs that no lane's current first gene runs out within.
            I run = c[0].row_end - c[0].q;
            for (int l = 1; l < lanes; ++l) run = std::min<I>(run, c[l].row_end - c[l].q);
            const I* ix[lanes];
            const float* row[lanes];
            float score[lanes];
            for (int l = 0; l < lanes; ++l) {
                ix[l] = indices + c[l].q;
                row[l] = S + static_cast<uint64_t>(indices[c[l].p]) * S_stride;
                score[l] = c[l].score;
            }
            for (I t = 0; t < run; ++t) {
#pragma GCC unroll 4
                for (int l = 0; l < lanes; ++l) score[l] -= row[l][ix[l][t]];
            }
            bool rows_left = true;
            live = 0;
            for (int l = 0; l < lanes; ++l) {
                Cursor x = c[l];
                x.score = score[l];
                x.q += run;
                if (x.q >= x.row_end) {
                    ++x.p;
                    x.q = x.p + 1;
                    if (x.q >= x.row_end) {
                        cxds_scores[x.cell] = x.score;
                        // Once no row is left to start, the lane is dropped and the others
                        // finish alone.
                        if (!rows_left || !start(x)) {
                            rows_left = false;
                            continue;
                        }
                    }
                }
                c[live++] = x;
            }
            if (!rows_left) break;
        }
    }
    for (int l = 0; l < live; ++l) {
        detail::finish_row(indices, S, S_stride, c[l]);
        cxds_scores[c[l].cell] = c[l].score;
    }
}

// First position in [begin, end) whose index lies outside [0, limit), or end.
template <class I>
uint64_t first_index_outside(const I* indices, uint64_t begin, uint64_t end, uint64_t limit) {
    // A branch-free test per block keeps the common, valid case vectorised.
    constexpr uint64_t block = 4096;
    for (uint64_t b = begin; b < end; b += block) {
        uint64_t e = end - b > block ? b + block : end;
        bool bad = false;
        for (uint64_t p = b; p < e; ++p)
            bad |= static_cast<uint64_t>(static_cast<int64_t>(indices[p])) >= limit;
        if (bad)
            for (uint64_t p = b; p < e; ++p)
                if (static_cast<uint64_t>(static_cast<int64_t>(indices[p])) >= limit) return p;
    }
    return end;
}

}  // namespace tamul::kern::doublets
