#pragma once
// What both layout routines share: the label boxes as they read them, the axes box, the clamp
// into it, leader-line end points, the segment crossing test and the push law.
//
// Coordinates are display pixels in float32; every two-column array holds x then y per row,
// rows one after another.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tamul::kern::labels {

// Per-iteration decay of the attraction and of the repulsion strength.
inline constexpr float attraction_decay = 0.9999f;
inline constexpr float repulsion_decay = 0.99999f;
// Floor of the squared centre distance in the push law, as a fraction of the axes area.
inline constexpr float min_sep2_fraction = 0.0004f;

struct AxesBox {
    float bx0, by0, bx1, by1;
};

// The labels and their anchors, borrowed from the caller.
struct Labels {
    float* centers;            // inout: n rows of (x, y)
    const float* xy;           // in: n anchors
    const float* half_width;   // in: n
    const float* half_height;  // in: n
    uint32_t n;
};

// Points the labels keep clear of, sorted by ascending x.
struct Points {
    const float* xy;  // in: m rows of (x, y)
    uint64_t m;
};

// One coordinate of a centre clamped into [lo + half, hi - half]; the lower bound wins when
// the box is wider than the range.
inline float clamp_into(float c, float half, float lo, float hi) {
    if (lo + half > c) return lo + half;
    return std::min(hi - half, c);
}

// One coordinate of the point of a box nearest to an anchor.
inline float nearest_in_box(float c, float half, float a) {
    if (c - half > a) return c - half;
    return std::min(c + half, a);
}

inline float cross(float vx, float vy, float wx, float wy) { return vx * wy - vy * wx; }

// Whether the segments P-A and Q-B cross properly: touching or collinear segments do not.
inline bool segments_cross(float px, float py, float ax, float ay,
                           float qx, float qy, float bx, float by) {
    float bqx = bx - qx, bqy = by - qy;
    float apx = ax - px, apy = ay - py;
    return cross(bqx, bqy, px - qx, py - qy) * cross(bqx, bqy, ax - qx, ay - qy) < 0.0f &&
           cross(apx, apy, qx - px, qy - py) * cross(apx, apy, bx - px, by - py) < 0.0f;
}

// Index of the first point whose x is not below `x`.
inline uint64_t first_at_or_after(const Points& points, float x) {
    uint64_t lo = 0, hi = points.m;
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        if (points.xy[2 * mid] < x) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// Points examined together, in vector lanes, by next_near: one register of floats (wider
// vectors would be split into scalar code where the processor lacks them).
#if defined(__AVX__)
inline constexpr uint32_t lane_count = 8;
#else
inline constexpr uint32_t lane_count = 4;
#endif
using Lanes = float __attribute__((vector_size(lane_count * sizeof(float))));
using LaneMask = int32_t __attribute__((vector_size(lane_count * sizeof(float))));

// The first row m in [from, n) of `xy` (rows of (x, y)) that a test of its distances
// |cx - x_m|, |cy - y_m| accepts, or n. `lane_test(m, adx, ady)` tests rows m .. m + lanes - 1
// at once and returns a lane mask; `scalar_test(m, adx, ady)` tests row m alone and must
// compute what one lane computes. Distances are exact in lanes (a subtraction and a sign
// cleared), so a test of additions and comparisons gives the very answers of the scalar one.
template <class LaneTest, class ScalarTest>
inline uint64_t next_near(const float* xy, uint64_t from, uint64_t n, float cx, float cy,
                          LaneTest&& lane_test, ScalarTest&& scalar_test) {
    const Lanes cxv = Lanes{} + cx, cyv = Lanes{} + cy;
    const LaneMask no_sign = LaneMask{} + 0x7fffffff;
    uint64_t m = from;
    for (; m + lane_count <= n; m += lane_count) {
        Lanes lo, hi;
        std::memcpy(&lo, xy + 2 * m, sizeof lo);
        std::memcpy(&hi, xy + 2 * m + lane_count, sizeof hi);
#if defined(__AVX__)
        const Lanes xs = __builtin_shuffle(lo, hi, LaneMask{0, 2, 4, 6, 8, 10, 12, 14});
        const Lanes ys = __builtin_shuffle(lo, hi, LaneMask{1, 3, 5, 7, 9, 11, 13, 15});
#else
        const Lanes xs = __builtin_shuffle(lo, hi, LaneMask{0, 2, 4, 6});
        const Lanes ys = __builtin_shuffle(lo, hi, LaneMask{1, 3, 5, 7});
#endif
        const Lanes adx = reinterpret_cast<Lanes>(reinterpret_cast<LaneMask>(cxv - xs) & no_sign);
        const Lanes ady = reinterpret_cast<Lanes>(reinterpret_cast<LaneMask>(cyv - ys) & no_sign);
        const LaneMask hit = lane_test(m, adx, ady);
        uint64_t words[lane_count / 2];
        std::memcpy(words, &hit, sizeof words);
        uint64_t any = 0;
        for (uint64_t word : words) any |= word;
        if (!any) continue;
        for (uint32_t j = 0; j < lane_count; ++j)
            if (hit[j]) return m + j;
    }
    for (; m < n; ++m)
        if (scalar_test(m, std::fabs(cx - xy[2 * m]), std::fabs(cy - xy[2 * m + 1]))) return m;
    return n;
}

// Adds to (fx, fy) the push of strength g on a label from a source at offset (dx, dy) from
// it: magnitude g / d^2 (d^2 floored at min_sep2), pointing away from the source, with the
// component along the axis on which the two are closer counted twice (x when level).
// A push that is not finite is dropped: with a floor of 0 (an axes box without area) two
// coincident centres, or centres so close that d^3 underflows, have no direction to push in,
// and an infinite or NaN force would otherwise end up in the positions.
inline void add_push(float dx, float dy, float g, float min_sep2, float& fx, float& fy) {
    float d2 = dy * dy + dx * dx;
    if (!(d2 > min_sep2)) d2 = min_sep2;
    float s = g / (d2 * std::sqrt(d2));
    float px = dx * s, py = dy * s;
    if (!std::isfinite(px) || !std::isfinite(py)) return;
    if (std::fabs(dx) > std::fabs(dy)) {
        fx += px;
        fy += 2.0f * py;
    } else {
        fx += 2.0f * px;
        fy += py;
    }
}

}  // namespace tamul::kern::labels
