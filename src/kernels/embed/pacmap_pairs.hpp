#pragma once
// The three kinds of cell pairs of PaCMAP and LocalMAP, and the per-cell pair index:
//   - neighbour pairs: per cell the candidates of smallest scaled distance, with the scan for
//     neighbour indices that are out of range or name the cell itself;
//   - mid-near pairs: per slot the second closest of six random cells;
//   - further pairs: random cells that are neither the cell nor its neighbour partners;
//   - the per-cell index of a pair list, in which row r lists every partner of r in pairs of
//     that kind, whichever of the two cells listed the pair.
// Every random stream belongs to one cell (seeded from a base plus the cell's number), so no
// result depends on the number of threads.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "kernels/common/atomic_min.hpp"
#include "kernels/common/span.hpp"
#include "kernels/embed/pacmap_common.hpp"

// Every product below is rounded before it is added, on every level: the pairs chosen must not
// depend on whether the level fuses multiply-adds.
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")

namespace tamul::kern::pacmap {

inline constexpr float largest_float = std::numeric_limits<float>::max();

// --- neighbour pairs --------------------------------------------------------------------------

// Scale of a cell: the mean of the square roots of its 4th, 5th and 6th squared distances,
// at least 1e-10 (a NaN stays NaN).
// Requires: distances_row has at least 6 entries.
inline float cell_scale(const float* distances_row) {
    float r3 = std::sqrt(distances_row[3]);
    float r4 = std::sqrt(distances_row[4]);
    float r5 = std::sqrt(distances_row[5]);
    float s = (r3 + r4) + r5;
    float a = static_cast<float>(static_cast<double>(s) * 0.3333333333333333);
    if (static_cast<double>(a) < 1e-10) a = static_cast<float>(1e-10);
    return a;
}

// Writes scales[i] for cells [begin, end).
inline void cell_scales(Span2<const float> distances,  // in
                        float* scales,                 // out
                        uint64_t begin,
                        uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) scales[i] = cell_scale(distances.row(i));
}

// What the pair choice found wrong. Flags are or-ed in from any thread.
struct NeighborFlags {
    std::atomic<int> too_large{0};       // an index at or above the number of cells
    std::atomic<int> self_neighbors{0};  // a cell listed as its own neighbour
    // The first cell whose row has fewer candidates of finite scaled distance than pairs to
    // choose (so some of its pairs would stay unchosen); UINT64_MAX when none.
    std::atomic<uint64_t> first_short_row{UINT64_MAX};

    void short_row(uint64_t i) { lower_to(first_short_row, i); }
};

// Chooses the neighbour pairs of cells [begin, end) in increasing order, each row of `pairs`
// ending sorted by increasing scaled distance distances[i, j] / scales[neighbors[i, j]]. The
// first offending entry (an index >= num_cells, the cell itself, or a row left short) sets its
// flag and ends this call.
// Requires: pairs.cols >= 1; neighbors has at least distances.cols columns; every row read
// exists; scales of every cell written; keys has pairs.cols floats.
inline void choose_neighbor_pairs(const Entries& entries,
                                  uint64_t num_cells,
                                  Span2<const uint32_t> neighbors,  // in
                                  Span2<const float> distances,     // in
                                  const float* scales,              // in
                                  Span2<uint32_t> pairs,            // out
                                  float* keys,                      // scratch
                                  uint64_t begin,
                                  uint64_t end,
                                  NeighborFlags& flags) {
    uint32_t n = static_cast<uint32_t>(pairs.cols);
    uint64_t k = distances.cols;
    for (uint64_t i = begin; i < end; ++i) {
        for (uint32_t q = 0; q < n; ++q) keys[q] = largest_float;
        float worst = largest_float;
        uint32_t* row = pairs.row(i);
        const uint32_t* candidates = neighbors.row(i);
        const float* d = distances.row(i);
        uint64_t taken = 0;
        for (uint64_t j = 0; j < k; ++j) {
            uint32_t c = candidates[j];
            if (c >= num_cells) {
                flags.too_large.fetch_or(1, std::memory_order_relaxed);
                return;
            }
            if (c == i) {
                flags.self_neighbors.fetch_or(1, std::memory_order_relaxed);
                return;
            }
            float scaled = d[j] / scales[c];
            if (scaled < worst) {
                entries.max_heap_replace_top(row, keys, c, scaled, n);
                worst = keys[0];
                ++taken;
            }
        }
        entries.max_heap_sort(row, keys, n);
        if (taken < n) {
            flags.short_row(i);
            return;
        }
    }
}

// --- mid-near pairs ---------------------------------------------------------------------------

// Squared Euclidean distance accumulated in single precision, column by column.
inline float squared_distance(const float* a, const float* b, uint64_t num_dimensions) {
    float sum = 0.0f;
    for (uint64_t c = 0; c < num_dimensions; ++c) {
        float diff = a[c] - b[c];
        sum = sum + diff * diff;
    }
    return sum;
}

// Fills rows [begin, end) of `mid_near_pairs`: slot j of cell i gets the second closest of six
// distinct random cells that differ from i and from the partners of slots 0 .. j-1. Cell i
// draws from the stream srand(seed + i).
// Requires: X.rows == num_cells; num_cells >= mid_near_pairs.cols + 6 when it has columns
// (otherwise a slot could never find six candidates); rows [begin, end) exist.
inline void sample_mid_near_rows(const Entries& entries,
                                 Span2<const float> X,            // in
                                 uint32_t num_cells,
                                 Span2<uint32_t> mid_near_pairs,  // out
                                 uint64_t seed,
                                 uint64_t begin,
                                 uint64_t end) {
    uint64_t m = mid_near_pairs.cols;
    for (uint64_t i = begin; i < end; ++i) {
        uint64_t state = entries.srand(seed + i);
        uint32_t* row = mid_near_pairs.row(i);
        const float* xi = X.row(i);
        for (uint64_t j = 0; j < m; ++j) {
            uint32_t sampled[6];
            for (int k = 0; k < 6; ++k) {
                uint32_t c;
                do {
                    c = entries.randint(num_cells, &state);
                } while (c == i || contains(sampled, k, c) || contains(row, j, c));
                sampled[k] = c;
            }
            float smallest = largest_float;
            float second_smallest = largest_float;
            // Only distances below the largest float take part; should fewer than two of the
            // six do so (infinite or NaN distances), the slot still gets one of its candidates.
            uint32_t closest = sampled[0];
            uint32_t second_closest = sampled[1];
            for (int k = 0; k < 6; ++k) {
                float distance = squared_distance(xi, X.row(sampled[k]), X.cols);
                if (smallest > distance) {
                    second_smallest = smallest;
                    second_closest = closest;
                    smallest = distance;
                    closest = sampled[k];
                } else if (second_smallest > distance) {
                    second_smallest = distance;
                    second_closest = sampled[k];
                }
            }
            row[j] = second_closest;
        }
    }
}

// --- further pairs ----------------------------------------------------------------------------

// Fills rows [begin, end) of `further_pairs` with distinct random cells that are neither the
// cell nor among its neighbour partners; cell i draws from the stream srand(base + i).
// Requires: every cell has at least further_pairs.cols admissible partners (see
// further_partners_available); rows [begin, end) of both lists exist.
inline void sample_further_rows(const Entries& entries,
                                Span2<const uint32_t> neighbor_pairs,  // in
                                Span2<uint32_t> further_pairs,         // out
                                uint32_t num_cells,
                                uint64_t base,
                                uint64_t begin,
                                uint64_t end) {
    uint64_t n = neighbor_pairs.cols;
    uint64_t f = further_pairs.cols;
    for (uint64_t i = begin; i < end; ++i) {
        uint64_t state = entries.srand(base + i);
        const uint32_t* neighbors = neighbor_pairs.row(i);
        uint32_t* row = further_pairs.row(i);
        for (uint64_t j = 0; j < f; ++j) {
            uint32_t c;
            do {
                c = entries.randint(num_cells, &state);
            } while (c == i || contains(neighbors, n, c) || contains(row, j, c));
            row[j] = c;
        }
    }
}

// The first cell that has fewer than further_pairs.cols cells to draw its further partners
// from (all cells but itself and its distinct neighbour partners), or UINT64_MAX.
// Requires: neighbour partners below num_cells and never the cell itself.
inline uint64_t first_cell_short_of_further_partners(Span2<const uint32_t> neighbor_pairs,
                                                     uint64_t num_cells,
                                                     uint64_t num_further_pairs) {
    uint64_t n = neighbor_pairs.cols;
    if (num_further_pairs == 0 || num_cells == 0) return UINT64_MAX;
    // Fewer than n distinct partners only make more room: this bound holds for every cell.
    if (num_cells - 1 >= n + num_further_pairs) return UINT64_MAX;
    for (uint64_t i = 0; i < num_cells; ++i) {
        const uint32_t* row = neighbor_pairs.row(i);
        uint64_t distinct = 0;
        for (uint64_t e = 0; e < n; ++e) distinct += !contains(row, e, row[e]);
        if (num_cells - 1 - distinct < num_further_pairs) return i;
    }
    return UINT64_MAX;
}

// --- per-cell pair index ----------------------------------------------------------------------

// Entries an index of `num_rows` rows of `num_partners` pairs holds: every pair twice.
inline uint64_t index_size(uint64_t num_rows, uint64_t num_partners) {
    return 2 * num_rows * num_partners;
}

// Builds the per-cell index of the first `num_rows` rows of `pair_list`. Row r of the index,
// indices[indptr[r] .. indptr[r + 1]), lists first every row j < r that names r (by increasing
// j, once per mention), then r's own partners in column order, then every row j > r that names
// r. With zero_threads > 1 the elements past the index (indices from 2 * num_rows * m on,
// indptr from num_rows + 1 on) are set to 0 by that many threads; otherwise they are left alone.
// Requires: entries of the first num_rows rows below num_rows; indices.size >= 2 * num_rows * m;
// indptr.size >= num_rows + 1; 2 * num_rows * m <= UINT32_MAX; cursors.size >= num_rows.
inline void reformat_for_parallel(Span2<const uint32_t> pair_list,  // in
                                  uint64_t num_rows,
                                  Span<uint32_t> indices,  // out
                                  Span<uint32_t> indptr,   // out
                                  Span<uint32_t> cursors,  // scratch
                                  uint32_t zero_threads) {
    uint64_t m = pair_list.cols;
    if (zero_threads > 1) {
        uint64_t used = index_size(num_rows, m);
        uint32_t* tail = indices.data + used;
        uint64_t tail_size = indices.size - used;
        uint32_t* ptr_tail = indptr.data + (num_rows + 1);
        uint64_t ptr_tail_size = indptr.size - (num_rows + 1);
        uint64_t total = tail_size + ptr_tail_size;
        if (total) {
            // Small tails are not worth a team; large ones are split among up to zero_threads.
            constexpr uint64_t per_thread = uint64_t{1} << 16;
            uint32_t threads = os_threads(zero_threads, (total + per_thread - 1) / per_thread);
            auto zero = [](uint32_t* p, uint64_t size, uint64_t begin, uint64_t end) {
                (void)size;
                if (end > begin) std::memset(p + begin, 0, (end - begin) * sizeof(uint32_t));
            };
            if (threads <= 1) {
                zero(tail, tail_size, 0, tail_size);
                zero(ptr_tail, ptr_tail_size, 0, ptr_tail_size);
            } else {
                // Zeros wherever the split falls: one share per OS thread.
                for_cells(threads, threads, tail_size, [&](uint64_t b, uint64_t e, uint32_t) {
                    zero(tail, tail_size, b, e);
                });
                for_cells(threads, threads, ptr_tail_size, [&](uint64_t b, uint64_t e, uint32_t) {
                    zero(ptr_tail, ptr_tail_size, b, e);
                });
            }
        }
    }
    uint32_t* ptr = indptr.data;
    ptr[0] = 0;
    for (uint64_t r = 1; r <= num_rows; ++r) ptr[r] = static_cast<uint32_t>(m);
    for (uint64_t j = 0; j < num_rows; ++j) {
        const uint32_t* row = pair_list.row(j);
        for (uint64_t e = 0; e < m; ++e) ++ptr[row[e] + uint64_t{1}];
    }
    for (uint64_t r = 2; r <= num_rows; ++r) ptr[r] += ptr[r - 1];
    uint32_t* cursor = cursors.data;
    for (uint64_t r = 0; r < num_rows; ++r) cursor[r] = ptr[r];
    uint32_t* out = indices.data;
    for (uint64_t j = 0; j < num_rows; ++j) {
        const uint32_t* row = pair_list.row(j);
        for (uint64_t e = 0; e < m; ++e) {
            uint32_t k = row[e];
            out[cursor[j]++] = k;
            out[cursor[k]++] = static_cast<uint32_t>(j);
        }
    }
}

// One pair list with its index.
struct IndexedList {
    Span2<const uint32_t> pairs;
    Span<uint32_t> indices;
    Span<uint32_t> indptr;
};

// Builds the indices of three pair lists: with team > 2 on three threads at once (each
// zeroing with `team` threads), otherwise one after another on the calling thread.
// Requires: what reformat_for_parallel requires of each; cursors.size >= 3 * num_rows when
// team > 2, >= num_rows otherwise.
inline void build_indexes(const IndexedList (&lists)[3],
                          uint64_t num_rows,
                          Span<uint32_t> cursors,  // scratch
                          uint32_t team) {
    if (team > 2) {
#pragma omp parallel for num_threads(3) schedule(static, 1)
        for (int which = 0; which < 3; ++which) {
            Span<uint32_t> own{cursors.data + static_cast<uint64_t>(which) * num_rows, num_rows};
            reformat_for_parallel(lists[which].pairs, num_rows, lists[which].indices,
                                  lists[which].indptr, own, team);
        }
    } else {
        for (const IndexedList& list : lists)
            reformat_for_parallel(list.pairs, num_rows, list.indices, list.indptr, cursors, team);
    }
}

// --- further pairs drawn again by LocalMAP ----------------------------------------------------

// Candidates one slot may try before it keeps its partner.
inline constexpr int redraw_attempts = 100;

// Draws the further partners of cells [begin, end) again among the cells within a squared
// radius R of the cell in `embedding` (num_cells x 2) at iteration t: cell i draws from
// srand(seed + t + i); a candidate is rejected when it is the cell, a neighbour partner, a
// partner of an earlier slot of this drawing, or farther than R. A slot that rejects 100
// candidates in a row keeps its partner.
// Requires: rows [begin, end) of both lists exist; embedding has num_cells rows.
inline void redraw_further_rows(const Entries& entries,
                                const float* embedding,                // in
                                Span2<const uint32_t> neighbor_pairs,  // in
                                Span2<uint32_t> further_pairs,         // inout
                                uint32_t num_cells,
                                uint64_t seed,
                                uint32_t t,
                                float R,
                                uint64_t begin,
                                uint64_t end) {
    uint64_t n = neighbor_pairs.cols;
    uint64_t f = further_pairs.cols;
    for (uint64_t i = begin; i < end; ++i) {
        uint64_t state = entries.srand(seed + t + i);
        const uint32_t* neighbors = neighbor_pairs.row(i);
        uint32_t* row = further_pairs.row(i);
        float yi0 = embedding[2 * i];
        float yi1 = embedding[2 * i + 1];
        for (uint64_t j = 0; j < f; ++j) {
            for (int attempt = 0; attempt < redraw_attempts; ++attempt) {
                uint32_t c = entries.randint(num_cells, &state);
                if (c == i) continue;
                // Every test only rejects, so their order does not change the outcome; the
                // distance goes first because it rejects most candidates where few cells are
                // near, at the cost of two loads.
                float d0 = yi0 - embedding[2 * uint64_t{c}];
                float d1 = yi1 - embedding[2 * uint64_t{c} + 1];
                float s = d0 * d0 + d1 * d1;
                if (s > R) continue;
                if (contains(neighbors, n, c) || contains(row, j, c)) continue;
                row[j] = c;
                break;
            }
        }
    }
}

}  // namespace tamul::kern::pacmap

#pragma GCC pop_options
