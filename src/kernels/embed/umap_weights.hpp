#pragma once
// UMAP membership weights of each cell's outgoing k-nearest-neighbour edges: per row, the
// bandwidth whose membership sum comes close to log2(k), found by bisection, then one weight
// exp(-(d - rho) / bandwidth) per neighbour.

#include <cmath>
#include <cstdint>
#include <limits>

namespace tamul::kern::embed {

// The bisection stops after this many updates of the bandwidth.
inline constexpr uint32_t bandwidth_steps = 64;
// A membership sum within this distance of the target ends the bisection (compared in double).
inline constexpr double bandwidth_tolerance = 1e-5;
// Upper end of the bracket while no bandwidth has yet been found too large.
inline constexpr float unbounded = std::numeric_limits<float>::max();
// The bandwidth never falls below this fraction of the row's mean distance.
inline constexpr double bandwidth_floor = 0.001;

// Values shared by every row of one call.
struct FuzzyConstants {
    uint64_t num_neighbors;  // K
    float target;            // log2(K), single precision
    float inverse_k;         // float32 reciprocal of K
};

// Requires: num_neighbors >= 1.
inline FuzzyConstants fuzzy_constants(uint64_t num_neighbors) {
    float k = static_cast<float>(num_neighbors);
    return {num_neighbors, std::log2(k), 1.0f / k};
}

// Sum over the row of 1 (distance at or below rho) or exp((rho - d) * r).
inline float membership_sum(const float* d, uint64_t num_neighbors, float rho, float r) {
    float psum = 0.0f;
    for (uint64_t j = 0; j < num_neighbors; ++j) {
        float diff = d[j] - rho;
        psum += diff <= 0.0f ? 1.0f : std::exp((rho - d[j]) * r);
    }
    return psum;
}

// One row: the distances d[0..K) in increasing order in, the K weights out.
// Requires: c.num_neighbors >= 1; d and weights hold K elements each.
inline void fuzzy_weights_row(const float* d,  // in
                              const FuzzyConstants& c,
                              float* weights) {  // out
    const uint64_t k = c.num_neighbors;
    const float rho = d[0];
    float ith_sum = 0.0f;
    for (uint64_t j = 0; j < k; ++j) ith_sum += d[j];
    const float mean_ith = ith_sum * c.inverse_k;
    const double floor = static_cast<double>(mean_ith) * bandwidth_floor;

    float lo = 0.0f;
    float mid = 1.0f;
    float hi = unbounded;
    for (uint32_t step = 0; step < bandwidth_steps; ++step) {
        float psum = membership_sum(d, k, rho, 1.0f / mid);
        if (static_cast<double>(std::fabs(psum - c.target)) < bandwidth_tolerance) break;
        if (psum > c.target) {
            hi = mid;
            mid = (lo + mid) * 0.5f;
        } else {
            lo = mid;
            mid = hi == unbounded ? mid + mid : (hi + mid) * 0.5f;
        }
    }
    if (floor > static_cast<double>(mid)) mid = static_cast<float>(floor);

    const float r = 1.0f / mid;
    for (uint64_t j = 0; j < k; ++j) {
        float diff = d[j] - rho;
        weights[j] = (diff <= 0.0f || mid == 0.0f) ? 1.0f : std::exp((rho - d[j]) * r);
    }
}

// Rows [first, end) of an N x K distance matrix; row i's weights go to weights[i*K .. i*K+K).
// Requires: c.num_neighbors >= 1; distances and weights hold at least end * K elements.
// Thread-safety: rows are independent; disjoint row ranges may run at once.
inline void fuzzy_weights_rows(const float* distances,  // in
                               const FuzzyConstants& c,
                               uint64_t first,
                               uint64_t end,
                               float* weights) {  // out
    for (uint64_t i = first; i < end; ++i)
        fuzzy_weights_row(distances + i * c.num_neighbors, c, weights + i * c.num_neighbors);
}

}  // namespace tamul::kern::embed
