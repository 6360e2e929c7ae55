#pragma once
// What both forms of Harmony share: the bound entry points, the arguments, the sizes, the
// per-term arithmetic (so that the serial and the chunked forms differ only in how their sums
// are associated), the objective's totals, the ridge inverse of one cluster and the progress
// lines.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <immintrin.h>

#include "kernels/common/native_abi.hpp"
#include "kernels/common/span.hpp"
#include "kernels/harmonize/exp_log.hpp"

namespace tamul::kern::harmonize {

// Entry points bound at import.
struct Entries {
    abi::sgemm_fn sgemm = nullptr;
    abi::sgemv_fn sgemv = nullptr;
    abi::srand_fn srand = nullptr;
    abi::randint_fn randint = nullptr;
    abi::bin_count_nogil_fn<uint32_t> bin_count = nullptr;
};

// The caller's arrays. Sizes: N cells, d components, K clusters, B batches.
struct Arrays {
    const float* PCs = nullptr;             // in: N x d
    float* Z = nullptr;                     // inout: N x d
    float* Y = nullptr;                     // inout: K x d
    float* R = nullptr;                     // out: N x K
    const uint32_t* batch_labels = nullptr;  // in: N, each below B
};

// Scalars after conversion (floats already rounded to float32).
struct Params {
    uint32_t num_batches = 0;
    uint32_t max_iterations = 0;
    uint32_t max_clustering_iterations = 0;
    float block_proportion = 0;
    float tolerance = 0;
    bool early_stopping = false;
    float clustering_tolerance = 0;
    float theta = 0;
    float tau = 0;
    float alpha = 0;
    float sigma = 0;
    uint32_t chunk_size = 0;
    uint64_t seed = 0;
    bool verbose = false;
};

// max_iterations value that selects the progress line without " of <max>".
inline constexpr uint32_t unbounded_iterations = 2147483647u;

// Cells whose mass in a cluster falls below this share of their batch's size leave that
// cluster's regression.
inline constexpr double exclusion_share = 1e-05;

// a * b (* c) as an element count; a product that does not fit is reported as running out of
// memory, which it would be.
inline uint64_t checked_count(uint64_t a, uint64_t b, uint64_t c = 1) {
    uint64_t ab;
    uint64_t abc;
    if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc))
        throw std::bad_alloc();
    return abc;
}

// Scratch that is written before it is read: no zeroing on allocation. A request that cannot be
// had is reported as std::bad_alloc, however large it is.
template <class T>
struct Buffer {
    std::unique_ptr<T[]> data;
    void allocate(uint64_t n) {
        n = std::max<uint64_t>(n, 1);
        if (n > UINT64_MAX / sizeof(T)) throw std::bad_alloc();
        data.reset(new (std::nothrow) T[n]);
        if (!data) throw std::bad_alloc();
    }
    T* get() const { return data.get(); }
    T& operator[](uint64_t i) const { return data[i]; }
};

struct Sizes {
    uint64_t N = 0;
    uint64_t d = 0;
    uint64_t K = 0;
    uint64_t B = 0;
    uint64_t chunk_size = 0;
    uint64_t num_chunks = 0;
    uint64_t block_size = 0;
    uint64_t num_blocks = 0;
    uint64_t max_chunks_per_block = 0;

    // Requires: every size >= 1, block_proportion > 0 and finite.
    static Sizes of(uint64_t N, uint64_t d, uint64_t K, uint64_t B, uint32_t chunk_size,
                    float block_proportion) {
        Sizes s;
        s.N = N;
        s.d = d;
        s.K = K;
        s.B = B;
        s.chunk_size = chunk_size;
        s.num_chunks = (N - 1 + s.chunk_size) / s.chunk_size;
        // The float product rounded up. A block never needs more than N cells: larger products
        // (up to +inf) all mean one block of every cell.
        float product = std::ceil(block_proportion * static_cast<float>(N));
        s.block_size = product >= static_cast<float>(N) ? N : static_cast<uint64_t>(product);
        s.num_blocks = (N - 1 + s.block_size) / s.block_size;
        s.max_chunks_per_block = (s.block_size + s.chunk_size - 1) / s.chunk_size;
        return s;
    }
    uint64_t chunk_start(uint64_t c) const { return c * chunk_size; }
    uint64_t chunk_rows(uint64_t c) const { return std::min(chunk_size, N - c * chunk_size); }
    // Most rows any chunk (of all cells or of a block) holds.
    uint64_t chunk_capacity() const { return std::min(chunk_size, N); }
};

// ---- per-term arithmetic ------------------------------------------------------------------------

// a + b * c and a - b * c as this level computes them: one fused operation where the level has
// FMA, a product and a sum otherwise. Spelled out where a loop's scalar and vectorised forms
// must agree bit for bit, since the compiler may vectorise a scalar loop into separate products
// and sums.
template <class T>
inline T plus_product(T a, T b, T c) {
#ifdef __FMA__
    return std::fma(b, c, a);
#else
    return a + b * c;
#endif
}
template <class T>
inline T minus_product(T a, T b, T c) {
#ifdef __FMA__
    return std::fma(-b, c, a);
#else
    return a - b * c;
#endif
}

// A vector of floats as wide as the level's registers, and the same two operations on it,
// element by element.
#ifdef __AVX__
inline constexpr uint64_t simd_floats = 8;
#else
inline constexpr uint64_t simd_floats = 4;
#endif
using f32xS = float __attribute__((vector_size(4 * simd_floats)));
inline f32xS load_floats(const float* p) {
    f32xS v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store_floats(float* p, f32xS v) { std::memcpy(p, &v, sizeof v); }
inline f32xS plus_product(f32xS a, f32xS b, f32xS c) {
#ifdef __FMA__
    return f32xS(_mm256_fmadd_ps(__m256(b), __m256(c), __m256(a)));
#else
    return a + b * c;
#endif
}
inline f32xS minus_product(f32xS a, f32xS b, f32xS c) {
#ifdef __FMA__
    return f32xS(_mm256_fnmadd_ps(__m256(b), __m256(c), __m256(a)));
#else
    return a - b * c;
#endif
}

// The component offsets of the next tile of up to `most` vectors of a row of d components
// (d >= simd_floats), starting at component j: where the row does not end on a whole vector,
// the last vector is moved back to end with the row. Returns the tile's vector count.
inline uint64_t tile_offsets(uint64_t j, uint64_t d, uint64_t most, uint64_t* offset) {
    uint64_t vectors = 0;
    for (; vectors < most && j + vectors * simd_floats < d; ++vectors)
        offset[vectors] = std::min(j + vectors * simd_floats, d - simd_floats);
    return vectors;
}

// Single-precision sum of n values. Eight interleaved partial sums, combined pairwise, then the
// tail in order: the grouping is fixed so that both forms add one cell's values alike.
inline float sum_lanes(const float* v, uint64_t n) {
    constexpr uint32_t lanes = 8;
    uint64_t whole = n - n % lanes;
    float acc[lanes] = {};
    for (uint64_t i = 0; i < whole; i += lanes)
        for (uint32_t l = 0; l < lanes; ++l) acc[l] += v[i + l];
    float s = ((acc[0] + acc[4]) + (acc[2] + acc[6])) + ((acc[1] + acc[5]) + (acc[3] + acc[7]));
    for (uint64_t i = whole; i < n; ++i) s += v[i];
    return s;
}

// Whether 1/s scales a row of non-negative terms summing to s to finite shares.
inline bool scales_finitely(float s, float inv) {
    return std::isfinite(s) && s > 0.0f && std::isfinite(inv);
}

// First soft assignment of one cell from its similarities x to the K centroids:
// exp((x - 1) * 2/sigma) in double, rounded to float, then scaled to sum 1. A cell far from every
// centroid under a small sigma has all its terms underflow (or, with centroids longer than 1,
// overflow); its row is then recomputed with its largest similarity in place of 1, which gives
// the shares the exact terms have.
inline void initial_assignment(const float* x, float* r, uint64_t K, float two_over_sigma) {
    const double scale = static_cast<double>(two_over_sigma);
    lanes::exp_shifted_floats(x, r, K, 1.0, scale);
    float s = sum_lanes(r, K);
    float inv = 1.0f / s;
    if (!scales_finitely(s, inv)) {
        double top = -INFINITY;
        for (uint64_t k = 0; k < K; ++k) top = std::max(top, static_cast<double>(x[k]));
        if (std::isfinite(top)) {
            lanes::exp_shifted_floats(x, r, K, top, scale);
            inv = 1.0f / sum_lanes(r, K);
        }
    }
    for (uint64_t k = 0; k < K; ++k) r[k] *= inv;
}

// Terms whose logarithms the objective sums take together, before adding the terms in order.
inline constexpr uint64_t log_piece = 64;

// The k-means and entropy partials of `count` consecutive terms (one cell's K clusters, or the
// rows of consecutive cells one after another), added to running accumulators in order: the
// k-means term through double, rounded after every term; the entropy term in float.
inline void objective_terms(const float* x, const float* r, uint64_t count, float& p, float& h) {
    float logs[log_piece];
    for (uint64_t k0 = 0; k0 < count; k0 += log_piece) {
        const uint64_t n = std::min(log_piece, count - k0);
        lanes::log_floats(r + k0, logs, n);
        for (uint64_t k = 0; k < n; ++k) {
            const float rk = r[k0 + k];
            p = static_cast<float>(plus_product(static_cast<double>(p),
                                                1.0 - static_cast<double>(x[k0 + k]),
                                                static_cast<double>(rk)));
            h = plus_product(h, logs[k], rk);
        }
    }
}

// The diversity factor ((E' + 1) / ((E' + O') + 1))^theta: E' + O' in float, the rest in double,
// the power as a complex power (whose real part is taken; `imaginary` receives the rest).
// For a positive base the complex power is exp(theta * l) with l the real part of the base's
// complex logarithm, and its imaginary part is 0; the math library forms that l as
// log1p((x - 1)(x + 1)) / 2 for x in [0.5, 2) and as log(x) below 0.5. Formed here that way,
// the result has the bits of the library's complex power at half its cost; bases outside that
// range, and exponents near the limits of exp, go through the complex power itself.
inline double diversity_factor(float E, float O, float theta, double* imaginary = nullptr) {
    float EO = E + O;
    double base = (static_cast<double>(E) + 1.0) / (static_cast<double>(EO) + 1.0);
    if (base >= 0x1p-1000 && base < 2.0) {
        double l = base < 0.5 ? std::log(base) : std::log1p((base - 1.0) * (base + 1.0)) / 2;
        double exponent = static_cast<double>(theta) * l;
        if (exponent >= -700.0 && exponent <= 700.0) {
            if (imaginary) *imaginary = 0.0;
            return std::exp(exponent);
        }
    }
    std::complex<double> f =
        std::pow(std::complex<double>(base, 0.0), std::complex<double>(theta, 0.0));
    if (imaginary) *imaginary = f.imag();
    return f.real();
}

// One cell's updated assignment: exp(scaled similarity) times the folded factor, scaled to sum
// 1. When that overflows or vanishes (a very small sigma), the row is recomputed from the same
// terms in log form with its largest term taken out, which gives the finite shares the folded
// form would have given in exact arithmetic.
// `dist`: 2/sigma * Y_k . Z_cell; `ratio`: factor * exp(-2/sigma); `factor`: the unfolded
// factor; `two_over_sigma` for the unfolded form.
inline void updated_assignment(const float* dist,
                               const float* ratio,
                               const float* factor,
                               float two_over_sigma,
                               float* r,
                               uint64_t K) {
    lanes::exp_floats(dist, r, K);
    for (uint64_t k = 0; k < K; ++k) r[k] *= ratio[k];
    float s = sum_lanes(r, K);
    float inv = 1.0f / s;
    if (scales_finitely(s, inv)) {
        for (uint64_t k = 0; k < K; ++k) r[k] *= inv;
        return;
    }
    // log r_k = dist_k - 2/sigma + log factor_k, shifted by its largest value.
    double top = -INFINITY;
    for (uint64_t k = 0; k < K; ++k) {
        double l = static_cast<double>(dist[k]) - static_cast<double>(two_over_sigma) +
                   std::log(static_cast<double>(factor[k]));
        if (l > top) top = l;
    }
    if (!std::isfinite(top)) {
        // Nothing to scale by (NaN input, or every factor 0): the folded result stands.
        for (uint64_t k = 0; k < K; ++k) r[k] *= inv;
        return;
    }
    for (uint64_t k = 0; k < K; ++k)
        r[k] = static_cast<float>(std::exp(static_cast<double>(dist[k]) -
                                           static_cast<double>(two_over_sigma) +
                                           std::log(static_cast<double>(factor[k])) - top));
    inv = 1.0f / sum_lanes(r, K);
    for (uint64_t k = 0; k < K; ++k) r[k] *= inv;
}

// ---- batch weights ------------------------------------------------------------------------------

// Pr_b = N_b / N; theta_batch = theta, discounted for small batches when tau > 0.
inline void batch_weights(const Sizes& s,
                          const Params& p,
                          const uint32_t* N_b,  // in: B
                          float* Pr_b,          // out: B
                          float* theta_batch) {  // out: B
    float r = 1.0f / static_cast<float>(s.N);
    for (uint64_t b = 0; b < s.B; ++b) {
        Pr_b[b] = static_cast<float>(N_b[b]) * r;
        if (p.tau > 0.0f) {
            float scale = 1.0f / (static_cast<float>(s.K) * p.tau);
            float e = std::exp(-static_cast<float>(N_b[b]) * scale);
            theta_batch[b] = static_cast<float>((1.0 - static_cast<double>(e * e)) *
                                                static_cast<double>(p.theta));
        } else {
            theta_batch[b] = p.theta;
        }
    }
}

// ---- objective ----------------------------------------------------------------------------------

struct Objective {
    float kmeans_error = 0;
    float entropy_term = 0;
    float diversity_penalty = 0;
    float objective = 0;
};

// From the summed k-means and entropy partials, E and O: the four values of the objective.
inline Objective objective_totals(const Entries& entries,
                                  const Sizes& s,
                                  float kmeans_sum,
                                  float entropy_sum,
                                  float sigma,
                                  const float* E,            // in: B x K
                                  const float* O,            // in: B x K
                                  const float* theta_batch,  // in: B
                                  float* diversity,          // scratch: B x K
                                  float* cluster_diversity_penalty) {  // scratch: K
    Objective o;
    o.kmeans_error = kmeans_sum + kmeans_sum;
    o.entropy_term = sigma * entropy_sum;
    for (uint64_t i = 0; i < s.B * s.K; ++i) {
        float EO = E[i] + O[i];
        float l = static_cast<float>(
            std::log((static_cast<double>(EO) + 1.0) / (static_cast<double>(E[i]) + 1.0)));
        diversity[i] = O[i] * l;
    }
    entries.sgemv('N', static_cast<int>(s.K), static_cast<int>(s.B), 1.0f, diversity,
                  static_cast<int>(s.K), theta_batch, 1, 0.0f, cluster_diversity_penalty, 1);
    float total = 0.0f;
    for (uint64_t k = 0; k < s.K; ++k) total += cluster_diversity_penalty[k];
    o.diversity_penalty = sigma * total;
    o.objective = (o.kmeans_error + o.entropy_term) + o.diversity_penalty;
    return o;
}

// ---- correction ---------------------------------------------------------------------------------

// Batch b sits out cluster k's regression when its mass there is below its share threshold
// (at equality it takes part). A batch without cells has nothing to regress and sits out too.
inline bool batch_excluded(uint32_t N_b, float O) {
    return N_b == 0 || static_cast<double>(N_b) * exclusion_share > static_cast<double>(O);
}

// The ridge inverse of cluster k's weighted design covariance, from its arrow structure:
// inv_cov = inv_cov_1^T . inv_cov_2. inv_cov_2 must hold the identity apart from its last row.
// Returns false when no batch is left to regress on (the Schur complement is 0): the cluster
// then contributes no correction.
inline bool build_inv_cov(const Entries& entries,
                          const Sizes& s,
                          uint64_t k,
                          float alpha,
                          const float* E,          // in: B x K
                          const float* O,          // in: B x K
                          const uint32_t* N_b,     // in: B
                          float* inv_cov_2,        // inout: (B+1)^2
                          float* inv_cov_1,        // out: (B+1)^2
                          float* inv_cov) {        // out: (B+1)^2
    const uint64_t B = s.B;
    const uint64_t n = B + 1;
    std::fill(inv_cov_1, inv_cov_1 + n * n, 0.0f);
    float c = 0.0f;
    for (uint64_t b = 0; b < B; ++b) {
        float o = O[b * s.K + k];
        if (batch_excluded(N_b[b], o)) {
            inv_cov_2[B * n + b] = 0.0f;
            continue;
        }
        float ridge_lambda = alpha * E[b * s.K + k];
        float v = 1.0f / (ridge_lambda + o);
        inv_cov_1[b * n + b] = v;
        float q = -(v * o);
        inv_cov_2[B * n + b] = q;
        c = static_cast<float>(static_cast<double>(c) +
                               (static_cast<double>(q) + 1.0) * static_cast<double>(o));
    }
    if (c == 0.0f) return false;
    float factor = 1.0f / c;
    inv_cov_1[B * n + B] = factor;
    for (uint64_t b = 0; b < B; ++b) inv_cov_1[B * n + b] = factor * inv_cov_2[B * n + b];
    int m = static_cast<int>(n);
    entries.sgemm('N', 'T', m, m, m, 1.0f, inv_cov_2, m, inv_cov_1, m, 0.0f, inv_cov, m);
    return true;
}

// Per component j: the included batches' sums (excluded ones zeroed) and their total in the
// intercept column. `sums` holds d x (B+1) values whose batch columns are already summed.
inline void finish_scaled_pcs_column(const Sizes& s,
                                     uint64_t k,
                                     const uint32_t* N_b,
                                     const float* O,
                                     float* row) {  // inout: B+1 values of one component
    float total = 0.0f;
    for (uint64_t b = 0; b < s.B; ++b) {
        if (batch_excluded(N_b[b], O[b * s.K + k])) {
            row[b] = 0.0f;
        } else {
            total += row[b];
        }
    }
    row[s.B] = total;
}

// W[k] = inv_cov . R_scaled_PCs^T, a (B+1) x d matrix; zero when the cluster has no regression.
inline void cluster_coefficients(const Entries& entries,
                                 const Sizes& s,
                                 bool has_regression,
                                 const float* R_scaled_PCs,  // in: d x (B+1)
                                 const float* inv_cov,       // in: (B+1)^2
                                 float* W_k) {               // out: (B+1) x d
    if (!has_regression) {
        std::fill(W_k, W_k + (s.B + 1) * s.d, 0.0f);
        return;
    }
    int n = static_cast<int>(s.B + 1);
    int d = static_cast<int>(s.d);
    entries.sgemm('T', 'N', d, n, n, 1.0f, R_scaled_PCs, n, inv_cov, n, 0.0f, W_k, d);
}

// Vectors of one cell's components that are corrected together, each its own chain of
// dependent operations: enough to keep the multiply-add units busy, few enough for registers.
inline constexpr uint64_t correction_vectors = 8;

// One tile of V vectors of components of one cell, vector v starting at component offset[v]:
// z = x - r[0] w[0] - r[1] w[1] - ..., in cluster order, the running values held in registers.
// `w` is cluster 0's row for the cell's batch; the next cluster's lies `stride` floats further.
template <uint64_t V>
inline void correct_tile(const float* x, const float* r, const float* w, uint64_t stride,
                         uint64_t K, float* z, const uint64_t* offset) {
    f32xS acc[V];
    for (uint64_t v = 0; v < V; ++v) acc[v] = load_floats(x + offset[v]);
    for (uint64_t k = 0; k < K; ++k, w += stride) {
        const f32xS rk = f32xS{} + r[k];
        for (uint64_t v = 0; v < V; ++v)
            acc[v] = minus_product(acc[v], rk, load_floats(w + offset[v]));
    }
    for (uint64_t v = 0; v < V; ++v) store_floats(z + offset[v], acc[v]);
}

template <uint64_t... V>
inline void correct_tile_of(uint64_t vectors, const float* x, const float* r, const float* w,
                            uint64_t stride, uint64_t K, float* z, const uint64_t* offset,
                            std::integer_sequence<uint64_t, V...>) {
    ((vectors == V + 1 ? correct_tile<V + 1>(x, r, w, stride, K, z, offset) : void()), ...);
}

// Z[i] = PCs[i] minus the batch terms of every cluster, weighted by the cell's assignments. Each
// element is PCs[i][j] - R[i][0] W[0][b][j] - R[i][1] W[1][b][j] - ..., in cluster order. A row
// is taken in tiles of whole vectors; where the row does not end on a whole vector, its last
// vector is moved back to end with the row, which computes a few components twice, alike.
inline void correct_cells(const Sizes& s,
                          const float* PCs,
                          const float* R,
                          const uint32_t* batch_labels,
                          const float* W,  // in: K x (B+1) x d
                          float* Z,
                          uint64_t begin,
                          uint64_t end) {
    const uint64_t d = s.d, K = s.K;
    const uint64_t stride = (s.B + 1) * d;
    for (uint64_t i = begin; i < end; ++i) {
        float* z = Z + i * d;
        const float* x = PCs + i * d;
        const float* r = R + i * K;
        const float* w = W + uint64_t{batch_labels[i]} * d;
        if (d < simd_floats) {
            for (uint64_t j = 0; j < d; ++j) {
                float acc = x[j];
                for (uint64_t k = 0; k < K; ++k)
                    acc = minus_product(acc, r[k], w[k * stride + j]);
                z[j] = acc;
            }
            continue;
        }
        for (uint64_t j = 0; j < d; j += correction_vectors * simd_floats) {
            uint64_t offset[correction_vectors];
            const uint64_t vectors = tile_offsets(j, d, correction_vectors, offset);
            correct_tile_of(vectors, x, r, w, stride, K, z, offset,
                            std::make_integer_sequence<uint64_t, correction_vectors>{});
        }
    }
}

// ---- progress lines -----------------------------------------------------------------------------

// "1,234,567"
inline std::string with_thousands(uint64_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    size_t lead = digits.size() % 3;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (i + 3 - lead) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

// A float32 value widened to double, fixed point with two decimals, as Python's ".2f" writes
// it (correctly rounded; NaN without a sign).
inline std::string two_decimals(float value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // A finite float32 has at most 39 digits before the point.
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(value));
    return text;
}

inline const char* plural(uint64_t n) { return n == 1 ? "" : "s"; }

inline std::string metrics_text(const Objective& o) {
    return "objective = " + two_decimals(o.objective) +
           " (k-means error = " + two_decimals(o.kmeans_error) +
           ", entropy term = " + two_decimals(o.entropy_term) +
           ", diversity penalty = " + two_decimals(o.diversity_penalty) + ")";
}

inline std::string initialization_line(const Objective& o) {
    return "Initialization is complete: objective = " + two_decimals(o.objective);
}

inline std::string clustering_line(uint32_t clustering_iteration, const Objective& o) {
    return "Clustering iteration " + with_thousands(clustering_iteration) + ": " + metrics_text(o);
}

inline std::string iteration_line(uint32_t iteration, uint32_t max_iterations, const Objective& o) {
    if (max_iterations == unbounded_iterations)
        return "Completed " + with_thousands(iteration) + " iteration" + plural(iteration) + ": " +
               metrics_text(o);
    return "Completed " + with_thousands(iteration) + " of " + with_thousands(max_iterations) +
           " iteration" + plural(max_iterations) + ": " + metrics_text(o);
}

inline std::string convergence_line(uint32_t iteration) {
    return "Reached convergence after " + with_thousands(iteration) + " iteration" +
           plural(iteration);
}

inline std::string failure_line(uint32_t max_iterations) {
    return "Failed to converge after " + with_thousands(max_iterations) + " iteration" +
           plural(max_iterations);
}

// ---- convergence tests --------------------------------------------------------------------------

// The clustering window: the first three objectives fill it; from the fourth on, converged when
// tolerance * |(p1 + p2) + p0| > p0 - objective, otherwise the window shifts.
struct ClusteringWindow {
    float p[3] = {0, 0, 0};
    bool converged(uint32_t clustering_iteration, float objective, float tolerance) {
        if (clustering_iteration <= 3) {
            p[clustering_iteration - 1] = objective;
            return false;
        }
        if (tolerance * std::fabs((p[1] + p[2]) + p[0]) > p[0] - objective) return true;
        p[0] = p[1];
        p[1] = p[2];
        p[2] = objective;
        return false;
    }
};

inline bool outer_converged(float prev_objective, float objective, float tolerance) {
    return tolerance * std::fabs(prev_objective) > prev_objective - objective;
}

// Inside-out Fisher-Yates: N draws, cell_order a random permutation of 0 .. N-1.
inline void shuffle_cells(const Entries& entries, uint64_t* state, uint32_t* cell_order, uint64_t N) {
    for (uint64_t i = 0; i < N; ++i) {
        uint64_t j = entries.randint(static_cast<uint32_t>(i + 1), state);
        if (j != i) cell_order[i] = cell_order[j];
        cell_order[j] = static_cast<uint32_t>(i);
    }
}

}  // namespace tamul::kern::harmonize
