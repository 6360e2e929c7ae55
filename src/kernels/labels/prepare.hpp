#pragma once
// The per-label arrays that the layout routines read, made from measured text sizes, and the
// leader lines' end points drawn after the layout.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kernels/labels/common.hpp"

namespace tamul::kern::labels {

// Half box extents: half the measured text size plus the box padding, in float32.
// Requires: sizes holds n rows of (width, height); half_width, half_height hold n.
inline void half_extents(const float* sizes,  // in: n rows of (width, height)
                         uint32_t n,
                         float box_padding,
                         float* half_width,   // out: n
                         float* half_height)  // out: n
{
    for (uint64_t i = 0; i < n; ++i) {
        half_width[i] = 0.5f * sizes[2 * i] + box_padding;
        half_height[i] = 0.5f * sizes[2 * i + 1] + box_padding;
    }
}

// Box widths: twice the half widths.
inline void box_widths(const float* half_width,  // in: n
                       uint32_t n,
                       float* width)  // out: n
{
    for (uint64_t i = 0; i < n; ++i) width[i] = 2.0f * half_width[i];
}

// Scales box widths in place so that the widest gets 1 and the narrowest 0, given their spread
// `ptp` (maximum minus minimum); 0.5 for all when the spread is not positive (all equal, or NaN).
inline void scale_widths(float* width,  // inout: n
                         uint32_t n,
                         float ptp) {
    if (!(ptp > 0.0f)) {
        std::fill(width, width + n, 0.5f);
        return;
    }
    float lowest = *std::min_element(width, width + n);
    for (uint64_t i = 0; i < n; ++i) width[i] = (width[i] - lowest) / ptp;
}

// Compacts the rows of `xy` with both coordinates finite to the front, keeping their order,
// then sorts those rows by ascending x; returns their count. Points that the transform could
// not place (NaN, infinite) are not drawn and cannot be kept clear of.
inline uint64_t finite_points_by_x(float* xy, uint64_t m) {  // inout: m rows of (x, y)
    uint64_t kept = 0;
    for (uint64_t j = 0; j < m; ++j) {
        float x = xy[2 * j], y = xy[2 * j + 1];
        if (!std::isfinite(x) || !std::isfinite(y)) continue;
        xy[2 * kept] = x;
        xy[2 * kept + 1] = y;
        ++kept;
    }
    struct Point {
        float x, y;
    };
    static_assert(sizeof(Point) == 2 * sizeof(float));
    std::vector<Point> rows(kept);
    for (uint64_t j = 0; j < kept; ++j) rows[j] = {xy[2 * j], xy[2 * j + 1]};
    std::stable_sort(rows.begin(), rows.end(), [](const Point& a, const Point& b) {
        return a.x < b.x;
    });
    for (uint64_t j = 0; j < kept; ++j) {
        xy[2 * j] = rows[j].x;
        xy[2 * j + 1] = rows[j].y;
    }
    return kept;
}

// End points of the drawn leader lines: the point of each label's text box (its box without
// the padding) nearest to its anchor; the anchor itself when the text box covers it.
inline void text_end_points(const float* centers,      // in: n rows of (x, y)
                            const float* xy,           // in: n anchors
                            const float* half_width,   // in: n
                            const float* half_height,  // in: n
                            uint32_t n,
                            float box_padding,
                            float* ex,  // out: n
                            float* ey)  // out: n
{
    for (uint64_t i = 0; i < n; ++i) {
        const float cx = centers[2 * i], cy = centers[2 * i + 1];
        const float qx = xy[2 * i], qy = xy[2 * i + 1];
        const float w = half_width[i] - box_padding, h = half_height[i] - box_padding;
        ex[i] = cx - w > qx ? cx - w : (cx + w < qx ? cx + w : qx);
        ey[i] = cy - h > qy ? cy - h : (cy + h < qy ? cy + h : qy);
    }
}

}  // namespace tamul::kern::labels
