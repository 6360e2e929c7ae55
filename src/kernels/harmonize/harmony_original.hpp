/*
 * Runs Harmony's alternation of soft clustering and linear correction over every cell in a single
 * pass order. Cells get soft assignments R from their scaled similarity to the centroids Y. Per
 * batch and cluster, the code keeps an observed mass O (the sum of R over that batch's cells) and
 * an expected mass E (total cluster mass times the batch weight Pr_b). Each outer iteration runs
 * clustering passes that recompute Y and then update R block by block in a shuffled order, keeping
 * O and E in step with R. A correction step then builds per-cluster coefficients W and rewrites Z
 * from the PCs. The lock is held throughout except around that correction step.
 */
#pragma once
// Harmony in its serial reference form: the same formulas as the chunked form, written as plain
// sequential loops with single running accumulators over all cells. A block's whole old mass
// leaves E and O before any of its cells is updated, and O follows each cell in place.
//
// Host: as for the chunked form (kernels/harmonize/harmony.hpp), without regions; the lock is
// held throughout except around each correction step.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <typeinfo>
#include <string>

#include "kernels/common/span.hpp"
#include "kernels/harmonize/common.hpp"
#include "kernels/harmonize/rows.hpp"

namespace tamul::kern::harmonize {

// Raised when the diversity factor's power is not real (only a negative base makes it so); a
// failed conversion, so the caller sees a TypeError.
struct ComplexFactor : std::bad_cast {
    const char* what() const noexcept override {
        return "the diversity factor is a complex value with a non-zero imaginary part, which "
               "cannot be converted to a real number";
    }
};

// Requires: as harmony(), with N < 2^31 (one product spans all cells).
// Lock: held on entry and on return (also when it throws).
template <class Host>
void harmony_original(const Entries& entries,
                      const Arrays& a,
                      const Sizes& s,
                      const Params& p,
                      Host& host) {
    const uint64_t N = s.N, d = s.d, K = s.K, B = s.B;
    const uint64_t BK = B * K;
    // sgemm takes int dimensions, so K and d are narrowed here; the centroid product below also
    // passes N as an int.
    const int iK = static_cast<int>(K), id = static_cast<int>(d);
    uint64_t state = entries.srand(p.seed);

    // At most one chunk or one block of rows is in use at a time.
    const uint64_t distance_rows = std::max(s.chunk_capacity(), s.block_size);
    Buffer<uint32_t> N_b, cell_order;
    Buffer<float> Pr_b, theta_batch, cluster_diversity_penalty, R_sums, distances, E, O, diversity,
        Z_block, ratio, factors, inv_cov_2, inv_cov_1, inv_cov, R_scaled_PCs, W;
    const uint64_t n = B + 1;
    N_b.allocate(B);
    cell_order.allocate(N);
    Pr_b.allocate(B);
    theta_batch.allocate(B);
    cluster_diversity_penalty.allocate(K);
    R_sums.allocate(K);
    distances.allocate(checked_count(distance_rows, K));
    E.allocate(checked_count(B, K));
    O.allocate(BK);
    diversity.allocate(BK);
    Z_block.allocate(checked_count(s.block_size, d));
    ratio.allocate(BK);
    factors.allocate(BK);
    // n is one more than the batch count; the correction matrices are n by n, and R_scaled_PCs and
    // W use n per PC dimension.
    inv_cov_2.allocate(checked_count(n, n));
    inv_cov_1.allocate(n * n);
    inv_cov.allocate(n * n);
    R_scaled_PCs.allocate(checked_count(d, n));
    W.allocate(checked_count(K, n, d));

    entries.bin_count(Span<const uint32_t>{a.batch_labels, N}, Span<uint32_t>{N_b.get(), B}, 1);
    uint64_t counted = 0;
    for (uint64_t b = 0; b < B; ++b) counted += N_b[b];
    // A total other than N means not every cell was counted into a batch, so the run stops before
    // any assignment is written.
    if (counted != N) throw std::bad_alloc();
    batch_weights(s, p, N_b.get(), Pr_b.get(), theta_batch.get());
    // For example, sigma = 0.1 gives 20, which scales every dot product before exponentiation.
    const float two_over_sigma = 2.0f / p.sigma;

    // Initial assignments, masses and objective, one accumulator each across all cells.
    std::fill(R_sums.get(), R_sums.get() + K, 0.0f);
    std::fill(O.get(), O.get() + BK, 0.0f);
    float kmeans_sum = 0.0f, entropy_sum = 0.0f;
    // The chunks cover all cells; for example, N = 10 with chunk_size = 4 gives 4, 4 and 2 rows.
    for (uint64_t start = 0; start < N; start += s.chunk_size) {
        const uint64_t rows = std::min(s.chunk_size, N - start);
        // Computes Y^T times the chunk's Z columns: K dot products per cell, stored so that cell
        // i's row starts at i*K.
        entries.sgemm('T', 'N', iK, static_cast<int>(rows), id, 1.0f, a.Y, id, a.Z + start * d, id,
                      0.0f, distances.get(), iK);
        for (uint64_t i = 0; i < rows; ++i) {
            const uint64_t cell = start + i;
            const float* xi = distances.get() + i * K;
            float* r = a.R + cell * K;
            initial_assignment(xi, r, K, two_over_sigma);
            // The batch label is widened before the multiply so the O row offset cannot overflow
            // 32 bits.
            float* o = O.get() + uint64_t{a.batch_labels[cell]} * K;
            for (uint64_t k = 0; k < K; ++k) {
                R_sums[k] += r[k];
                o[k] += r[k];
            }
            objective_terms(xi, r, K, kmeans_sum, entropy_sum);
        }
    }
    // E[b][k] is cluster k's total mass over all cells, scaled by batch b's weight.
    for (uint64_t b = 0; b < B; ++b)
        for (uint64_t k = 0; k < K; ++k) E[b * K + k] = R_sums[k] * Pr_b[b];
    auto totals = [&](float S1, float S2) {
        return objective_totals(entries, s, S1, S2, p.sigma, E.get(), O.get(), theta_batch.get(),
                                diversity.get(), cluster_diversity_penalty.get());
    };
    // This initial objective uses Y before its rows are normalized on the next line.
    Objective objective = totals(kmeans_sum, entropy_sum);
    float prev_objective = objective.objective;
    normalize_rows_range(a.Y, a.Y, d, 0, K);
    // The shuffled order is drawn once and reused by every clustering pass.
    shuffle_cells(entries, &state, cell_order.get(), N);
    if (p.verbose) host.print(initialization_line(objective));
    host.check_signals();

    const float exp_neg_two_over_sigma = std::exp(-two_over_sigma);
    // The check against zero stops the loop if the counter wraps when max_iterations is the
    // largest uint32_t.
    for (uint32_t iteration = 1; iteration <= p.max_iterations && iteration != 0; ++iteration) {
        // A fresh window each outer iteration, so early stopping judges only this iteration's
        // clustering passes.
        ClusteringWindow window;
        for (uint32_t clustering_iteration = 1;
             clustering_iteration <= p.max_clustering_iterations && clustering_iteration != 0;
             ++clustering_iteration) {
            // Centroids from all cells, rows scaled by a true square root.
            entries.sgemm('N', 'T', id, iK, static_cast<int>(N), 1.0f, a.Z, id, a.R, iK, 0.0f,
                          a.Y, id);
            for (uint64_t k = 0; k < K; ++k) {
                float* y = a.Y + k * d;
                float ss = 0.0f;
                for (uint64_t j = 0; j < d; ++j) ss += y[j] * y[j];
                float inv = 1.0f / std::sqrt(ss);
                for (uint64_t j = 0; j < d; ++j) y[j] *= inv;
            }

            for (uint64_t block_start = 0; block_start < N; block_start += s.block_size) {
                const uint64_t block_end = std::min(block_start + s.block_size, N);
                const uint64_t rows = block_end - block_start;
                std::fill(R_sums.get(), R_sums.get() + K, 0.0f);
                // The block's old mass leaves O, and its per-cluster sum is gathered for E. Its Z
                // rows are copied into one contiguous buffer for the product below.
                for (uint64_t j = block_start; j < block_end; ++j) {
                    const uint64_t cell = cell_order[j];
                    const float* r = a.R + cell * K;
                    float* o = O.get() + uint64_t{a.batch_labels[cell]} * K;
                    for (uint64_t k = 0; k < K; ++k) {
                        o[k] -= r[k];
                        R_sums[k] += r[k];
                    }
                    std::copy(a.Z + cell * d, a.Z + (cell + 1) * d,
                              Z_block.get() + (j - block_start) * d);
                }
                // E drops this block's share before the factors are taken, so the factors reflect
                // only the cells outside the block.
                for (uint64_t b = 0; b < B; ++b)
                    for (uint64_t k = 0; k < K; ++k) E[b * K + k] -= Pr_b[b] * R_sums[k];
                // The scale 2/sigma is applied inside the product, so distances already hold the
                // scaled similarities.
                entries.sgemm('T', 'N', iK, static_cast<int>(rows), id, two_over_sigma, a.Y, id,
                              Z_block.get(), id, 0.0f, distances.get(), iK);
                for (uint64_t b = 0; b < B; ++b) {
                    for (uint64_t k = 0; k < K; ++k) {
                        const uint64_t bk = b * K + k;
                        double imaginary = 0.0;
                        double f = diversity_factor(E[bk], O[bk], theta_batch[b], &imaginary);
                        // A NaN imaginary part is let through; only a definite non-zero one makes
                        // the factor unusable.
                        if (imaginary != 0.0 && !std::isnan(imaginary)) throw ComplexFactor();
                        factors[bk] = static_cast<float>(f);
                        // The factor is multiplied in double, then stored as float alongside the
                        // factor itself; updated_assignment reads both for the cell's batch.
                        ratio[bk] =
                            static_cast<float>(f * static_cast<double>(exp_neg_two_over_sigma));
                    }
                }
                // The sum is reset so it can collect the block's new mass for E.
                std::fill(R_sums.get(), R_sums.get() + K, 0.0f);
                for (uint64_t j = block_start; j < block_end; ++j) {
                    const uint64_t cell = cell_order[j];
                    const uint64_t b = a.batch_labels[cell];
                    float* r = a.R + cell * K;
                    updated_assignment(distances.get() + (j - block_start) * K,
                                       ratio.get() + b * K, factors.get() + b * K,
                                       two_over_sigma, r, K);
                    float* o = O.get() + b * K;
                    for (uint64_t k = 0; k < K; ++k) {
                        R_sums[k] += r[k];
                        o[k] += r[k];
                    }
                }
                // Adding the new mass back leaves E and O consistent with R again before the next
                // block.
                for (uint64_t b = 0; b < B; ++b)
                    for (uint64_t k = 0; k < K; ++k) E[b * K + k] += R_sums[k] * Pr_b[b];
            }
            host.check_signals();

            // Otherwise the objective is not recomputed, and the printed and compared value stays
            // from an earlier computation.
            if (p.early_stopping || clustering_iteration == p.max_clustering_iterations) {
                float S1 = 0.0f, S2 = 0.0f;
                for (uint64_t start = 0; start < N; start += s.chunk_size) {
                    const uint64_t rows = std::min(s.chunk_size, N - start);
                    entries.sgemm('T', 'N', iK, static_cast<int>(rows), id, 1.0f, a.Y, id,
                                  a.Z + start * d, id, 0.0f, distances.get(), iK);
                    for (uint64_t i = 0; i < rows; ++i)
                        objective_terms(distances.get() + i * K, a.R + (start + i) * K, K, S1, S2);
                }
                objective = totals(S1, S2);
            }
            if (p.early_stopping) {
                if (p.verbose) host.print(clustering_line(clustering_iteration, objective));
                if (window.converged(clustering_iteration, objective.objective,
                                     p.clustering_tolerance))
                    break;
            }
        }

        // Correction, without the lock.
        std::fill(inv_cov_2.get(), inv_cov_2.get() + n * n, 0.0f);
        for (uint64_t b = 0; b < n; ++b) inv_cov_2[b * n + b] = 1.0f;
        host.release();
        for (uint64_t k = 0; k < K; ++k) {
            // When this returns false, R_scaled_PCs is not rebuilt, and cluster_coefficients is
            // told so through has_regression.
            bool has_regression = build_inv_cov(entries, s, k, p.alpha, E.get(), O.get(), N_b.get(),
                                                inv_cov_2.get(), inv_cov_1.get(), inv_cov.get());
            if (has_regression) {
                std::fill(R_scaled_PCs.get(), R_scaled_PCs.get() + d * n, 0.0f);
                for (uint64_t i = 0; i < N; ++i) {
                    const uint64_t b = a.batch_labels[i];
                    const float r = a.R[i * K + k];
                    const float* pcs = a.PCs + i * d;
                    // Column b of row j accumulates PC j weighted by R over batch b's cells; the
                    // last column of each row is left to finish_scaled_pcs_column.
                    for (uint64_t j = 0; j < d; ++j) R_scaled_PCs[j * n + b] += pcs[j] * r;
                }
                for (uint64_t j = 0; j < d; ++j)
                    finish_scaled_pcs_column(s, k, N_b.get(), O.get(), R_scaled_PCs.get() + j * n);
            }
            cluster_coefficients(entries, s, has_regression, R_scaled_PCs.get(), inv_cov.get(),
                                 W.get() + k * n * d);
        }
        // Every cell's Z is rewritten from its PCs, its R and W.
        correct_cells(s, a.PCs, a.R, a.batch_labels, W.get(), a.Z, 0, N);
        // The lock is taken back before printing, signal checks or returning.
        host.acquire();

        if (p.verbose) host.print(iteration_line(iteration, p.max_iterations, objective));
        // On convergence the function returns before the normalization below, so Z keeps the
        // values written by correct_cells.
        if (outer_converged(prev_objective, objective.objective, p.tolerance)) {
            if (p.verbose) host.print(convergence_line(iteration));
            return;
        }
        host.check_signals();
        // Z rows are normalized so the next iteration's centroids and similarities use unit-length
        // cells.
        normalize_rows_range(a.Z, a.Z, d, 0, N);
        prev_objective = objective.objective;
        // Leaving here, before the increment, keeps the counter from passing max_iterations.
        if (iteration == p.max_iterations) break;
    }
    // Reached only when no outer iteration converged.
    if (p.verbose) host.print(failure_line(p.max_iterations));
}

}  // namespace tamul::kern::harmonize
