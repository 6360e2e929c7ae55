#pragma once
// The optimisation stage of PaCMAP and LocalMAP: the layout starts from the first two principal
// components and every iteration moves each cell by one Adam step along the gradient of the
// pair loss, whose neighbour and mid-near weights change over three phases.
//
// Forms:
//   - per cell (optimize_per_cell): each cell's gradient is summed over its row of the per-cell
//     pair index, so each pair is evaluated from both of its cells and no cell writes another's
//     gradient. The serial run and a team of any size give the same bits.
//   - pair list (optimize_pair_list): one thread walks the pair lists, evaluates each pair once
//     and adds it to both cells; the same terms summed in another order.
// LocalMAP (Local::enabled) weakens or strengthens phase-3 neighbour attraction by L / sqrt(D)
// and every ten phase-3 iterations draws further pairs again within max_distance.
//
// The precision of every step is part of the result: products are rounded to single precision
// where stated before they are added (so no level fuses them), the pair coefficients and the
// Adam moments are formed in double.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "kernels/common/span.hpp"
#include "kernels/embed/pacmap_common.hpp"
#include "kernels/embed/pacmap_pairs.hpp"

#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")

namespace tamul::kern::pacmap {

// The caller's arrays, num_cells x 2 each except PCs (num_cells x at least 2).
struct Layout {
    Span2<const float> PCs;  // in
    float* embedding;        // out
    float* momentum;         // out
    float* velocity;         // out
    float* gradients;        // out (scratch of the last iteration)
    uint64_t num_cells;
};

struct Schedule {
    uint32_t num_phase_1_iterations;
    uint32_t num_phase_2_iterations;
    uint32_t num_phase_3_iterations;
    float learning_rate;
};

// Row r of a per-cell index: indices[indptr[r] .. indptr[r + 1]).
struct CellIndex {
    const uint32_t* indices;
    const uint32_t* indptr;
};

// LocalMAP's additions; `enabled` false for PaCMAP.
struct Local {
    bool enabled = false;
    float L = 0.0f;  // single(0.5 * max_distance)
    float R = 0.0f;  // single(max_distance * max_distance)
    uint64_t seed = 0;
    static Local of(float max_distance, uint64_t seed) {
        return {true, static_cast<float>(0.5 * static_cast<double>(max_distance)),
                max_distance * max_distance, seed};
    }
};

// --- arithmetic of one iteration --------------------------------------------------------------

struct Weights {
    float neighbor;
    float mid_near;
};

// Neighbour and mid-near weights of iteration t; r = single(1 / single(p1)).
inline Weights phase_weights(uint32_t t, uint32_t p1, uint32_t p12, float r) {
    if (t < p1) {
        float s = static_cast<float>(t) * r;
        double sd = static_cast<double>(s);
        return {2.0f, static_cast<float>((1.0 - sd) * 1000.0 + sd * 3.0)};
    }
    if (t < p12) return {3.0f, 3.0f};
    return {1.0f, 0.0f};
}

// Learning rate of iteration t with the bias corrections of both moments folded in.
inline float adam_rate(uint32_t t, float learning_rate) {
    double steps = static_cast<double>(t) + 1.0;
    double b1 = std::exp(steps * -0.10536054214877988);     // beta1 = single(0.9)
    double b2 = std::exp(steps * -0.0010004874460928543);   // beta2 = single(0.999)
    return static_cast<float>(std::sqrt(1.0 - b2) * static_cast<double>(learning_rate) / (1.0 - b1));
}

// D = 1 + |d|^2: single squares, summed with the 1 in double.
inline float pair_distance(float d0, float d1) {
    float s0 = d0 * d0;
    float s1 = d1 * d1;
    return static_cast<float>((static_cast<double>(s0) + static_cast<double>(s1)) + 1.0);
}

inline float neighbor_coefficient(float D, float w) {
    double x = static_cast<double>(D) + 10.0;
    return static_cast<float>(20.0 / (x * x) * static_cast<double>(w));
}
inline float mid_near_coefficient(float D, float w) {
    double x = static_cast<double>(D) + 10000.0;
    return static_cast<float>(20000.0 / (x * x) * static_cast<double>(w));
}
inline float further_coefficient(float D) {
    double x = static_cast<double>(D) + 1.0;
    return static_cast<float>(2.0 / (x * x));
}
// Phase-3 neighbour coefficient of LocalMAP: the neighbour coefficient times L / sqrt(D).
inline float local_neighbor_coefficient(float D, float w, float L) {
    float c = neighbor_coefficient(D, w);
    float rho = 1.0f / std::sqrt(D);
    float f = rho * L;
    return f * c;
}

enum class Kind { neighbor, local_neighbor, mid_near, further };

template <Kind kind>
inline float coefficient(float D, float w, float L) {
    if constexpr (kind == Kind::neighbor) return neighbor_coefficient(D, w);
    else if constexpr (kind == Kind::local_neighbor) return local_neighbor_coefficient(D, w, L);
    else if constexpr (kind == Kind::mid_near) return mid_near_coefficient(D, w);
    else return further_coefficient(D);
}

// Pairs evaluated together: their terms are formed in a first loop the compiler may run in
// vector lanes, then added one by one in partner order.
inline constexpr uint64_t term_block = 64;

// Contributions v = c * d of cell (y0, y1) with `count` partners, into v0, v1.
// Requires: count <= term_block.
template <Kind kind>
inline void pair_terms(const float* embedding,
                       float y0,
                       float y1,
                       const uint32_t* partners,
                       uint64_t count,
                       float w,
                       float L,
                       float* v0,
                       float* v1) {
    for (uint64_t e = 0; e < count; ++e) {
        uint64_t k = partners[e];
        float d0 = y0 - embedding[2 * k];
        float d1 = y1 - embedding[2 * k + 1];
        float c = coefficient<kind>(pair_distance(d0, d1), w, L);
        v0[e] = c * d0;
        v1[e] = c * d1;
    }
}

// g += v (sign +1) or g -= v (sign -1) over the partners of one cell, in partner order.
template <Kind kind, int sign>
[[gnu::always_inline]] inline void add_terms(const float* embedding,
                      float y0,
                      float y1,
                      const uint32_t* partners,
                      uint64_t count,
                      float w,
                      float L,
                      float& g0,
                      float& g1) {
    float v0[term_block];
    float v1[term_block];
    for (uint64_t b = 0; b < count; b += term_block) {
        uint64_t size = std::min(term_block, count - b);
        pair_terms<kind>(embedding, y0, y1, partners + b, size, w, L, v0, v1);
        for (uint64_t e = 0; e < size; ++e) {
            if constexpr (sign > 0) {
                g0 = g0 + v0[e];
                g1 = g1 + v1[e];
            } else {
                g0 = g0 - v0[e];
                g1 = g1 - v1[e];
            }
        }
    }
}

// Per-cell gradient pass over cells [begin, end): gradients[i] = the neighbour terms, plus the
// mid-near terms, minus the further terms of row i of each index, summed in that order.
template <bool local_phase>
[[gnu::always_inline]] inline void gradient_cells(const float* embedding,
                           const CellIndex& neighbor,
                           const CellIndex& mid_near,
                           const CellIndex& further,
                           Weights w,
                           float L,
                           float* gradients,
                           uint64_t begin,
                           uint64_t end) {
    constexpr Kind neighbor_kind = local_phase ? Kind::local_neighbor : Kind::neighbor;
    for (uint64_t i = begin; i < end; ++i) {
        float y0 = embedding[2 * i];
        float y1 = embedding[2 * i + 1];
        float g0 = 0.0f;
        float g1 = 0.0f;
        auto row = [i](const CellIndex& index, uint64_t& count) {
            uint32_t first = index.indptr[i];
            count = index.indptr[i + 1] - first;
            return index.indices + first;
        };
        uint64_t count;
        const uint32_t* partners = row(neighbor, count);
        add_terms<neighbor_kind, +1>(embedding, y0, y1, partners, count, w.neighbor, L, g0, g1);
        partners = row(mid_near, count);
        add_terms<Kind::mid_near, +1>(embedding, y0, y1, partners, count, w.mid_near, L, g0, g1);
        partners = row(further, count);
        add_terms<Kind::further, -1>(embedding, y0, y1, partners, count, 1.0f, L, g0, g1);
        gradients[2 * i] = g0;
        gradients[2 * i + 1] = g1;
    }
}

// Pair-list terms of cell i's row of one list: each partner k gets -v (sign +1) or +v
// (sign -1), and the accumulator a gets the opposite.
template <Kind kind, int sign>
inline void scatter_terms(const float* embedding,
                          float* gradients,
                          float y0,
                          float y1,
                          const uint32_t* partners,
                          uint64_t count,
                          float w,
                          float L,
                          float& a0,
                          float& a1) {
    float v0[term_block];
    float v1[term_block];
    for (uint64_t b = 0; b < count; b += term_block) {
        uint64_t size = std::min(term_block, count - b);
        pair_terms<kind>(embedding, y0, y1, partners + b, size, w, L, v0, v1);
        for (uint64_t e = 0; e < size; ++e) {
            uint64_t k = partners[b + e];
            if constexpr (sign > 0) {
                gradients[2 * k] = gradients[2 * k] - v0[e];
                gradients[2 * k + 1] = gradients[2 * k + 1] - v1[e];
                a0 = a0 + v0[e];
                a1 = a1 + v1[e];
            } else {
                gradients[2 * k] = gradients[2 * k] + v0[e];
                gradients[2 * k + 1] = gradients[2 * k + 1] + v1[e];
                a0 = a0 - v0[e];
                a1 = a1 - v1[e];
            }
        }
    }
}

// Pair-list gradient pass, on one thread: every pair evaluated once, added to both cells.
template <bool local_phase>
inline void gradient_pairs(const float* embedding,
                           Span2<const uint32_t> neighbor_pairs,
                           Span2<const uint32_t> mid_near_pairs,
                           Span2<const uint32_t> further_pairs,
                           Weights w,
                           float L,
                           float* gradients,
                           uint64_t num_cells) {
    constexpr Kind neighbor_kind = local_phase ? Kind::local_neighbor : Kind::neighbor;
    std::fill(gradients, gradients + 2 * num_cells, 0.0f);
    for (uint64_t i = 0; i < num_cells; ++i) {
        float y0 = embedding[2 * i];
        float y1 = embedding[2 * i + 1];
        float a0 = 0.0f;
        float a1 = 0.0f;
        scatter_terms<neighbor_kind, +1>(embedding, gradients, y0, y1, neighbor_pairs.row(i),
                                         neighbor_pairs.cols, w.neighbor, L, a0, a1);
        scatter_terms<Kind::mid_near, +1>(embedding, gradients, y0, y1, mid_near_pairs.row(i),
                                          mid_near_pairs.cols, w.mid_near, L, a0, a1);
        scatter_terms<Kind::further, -1>(embedding, gradients, y0, y1, further_pairs.row(i),
                                         further_pairs.cols, 1.0f, L, a0, a1);
        gradients[2 * i] = gradients[2 * i] + a0;
        gradients[2 * i + 1] = gradients[2 * i + 1] + a1;
    }
}

// One Adam step for cells [begin, end): positions are read from `y_in` and written to `y_out`
// (the same array, or the other of two buffers). The bias corrections live in lr_t; epsilon is
// added to the square root of the uncorrected second moment.
inline void adam_cells(const float* y_in,
                       float* y_out,
                       const Layout& y,
                       float lr_t,
                       uint64_t begin,
                       uint64_t end) {
    for (uint64_t e = 2 * begin; e < 2 * end; ++e) {
        float g = y.gradients[e];
        float m = y.momentum[e];
        float v = y.velocity[e];
        float m_new = static_cast<float>(static_cast<double>(g - m) * 0.10000002384185791 +
                                         static_cast<double>(m));
        float v_new = static_cast<float>(static_cast<double>(g * g - v) * 0.0009999871253967285 +
                                         static_cast<double>(v));
        y.momentum[e] = m_new;
        y.velocity[e] = v_new;
        float step = m_new * lr_t;
        y_out[e] = static_cast<float>(
            static_cast<double>(y_in[e]) -
            static_cast<double>(step) / (static_cast<double>(std::sqrt(v_new)) + 1e-7));
    }
}

// Start of the layout for cells [begin, end): 0.01 times the first two principal components;
// zero moments. `gradients` is not touched.
inline void initialize_cells(const Layout& y, uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) {
        const float* pc = y.PCs.row(i);
        for (int c = 0; c < 2; ++c) {
            y.embedding[2 * i + c] = static_cast<float>(static_cast<double>(pc[c]) * 0.01);
            y.momentum[2 * i + c] = 0.0f;
            y.velocity[2 * i + c] = 0.0f;
        }
    }
}

// --- the stage --------------------------------------------------------------------------------

// What LocalMAP's per-cell forms need to draw further pairs again and re-index them.
struct Redraw {
    const Entries* entries;
    Span2<const uint32_t> neighbor_pairs;
    Span2<uint32_t> further_pairs;
    Span<uint32_t> further_indices;
    Span<uint32_t> further_indptr;
    Span<uint32_t> cursors;  // num_cells entries
};

inline bool redraw_iteration(const Local& local, uint32_t t, uint32_t p12) {
    return local.enabled && t >= p12 && t % 10 == 0;
}

// Per-cell form. `team` >= 2 runs the stage in a team of up to that many threads (the calling
// thread must not hold the interpreter lock), with `spare` (num_cells x 2 floats) as a second
// layout buffer; 0 or 1 runs it on the calling thread. signals() is called on the calling
// thread after iterations t with t mod 8 = 7 (none in a redrawing iteration); when it returns
// false the stage stops and returns false, the arrays holding that iteration's state.
// Requires: an index built from the pair lists, with entries below num_cells; for LocalMAP a
// `redraw` over the same further pairs and index; `spare` when team >= 2.
template <class Signals>
bool optimize_per_cell(const Layout& y,
                       const Schedule& schedule,
                       const CellIndex& neighbor,
                       const CellIndex& mid_near,
                       const CellIndex& further,
                       const Local& local,
                       const Redraw* redraw,
                       uint32_t team,
                       float* spare,
                       Signals&& signals) {
    uint64_t n = y.num_cells;
    uint32_t p1 = schedule.num_phase_1_iterations;
    uint32_t p12 = p1 + schedule.num_phase_2_iterations;
    uint32_t num_iterations = p12 + schedule.num_phase_3_iterations;
    float r = p1 ? 1.0f / static_cast<float>(p1) : 0.0f;
    uint32_t rebuild_threads = team >= 2 ? team : 1;

    // Gradient pass of iteration t over cells [b, e) from the layout `current`; returns the
    // iteration's Adam rate.
    auto step = [&](uint32_t t, const float* current, uint64_t b, uint64_t e) {
        Weights w = phase_weights(t, p1, p12, r);
        if (local.enabled && t >= p12)
            gradient_cells<true>(current, neighbor, mid_near, further, w, local.L, y.gradients,
                                 b, e);
        else
            gradient_cells<false>(current, neighbor, mid_near, further, w, local.L, y.gradients,
                                  b, e);
        return adam_rate(t, schedule.learning_rate);
    };
    auto redraw_rows = [&](uint32_t t, const float* current, uint64_t b, uint64_t e) {
        redraw_further_rows(*redraw->entries, current, redraw->neighbor_pairs,
                            redraw->further_pairs, static_cast<uint32_t>(n), local.seed, t,
                            local.R, b, e);
    };
    auto rebuild = [&] {
        Span2<const uint32_t> pairs{redraw->further_pairs.data, redraw->further_pairs.rows,
                                    redraw->further_pairs.cols};
        reformat_for_parallel(pairs, n, redraw->further_indices, redraw->further_indptr,
                              redraw->cursors, rebuild_threads);
    };

    uint32_t threads = team >= 2 && spare ? os_threads(team, n, optimize_grain) : 1;
    if (threads < 2) {
        initialize_cells(y, 0, n);
        for (uint32_t t = 0; t < num_iterations; ++t) {
            float lr_t = step(t, y.embedding, 0, n);
            adam_cells(y.embedding, y.embedding, y, lr_t, 0, n);
            if (redraw_iteration(local, t, p12)) {
                redraw_rows(t, y.embedding, 0, n);
                rebuild();
            } else if (t % 8 == 7) {
                if (!signals()) return false;
            }
        }
        return true;
    }

    // One team for the whole stage. Positions alternate between the caller's layout and
    // `spare`: iteration t reads one and writes the other, so a single barrier per iteration
    // separates every read of a layout from the writes of the next. Each thread keeps its share
    // of cells throughout; no cell's arithmetic depends on the share.
    bool stopped = false;  // written by the calling thread between two barriers
    TeamBarrier barrier;
#pragma omp parallel num_threads(threads)
    {
        uint64_t granted = static_cast<uint64_t>(omp_get_num_threads());
        uint64_t tid = static_cast<uint64_t>(omp_get_thread_num());
        Range<uint64_t> share = static_split<uint64_t>(n, granted, tid);
        uint64_t b = share.begin;
        uint64_t e = share.end;
        if (tid == 0) barrier.set_team(static_cast<uint32_t>(granted));
        initialize_cells(y, b, e);
        float* current = y.embedding;
        float* next = spare;
#pragma omp barrier
        for (uint32_t t = 0; t < num_iterations; ++t) {
            float lr_t = step(t, current, b, e);
            adam_cells(current, next, y, lr_t, b, e);
            std::swap(current, next);
            barrier.wait();
            if (redraw_iteration(local, t, p12)) {
                redraw_rows(t, current, b, e);
                barrier.wait();
                if (tid == 0) rebuild();
                barrier.wait();
            } else if (t % 8 == 7) {
                if (tid == 0) stopped = !signals();
                barrier.wait();
                if (stopped) break;
            }
        }
        if (current != y.embedding) std::copy(current + 2 * b, current + 2 * e, y.embedding + 2 * b);
    }
    return !stopped;
}

// Pair-list form, on the calling thread; signals() as in optimize_per_cell.
// Requires: pair lists with entries below num_cells.
template <class Signals>
bool optimize_pair_list(const Layout& y,
                        const Schedule& schedule,
                        Span2<const uint32_t> neighbor_pairs,
                        Span2<const uint32_t> mid_near_pairs,
                        Span2<uint32_t> further_pairs,
                        const Local& local,
                        const Entries* entries,
                        Signals&& signals) {
    uint64_t n = y.num_cells;
    initialize_cells(y, 0, n);
    uint32_t p1 = schedule.num_phase_1_iterations;
    uint32_t p12 = p1 + schedule.num_phase_2_iterations;
    uint32_t num_iterations = p12 + schedule.num_phase_3_iterations;
    float r = p1 ? 1.0f / static_cast<float>(p1) : 0.0f;
    Span2<const uint32_t> further{further_pairs.data, further_pairs.rows, further_pairs.cols};
    for (uint32_t t = 0; t < num_iterations; ++t) {
        Weights w = phase_weights(t, p1, p12, r);
        if (local.enabled && t >= p12)
            gradient_pairs<true>(y.embedding, neighbor_pairs, mid_near_pairs, further, w, local.L,
                                 y.gradients, n);
        else
            gradient_pairs<false>(y.embedding, neighbor_pairs, mid_near_pairs, further, w,
                                  local.L, y.gradients, n);
        adam_cells(y.embedding, y.embedding, y, adam_rate(t, schedule.learning_rate), 0, n);
        if (redraw_iteration(local, t, p12)) {
            redraw_further_rows(*entries, y.embedding, neighbor_pairs, further_pairs,
                                static_cast<uint32_t>(n), local.seed, t, local.R, 0, n);
        } else if (t % 8 == 7) {
            if (!signals()) return false;
        }
    }
    return true;
}

}  // namespace tamul::kern::pacmap

#pragma GCC pop_options
