#pragma once
// The finishing pass after the force iteration: exact geometric moves in cycles that untangle
// crossing leader lines, push labels off other labels' leader lines, push labels off anchors
// and points inside them, move labels off their own anchor, and split the remaining overlaps.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels/labels/common.hpp"

namespace tamul::kern::labels {

// Overlap sweeps allowed per cycle.
inline constexpr uint32_t max_overlap_sweeps = 200;

struct FinalizeParams {
    AxesBox box;
    float padding;  // clearance E between a box and its own anchor
};

namespace detail {

// Notes whether any write changed a centre coordinate's bits. A cycle (or an overlap sweep) that
// changes no bit is a fixed point: every further one would repeat it exactly, so the caller can
// stop there with the very positions the remaining repetitions would leave.
struct Writes {
    bool changed_bits = false;
    void set(float& dst, float v) {
        changed_bits |= std::bit_cast<uint32_t>(dst) != std::bit_cast<uint32_t>(v);
        dst = v;
    }
    void swap(float& a, float& b) {
        float t = a;
        set(a, b);
        set(b, t);
    }
};

inline void store_end_point(const Labels& L, uint64_t i, float* ex, float* ey) {
    ex[i] = nearest_in_box(L.centers[2 * i], L.half_width[i], L.xy[2 * i]);
    ey[i] = nearest_in_box(L.centers[2 * i + 1], L.half_height[i], L.xy[2 * i + 1]);
}

// Exchanges labels whose leader lines (anchor to end point) cross; true when any did.
inline bool untangle(const Labels& L, float* ex, float* ey, Writes& w) {
    bool changed = false;
    const float* A = L.xy;
    for (uint64_t l = 0; l + 1 < L.n; ++l) {
        for (uint64_t m = l + 1; m < L.n; ++m) {
            if (!segments_cross(A[2 * l], A[2 * l + 1], ex[l], ey[l], A[2 * m], A[2 * m + 1],
                                ex[m], ey[m]))
                continue;
            w.swap(L.centers[2 * l], L.centers[2 * m]);
            w.swap(L.centers[2 * l + 1], L.centers[2 * m + 1]);
            store_end_point(L, l, ex, ey);
            store_end_point(L, m, ex, ey);
            changed = true;
        }
    }
    return changed;
}

// Whether the segment from (ax, ay) along (dx, dy) meets the box [x0, x1] x [y0, y1] in more
// than a point (Liang-Barsky clipping over t in [0, 1]).
inline bool segment_meets_box(float ax, float ay, float dx, float dy,
                              double x0, double x1, double y0, double y1) {
    double t0 = 0.0, t1 = 1.0;
    const float ps[4] = {-dx, dx, -dy, dy};
    const double qs[4] = {ax - x0, x1 - ax, ay - y0, y1 - ay};
    for (int side = 0; side < 4; ++side) {
        double p = ps[side], q = qs[side];
        if (std::fabs(p) < 1e-12) {
            if (q < 0.0) return false;
            continue;
        }
        double rho = q / p;
        if (p < 0.0) {
            if (rho > t1) return false;
            t0 = std::max(t0, rho);
        } else {
            if (rho < t0) return false;
            t1 = std::min(t1, rho);
        }
    }
    return t0 < t1;
}

// Pushes every label that another label's leader line passes through (its box grown by half
// a pixel) to 1.5 pixels beyond the line's reach, on the side where its centre lies.
inline bool clear_leader_lines(const Labels& L, const float* ex, const float* ey, Writes& w) {
    bool changed = false;
    float* c = L.centers;
    for (uint64_t k = 0; k < L.n; ++k) {
        const float ax = L.xy[2 * k], ay = L.xy[2 * k + 1];
        const float dx = ex[k] - ax, dy = ey[k] - ay;
        const float len = std::sqrt(dx * dx + dy * dy);
        if (static_cast<double>(len) < 1e-6) continue;
        const float nx = (ay - ey[k]) / len, ny = (ex[k] - ax) / len;
        const double max_x = std::max(ex[k], ax), min_x = std::min(ex[k], ax);
        const double max_y = std::max(ey[k], ay), min_y = std::min(ey[k], ay);
        for (uint64_t l = 0; l < L.n; ++l) {
            if (l == k) continue;
            const float cx = c[2 * l], cy = c[2 * l + 1];
            const float hw = L.half_width[l], hh = L.half_height[l];
            const double x0 = static_cast<double>(cx - hw) - 0.5;
            const double x1 = static_cast<double>(cx + hw) + 0.5;
            const double y0 = static_cast<double>(cy - hh) - 0.5;
            const double y1 = static_cast<double>(cy + hh) + 0.5;
            if (!(max_x >= x0 && min_x <= x1 && max_y >= y0 && min_y <= y1)) continue;
            if (!segment_meets_box(ax, ay, dx, dy, x0, x1, y0, y1)) continue;
            const float s = (cy - ay) * ny + (cx - ax) * nx;
            const double need =
                static_cast<double>(std::fabs(hw * nx) + std::fabs(hh * ny)) + 1.5;
            float push = static_cast<float>(need - std::fabs(static_cast<double>(s)));
            if (push > 0.0f) {
                if (s < 0.0f) push = -push;
                w.set(c[2 * l], nx * push + cx);
                w.set(c[2 * l + 1], push * ny + cy);
                changed = true;
            }
        }
    }
    return changed;
}

// Moves a label whose box holds the point at offset (dx, dy) from its centre by the smaller
// penetration (x when equal), so that the point ends on the box's edge.
inline void move_off_point(float& cx, float& cy, float dx, float dy, float px, float py) {
    if (py >= px) cx += dx >= 0.0f ? px : -px;
    else cy += dy >= 0.0f ? py : -py;
}

// Pushes labels off other anchors and points inside their boxes, and moves a label whose own
// anchor lies within E of its box to the nearest side that places the anchor E outside it.
inline bool clear_points(const Labels& L, const Points& points, const FinalizeParams& p,
                         Writes& w) {
    bool changed = false;
    const float E = p.padding;
    const AxesBox& b = p.box;
    for (uint64_t i = 0; i < L.n; ++i) {
        float cx = L.centers[2 * i], cy = L.centers[2 * i + 1];
        const float hw = L.half_width[i], hh = L.half_height[i];
        for (uint64_t j = 0; j < L.n; ++j) {
            if (j == i) continue;
            float dx = cx - L.xy[2 * j], dy = cy - L.xy[2 * j + 1];
            if (std::fabs(dx) < hw && std::fabs(dy) < hh) {
                move_off_point(cx, cy, dx, dy, hw - std::fabs(dx), hh - std::fabs(dy));
                changed = true;
            }
        }
        if (points.m > 0) {
            for (uint64_t j = first_at_or_after(points, cx - hw); j < points.m; ++j) {
                const float qx = points.xy[2 * j], qy = points.xy[2 * j + 1];
                if (cx - qx < -hw) break;
                float dx = cx - qx, dy = cy - qy;
                if (std::fabs(dy) < hh) {
                    move_off_point(cx, cy, dx, dy, hw - std::fabs(dx), hh - std::fabs(dy));
                    changed = true;
                }
            }
        }
        const float ax = L.xy[2 * i], ay = L.xy[2 * i + 1];
        if (std::fabs(cx - ax) < hw + E && std::fabs(cy - ay) < hh + E) {
            const float cand[4][2] = {{ax + E + hw, cy},
                                      {ax - E - hw, cy},
                                      {cx, ay + E + hh},
                                      {cx, ay - E - hh}};
            int best = -1;
            float best_cost = 0.0f;
            for (int s = 0; s < 4; ++s) {
                const float x = cand[s][0], y = cand[s][1];
                if (!(x - hw >= b.bx0 && x + hw <= b.bx1 && y - hh >= b.by0 && y + hh <= b.by1))
                    continue;
                const float cost = s < 2 ? std::fabs(x - cx) : std::fabs(y - cy);
                if (best < 0 || cost < best_cost) {
                    best = s;
                    best_cost = cost;
                }
            }
            if (best >= 0) {
                cx = cand[best][0];
                cy = cand[best][1];
                changed = true;
            }
        }
        w.set(L.centers[2 * i], cx);
        w.set(L.centers[2 * i + 1], cy);
    }
    return changed;
}

// The first label m in [from, n) whose box overlaps the box centred on (cx, cy) with half
// extents (hw, hh), or n; overlap as in split_overlaps.
inline uint64_t next_overlap(const Labels& L, uint64_t from, float cx, float cy, float hw,
                             float hh) {
    return next_near(
        L.centers, from, L.n, cx, cy,
        [&](uint64_t m, Lanes adx, Lanes ady) {
            Lanes hws, hhs;
            std::memcpy(&hws, L.half_width + m, sizeof hws);
            std::memcpy(&hhs, L.half_height + m, sizeof hhs);
            return ((Lanes{} + hw + hws) - adx > 0.0f) & ((Lanes{} + hh + hhs) - ady > 0.0f);
        },
        [&](uint64_t m, float adx, float ady) {
            return (hw + L.half_width[m]) - adx > 0.0f && (hh + L.half_height[m]) - ady > 0.0f;
        });
}

// One sweep over all pairs (l < m, in that order, each split written at once), splitting each
// overlap half and half along the axis of the smaller overlap (x when equal); true when any
// pair overlapped.
inline bool split_overlaps(const Labels& L, Writes& w) {
    bool moved = false;
    float* c = L.centers;
    for (uint64_t l = 0; l + 1 < L.n; ++l) {
        const float hw = L.half_width[l], hh = L.half_height[l];
        for (uint64_t m = next_overlap(L, l + 1, c[2 * l], c[2 * l + 1], hw, hh); m < L.n;
             m = next_overlap(L, m + 1, c[2 * l], c[2 * l + 1], hw, hh)) {
            const float ox = (hw + L.half_width[m]) - std::fabs(c[2 * l] - c[2 * m]);
            const float oy = (hh + L.half_height[m]) - std::fabs(c[2 * l + 1] - c[2 * m + 1]);
            if (oy >= ox) {
                float h = ox * 0.5f;
                if (c[2 * l] - c[2 * m] < 0.0f) h = -h;
                w.set(c[2 * l], c[2 * l] + h);
                w.set(c[2 * m], c[2 * m] - h);
            } else {
                float h = oy * 0.5f;
                if (c[2 * l + 1] - c[2 * m + 1] < 0.0f) h = -h;
                w.set(c[2 * l + 1], c[2 * l + 1] + h);
                w.set(c[2 * m + 1], c[2 * m + 1] - h);
            }
            moved = true;
        }
    }
    return moved;
}

inline void clamp_all(const Labels& L, const AxesBox& b, Writes& w) {
    for (uint64_t i = 0; i < L.n; ++i) {
        w.set(L.centers[2 * i], clamp_into(L.centers[2 * i], L.half_width[i], b.bx0, b.bx1));
        w.set(L.centers[2 * i + 1],
              clamp_into(L.centers[2 * i + 1], L.half_height[i], b.by0, b.by1));
    }
}

}  // namespace detail

// Repairs the layout in cycles and returns after the first cycle that makes no exchange, push,
// relocation or split, or after 6 x (n + 1) cycles. `ex` and `ey` are working storage for the
// leader lines' end points (the anchor clamped into the label's box).
// Requires: labels as in run_label_forces; ex, ey hold n; points sorted by x with no NaN.
// Allocates nothing, cannot fail.
inline void finalize_label_layout(const Labels& L,
                                  const Points& points,
                                  float* ex,  // out: n
                                  float* ey,  // out: n
                                  const FinalizeParams& p) {
    if (L.n == 0) return;
    const uint64_t max_cycles = 6 * (static_cast<uint64_t>(L.n) + 1);
    for (uint64_t cycle = 1;; ++cycle) {
        for (uint64_t i = 0; i < L.n; ++i) detail::store_end_point(L, i, ex, ey);
        detail::Writes cycle_writes;
        bool changed = false;
        if (L.n >= 2) changed = detail::untangle(L, ex, ey, cycle_writes);
        changed |= detail::clear_leader_lines(L, ex, ey, cycle_writes);
        changed |= detail::clear_points(L, points, p, cycle_writes);
        bool first_sweep_split = false;
        for (uint64_t sweep = 0; sweep < max_overlap_sweeps; ++sweep) {
            detail::Writes sweep_writes;
            bool moved = detail::split_overlaps(L, sweep_writes);
            detail::clamp_all(L, p.box, sweep_writes);
            if (sweep == 0) first_sweep_split = moved;
            cycle_writes.changed_bits |= sweep_writes.changed_bits;
            // Splits too small to move a coordinate by one float step leave the labels where
            // they are: the remaining sweeps would all repeat this one.
            if (!moved || !sweep_writes.changed_bits) break;
        }
        if (!first_sweep_split && !changed) return;
        if (cycle >= max_cycles || !cycle_writes.changed_bits) return;
    }
}

}  // namespace tamul::kern::labels
