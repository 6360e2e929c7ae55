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

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernels/common/native_abi.hpp"
#include "kernels/common/span.hpp"
#include "kernels/embed/umap_pow.hpp"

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

// Prefetches of the rows an edge reads and writes: its head and tail with intent to write (the
// step stores them), its negative samples to read only, so that the parallel form does not take
// other workers' copies of rows it only reads.
inline void prefetch_written(const float* x, uint64_t i) {
    __builtin_prefetch(x + 2 * i, 1, 3);
}
inline void prefetch_read(const float* x, uint64_t i) {
    __builtin_prefetch(x + 2 * i, 0, 3);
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
// is taken; a taken edge then draws negative_sample_rate cells. The edge-by-edge path, for any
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

// ---- Windows of edges drawn ahead --------------------------------------------------------------
//
// A taken edge is a chain of dependent steps (its attraction, then one negative sample after
// another, each moving the head), and the next edge of the same head continues the chain; each
// step waits for a pow, so the chain's latency, not the arithmetic, would set the time. The
// random draws depend only on the streams, never on positions, so a window of edges is drawn
// ahead in exactly the order the edge-by-edge path draws them. Each taken edge of the window
// then gets a level: one more than the highest level of the window's earlier edges it conflicts
// with (one of the two writes a row, its head or its tail, that the other reads or writes).
// Edges of one level therefore commute: they run in lockstep, a group at a time, each step split
// into its loads, its pow calls and the rest, so that the processor has the independent pow
// calls of the group side by side. Levels run in increasing order, and any two edges that
// conflict keep their order, so the layout equals the edge-by-edge one bit for bit.

// Row visits (heads, tails and negative samples) that one window holds; they bound its edges.
inline constexpr uint32_t window_row_visits = 8192;
// Levels are bytes; the window runs the edges before one that would need a higher level, and
// the levels start again from that edge.
inline constexpr uint32_t max_level = 255;
// Edges of one level stepped together: enough independent pow calls side by side for the
// processor to overlap them, few enough that their rows stay in the first-level cache.
inline constexpr uint32_t lockstep_edges = 16;
// Edges ahead of the one being levelled whose row levels are prefetched.
inline constexpr uint32_t levels_ahead = 8;
// With more negative samples per edge a window would hold too few edges; edges then run one by
// one.
inline constexpr uint32_t max_window_negatives = 256;

static_assert(lockstep_edges % lanes == 0);

// Block `block` of a lockstep array (lockstep_edges values, one per edge) as vector lanes.
inline FloatLanes load_lanes(const float* a, uint32_t block) {
    FloatLanes v;
    std::memcpy(&v, a + block * lanes, sizeof v);
    return v;
}
inline UintLanes load_uint_lanes(const uint32_t* a, uint32_t block) {
    UintLanes v;
    std::memcpy(&v, a + block * lanes, sizeof v);
    return v;
}
inline void store_lanes(float* a, uint32_t block, FloatLanes v) {
    std::memcpy(a + block * lanes, &v, sizeof v);
}
// clip_step in every lane.
inline FloatLanes clip_lanes(FloatLanes v) {
    v = v > max_step ? FloatLanes{} + max_step : v;
    v = v < -max_step ? FloatLanes{} - max_step : v;
    return v;
}

// One OS thread's window: the taken edges drawn ahead with their negative samples and levels,
// and by row the highest level of the window's edges that write it (low byte) and that read it
// (high byte), zero for rows the window has not touched. Allocated before the epochs; a worker
// refills it window after window and leaves the row levels zero.
class LayoutWindow {
public:
    LayoutWindow(uint32_t num_vertices, uint32_t negative_sample_rate)
        : negatives_per_edge_(negative_sample_rate),
          capacity_(std::max<uint32_t>(1, window_row_visits / (negative_sample_rate + 2))),
          heads_(capacity_),
          tails_(capacity_),
          levels_(capacity_),
          order_(capacity_),
          negatives_(std::size_t{capacity_} * negative_sample_rate),
          row_levels_(num_vertices) {}

    // Edges [begin, end) in order; `stream_of(h)` is the stream that the edges of head h draw
    // from. Equal to edge_step on each edge in turn.
    // Requires: every head and tail value in [0, the num_vertices of the constructor).
    template <class Access, class I, class StreamOf>
    void run(const UmapEntries& e,
             float* x,  // inout
             uint32_t num_vertices,
             const UmapEdges<I>& edges,
             uint64_t begin,
             uint64_t end,
             const UmapParams& p,
             const EpochStep& s,
             StreamOf&& stream_of) {
        for (uint64_t edge = begin; edge < end;) {
            edge = draw(e, num_vertices, edges, edge, end, stream_of);
            for (uint32_t first = 0; first < count_;) {
                uint32_t last = assign_levels(first);
                execute<Access>(x, first, last, p, s);
                clear_levels(first, last);
                first = last;
            }
        }
    }

private:
    // Draws edges from `edge` on until the window is full or the edges end; returns the next
    // edge. Nothing is drawn for an edge that is not taken beyond its uniform number.
    template <class I, class StreamOf>
    uint64_t draw(const UmapEntries& e, uint32_t num_vertices, const UmapEdges<I>& edges,
                  uint64_t edge, uint64_t end, StreamOf& stream_of) {
        const uint32_t k = negatives_per_edge_;
        count_ = 0;
        for (; edge < end && count_ < capacity_; ++edge) {
            uint32_t h = static_cast<uint32_t>(edges.head[edge]);
            uint64_t* stream = stream_of(h);
            if (e.random_uniform(stream) > edges.weights[edge]) continue;
            heads_[count_] = h;
            tails_[count_] = static_cast<uint32_t>(edges.tail[edge]);
            uint32_t* negatives = negatives_.data() + std::size_t{count_} * k;
            for (uint32_t t = 0; t < k; ++t) negatives[t] = e.randint(num_vertices, stream);
            ++count_;
        }
        return edge;
    }

    // Levels of edges first, first + 1, ... up to the first one that would need a level above
    // max_level, or to the end of the window; returns where it stopped (after first).
    uint32_t assign_levels(uint32_t first) {
        const uint32_t k = negatives_per_edge_;
        uint16_t* rows = row_levels_.data();
        top_level_ = 0;
        for (uint32_t i = first; i < count_; ++i) {
            if (i + levels_ahead < count_) {
                uint32_t a = i + levels_ahead;
                __builtin_prefetch(rows + tails_[a], 1, 3);
                const uint32_t* later = negatives_.data() + std::size_t{a} * k;
                for (uint32_t t = 0; t < k; ++t) __builtin_prefetch(rows + later[t], 1, 3);
            }
            uint32_t h = heads_[i], j = tails_[i];
            const uint32_t* negatives = negatives_.data() + std::size_t{i} * k;
            // A sample equal to the head is skipped, but the head's own levels already bound
            // its write level, so the maximum needs no exception for it.
            uint32_t vh = rows[h], vj = rows[j];
            uint32_t level = std::max(std::max(vh & 255u, vh >> 8), std::max(vj & 255u, vj >> 8));
            for (uint32_t t = 0; t < k; ++t) level = std::max<uint32_t>(level, rows[negatives[t]] & 255u);
            ++level;
            if (level > max_level) return i;
            // Written rows: both levels; a read row (the head's own is left as it is) keeps its
            // write level and raises its read level.
            rows[h] = rows[j] = static_cast<uint16_t>(level | level << 8);
            for (uint32_t t = 0; t < k; ++t) {
                uint32_t v = rows[negatives[t]];
                rows[negatives[t]] = static_cast<uint16_t>((v & 255u) | std::max(v >> 8, level) << 8);
            }
            levels_[i] = static_cast<uint8_t>(level);
            if (level > top_level_) top_level_ = level;
        }
        return count_;
    }

    void clear_levels(uint32_t first, uint32_t last) {
        const uint32_t k = negatives_per_edge_;
        uint16_t* rows = row_levels_.data();
        for (uint32_t i = first; i < last; ++i) {
            rows[heads_[i]] = 0;
            rows[tails_[i]] = 0;
            const uint32_t* negatives = negatives_.data() + std::size_t{i} * k;
            for (uint32_t t = 0; t < k; ++t) rows[negatives[t]] = 0;
        }
    }

    // Runs edges [first, last) level by level.
    template <class Access>
    void execute(float* x, uint32_t first, uint32_t last, const UmapParams& p, const EpochStep& s) {
        uint32_t starts[max_level + 2] = {};
        for (uint32_t i = first; i < last; ++i) ++starts[levels_[i] + 1];
        for (uint32_t l = 1; l <= top_level_ + 1; ++l) starts[l] += starts[l - 1];
        uint32_t next[max_level + 1];
        std::copy(starts, starts + std::min(top_level_, max_level) + 1, next);
        for (uint32_t i = first; i < last; ++i) order_[next[levels_[i]]++] = i;
        uint32_t count = last - first;
        for (uint32_t i = 0; i < std::min(count, lockstep_edges); ++i) prefetch_edge(x, order_[i]);
        for (uint32_t l = 1; l <= top_level_; ++l) {
            for (uint32_t i = starts[l]; i < starts[l + 1]; i += lockstep_edges) {
                uint32_t m = std::min(lockstep_edges, starts[l + 1] - i);
                uint32_t ahead = std::min(lockstep_edges, count - (i + m));
                run_lockstep<Access>(x, &order_[i], m, &order_[i + m], ahead, p, s);
            }
        }
    }

    void prefetch_edge(const float* x, uint32_t edge) const {
        prefetch_written(x, heads_[edge]);
        prefetch_written(x, tails_[edge]);
        const uint32_t* negatives = negatives_.data() + std::size_t{edge} * negatives_per_edge_;
        for (uint32_t t = 0; t < negatives_per_edge_; ++t) prefetch_read(x, negatives[t]);
    }

    // Edges of one level, m <= lockstep_edges of them: every attraction, then the first negative
    // sample of each, and so on; the heads are stored last. Each step runs in three passes over
    // the edges: the loads of the rows, the pow calls, and the rest of the arithmetic, which runs
    // in vector lanes (one edge per lane) with each lane's operations exactly those of attract
    // and repel. Lanes beyond m compute on zeros and are never stored. Meanwhile the rows of the
    // next `ahead` edges are prefetched, a step's worth at a time.
    template <class Access>
    void run_lockstep(float* x, const uint32_t* edges, uint32_t m, const uint32_t* next,
                      uint32_t ahead, const UmapParams& p, const EpochStep& s) const {
        constexpr uint32_t B = lockstep_edges / lanes;
        const uint32_t k = negatives_per_edge_;
        alignas(32) uint32_t h[lockstep_edges] = {}, j[lockstep_edges] = {};
        alignas(32) float y0[lockstep_edges] = {}, y1[lockstep_edges] = {};
        alignas(32) float u0[lockstep_edges] = {}, u1[lockstep_edges] = {};
        alignas(32) float pw[lockstep_edges] = {};
        const uint32_t* negatives[lockstep_edges];
        for (uint32_t g = 0; g < m; ++g) {
            uint32_t edge = edges[g];
            h[g] = heads_[edge];
            j[g] = tails_[edge];
            negatives[g] = negatives_.data() + std::size_t{edge} * k;
            const float* xh = x + 2 * std::size_t{h[g]};
            const float* xj = x + 2 * std::size_t{j[g]};
            y0[g] = Access::load(xh);
            y1[g] = Access::load(xh + 1);
            u0[g] = Access::load(xj);
            u1[g] = Access::load(xj + 1);
        }
        // Attraction: d, then pow where d > 0, then the forces. The head's new position goes to
        // y, the tail's to u.
        FloatLanes d[B];
        for (uint32_t b = 0; b < B; ++b) {
            FloatLanes dx = load_lanes(y0, b) - load_lanes(u0, b);
            FloatLanes dy = load_lanes(y1, b) - load_lanes(u1, b);
            d[b] = dx * dx + dy * dy;
        }
        for (uint32_t g = 0; g < ahead; ++g) {
            prefetch_written(x, heads_[next[g]]);
            prefetch_written(x, tails_[next[g]]);
        }
        for (uint32_t b = 0; b * lanes < m; ++b) {
            alignas(32) float db[lanes];
            store_lanes(db, 0, d[b]);
            pow_to_float_lanes(db, s.b_minus_one, std::min(lanes, m - b * lanes), pw + b * lanes);
        }
        for (uint32_t b = 0; b < B; ++b) {
            FloatLanes h0 = load_lanes(y0, b), h1 = load_lanes(y1, b);
            FloatLanes j0 = load_lanes(u0, b), j1 = load_lanes(u1, b);
            FloatLanes dx = h0 - j0, dy = h1 - j1;
            FloatLanes q = load_lanes(pw, b);
            FloatLanes c = (s.attraction * q) / ((d[b] * p.a) * q + 1.0f);
            FloatLanes f0 = clip_lanes(dx * c);
            FloatLanes f1 = clip_lanes(dy * c);
            MaskLanes moved = d[b] > 0.0f;
            store_lanes(y0, b, moved ? h0 + f0 : h0);
            store_lanes(y1, b, moved ? h1 + f1 : h1);
            store_lanes(u0, b, moved ? j0 - f0 : j0);
            store_lanes(u1, b, moved ? j1 - f1 : j1);
        }
        for (uint32_t g = 0; g < m; ++g) {
            float* xj = x + 2 * std::size_t{j[g]};
            Access::store(xj, u0[g]);
            Access::store(xj + 1, u1[g]);
        }
        // Negative samples: the rows' coordinates, then powf where the sample is taken, then the
        // pushes.
        for (uint32_t t = 0; t < k; ++t) {
            alignas(32) float n0[lockstep_edges] = {}, n1[lockstep_edges] = {};
            alignas(32) uint32_t n[lockstep_edges] = {};
            for (uint32_t g = 0; g < m; ++g) {
                n[g] = negatives[g][t];
                const float* xn = x + 2 * std::size_t{n[g]};
                n0[g] = Access::load(xn);
                n1[g] = Access::load(xn + 1);
            }
            FloatLanes ex[B], ey[B], dn[B];
            MaskLanes active[B];
            for (uint32_t b = 0; b < B; ++b) {
                ex[b] = load_lanes(y0, b) - load_lanes(n0, b);
                ey[b] = load_lanes(y1, b) - load_lanes(n1, b);
                dn[b] = ex[b] * ex[b] + ey[b] * ey[b];
                active[b] = (load_uint_lanes(n, b) != load_uint_lanes(h, b)) & (dn[b] > 0.0f);
            }
            for (uint32_t g = 0; g < ahead; ++g)
                prefetch_read(x, negatives_[std::size_t{next[g]} * k + t]);
            for (uint32_t g = 0; g < m; ++g)
                if (active[g / lanes][g % lanes]) pw[g] = ::powf(dn[g / lanes][g % lanes], p.b);
            for (uint32_t b = 0; b < B; ++b) {
                FloatLanes q = load_lanes(pw, b);
                DoubleLanes denominator =
                    (__builtin_convertvector(q * p.a, DoubleLanes) + 1.0) *
                    (__builtin_convertvector(dn[b], DoubleLanes) + repulsion_offset);
                FloatLanes c = s.repulsion / __builtin_convertvector(denominator, FloatLanes);
                FloatLanes v0 = load_lanes(y0, b), v1 = load_lanes(y1, b);
                store_lanes(y0, b, active[b] ? v0 + clip_lanes(ex[b] * c) : v0);
                store_lanes(y1, b, active[b] ? v1 + clip_lanes(ey[b] * c) : v1);
            }
        }
        for (uint32_t g = 0; g < m; ++g) {
            Access::store(x + 2 * std::size_t{h[g]}, y0[g]);
            Access::store(x + 2 * std::size_t{h[g]} + 1, y1[g]);
        }
    }

    uint32_t negatives_per_edge_;
    uint32_t capacity_;
    uint32_t count_ = 0;
    uint32_t top_level_ = 0;
    std::vector<uint32_t> heads_;
    std::vector<uint32_t> tails_;
    std::vector<uint8_t> levels_;
    std::vector<uint32_t> order_;  // edges of the running levels, by level
    std::vector<uint32_t> negatives_;
    std::vector<uint16_t> row_levels_;
};

// Whether a LayoutWindow takes this negative_sample_rate; otherwise edges run one by one.
inline bool windowed(const UmapParams& p) {
    return p.negative_sample_rate <= max_window_negatives;
}

// Edges [begin, end) of one epoch in order, through `window` when it is given; `stream_of(h)`
// is the stream that the edges of head h draw from.
template <class Access, class I, class StreamOf>
inline void run_edges(const UmapEntries& e,
                      float* x,  // inout
                      uint32_t num_vertices,
                      const UmapEdges<I>& edges,
                      uint64_t begin,
                      uint64_t end,
                      const UmapParams& p,
                      const EpochStep& s,
                      LayoutWindow* window,  // scratch, or null
                      StreamOf&& stream_of) {
    if (window) {
        window->run<Access>(e, x, num_vertices, edges, begin, end, p, s, stream_of);
        return;
    }
    for (uint64_t k = begin; k < end; ++k) {
        uint64_t h = static_cast<uint64_t>(edges.head[k]);
        edge_step<Access>(e, x, num_vertices, h, static_cast<uint64_t>(edges.tail[k]),
                          edges.weights[k], p, s, stream_of(h));
    }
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
                         LayoutWindow* window,  // scratch, or null
                         uint64_t* states) {    // inout
    run_edges<PlainAccess>(e, x, num_vertices, edges, 0, edges.num_edges, p, s, window,
                           [states](uint64_t h) { return &states[h]; });
}

// One worker's share of a parallel epoch: edges [range.begin, range.end) in order, drawing from
// its own stream.
// Requires: as epoch_serial.
// Thread-safety: shares may run at once, each with a window of its own; rows are updated without
// locks (see the top).
template <class I>
inline void epoch_share(const UmapEntries& e,
                        float* x,  // inout, shared
                        uint32_t num_vertices,
                        const UmapEdges<I>& edges,
                        Range<uint64_t> range,
                        const UmapParams& p,
                        const EpochStep& s,
                        LayoutWindow* window,  // scratch of this OS thread, or null
                        uint64_t* stream) {    // inout, this worker's own
    run_edges<RelaxedAccess>(e, x, num_vertices, edges, range.begin, range.end, p, s, window,
                             [stream](uint64_t) { return stream; });
}

// The whole optimisation. `runner` supplies the execution form:
//   serial                 true: epochs run with epoch_serial;
//   window()               the serial form's window, or null;
//   reseed()               parallel form: whether states 0 .. team()-1 are seeded again before
//                          the first epoch (false continues them after the noise draws);
//   team()                 parallel form: the workers of the next epoch, 1 .. num_vertices;
//   region(team, body)     runs body(t, team, window) for workers t = 0 .. team-1, where window
//                          is the running OS thread's own (or null);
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
            epoch_serial(e, x, num_vertices, edges, p, s, runner.window(), states);
            runner.check_signals();
        }
    } else {
        if (runner.reseed()) seed_states(e, states, runner.team(), p.seed);
        for (uint32_t epoch = 0; epoch < p.num_iterations; ++epoch) {
            EpochStep s = epoch_step(p, epoch);
            if (edges.num_edges != 0)
                runner.region(runner.team(), [&](uint32_t t, uint32_t team, LayoutWindow* window) {
                    Range<uint64_t> range = static_split<uint64_t>(edges.num_edges, team, t);
                    // Drawn from a copy on the worker's own stack: the states of the workers
                    // share cache lines, which every draw would otherwise pass around.
                    uint64_t stream = states[t];
                    epoch_share(e, x, num_vertices, edges, range, p, s, window, &stream);
                    states[t] = stream;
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
