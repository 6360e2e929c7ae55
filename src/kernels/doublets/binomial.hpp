#pragma once
// Logarithms of binomial upper tails P(X >= k), X ~ Binomial(N, p), in double precision: a
// normal approximation with continuity correction through log erfc when both N p and N (1 - p)
// exceed 10, otherwise the exact sum of the tail's terms scaled by its largest term, with
// log-gamma from Stirling's series.

#include <cmath>
#include <cstdint>
#include <limits>

namespace tamul::kern::doublets {

namespace binomial {

inline constexpr double inverse_sqrt_2 = 0.7071067811865476;
inline constexpr double minus_ln_2 = -0.6931471805599453;
inline constexpr double inverse_sqrt_pi = 0.5641895835477563;
inline constexpr double ln_sqrt_2_pi = 0.9189385332046728;

// ln erfc(z) near 0 as a power series in z / sqrt(pi), used while z^2 is below this bound.
inline constexpr double series_bound = 0.02460783300575925;
inline constexpr double series[12] = {
    0.28613578213673563,   -0.09439510239319526, -0.001829764677455021, 0.02629651521057465,
    -0.01621575378835404,  0.00125993961762116,  0.00556964649138,      -0.0045563339802,
    0.0009461589032,       0.0013200243174,      -0.00142906,           0.00048204};

// Rational approximation of erfc(z) exp(z^2) for z above 8, where erfc itself underflows.
inline constexpr double tail_numerator[6] = {0.5641895835477551, 1.2753666447299659,
                                             5.019049726784267,  6.160209853109631,
                                             7.409740605964742,  2.978865626393993};
inline constexpr double tail_denominator[6] = {2.260528520767327,  9.396034016235054,
                                               12.048951927855128, 17.081440747466004,
                                               9.608965327192788,  3.3690752069827528};

// Stirling series of ln Gamma(n), long and short forms.
inline constexpr double stirling[5] = {0.0008116141674705085, -0.0005950619042843014,
                                       0.0007936503404577169, -0.002777777777300997,
                                       0.08333333333333319};
inline constexpr double stirling_short[3] = {0.0007936507936507937, -0.002777777777777778,
                                             0.08333333333333333};

// ln Gamma(n) of n up to this bound is the logarithm of the exact factorial.
inline constexpr uint64_t small_gamma_limit = 12;

}  // namespace binomial

// ln Gamma(n) = ln((n - 1)!) of a positive integer n.
inline double log_gamma(uint64_t n) {
    using namespace binomial;
    if (n <= small_gamma_limit) {
        double f = 1.0;
        for (uint64_t m = n > 0 ? n - 1 : 0; m >= 2; --m) f *= static_cast<double>(m);
        return std::log(f);
    }
    double x = static_cast<double>(n);
    double base = (x - 0.5) * std::log(x) - x + ln_sqrt_2_pi;
    if (n <= 999) {
        double q = 1.0 / (x * x);
        return base +
               (stirling[4] + q * (stirling[3] + q * (stirling[2] + q * (stirling[1] + q * stirling[0])))) /
                   x;
    }
    if (n <= 100000000) {
        double q = 1.0 / (x * x);
        return base + ((stirling_short[0] * q + stirling_short[1]) * q + stirling_short[2]) / x;
    }
    return base;
}

// ln erfc(z), finite for every finite z.
inline double log_erfc(double z) {
    using namespace binomial;
    double z2 = z * z;
    if (z2 < series_bound) {
        double x = z * inverse_sqrt_pi;
        double P = series[11];
        for (int i = 10; i >= 0; --i) P = series[i] + x * P;
        return -2.0 * x * (1.0 + x * (1.0 + x * P));
    }
    if (z > 8.0) {
        double U = tail_numerator[0];
        for (int i = 1; i < 6; ++i) U = U * z + tail_numerator[i];
        double V = z + tail_denominator[0];
        for (int i = 1; i < 6; ++i) V = V * z + tail_denominator[i];
        return std::log(U / V) - z2;
    }
    return std::log(std::erfc(z));
}

// ln P(X >= k) for X ~ Binomial(N, p), k >= 1. lf is log_gamma(N + 1). Outside the domain the
// exact limits: k above N gives -inf whatever p; then p >= 1 gives 0 and p <= 0 gives -inf;
// a NaN rate gives NaN. Counts are 64-bit, so N up to 2^32 - 1 neither wraps nor loops forever.
inline double log_binomial_tail(uint64_t k, uint64_t N, double p, double lf) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    if (k > N) return -inf;
    if (std::isnan(p)) return p;
    if (p >= 1.0) return 0.0;
    if (p <= 0.0) return -inf;
    double n = static_cast<double>(N);
    if (n * p > 10.0 && n * (1.0 - p) > 10.0) {
        double z = (static_cast<double>(k - 1) + 0.5 - n * p) / std::sqrt(n * p * (1.0 - p)) *
                   binomial::inverse_sqrt_2;
        return log_erfc(z) + binomial::minus_ln_2;
    }
    double lp = std::log(p);
    double lq = std::log1p(-p);
    // The largest term of the tail: the mode when it lies in the tail, else the first term.
    // p (N + 1) can round up to N + 1 for p just below 1; the mode is at most N.
    double mode = std::floor(p * (n + 1.0));
    uint64_t m = mode >= n ? N : static_cast<uint64_t>(mode);
    uint64_t r = k <= m ? m : k;
    double ref = (static_cast<double>(r) * lp + lf) +
                 (static_cast<double>(N - r) * lq - log_gamma(r + 1)) - log_gamma(N - r + 1);
    auto term = [&](uint64_t i) {
        return std::exp(static_cast<double>(i) * lp + lf - log_gamma(i + 1) +
                        static_cast<double>(N - i) * lq - ref - log_gamma(N - i + 1));
    };
    // The terms rise up to the largest one and fall after it, and in this branch they do so
    // steeply (N p or N (1 - p) is at most 10) wherever they round to 0. Terms that round to 0
    // add nothing, so the sum starts at the first term that does not (found by bisection
    // below r) and ends before the first one past r that does; with N near 2^32 the tail
    // would otherwise run through billions of zeros.
    uint64_t first = k;
    for (uint64_t last = r; first < last;) {
        uint64_t mid = first + (last - first) / 2;
        if (term(mid) > 0.0) last = mid;
        else first = mid + 1;
    }
    double sum = 0.0;
    for (uint64_t i = first; i <= N; ++i) {
        double t = term(i);
        if (t == 0.0 && i > r) break;
        sum += t;
    }
    return std::log(sum) + ref;
}

// S[i, j] = ln P(X >= obs[i, j]) for the pairs i < j of rows [begin, end), with the rate of
// exactly one of the two genes detected under independence; 0 where obs is 0.
// Requires: obs and S hold num_genes rows of their strides (>= num_genes); N < 2^32.
inline void tail_scores_rows(const uint32_t* obs,  // in
                             uint64_t obs_stride,
                             const float* ps,  // in
                             uint64_t num_genes,
                             uint64_t N,
                             float* S,  // out: strict upper triangle of rows [begin, end)
                             uint64_t S_stride,
                             uint64_t begin,
                             uint64_t end) {
    double lf = log_gamma(N + 1);
    for (uint64_t gene_i = begin; gene_i < end; ++gene_i) {
        const uint32_t* obs_row = obs + gene_i * obs_stride;
        float* S_row = S + gene_i * S_stride;
        double ps_i = ps[gene_i];
        for (uint64_t gene_j = gene_i + 1; gene_j < num_genes; ++gene_j) {
            uint32_t k = obs_row[gene_j];
            if (k == 0) {
                S_row[gene_j] = 0.0f;
                continue;
            }
            double ps_j = ps[gene_j];
            double p = (1.0 - ps_j) * ps_i + ps_j * (1.0 - ps_i);
            S_row[gene_j] = static_cast<float>(log_binomial_tail(k, N, p, lf));
        }
    }
}

}  // namespace tamul::kern::doublets
