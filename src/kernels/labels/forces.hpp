#pragma once
// The damped force iteration that moves label boxes clear of one another, of the anchors and
// of other plotted points, with a pull towards each label's own anchor for labels that nothing
// pushes, and exchanges of labels whose centre-to-anchor segments cross.

#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels/labels/common.hpp"

namespace tamul::kern::labels {

struct ForceParams {
    float padding;             // clearance E between a box and any point
    AxesBox box;
    float attraction;          // initial attraction strength
    float repulsion_strength;  // initial repulsion strength
    float min_sep2;            // floor of the squared distance in the push law
    uint32_t max_iter;
};

// Runs at most `max_iter` iterations, in place on the centres and `velocity`; stops after the
// first iteration in which no label is pushed and no two labels are exchanged. Labels are
// handled in index order and each new centre is written at once, so later labels of the same
// iteration see it.
// Requires: labels.xy, half extents, `width` and `velocity` (n rows of two) hold n rows;
//   points sorted by x with no NaN. Allocates nothing, cannot fail.
inline void run_label_forces(const Labels& labels,
                             const Points& points,
                             const float* width,  // in: n, box widths scaled to [0, 1]
                             float* velocity,     // inout: n rows of (x, y)
                             const ForceParams& p) {
    const uint32_t n = labels.n;
    if (p.max_iter == 0 || n == 0) return;
    float* c = labels.centers;
    const float* xy = labels.xy;
    const float* hws = labels.half_width;
    const float* hhs = labels.half_height;
    const float E = p.padding;
    const float E2 = E * E;
    float a = p.attraction * attraction_decay;
    float r = p.repulsion_strength * repulsion_decay;
    float F = static_cast<float>(static_cast<double>(r) * (static_cast<double>(E) * 100.0));

    // A point within E of the label's box pushes it with strength F.
    auto near_point = [&](float dx, float dy, float hw, float hh) {
        float gx = std::max(std::fabs(dx) - hw, 0.0f);
        float gy = std::max(std::fabs(dy) - hh, 0.0f);
        return gx * gx + gy * gy <= E2;
    };

    for (uint64_t k = 1;; ++k) {
        uint64_t events = 0;
        for (uint64_t l = 0; l < n; ++l) {
            const float cx = c[2 * l], cy = c[2 * l + 1];
            const float hw = hws[l], hh = hhs[l];
            float fx = 0.0f, fy = 0.0f;
            uint64_t pushes = 0;

            // Boxes overlapping this one, in index order.
            auto box_lanes = [&](uint64_t v, Lanes adx, Lanes ady) {
                Lanes hwv, hhv;
                std::memcpy(&hwv, hws + v, sizeof hwv);
                std::memcpy(&hhv, hhs + v, sizeof hhv);
                return (adx < (Lanes{} + hw + hwv)) & (ady < (Lanes{} + hh + hhv));
            };
            auto box_one = [&](uint64_t v, float adx, float ady) {
                return adx < hw + hws[v] && ady < hh + hhs[v];
            };
            for (uint64_t v = next_near(c, 0, n, cx, cy, box_lanes, box_one); v < n;
                 v = next_near(c, v + 1, n, cx, cy, box_lanes, box_one)) {
                if (v == l) continue;
                add_push(cx - c[2 * v], cy - c[2 * v + 1], r, p.min_sep2, fx, fy);
                ++pushes;
            }
            // Anchors within reach of the box, then those near enough, in index order.
            const float reach_x = E + hw, reach_y = E + hh;
            auto anchor_lanes = [&](uint64_t, Lanes adx, Lanes ady) {
                return (adx <= (Lanes{} + reach_x)) & (ady <= (Lanes{} + reach_y));
            };
            auto anchor_one = [&](uint64_t, float adx, float ady) {
                return adx <= reach_x && ady <= reach_y;
            };
            for (uint64_t j = next_near(xy, 0, n, cx, cy, anchor_lanes, anchor_one); j < n;
                 j = next_near(xy, j + 1, n, cx, cy, anchor_lanes, anchor_one)) {
                float dx = cx - xy[2 * j], dy = cy - xy[2 * j + 1];
                if (near_point(dx, dy, hw, hh)) {
                    add_push(dx, dy, F, p.min_sep2, fx, fy);
                    ++pushes;
                }
            }
            if (points.m > 0) {
                // The points in the x window [cx - reach_x, cx + reach_x], as the walk in x
                // order meets them: its end is the first point with cx - x < -reach_x, found
                // by bisection since that test only turns true as x grows.
                const float reach_y2 = hh + E;
                const uint64_t start = first_at_or_after(points, cx - reach_x);
                uint64_t lo = start, hi = points.m;
                while (lo < hi) {
                    uint64_t mid = lo + (hi - lo) / 2;
                    if (cx - points.xy[2 * mid] < -reach_x) hi = mid;
                    else lo = mid + 1;
                }
                const uint64_t end = lo;
                auto row_lanes = [&](uint64_t, Lanes, Lanes ady) {
                    return ady <= (Lanes{} + reach_y2);
                };
                auto row_one = [&](uint64_t, float, float ady) { return ady <= reach_y2; };
                for (uint64_t j = next_near(points.xy, start, end, cx, cy, row_lanes, row_one);
                     j < end; j = next_near(points.xy, j + 1, end, cx, cy, row_lanes, row_one)) {
                    float dx = cx - points.xy[2 * j], dy = cy - points.xy[2 * j + 1];
                    if (near_point(dx, dy, hw, hh)) {
                        add_push(dx, dy, F, p.min_sep2, fx, fy);
                        ++pushes;
                    }
                }
            }
            events += pushes;

            const float ax = xy[2 * l], ay = xy[2 * l + 1];
            if (pushes == 0) {
                fx = a * (ax - cx);
                fy = a * (ay - cy);
            }
            double q = pushes <= 10 ? 1.0 + 0.05 * static_cast<double>(pushes) : 1.5;
            float damp = static_cast<float>((static_cast<double>(width[l]) + 1e-6) * 0.7 * q);
            float vx = fx + velocity[2 * l] * damp;
            float vy = fy + velocity[2 * l + 1] * damp;
            velocity[2 * l] = vx;
            velocity[2 * l + 1] = vy;

            float x = clamp_into(cx + vx, hw, p.box.bx0, p.box.bx1);
            float y = clamp_into(cy + vy, hh, p.box.by0, p.box.by1);
            // The leash keeps a centre within two half widths of its anchor, after the clamp.
            float lx = x - ax, ly = y - ay;
            float dist = std::sqrt(ly * ly + lx * lx);
            float leash = 2.0f * hw;
            if (dist > leash) {
                x = lx / dist * leash + ax;
                y = ly / dist * leash + ay;
            }
            c[2 * l] = x;
            c[2 * l + 1] = y;

            if (events == 0 || k % 5 == 0) {
                for (uint64_t j = 0; j < n; ++j) {
                    if (j == l) continue;
                    float px = c[2 * l], py = c[2 * l + 1];
                    float qx = c[2 * j], qy = c[2 * j + 1];
                    if (segments_cross(px, py, ax, ay, qx, qy, xy[2 * j], xy[2 * j + 1])) {
                        c[2 * l] = qx;
                        c[2 * l + 1] = qy;
                        c[2 * j] = px;
                        c[2 * j + 1] = py;
                        ++events;
                    }
                }
            }
        }
        if (events == 0 || k >= p.max_iter) return;
        a *= attraction_decay;
        r *= repulsion_decay;
        F = static_cast<float>(static_cast<double>(r) * (static_cast<double>(E) * 100.0));
    }
}

}  // namespace tamul::kern::labels
