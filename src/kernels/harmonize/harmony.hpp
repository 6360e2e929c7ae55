#pragma once
// Harmony in its chunked parallel form. Cells are cut into chunks of chunk_size; every sum over
// cells is formed per chunk and the chunks are added afterwards on one thread in chunk order,
// so the results do not depend on the number of threads.
//
// The driver is written over a Host, which the module supplies:
//   void release() / void acquire()    drop and take back the interpreter lock
//   void check_signals()               lock held; throws when a handler raised
//   void print(const std::string&)     lock held; throws when printing fails
//   void region(team, body)            runs body(worker, team) for every worker, lock not held;
//                                      throws the first worker's failure after the join
//   void normalize_rows(float*, rows, cols, num_threads)  the threaded in-place normalisation
// Region bodies use no barriers: every phase is a region of its own.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include <immintrin.h>

#include "kernels/common/span.hpp"
#include "kernels/harmonize/common.hpp"
#include "kernels/harmonize/rows.hpp"

namespace tamul::kern::harmonize {

namespace detail {

// The scratch of one call of the chunked form, allocated at once before any arithmetic.
// Clusters whose regression sums are gathered in one pass over the cells: as many as keep their
// per-chunk sums within this budget (at least one). A pass reads every row of PCs once for the
// whole group instead of once per cluster; with 8 batches and 50 components a chunk's sums take
// 1.6 KB per cluster, so that up to about 1,600 chunks hold all of 100 clusters at once.
inline constexpr uint64_t cluster_group_bytes = uint64_t{256} << 20;

// Chunks whose objective sums one worker forms side by side, where their distance slabs are
// small: each needs a slab of its own, and a chunk's sums are the same either way.
inline constexpr uint64_t objective_lanes = 8;
inline constexpr uint64_t side_by_side_slab_floats = uint64_t{1} << 20;

struct ChunkedScratch {
    uint64_t team_chunks = 0;  // workers of the chunk regions: min(num_threads, num_chunks)
    uint64_t slab_rows = 0;    // rows of one worker's Z_chunk and of one of its distances slabs
    uint64_t cluster_group = 1;
    uint64_t objective_group = 1;  // objective_lanes, or 1 for large slabs
    Buffer<uint32_t> N_b, cell_order, batch_cells;
    Buffer<float> Pr_b, theta_batch, cluster_diversity_penalty, E, O, diversity;
    Buffer<float> R_sums, delta_O, delta_E, ratio, factors;
    Buffer<float> inv_cov_2, inv_cov_1, inv_cov, R_scaled_PCs, R_scaled_PCs_chunk, W;
    Buffer<float> Y_chunk, Z_chunk, distances, kmeans_errors, entropy_terms, row_scratch;

    ChunkedScratch(const Sizes& s, uint32_t num_threads) {
        team_chunks = std::min<uint64_t>(num_threads, s.num_chunks);
        slab_rows = s.chunk_capacity();
        const uint64_t BK = checked_count(s.B, s.K);
        const uint64_t n = s.B + 1;
        // The first assignment needs one row per chunk of all cells, a block update one per
        // chunk of a block.
        const uint64_t delta_rows = std::max(s.num_chunks, s.max_chunks_per_block);
        N_b.allocate(s.B);
        cell_order.allocate(s.N);
        Pr_b.allocate(s.B);
        theta_batch.allocate(s.B);
        cluster_diversity_penalty.allocate(s.K);
        E.allocate(BK);
        O.allocate(BK);
        diversity.allocate(BK);
        R_sums.allocate(checked_count(delta_rows, s.K));
        delta_O.allocate(checked_count(delta_rows, BK));
        delta_E.allocate(checked_count(s.max_chunks_per_block, BK));
        ratio.allocate(checked_count(s.max_chunks_per_block, BK));
        factors.allocate(checked_count(s.max_chunks_per_block, BK));
        inv_cov_2.allocate(checked_count(n, n));
        inv_cov_1.allocate(checked_count(n, n));
        inv_cov.allocate(checked_count(n, n));
        // A chunk's sums per cluster: B rows of d components (the intercept needs none).
        const uint64_t per_cluster = checked_count(s.num_chunks, s.B, s.d) * sizeof(float);
        cluster_group = std::clamp<uint64_t>(cluster_group_bytes / per_cluster, 1, s.K);
        R_scaled_PCs.allocate(checked_count(cluster_group, s.d, n));
        R_scaled_PCs_chunk.allocate(
            checked_count(checked_count(s.num_chunks, cluster_group), s.B, s.d));
        W.allocate(checked_count(s.K, n, s.d));
        Y_chunk.allocate(checked_count(s.num_chunks, s.K, s.d));
        Z_chunk.allocate(checked_count(team_chunks, slab_rows, s.d));
        objective_group =
            checked_count(slab_rows, s.K) <= side_by_side_slab_floats ? objective_lanes : 1;
        distances.allocate(checked_count(team_chunks * objective_group, slab_rows, s.K));
        kmeans_errors.allocate(s.num_chunks);
        row_scratch.allocate(checked_count(num_threads, s.d));
        batch_cells.allocate(checked_count(team_chunks, slab_rows));
        entropy_terms.allocate(s.num_chunks);
    }
};

inline int blas_int(uint64_t n) { return static_cast<int>(n); }

// A block visits cells in random order, so their rows of Z and R are not where the hardware
// looks ahead: each is asked for this many cells before it is read.
inline constexpr uint64_t gather_ahead = 8;

// Asks for the cache lines of one row of n floats.
inline void prefetch_row(const float* row, uint64_t n) {
    const uintptr_t first = reinterpret_cast<uintptr_t>(row) / 64;
    const uintptr_t last = (reinterpret_cast<uintptr_t>(row + n) - 1) / 64;
    for (uintptr_t line = first; line <= last; ++line)
        __builtin_prefetch(reinterpret_cast<const void*>(line * 64));
}

// Vectors of components summed together, each its own chain of dependent operations.
inline constexpr uint64_t sum_vectors = 8;

// out[j] = sum over the listed cells i, in list order, of weight[i * K] * PCs[i][j], from 0:
// tile of V vectors, vector v at component offset[v], the sums held in registers.
template <uint64_t V>
inline void weighted_row_sums_tile(const uint32_t* cells, uint64_t count, const float* PCs,
                                   uint64_t d, const float* weight, uint64_t K,
                                   const uint64_t* offset, float* out) {
    f32xS acc[V] = {};
    for (uint64_t m = 0; m < count; ++m) {
        const uint64_t i = cells[m];
        const f32xS w = f32xS{} + weight[i * K];
        const float* pcs = PCs + i * d;
        for (uint64_t v = 0; v < V; ++v)
            acc[v] = plus_product(acc[v], w, load_floats(pcs + offset[v]));
    }
    for (uint64_t v = 0; v < V; ++v) store_floats(out + offset[v], acc[v]);
}

template <uint64_t... V>
inline void weighted_row_sums_tile_of(uint64_t vectors, const uint32_t* cells, uint64_t count,
                                      const float* PCs, uint64_t d, const float* weight,
                                      uint64_t K, const uint64_t* offset, float* out,
                                      std::integer_sequence<uint64_t, V...>) {
    ((vectors == V + 1
          ? weighted_row_sums_tile<V + 1>(cells, count, PCs, d, weight, K, offset, out)
          : void()),
     ...);
}

// out[j] = sum over the listed cells i, in list order, of weight[i * K] * PCs[i][j], each sum
// starting from 0, for j < d. Tiles of whole vectors; where d does not end on a whole vector
// the last vector is moved back to end with the row, which forms a few sums twice, alike.
inline void weighted_row_sums(const uint32_t* cells,   // in: count cell numbers
                              uint64_t count,
                              const float* PCs,        // in: rows of d components
                              uint64_t d,
                              const float* weight,     // in: weight of cell i at i * K
                              uint64_t K,
                              float* out) {            // out: d sums
    if (d < simd_floats) {
        for (uint64_t j = 0; j < d; ++j) {
            float acc = 0.0f;
            for (uint64_t m = 0; m < count; ++m)
                acc = plus_product(acc, weight[uint64_t{cells[m]} * K], PCs[cells[m] * d + j]);
            out[j] = acc;
        }
        return;
    }
    for (uint64_t j = 0; j < d; j += sum_vectors * simd_floats) {
        uint64_t offset[sum_vectors];
        const uint64_t vectors = tile_offsets(j, d, sum_vectors, offset);
        weighted_row_sums_tile_of(vectors, cells, count, PCs, d, weight, K, offset, out,
                                  std::make_integer_sequence<uint64_t, sum_vectors>{});
    }
}

using lanes::f32x4;
using lanes::f64x4;

// The k-means and entropy running sums of `objective_lanes` chunks, carried side by side over
// their first `count` terms: lane l adds the terms of xs[l], rs[l] in order, exactly as
// objective_terms() does for one chunk, with the same fused or separate products. A single
// chunk's sums are chains of dependent additions; running several at once keeps the processor
// busy while each waits for its previous sum.
inline void objective_terms_side_by_side(const float* const* xs,
                                         const float* const* rs,
                                         uint64_t count,
                                         float* pk,  // inout: objective_lanes k-means sums
                                         float* h) {  // inout: objective_lanes entropy sums
    // Two groups of four lanes, each group's sums in one vector.
    static_assert(objective_lanes == 8);
    f32x4 p[2], e[2];
    for (uint64_t g = 0; g < 2; ++g) {
        p[g] = f32x4{pk[4 * g], pk[4 * g + 1], pk[4 * g + 2], pk[4 * g + 3]};
        e[g] = f32x4{h[4 * g], h[4 * g + 1], h[4 * g + 2], h[4 * g + 3]};
    }
    float logs[objective_lanes][log_piece];
    for (uint64_t m0 = 0; m0 < count; m0 += log_piece) {
        const uint64_t n = std::min(log_piece, count - m0);
        for (uint64_t l = 0; l < objective_lanes; ++l) lanes::log_floats(rs[l] + m0, logs[l], n);
        for (uint64_t i = 0; i < n; ++i) {
            const uint64_t m = m0 + i;
            for (uint64_t g = 0; g < 2; ++g) {
                const float* const* xg = xs + 4 * g;
                const float* const* rg = rs + 4 * g;
                const float(*lg)[log_piece] = logs + 4 * g;
                const f32x4 x = {xg[0][m], xg[1][m], xg[2][m], xg[3][m]};
                const f32x4 r = {rg[0][m], rg[1][m], rg[2][m], rg[3][m]};
                const f32x4 log_r = {lg[0][i], lg[1][i], lg[2][i], lg[3][i]};
                f64x4 xd, rd, pd;
                lanes::widen(xd, x);
                lanes::widen(rd, r);
                lanes::widen(pd, p[g]);
                lanes::mul_add(pd, 1.0 - xd, rd, pd);
                p[g] = lanes::narrow(pd);
#ifdef __FMA__
                e[g] = f32x4(_mm_fmadd_ps(__m128(log_r), __m128(r), __m128(e[g])));
#else
                e[g] += log_r * r;
#endif
            }
        }
    }
    for (uint64_t g = 0; g < 2; ++g)
        for (uint32_t l = 0; l < 4; ++l) {
            pk[4 * g + l] = p[g][l];
            h[4 * g + l] = e[g][l];
        }
}

}  // namespace detail

// Requires: sizes from Sizes::of with N < 2^32, every batch label below B, num_threads >= 1,
// max_clustering_iterations >= 1, BLAS sizes (d, K, B + 1, slab rows) below 2^31.
// Lock: held on entry and on return (also when it throws).
template <class Host>
void harmony(const Entries& entries,
             const Arrays& a,
             const Sizes& s,
             const Params& p,
             uint32_t num_threads,
             Host& host) {
    using detail::blas_int;
    using detail::objective_lanes;
    using detail::gather_ahead;
    const uint64_t N = s.N, d = s.d, K = s.K, B = s.B;
    const uint64_t BK = B * K;
    uint64_t state = entries.srand(p.seed);
    detail::ChunkedScratch x(s, num_threads);
    const uint32_t team_chunks = static_cast<uint32_t>(x.team_chunks);
    auto capped = [&](uint64_t items) {
        return static_cast<uint32_t>(std::min<uint64_t>(num_threads, items));
    };

    // ---- initialisation, without the lock ----
    host.release();
    entries.bin_count(Span<const uint32_t>{a.batch_labels, N}, Span<uint32_t>{x.N_b.get(), B},
                      num_threads);
    // The histogram cannot raise: counts that miss cells mean its scratch could not be had.
    uint64_t counted = 0;
    for (uint64_t b = 0; b < B; ++b) counted += x.N_b[b];
    if (counted != N) throw std::bad_alloc();
    batch_weights(s, p, x.N_b.get(), x.Pr_b.get(), x.theta_batch.get());
    const float two_over_sigma = 2.0f / p.sigma;

    // initial_soft_assignment
    host.region(team_chunks, [&](uint32_t t, uint32_t team) {
        Range<uint64_t> chunks = static_split<uint64_t>(s.num_chunks, team, t);
        float* dist = x.distances.get() + t * x.objective_group * x.slab_rows * K;
        for (uint64_t c = chunks.begin; c < chunks.end; ++c) {
            const uint64_t start = s.chunk_start(c), rows = s.chunk_rows(c);
            float* R_sums = x.R_sums.get() + c * K;
            float* delta_O = x.delta_O.get() + c * BK;
            std::fill(R_sums, R_sums + K, 0.0f);
            std::fill(delta_O, delta_O + BK, 0.0f);
            entries.sgemm('T', 'N', blas_int(K), blas_int(rows), blas_int(d), 1.0f, a.Y,
                          blas_int(d), a.Z + start * d, blas_int(d), 0.0f, dist, blas_int(K));
            float pk = 0.0f, h = 0.0f;
            for (uint64_t i = 0; i < rows; ++i) {
                const uint64_t cell = start + i;
                float* r = a.R + cell * K;
                const float* xi = dist + i * K;
                initial_assignment(xi, r, K, two_over_sigma);
                float* o = delta_O + uint64_t{a.batch_labels[cell]} * K;
                for (uint64_t k = 0; k < K; ++k) {
                    R_sums[k] += r[k];
                    o[k] += r[k];
                }
                objective_terms(xi, r, K, pk, h);
            }
            x.kmeans_errors[c] = pk;
            x.entropy_terms[c] = h;
        }
    });

    // initial_masses
    for (uint64_t k = 0; k < K; ++k) {
        float column = 0.0f;
        for (uint64_t c = 0; c < s.num_chunks; ++c) column += x.R_sums[c * K + k];
        for (uint64_t b = 0; b < B; ++b) x.E[b * K + k] = column * x.Pr_b[b];
    }
    for (uint64_t i = 0; i < BK; ++i) {
        float o = 0.0f;
        for (uint64_t c = 0; c < s.num_chunks; ++c) o += x.delta_O[c * BK + i];
        x.O[i] = o;
    }

    auto totals = [&]() {
        float S1 = 0.0f, S2 = 0.0f;
        for (uint64_t c = 0; c < s.num_chunks; ++c) S1 += x.kmeans_errors[c];
        for (uint64_t c = 0; c < s.num_chunks; ++c) S2 += x.entropy_terms[c];
        return objective_totals(entries, s, S1, S2, p.sigma, x.E.get(), x.O.get(),
                                x.theta_batch.get(), x.diversity.get(),
                                x.cluster_diversity_penalty.get());
    };
    Objective objective = totals();
    float prev_objective = objective.objective;
    host.normalize_rows(a.Y, K, d, num_threads);
    host.acquire();

    shuffle_cells(entries, &state, x.cell_order.get(), N);
    if (p.verbose) host.print(initialization_line(objective));
    host.check_signals();

    // ---- iterations, without the lock ----
    host.release();
    const float exp_neg_two_over_sigma = std::exp(-two_over_sigma);

    // Each worker takes its chunks `objective_group` at a time: one product per chunk, then the
    // chunks' running sums side by side (each still over its own cells in order).
    auto objective_partials = [&]() {
        host.region(team_chunks, [&](uint32_t t, uint32_t team) {
            Range<uint64_t> chunks = static_split<uint64_t>(s.num_chunks, team, t);
            float* dist = x.distances.get() + t * x.objective_group * x.slab_rows * K;
            for (uint64_t c0 = chunks.begin; c0 < chunks.end; c0 += x.objective_group) {
                const uint64_t taken = std::min(x.objective_group, chunks.end - c0);
                const float* xs[objective_lanes];
                const float* rs[objective_lanes];
                uint64_t counts[objective_lanes];
                float pk[objective_lanes] = {}, h[objective_lanes] = {};
                for (uint64_t l = 0; l < taken; ++l) {
                    const uint64_t c = c0 + l;
                    const uint64_t start = s.chunk_start(c), rows = s.chunk_rows(c);
                    float* slab = dist + l * x.slab_rows * K;
                    entries.sgemm('T', 'N', blas_int(K), blas_int(rows), blas_int(d), 1.0f, a.Y,
                                  blas_int(d), a.Z + start * d, blas_int(d), 0.0f, slab,
                                  blas_int(K));
                    xs[l] = slab;
                    rs[l] = a.R + start * K;
                    counts[l] = rows * K;
                }
                uint64_t done = 0;
                if (taken == objective_lanes) {
                    done = *std::min_element(counts, counts + taken);
                    detail::objective_terms_side_by_side(xs, rs, done, pk, h);
                }
                for (uint64_t l = 0; l < taken; ++l) {
                    objective_terms(xs[l] + done, rs[l] + done, counts[l] - done, pk[l], h[l]);
                    x.kmeans_errors[c0 + l] = pk[l];
                    x.entropy_terms[c0 + l] = h[l];
                }
            }
        });
    };

    for (uint32_t iteration = 1; iteration <= p.max_iterations && iteration != 0; ++iteration) {
        ClusteringWindow window;
        for (uint32_t clustering_iteration = 1;
             clustering_iteration <= p.max_clustering_iterations && clustering_iteration != 0;
             ++clustering_iteration) {
            // centroid_partials, then merge_centroids
            host.region(team_chunks, [&](uint32_t t, uint32_t team) {
                Range<uint64_t> chunks = static_split<uint64_t>(s.num_chunks, team, t);
                for (uint64_t c = chunks.begin; c < chunks.end; ++c) {
                    const uint64_t start = s.chunk_start(c), rows = s.chunk_rows(c);
                    entries.sgemm('N', 'T', blas_int(d), blas_int(K), blas_int(rows), 1.0f,
                                  a.Z + start * d, blas_int(d), a.R + start * K, blas_int(K),
                                  0.0f, x.Y_chunk.get() + c * K * d, blas_int(d));
                }
            });
            host.region(capped(K), [&](uint32_t t, uint32_t team) {
                Range<uint64_t> clusters = static_split<uint64_t>(K, team, t);
                for (uint64_t k = clusters.begin; k < clusters.end; ++k) {
                    float* y = a.Y + k * d;
                    std::fill(y, y + d, 0.0f);
                    for (uint64_t c = 0; c < s.num_chunks; ++c) {
                        const float* part = x.Y_chunk.get() + (c * K + k) * d;
                        for (uint64_t j = 0; j < d; ++j) y[j] += part[j];
                    }
                    float ss = 0.0f;
                    for (uint64_t j = 0; j < d; ++j) ss += y[j] * y[j];
                    float scale = reciprocal_sqrt(ss);
                    for (uint64_t j = 0; j < d; ++j) y[j] *= scale;
                }
            });

            // Blocks of the visiting order, one after another.
            for (uint64_t block_start = 0; block_start < N; block_start += s.block_size) {
                const uint64_t block_end = std::min(block_start + s.block_size, N);
                const uint64_t block_chunks = (block_end - block_start + s.chunk_size - 1) /
                                              s.chunk_size;
                // update_block_assignments
                host.region(
                    static_cast<uint32_t>(std::min<uint64_t>(team_chunks, block_chunks)),
                    [&](uint32_t t, uint32_t team) {
                        Range<uint64_t> chunks = static_split<uint64_t>(block_chunks, team, t);
                        float* dist = x.distances.get() + t * x.objective_group * x.slab_rows * K;
                        float* Zc = x.Z_chunk.get() + t * x.slab_rows * d;
                        for (uint64_t c = chunks.begin; c < chunks.end; ++c) {
                            const uint64_t first = block_start + c * s.chunk_size;
                            const uint64_t rows = std::min(s.chunk_size, block_end - first);
                            float* R_sums = x.R_sums.get() + c * K;
                            float* delta_O = x.delta_O.get() + c * BK;
                            float* delta_E = x.delta_E.get() + c * BK;
                            float* ratio = x.ratio.get() + c * BK;
                            float* factors = x.factors.get() + c * BK;
                            std::fill(R_sums, R_sums + K, 0.0f);
                            std::fill(delta_O, delta_O + BK, 0.0f);
                            for (uint64_t i = 0; i < rows; ++i) {
                                if (i + gather_ahead < rows) {
                                    const uint64_t later = x.cell_order[first + i + gather_ahead];
                                    detail::prefetch_row(a.Z + later * d, d);
                                    detail::prefetch_row(a.R + later * K, K);
                                }
                                const uint64_t cell = x.cell_order[first + i];
                                const float* z = a.Z + cell * d;
                                std::copy(z, z + d, Zc + i * d);
                                const float* r = a.R + cell * K;
                                float* o = delta_O + uint64_t{a.batch_labels[cell]} * K;
                                for (uint64_t k = 0; k < K; ++k) {
                                    R_sums[k] += r[k];
                                    o[k] -= r[k];
                                }
                            }
                            for (uint64_t b = 0; b < B; ++b) {
                                const float theta_b = x.theta_batch[b];
                                for (uint64_t k = 0; k < K; ++k) {
                                    const uint64_t bk = b * K + k;
                                    float m = x.Pr_b[b] * R_sums[k];
                                    float E1 = x.E[bk] - m;
                                    float O1 = x.O[bk] + delta_O[bk];
                                    double f = diversity_factor(E1, O1, theta_b);
                                    factors[bk] = static_cast<float>(f);
                                    ratio[bk] = static_cast<float>(
                                        f * static_cast<double>(exp_neg_two_over_sigma));
                                    delta_E[bk] = -m;
                                }
                            }
                            entries.sgemm('T', 'N', blas_int(K), blas_int(rows), blas_int(d),
                                          two_over_sigma, a.Y, blas_int(d), Zc, blas_int(d),
                                          0.0f, dist, blas_int(K));
                            std::fill(R_sums, R_sums + K, 0.0f);
                            for (uint64_t i = 0; i < rows; ++i) {
                                const uint64_t cell = x.cell_order[first + i];
                                const uint64_t b = a.batch_labels[cell];
                                float* r = a.R + cell * K;
                                updated_assignment(dist + i * K, ratio + b * K, factors + b * K,
                                                   two_over_sigma, r, K);
                                float* o = delta_O + b * K;
                                for (uint64_t k = 0; k < K; ++k) {
                                    R_sums[k] += r[k];
                                    o[k] += r[k];
                                }
                            }
                            for (uint64_t b = 0; b < B; ++b)
                                for (uint64_t k = 0; k < K; ++k)
                                    delta_E[b * K + k] += x.Pr_b[b] * R_sums[k];
                        }
                    });
                // merge_block_deltas
                for (uint64_t c = 0; c < block_chunks; ++c) {
                    const float* dE = x.delta_E.get() + c * BK;
                    const float* dO = x.delta_O.get() + c * BK;
                    for (uint64_t i = 0; i < BK; ++i) {
                        x.E[i] += dE[i];
                        x.O[i] += dO[i];
                    }
                }
            }

            const bool last = clustering_iteration == p.max_clustering_iterations;
            if (p.early_stopping || last) {
                objective_partials();
                objective = totals();
            }
            host.acquire();
            host.check_signals();
            if (p.early_stopping && p.verbose)
                host.print(clustering_line(clustering_iteration, objective));
            host.release();
            if (p.early_stopping &&
                window.converged(clustering_iteration, objective.objective,
                                 p.clustering_tolerance))
                break;
        }

        // Correction: one ridge regression per cluster, then every row of Z rewritten.
        const uint64_t n = B + 1;
        std::fill(x.inv_cov_2.get(), x.inv_cov_2.get() + n * n, 0.0f);
        for (uint64_t b = 0; b < n; ++b) x.inv_cov_2[b * n + b] = 1.0f;
        // Per group of clusters: the chunks' R-weighted sums of PCs per batch (one pass over the
        // cells for the group), their merge in chunk order, then each cluster's ridge inverse
        // and coefficients in cluster order. Every cluster's sums are formed exactly as they
        // would be alone. A chunk's sums are held as [cluster][batch][component].
        const uint64_t bd = B * d;
        const uint64_t slab = d * n;
        for (uint64_t k0 = 0; k0 < K; k0 += x.cluster_group) {
            const uint64_t g = std::min(x.cluster_group, K - k0);
            const uint64_t chunk_sums = x.cluster_group * bd;
            // scaled_pcs_partials
            host.region(team_chunks, [&](uint32_t t, uint32_t team) {
                Range<uint64_t> chunks = static_split<uint64_t>(s.num_chunks, team, t);
                uint32_t* cells = x.batch_cells.get() + t * x.slab_rows;
                for (uint64_t c = chunks.begin; c < chunks.end; ++c) {
                    const uint64_t start = s.chunk_start(c), rows = s.chunk_rows(c);
                    float* sums = x.R_scaled_PCs_chunk.get() + c * chunk_sums;
                    for (uint64_t b = 0; b < B; ++b) {
                        uint64_t count = 0;
                        for (uint64_t i = start; i < start + rows; ++i)
                            if (a.batch_labels[i] == b) cells[count++] = static_cast<uint32_t>(i);
                        for (uint64_t kk = 0; kk < g; ++kk)
                            detail::weighted_row_sums(cells, count, a.PCs, d, a.R + k0 + kk, K,
                                                      sums + kk * bd + b * d);
                    }
                }
            });
            // merge_scaled_pcs: per (cluster, batch), every component summed over the chunks in
            // chunk order.
            host.region(capped(g * B), [&](uint32_t t, uint32_t team) {
                Range<uint64_t> items = static_split<uint64_t>(g * B, team, t);
                float* acc = x.row_scratch.get() + t * d;
                for (uint64_t item = items.begin; item < items.end; ++item) {
                    const uint64_t kk = item / B, b = item % B;
                    std::fill(acc, acc + d, 0.0f);
                    const float* part = x.R_scaled_PCs_chunk.get() + kk * bd + b * d;
                    for (uint64_t c = 0; c < s.num_chunks; ++c, part += chunk_sums)
                        for (uint64_t j = 0; j < d; ++j) acc[j] += part[j];
                    float* column = x.R_scaled_PCs.get() + kk * slab + b;
                    for (uint64_t j = 0; j < d; ++j) column[j * n] = acc[j];
                }
            });
            for (uint64_t kk = 0; kk < g; ++kk) {
                const uint64_t k = k0 + kk;
                float* sums = x.R_scaled_PCs.get() + kk * slab;
                for (uint64_t j = 0; j < d; ++j)
                    finish_scaled_pcs_column(s, k, x.N_b.get(), x.O.get(), sums + j * n);
                bool has_regression =
                    build_inv_cov(entries, s, k, p.alpha, x.E.get(), x.O.get(), x.N_b.get(),
                                  x.inv_cov_2.get(), x.inv_cov_1.get(), x.inv_cov.get());
                cluster_coefficients(entries, s, has_regression, sums, x.inv_cov.get(),
                                     x.W.get() + k * n * d);
            }
        }
        // apply_correction
        host.region(capped(N), [&](uint32_t t, uint32_t team) {
            Range<uint64_t> cells = static_split<uint64_t>(N, team, t);
            correct_cells(s, a.PCs, a.R, a.batch_labels, x.W.get(), a.Z, cells.begin, cells.end);
        });

        host.acquire();
        if (p.verbose) host.print(iteration_line(iteration, p.max_iterations, objective));
        if (outer_converged(prev_objective, objective.objective, p.tolerance)) {
            if (p.verbose) host.print(convergence_line(iteration));
            return;
        }
        host.check_signals();
        host.release();
        host.normalize_rows(a.Z, N, d, num_threads);
        prev_objective = objective.objective;
        if (iteration == p.max_iterations) break;
    }
    host.acquire();
    if (p.verbose) host.print(failure_line(p.max_iterations));
}

}  // namespace tamul::kern::harmonize
