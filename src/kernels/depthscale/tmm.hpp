#pragma once
// Depth scales of pseudobulk samples: each sample's trimmed mean of M-values (log ratios of its
// counts to a reference sample's, trimmed by log ratio and by average log expression, weighted
// by inverse binomial variances), the factors rescaled to geometric mean 1 and multiplied by the
// library sizes.
//
// The per-gene arithmetic is single precision; double precision serves only for the variance,
// the rank averages, the test of a log ratio against 1e-6 and, for 64-bit float counts, the
// per-gene logarithms. Which values are widened where is part of the result, so it is spelled
// out per element type in the helpers below.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <type_traits>
#include <utility>
#include <vector>

namespace tamul::kern::depthscale {

// Library-size arithmetic by element type of library_size: 32-bit floats stay in single
// precision; other types take their reciprocals in double precision; 64-bit floats also form
// their ratios and the final product in double precision.
template <class L>
struct LibrarySize {
    static float reciprocal(L v) {
        if constexpr (std::is_same_v<L, float>) return 1.0f / v;
        else return static_cast<float>(1.0 / static_cast<double>(v));
    }
    // ref / v: what turns a sample's scaled counts into the reference's scale.
    static float ratio(L ref, L v) {
        if constexpr (std::is_same_v<L, double>) return static_cast<float>(ref / v);
        else return static_cast<float>(ref) / static_cast<float>(v);
    }
    static float scale(float factor, L v) {
        if constexpr (std::is_same_v<L, double>) return static_cast<float>(static_cast<double>(factor) * v);
        else return factor * static_cast<float>(v);
    }
};

// Per-gene logarithms by element type of X: 64-bit float counts in double precision (rounded
// to single precision when stored), every other type in single precision.
template <class X>
struct Counts {
    static constexpr bool wide = std::is_same_v<X, double>;

    // log2 of a reference count scaled by the reference's inverse library size.
    static float log_normalized(X count, float inverse_library_size) {
        if constexpr (wide) return static_cast<float>(std::log2(count * static_cast<double>(inverse_library_size)));
        else return std::log2(static_cast<float>(count) * inverse_library_size);
    }
    // Average of the two log scaled counts (the A value).
    static float average(float log_normalized_ref, X count, float inverse_library_size) {
        if constexpr (wide)
            return static_cast<float>(
                (static_cast<double>(log_normalized_ref) +
                 std::log2(static_cast<double>(inverse_library_size) * count)) *
                0.5);
        else
            return (log_normalized_ref + std::log2(inverse_library_size * static_cast<float>(count))) *
                   0.5f;
    }
    // log2 of the ratio of the scaled counts (the M value). A 64-bit float count is rounded to
    // single precision before the division in double precision.
    static float log_ratio(X count, X ref_count, float inverse_relative_library_size) {
        if constexpr (wide)
            return static_cast<float>(std::log2(
                (static_cast<double>(static_cast<float>(count)) / ref_count) *
                static_cast<double>(inverse_relative_library_size)));
        else
            return std::log2((static_cast<float>(count) / static_cast<float>(ref_count)) *
                             inverse_relative_library_size);
    }
};

// A float's bits as an unsigned key in the float's order (negative values reversed, sign bit
// flipped), so that sorting keys sorts values; -0 and +0 get adjacent keys.
inline uint32_t order_key(float v) {
    uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

// Sorts the positions 0 .. n-1 by values[position] into `indices`. Below a few hundred values
// a comparison sort; otherwise a three-pass radix sort of (key << 32 | position) words, which
// avoids the cache misses of comparing through an index array.
// Requires: no NaN among the values; keys and keys_tmp hold n words each.
inline void sort_positions(const float* values,
                           uint32_t* indices,  // out
                           uint32_t n,
                           uint64_t* keys,  // scratch
                           uint64_t* keys_tmp) {  // scratch
    constexpr uint32_t radix_from = 256;  // where three counting passes beat n log n compares
    if (n < radix_from) {
        std::iota(indices, indices + n, 0u);
        std::sort(indices, indices + n,
                  [values](uint32_t a, uint32_t b) { return values[a] < values[b]; });
        return;
    }
    for (uint32_t i = 0; i < n; ++i)
        keys[i] = (static_cast<uint64_t>(order_key(values[i])) << 32) | i;
    // Digits of 11, 11 and 10 bits of the key, least significant first; each pass is stable.
    constexpr int shifts[3] = {32, 43, 54};
    constexpr uint32_t widths[3] = {11, 11, 10};
    uint64_t* from = keys;
    uint64_t* to = keys_tmp;
    for (int pass = 0; pass < 3; ++pass) {
        uint32_t count[2048 + 1] = {};
        const uint64_t mask = (uint64_t{1} << widths[pass]) - 1;
        for (uint32_t i = 0; i < n; ++i)
            ++count[((from[i] >> shifts[pass]) & mask) + 1];
        for (uint32_t d = 1; d <= mask + 1; ++d)
            count[d] += count[d - 1];
        for (uint32_t i = 0; i < n; ++i)
            to[count[(from[i] >> shifts[pass]) & mask]++] = from[i];
        std::swap(from, to);
    }
    for (uint32_t i = 0; i < n; ++i)
        indices[i] = static_cast<uint32_t>(from[i]);
}

// Ranks of values[0 .. n), ties averaged: the members of a run of equal values sorted to
// positions a .. b-1 all get (a + b + 1) / 2, the mean of the 1-based ranks a+1 .. b.
// Requires: no NaN among the values (their order must be a strict weak order).
inline void average_ranks(const float* values,  // in
                          uint32_t* indices,  // scratch, n entries
                          float* ranks,  // out
                          uint32_t n,
                          uint64_t* keys,  // scratch, n entries
                          uint64_t* keys_tmp) {  // scratch, n entries
    sort_positions(values, indices, n, keys, keys_tmp);
    uint32_t a = 0;
    while (a < n) {
        const float v = values[indices[a]];
        uint32_t b = a + 1;
        while (b < n && values[indices[b]] == v)
            ++b;
        const float rank = static_cast<float>((static_cast<double>(a + static_cast<uint64_t>(b)) + 1.0) * 0.5);
        for (uint32_t i = a; i < b; ++i)
            ranks[indices[i]] = rank;
        a = b;
    }
}

struct TrimParams {
    float logratio_trim;  // in [0, 1]
    float sum_trim;  // in [0, 1]
    float A_cutoff;
};

// What every sample's factor reads about the reference and the library sizes.
template <class X>
struct Reference {
    const X* ref_row;  // in: num_genes counts of the reference sample
    const float* log_normalized_ref;  // in: num_genes
    float inverse_ref_library_size;
    uint32_t num_genes;
};

// Scratch of one worker: the used genes of a sample, compacted, and their ranks.
template <class X>
struct SampleScratch {
    std::vector<float> logR, absE, logR_rank, absE_rank;
    std::vector<X> counts, ref_counts;
    std::vector<uint32_t> indices;
    std::vector<uint64_t> keys, keys_tmp;

    explicit SampleScratch(uint32_t num_genes)
        : logR(num_genes),
          absE(num_genes),
          logR_rank(num_genes),
          absE_rank(num_genes),
          counts(num_genes),
          ref_counts(num_genes),
          indices(num_genes),
          keys(num_genes),
          keys_tmp(num_genes) {}
};

// Rank window [lo, hi] that survives trimming a fraction `trim` at each end of n ranks.
struct Window {
    float lo, hi;
};
inline Window trim_window(uint32_t n, float trim) {
    // Truncation toward zero of the single-precision product; the trim lies in [0, 1], so the
    // count lies in [0, n] up to the rounding of n itself.
    int64_t t = static_cast<int64_t>(static_cast<float>(n) * trim);
    return {static_cast<float>(t + 1), static_cast<float>(static_cast<int64_t>(n) - t)};
}

// The normalisation factor of one sample (counts `row`, inverse library size and library-size
// ratio to the reference). A gene is used when both counts are non-zero and its A value and M
// value are finite with the A value above the cutoff. A sample without a log ratio of 1e-6 or
// more in magnitude, or with nothing left after trimming, gets 1.
template <class X>
float sample_factor(const Reference<X>& ref,
                    const X* row,  // in: num_genes counts
                    float inverse_library_size,
                    float inverse_relative_library_size,
                    const TrimParams& trim,
                    SampleScratch<X>& s) {
    const float total_inverse_library_size = inverse_library_size + ref.inverse_ref_library_size;
    uint32_t n = 0;
    bool large_enough_logR = false;
    for (uint32_t g = 0; g < ref.num_genes; ++g) {
        const X r = ref.ref_row[g];
        const X c = row[g];
        if (r == 0 || c == 0) continue;
        const float absE = Counts<X>::average(ref.log_normalized_ref[g], c, inverse_library_size);
        // A NaN cutoff compares false and keeps every gene with a finite A value.
        if (!std::isfinite(absE) || trim.A_cutoff >= absE) continue;
        const float logR = Counts<X>::log_ratio(c, r, inverse_relative_library_size);
        if (!std::isfinite(logR)) continue;
        s.logR[n] = logR;
        s.absE[n] = absE;
        s.counts[n] = c;
        s.ref_counts[n] = r;
        ++n;
        if (std::fabs(static_cast<double>(logR)) >= 1e-6) large_enough_logR = true;
    }
    if (!large_enough_logR) return 1.0f;

    average_ranks(s.logR.data(), s.indices.data(), s.logR_rank.data(), n, s.keys.data(), s.keys_tmp.data());
    average_ranks(s.absE.data(), s.indices.data(), s.absE_rank.data(), n, s.keys.data(), s.keys_tmp.data());
    const Window L = trim_window(n, trim.logratio_trim);
    const Window S = trim_window(n, trim.sum_trim);

    float total_weight = 0.0f;
    float weighted_sum = 0.0f;
    bool any = false;
    for (uint32_t k = 0; k < n; ++k) {
        const float lr = s.logR_rank[k], ar = s.absE_rank[k];
        if (!(L.lo <= lr && lr <= L.hi && S.lo <= ar && ar <= S.hi)) continue;
        const double variance = 1.0 / static_cast<double>(s.counts[k]) +
                                1.0 / static_cast<double>(s.ref_counts[k]) -
                                static_cast<double>(total_inverse_library_size);
        const float weight = 1.0f / static_cast<float>(variance);
        total_weight += weight;
        weighted_sum += s.logR[k] * weight;
        any = true;
    }
    if (!any) return 1.0f;
    return std::exp2(weighted_sum / total_weight);
}

// Everything about the reference and the library-size ratios, computed once per call: the
// reference's inverse library size, one ratio per sample and one log scaled reference count per
// gene (minus infinity where the count is 0; such genes are never used).
template <class X, class L>
float prepare_reference(const X* ref_row,  // in: num_genes
                        uint32_t num_genes,
                        const L* library_size,  // in: num_samples
                        uint32_t num_samples,
                        uint32_t ref_sample,
                        float* inverse_relative_library_size,  // out: num_samples
                        float* log_normalized_ref) {  // out: num_genes
    const L ref_library_size = library_size[ref_sample];
    const float inverse_ref_library_size = LibrarySize<L>::reciprocal(ref_library_size);
    for (uint32_t s = 0; s < num_samples; ++s)
        inverse_relative_library_size[s] = LibrarySize<L>::ratio(ref_library_size, library_size[s]);
    for (uint32_t g = 0; g < num_genes; ++g)
        log_normalized_ref[g] = Counts<X>::log_normalized(ref_row[g], inverse_ref_library_size);
    return inverse_ref_library_size;
}

// Factors of samples [first, end) into depthscale, with scratch taken once for the block.
template <class X, class L>
void sample_factors(const Reference<X>& ref,
                    const X* X_rows,  // in: samples x num_genes
                    const L* library_size,  // in
                    const float* inverse_relative_library_size,  // in
                    const TrimParams& trim,
                    uint32_t first,
                    uint32_t end,
                    float* depthscale) {  // out: entries [first, end)
    if (first >= end) return;
    SampleScratch<X> scratch(ref.num_genes);
    for (uint32_t s = first; s < end; ++s)
        depthscale[s] = sample_factor(ref, X_rows + static_cast<uint64_t>(s) * ref.num_genes,
                                      LibrarySize<L>::reciprocal(library_size[s]),
                                      inverse_relative_library_size[s], trim, scratch);
}

// Sample block [first, end) of worker t in a team of T: floor(t * num_samples / T) up to
// floor((t + 1) * num_samples / T), the last worker up to num_samples.
inline std::pair<uint32_t, uint32_t> sample_block(uint32_t num_samples, uint32_t t, uint32_t T) {
    uint64_t first = static_cast<uint64_t>(t) * num_samples / T;
    uint64_t end = t + 1 == T ? num_samples : static_cast<uint64_t>(t + 1) * num_samples / T;
    return {static_cast<uint32_t>(first), static_cast<uint32_t>(end)};
}

// The rescaling of the factors in depthscale[0 .. num_samples) to geometric mean 1 (sum of
// natural logarithms in single precision), then the product with each library size.
template <class L>
void rescale(float* depthscale,  // inout
             const L* library_size,  // in
             uint32_t num_samples) {
    float sumlog = 0.0f;
    for (uint32_t s = 0; s < num_samples; ++s)
        sumlog += std::log(depthscale[s]);
    const float scale = std::exp(-sumlog / static_cast<float>(num_samples));
    for (uint32_t s = 0; s < num_samples; ++s)
        depthscale[s] *= scale;
    for (uint32_t s = 0; s < num_samples; ++s)
        depthscale[s] = LibrarySize<L>::scale(depthscale[s], library_size[s]);
}

}  // namespace tamul::kern::depthscale
