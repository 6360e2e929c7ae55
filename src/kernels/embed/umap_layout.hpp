#pragma once
// UMAP layout optimisation in two dimensions: stochastic gradient descent over a weighted edge
// list. Each epoch visits every edge once; an edge takes part with probability equal to its
// weight, pulls its two ends together and pushes its head away from randomly drawn cells.
//
// The serial form draws edge e's random numbers from the stream of its head, so it gives the
// same layout on every run. The parallel form splits the edges among the workers, each drawing
// from a stream of its own, and lets the workers update shared rows without locks: two updates
// of one row are not ordered and one can overwrite the other, so its result depends on timing.
// Every coordinate access of that form is a relaxed atomic load or store, which keeps the races
// well defined and compiles to plain moves on x86.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <utility>

#include "kernels/common/native_abi.hpp"
#include "kernels/common/span.hpp"

namespace tamul::kern::embed {

// The entry points of auxkit that the layout draws its random numbers from.
struct UmapEntries {
    abi::srand_fn srand = nullptr;
    abi::randint_fn randint = nullptr;
    abi::random_uniform_fn random_uniform = nullptr;
    abi::random_normal_fn random_normal = nullptr;
};

struct UmapParams {
    uint32_t num_iterations;
    float a;
    float b;
    float gamma;
    float initial_alpha;
    uint32_t negative_sample_rate;
    uint32_t seed;
};

// Edge e joins head[e] to tail[e] and is taken with probability weights[e].
template <class I>
struct UmapEdges {
    const I* head;
    const I* tail;
    const float* weights;
    uint64_t num_edges;
};

// The rescaled layout spans [0, layout_span] in each column.
inline constexpr float layout_span = 10.0f;
// Standard deviation of the noise added to the scaled initial layout.
inline constexpr double noise_scale = 0.0001;
// No single attraction or repulsion moves a coordinate by more than this.
inline constexpr float max_step = 4.0f;
// Keeps the repulsion finite for cells that almost coincide.
inline constexpr double repulsion_offset = 0.001;

// State k = srand(seed + k), the sum wrapping in 32 bits.
inline void seed_states(const UmapEntries& e, uint64_t* states, uint64_t count, uint32_t seed) {
    for (uint64_t k = 0; k < count; ++k)
        states[k] = e.srand(static_cast<uint32_t>(seed + static_cast<uint32_t>(k)));
}

// Scales the layout so that its largest |coordinate| is layout_span, adds a little noise (two
// draws from state i for row i, column 0 first), then maps each column onto [0, layout_span];
// a column whose values are all equal becomes all 0. A layout whose largest |coordinate| is 0
// (or so small that the scale overflows) keeps its scale, so that it does not turn into NaN.
// Requires: x holds num_vertices rows of two coordinates; states holds num_vertices states.
inline void rescale_with_noise(const UmapEntries& e,
                               float* x,  // inout
                               uint64_t num_vertices,
                               uint64_t* states) {  // inout
    float m = 0.0f;
    for (uint64_t i = 0; i < 2 * num_vertices; ++i) {
        float v = std::fabs(x[i]);
        if (v > m) m = v;
    }
    float s = layout_span / m;
    if (!(m > 0.0f) || std::isinf(s)) s = 1.0f;
    for (uint64_t i = 0; i < num_vertices; ++i) {
        float* row = x + 2 * i;
        for (int c = 0; c < 2; ++c) {
            double noise = static_cast<double>(e.random_normal(&states[i])) * noise_scale;
            row[c] = static_cast<float>(noise + static_cast<double>(s * row[c]));
        }
    }
    if (num_vertices == 0) return;
    for (int c = 0; c < 2; ++c) {
        float lo = x[c];
        float hi = x[c];
        for (uint64_t i = 1; i < num_vertices; ++i) {
            float v = x[2 * i + c];
            if (v < lo) lo = v;
            if (v > hi) hi = v;
        }
        float factor = hi > lo ? layout_span / (hi - lo) : 0.0f;
        for (uint64_t i = 0; i < num_vertices; ++i) x[2 * i + c] = (x[2 * i + c] - lo) * factor;
    }
}

// Learning rate and force coefficients of one epoch.
struct EpochStep {
    float alpha;
    float attraction;  // -2 a b alpha
    float repulsion;   // 2 gamma b alpha
    double b_minus_one;
};

inline EpochStep epoch_step(const UmapParams& p, uint32_t epoch) {
    float reciprocal = 1.0f / static_cast<float>(p.num_iterations);
    float modifier = 1.0f - static_cast<float>(epoch) * reciprocal;
    float alpha = modifier * p.initial_alpha;
    double a = p.a, b = p.b, gamma = p.gamma, al = alpha;
    return {alpha, static_cast<float>(-2.0 * a * b * al), static_cast<float>(2.0 * gamma * b * al),
            b - 1.0};
}

inline float clip_step(float v) {
    if (v > max_step) v = max_step;
    if (v < -max_step) v = -max_step;
    return v;
}

// Coordinate access of the serial form.
struct PlainAccess {
    static float load(const float* p) { return *p; }
    static void store(float* p, float v) { *p = v; }
};

// Coordinate access of the parallel form: relaxed atomics, unordered but never torn.
struct RelaxedAccess {
    static float load(const float* p) {
        return std::atomic_ref<float>(*const_cast<float*>(p)).load(std::memory_order_relaxed);
    }
    static void store(float* p, float v) {
        std::atomic_ref<float>(*p).store(v, std::memory_order_relaxed);
    }
};

// Edges ahead of the current one whose rows (and, in the serial form, streams) are prefetched.
inline constexpr uint64_t prefetch_distance = 8;

inline void prefetch_row(const float* x, uint64_t i) {
    __builtin_prefetch(x + 2 * i, 1, 3);
}

// The attraction of a taken edge (h, j): moves the tail row in place (stores it even when
// nothing moves) and returns the head's new position in y, which is stored later.
template <class Access>
inline void attract(float* x, uint64_t h, uint64_t j, const UmapParams& p, const EpochStep& s,
                    float& y0, float& y1) {
    float* xh = x + 2 * h;
    float* xj = x + 2 * j;
    float h0 = Access::load(xh), h1 = Access::load(xh + 1);
    float j0 = Access::load(xj), j1 = Access::load(xj + 1);
    y0 = h0;
    y1 = h1;
    float dx = h0 - j0, dy = h1 - j1;
    float d = dx * dx + dy * dy;
    if (d > 0.0f) {
        float pw = static_cast<float>(std::pow(static_cast<double>(d), s.b_minus_one));
        float c = (s.attraction * pw) / ((d * p.a) * pw + 1.0f);
        float f0 = clip_step(dx * c);
        float f1 = clip_step(dy * c);
        y0 = h0 + f0;
        y1 = h1 + f1;
        j0 = j0 - f0;
        j1 = j1 - f1;
    }
    Access::store(xj, j0);
    Access::store(xj + 1, j1);
}

// One negative sample n of head h at position y: pushes y away from row n (a sample equal to the
// head is skipped).
template <class Access>
inline void repel(const float* x, uint64_t h, uint32_t n, const UmapParams& p, const EpochStep& s,
                  float& y0, float& y1) {
    if (n == h) return;
    const float* xn = x + 2 * static_cast<uint64_t>(n);
    float n0 = Access::load(xn), n1 = Access::load(xn + 1);
    float ex = y0 - n0, ey = y1 - n1;
    float dn = ex * ex + ey * ey;
    if (dn > 0.0f) {
        float q = ::powf(dn, p.b);
        double denominator =
            (static_cast<double>(q * p.a) + 1.0) * (static_cast<double>(dn) + repulsion_offset);
        float c = s.repulsion / static_cast<float>(denominator);
        y0 += clip_step(ex * c);
        y1 += clip_step(ey * c);
    }
}

// One visit of edge (h, j, w), drawing from `stream`: a uniform number decides whether the edge
// is taken; a taken edge then draws negative_sample_rate cells. The general path, for any
// negative_sample_rate.
template <class Access>
inline void edge_step(const UmapEntries& e,
                      float* x,  // inout
                      uint32_t num_vertices,
                      uint64_t h,
                      uint64_t j,
                      float w,
                      const UmapParams& p,
                      const EpochStep& s,
                      uint64_t* stream) {  // inout
    if (e.random_uniform(stream) > w) return;
    float y0, y1;
    attract<Access>(x, h, j, p, s, y0, y1);
    for (uint32_t k = 0; k < p.negative_sample_rate; ++k)
        repel<Access>(x, h, e.randint(num_vertices, stream), p, s, y0, y1);
    Access::store(x + 2 * h, y0);
    Access::store(x + 2 * h + 1, y1);
}

// ---- Planned runs --------------------------------------------------------------------------
//
// Every update of a head depends on the one before (through its position), so one run of edges
// is a chain of dependent steps whose length, not the arithmetic, sets the time. The random
// draws depend only on the streams, so they can be made ahead: a run of consecutive edges with
// one head gets a plan (which edges are taken, their negative samples), drawn in the order the
// edge-by-edge path draws them. Two consecutive runs whose plans touch disjoint rows (neither
// writes a row that the other reads or writes) give the same result in any interleaving, so
// their chains are stepped alternately and the processor overlaps them; runs that share a row
// run one after the other. Either way the layout equals the edge-by-edge one bit for bit.

// Longest run planned at once, and the most negative samples per edge that plans hold; with more
// negative samples every edge takes the general path.
inline constexpr uint32_t plan_edges = 32;
inline constexpr uint32_t plan_negatives = 16;

// Rows are below num_vertices <= 2^32 - 1, so they fit 32 bits.
struct RunPlan {
    uint32_t head;
    uint32_t num_taken;
    uint32_t num_negatives;  // per taken edge
    uint32_t tails[plan_edges];
    uint32_t negatives[plan_edges * plan_negatives];
};

// Draws the plan of edges [begin, end), which share one head, from `stream`.
template <class I>
inline void plan_run(const UmapEntries& e,
                     const float* x,
                     uint32_t num_vertices,
                     const UmapEdges<I>& edges,
                     uint64_t begin,
                     uint64_t end,
                     uint32_t num_negatives,
                     uint64_t* stream,  // inout
                     RunPlan& plan) {   // out
    plan.head = static_cast<uint32_t>(edges.head[begin]);
    plan.num_negatives = num_negatives;
    uint32_t taken = 0;
    for (uint64_t k = begin; k < end; ++k) {
        if (e.random_uniform(stream) > edges.weights[k]) continue;
        uint32_t j = static_cast<uint32_t>(edges.tail[k]);
        plan.tails[taken] = j;
        prefetch_row(x, j);
        uint32_t* negatives = plan.negatives + taken * num_negatives;
        for (uint32_t t = 0; t < num_negatives; ++t) {
            negatives[t] = e.randint(num_vertices, stream);
            prefetch_row(x, negatives[t]);
        }
        ++taken;
    }
    plan.num_taken = taken;
    if (taken) prefetch_row(x, plan.head);
}

// Without an early exit, so that the comparisons run in vector lanes.
inline bool contains(const uint32_t* rows, uint32_t count, uint32_t row) {
    uint32_t hits = 0;
    for (uint32_t k = 0; k < count; ++k) hits |= rows[k] == row ? 1u : 0u;
    return hits != 0;
}

// Whether `writer` writes a row that `other` reads or writes.
inline bool writes_into(const RunPlan& writer, const RunPlan& other) {
    uint32_t other_negatives = other.num_taken * other.num_negatives;
    auto touched = [&](uint32_t row) {
        return row == other.head || contains(other.tails, other.num_taken, row) ||
               contains(other.negatives, other_negatives, row);
    };
    if (touched(writer.head)) return true;
    for (uint32_t k = 0; k < writer.num_taken; ++k)
        if (touched(writer.tails[k])) return true;
    return false;
}

inline bool independent(const RunPlan& a, const RunPlan& b) {
    if (a.num_taken == 0 || b.num_taken == 0) return true;  // a run without taken edges writes nothing
    return !writes_into(a, b) && !writes_into(b, a);
}

// Where a run's chain stands: its current taken edge, and the step within it (0: attraction,
// k >= 1: negative sample k - 1).
struct Chain {
    const RunPlan* plan;
    uint32_t edge = 0;
    uint32_t step = 0;
    float y0 = 0.0f;
    float y1 = 0.0f;
};

// Makes one step of the chain; false when it has none left.
template <class Access>
inline bool chain_step(Chain& c, float* x, const UmapParams& p, const EpochStep& s) {
    const RunPlan& r = *c.plan;
    if (c.edge == r.num_taken) return false;
    if (c.step == 0) attract<Access>(x, r.head, r.tails[c.edge], p, s, c.y0, c.y1);
    else repel<Access>(x, r.head, r.negatives[c.edge * r.num_negatives + c.step - 1], p, s, c.y0, c.y1);
    if (c.step++ == r.num_negatives) {
        Access::store(x + 2 * r.head, c.y0);
        Access::store(x + 2 * r.head + 1, c.y1);
        ++c.edge;
        c.step = 0;
    }
    return true;
}

// Runs planned ahead whose chains step alternately: consecutive runs, pairwise independent.
inline constexpr uint32_t group_size = 2;

template <class Access>
inline void run_group(RunPlan* const* plans, uint32_t count, float* x, const UmapParams& p,
                      const EpochStep& s) {
    Chain chains[group_size];
    for (uint32_t g = 0; g < count; ++g) chains[g] = Chain{plans[g]};
    bool any;
    do {
        any = false;
        for (uint32_t g = 0; g < count; ++g) any |= chain_step<Access>(chains[g], x, p, s);
    } while (any);
}

// End of the run that starts at `begin`: consecutive edges with its head, at most plan_edges.
template <class I>
inline uint64_t run_end(const UmapEdges<I>& edges, uint64_t begin, uint64_t end) {
    uint64_t limit = end - begin > plan_edges ? begin + plan_edges : end;
    uint64_t k = begin + 1;
    while (k < limit && edges.head[k] == edges.head[begin]) ++k;
    return k;
}

// Edges [begin, end) of one epoch in order, by planned runs when the negative samples fit a plan.
// `stream_of(h)` is the stream that the edges of head h draw from.
template <class Access, class I, class StreamOf>
inline void run_edges(const UmapEntries& e,
                      float* x,  // inout
                      uint32_t num_vertices,
                      const UmapEdges<I>& edges,
                      uint64_t begin,
                      uint64_t end,
                      const UmapParams& p,
                      const EpochStep& s,
                      StreamOf&& stream_of) {
    if (p.negative_sample_rate > plan_negatives) {
        for (uint64_t k = begin; k < end; ++k) {
            if (k + prefetch_distance < end) {
                prefetch_row(x, static_cast<uint64_t>(edges.head[k + prefetch_distance]));
                prefetch_row(x, static_cast<uint64_t>(edges.tail[k + prefetch_distance]));
            }
            uint64_t h = static_cast<uint64_t>(edges.head[k]);
            edge_step<Access>(e, x, num_vertices, h, static_cast<uint64_t>(edges.tail[k]),
                              edges.weights[k], p, s, stream_of(h));
        }
        return;
    }
    // A run joins the group while it is independent of every run in it; otherwise the group
    // runs first and the run starts the next one.
    RunPlan storage[group_size + 1];
    RunPlan* plans[group_size + 1];
    for (uint32_t g = 0; g <= group_size; ++g) plans[g] = &storage[g];
    uint32_t count = 0;
    for (uint64_t k = begin; k < end;) {
        uint64_t k_end = run_end(edges, k, end);
        RunPlan& next = *plans[count];
        plan_run(e, x, num_vertices, edges, k, k_end, p.negative_sample_rate,
                 stream_of(static_cast<uint64_t>(edges.head[k])), next);
        k = k_end;
        bool joins = count < group_size;
        for (uint32_t g = 0; joins && g < count; ++g) joins = independent(*plans[g], next);
        if (joins) {
            ++count;
            continue;
        }
        run_group<Access>(plans, count, x, p, s);
        std::swap(plans[0], plans[count]);
        count = 1;
    }
    run_group<Access>(plans, count, x, p, s);
}

// One epoch of the serial form: every edge in order, edge e drawing from states[head[e]].
// Requires: every head and tail value in [0, num_vertices); states holds num_vertices states.
template <class I>
inline void epoch_serial(const UmapEntries& e,
                         float* x,  // inout
                         uint32_t num_vertices,
                         const UmapEdges<I>& edges,
                         const UmapParams& p,
                         const EpochStep& s,
                         uint64_t* states) {  // inout
    run_edges<PlainAccess>(e, x, num_vertices, edges, 0, edges.num_edges, p, s,
                           [states](uint64_t h) { return &states[h]; });
}

// One worker's share of a parallel epoch: edges [range.begin, range.end) in order, drawing from
// its own stream.
// Requires: as epoch_serial.
// Thread-safety: shares may run at once; rows are updated without locks (see the top).
template <class I>
inline void epoch_share(const UmapEntries& e,
                        float* x,  // inout, shared
                        uint32_t num_vertices,
                        const UmapEdges<I>& edges,
                        Range<uint64_t> range,
                        const UmapParams& p,
                        const EpochStep& s,
                        uint64_t* stream) {  // inout, this worker's own
    run_edges<RelaxedAccess>(e, x, num_vertices, edges, range.begin, range.end, p, s,
                             [stream](uint64_t) { return stream; });
}

// The whole optimisation. `runner` supplies the execution form:
//   serial                 true: epochs run with epoch_serial;
//   reseed()               parallel form: whether states 0 .. team()-1 are seeded again before
//                          the first epoch (false continues them after the noise draws);
//   team()                 parallel form: the workers of the next epoch, 1 .. num_vertices;
//   region(team, body)     runs body(t, team) for workers t = 0 .. team-1;
//   check_signals()        after every epoch; throws to end the call.
// The layout keeps the epochs completed before a check that throws.
// Requires: num_vertices >= 1; states holds num_vertices states; the edges as epoch_serial.
template <class I, class Runner>
void optimize_layout(const UmapEntries& e,
                     float* x,  // inout
                     uint32_t num_vertices,
                     const UmapEdges<I>& edges,
                     const UmapParams& p,
                     uint64_t* states,  // scratch
                     Runner& runner) {
    seed_states(e, states, num_vertices, p.seed);
    rescale_with_noise(e, x, num_vertices, states);
    if constexpr (Runner::serial) {
        for (uint32_t epoch = 0; epoch < p.num_iterations; ++epoch) {
            EpochStep s = epoch_step(p, epoch);
            epoch_serial(e, x, num_vertices, edges, p, s, states);
            runner.check_signals();
        }
    } else {
        if (runner.reseed()) seed_states(e, states, runner.team(), p.seed);
        for (uint32_t epoch = 0; epoch < p.num_iterations; ++epoch) {
            EpochStep s = epoch_step(p, epoch);
            if (edges.num_edges != 0)
                runner.region(runner.team(), [&](uint32_t t, uint32_t team) {
                    Range<uint64_t> range = static_split<uint64_t>(edges.num_edges, team, t);
                    epoch_share(e, x, num_vertices, edges, range, p, s, &states[t]);
                });
            runner.check_signals();
        }
    }
}

// Position of the first id outside [0, bound), or count when there is none.
template <class I>
inline uint64_t first_id_outside(const I* ids, uint64_t count, uint64_t bound) {
    for (uint64_t k = 0; k < count; ++k) {
        if (ids[k] < 0 || static_cast<uint64_t>(ids[k]) >= bound) return k;
    }
    return count;
}

}  // namespace tamul::kern::embed
