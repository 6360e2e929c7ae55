#pragma once
// k-means|| seeding: init iterations of oversampling build a list of candidate cells, every cell
// is assigned to its nearest candidate, and a weighted k-means++ pass over the candidates picks
// the centres.
//
// Written once over the Runner of lloyd.hpp (team, region, check_signals). Every random stream
// belongs to one cell (or to the calling thread), per-worker candidate lists are joined in worker
// order, and every float32 total is summed on the calling thread in index order, so the team
// size never changes the centres: the serial form is the same code with a team of one.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "kernels/common/span.hpp"
#include "kernels/kmeans/common.hpp"

namespace tamul::kern::kmeans {

struct BarbarParams {
    float oversampling_factor = 0.0f;
    uint32_t num_init_iterations = 0;
    uint64_t num_cells = 0;
    uint32_t num_clusters = 0;
    uint32_t num_dimensions = 0;
    uint32_t chunk_size = 0;
    uint64_t seed = 0;
};

// Below this many float operations a per-candidate loop runs on the calling thread: the
// reduction starts one such loop per centre, and a region costs more than the loop itself.
inline constexpr uint64_t min_region_work = uint64_t{1} << 22;

// Cells [begin, end) of worker t among `count` for the sampling passes: floor(n t / T) onwards.
inline Range<uint64_t> proportional_range(uint64_t n, uint32_t count, uint32_t t) {
    // n < 2^32 and t <= count < 2^32, so the products fit in 64 bits.
    return {n * t / count, n * (uint64_t{t} + 1) / count};
}

// Reservation of a candidate list: the truncation of `expected`, clamped to [0, cap] first so
// that the conversion is always defined.
inline uint64_t clamped_reservation(double expected, uint64_t cap) {
    if (!(expected > 0.0)) return 0;
    if (expected >= static_cast<double>(cap)) return cap;
    return static_cast<uint64_t>(expected);
}

// Writes num_clusters centres into `centroids`; `min_distances` is working storage.
// Throws std::invalid_argument with the module's messages for degenerate data, and whatever the
// runner throws. Requires: 1 <= num_clusters <= num_cells < 2^32, num_dimensions >= 1,
// chunk_size >= 1, oversampling_factor > 0.
template <class Runner>
void kmeans_barbar_init(const Entries& entries,
                        const BarbarParams& p,
                        const float* X,        // in: num_cells x d
                        float* centroids,      // out: num_clusters x d
                        float* min_distances,  // scratch: num_cells
                        Runner& runner) {
    const uint64_t n = p.num_cells;
    const uint64_t d = p.num_dimensions;
    const uint32_t team = runner.team();
    const uint64_t block_rows = std::min<uint64_t>(p.chunk_size, n);
    const uint32_t num_chunks = static_cast<uint32_t>((n + p.chunk_size - 1) / p.chunk_size);
    // Loops whose items are independent and that use no per-worker scratch: the split cannot
    // change a result, so small ones skip the region.
    auto items_region = [&](uint64_t work, auto&& body) {
        if (work < min_region_work) body(0u, 1u);
        else runner.region(body);
    };
    // Positions in the candidate list are kept as uint32.
    constexpr uint64_t max_candidates = std::numeric_limits<uint32_t>::max();

    const float l = static_cast<float>(p.num_clusters) * p.oversampling_factor;
    std::vector<uint32_t> candidates;
    candidates.reserve(clamped_reservation(
        static_cast<double>(p.num_init_iterations) * 1.25 * static_cast<double>(l), n));

    uint64_t first_state = entries.srand(p.seed - 1);
    candidates.push_back(entries.randint(static_cast<uint32_t>(n), &first_state));

    auto check_total = [](float total) {
        if (!std::isfinite(total)) throw std::invalid_argument(non_finite_message());
    };

    // Distances to the first candidate, and the norms used by every later update.
    std::vector<float> norms(n);
    {
        const float* first = X + uint64_t{candidates[0]} * d;
        runner.region([&](uint32_t w, uint32_t count) {
            Range<uint64_t> r = static_split<uint64_t>(n, count, w);
            for (uint64_t i = r.begin; i < r.end; ++i) {
                min_distances[i] = squared_distance(X + i * d, first, p.num_dimensions);
                norms[i] = squared_norm(X + i * d, p.num_dimensions);
            }
        });
    }
    float total = sum_in_order(min_distances, n);
    check_total(total);
    if (total <= 0.0f) throw std::invalid_argument(same_loadings_message());
    float scale = l / total;

    // One sampling pass: cell i draws from its own stream seed + offset(i) and is taken when the
    // draw is at most scale x its distance. Returns the number of cells taken.
    std::vector<std::vector<uint32_t>> worker_candidates(team);
    {
        uint64_t per_worker = clamped_reservation(static_cast<double>(l) * 1.25 / team, n);
        for (auto& wc : worker_candidates) wc.reserve(per_worker);
    }
    auto sample = [&](auto offset_of) {
        runner.region([&](uint32_t w, uint32_t count) {
            std::vector<uint32_t>& mine = worker_candidates[w];
            mine.clear();
            Range<uint64_t> r = proportional_range(n, count, w);
            for (uint64_t i = r.begin; i < r.end; ++i) {
                uint64_t state = entries.srand(p.seed + offset_of(i));
                float u = entries.random_uniform(&state);
                if (u <= scale * min_distances[i]) {
                    mine.push_back(static_cast<uint32_t>(i));
                    min_distances[i] = 0.0f;
                }
            }
        });
        uint64_t taken = 0;
        for (const auto& wc : worker_candidates) taken += wc.size();
        if (candidates.size() + taken > max_candidates)
            throw std::overflow_error("k-means|| seeding took more candidates than it can number");
        for (const auto& wc : worker_candidates)
            candidates.insert(candidates.end(), wc.begin(), wc.end());
        return taken;
    };

    sample([](uint64_t i) { return i; });
    std::vector<uint32_t> nearest(n, 0);
    for (uint64_t k = 1; k < candidates.size(); ++k)
        nearest[candidates[k]] = static_cast<uint32_t>(k);

    std::vector<float> chunk_sums(num_chunks);
    std::vector<float> new_coordinates;
    std::vector<float> new_norms;
    std::vector<std::vector<float>> worker_tiles(team);
    uint64_t first_new = 1;
    uint32_t r = 1;
    for (;;) {
        // Distance update by the candidates taken since the last one.
        if (candidates.size() > first_new) {
            const uint64_t q = candidates.size() - first_new;
            if (q > static_cast<uint64_t>(std::numeric_limits<int>::max()))
                throw std::overflow_error(
                    "k-means|| seeding took more candidates at once than BLAS can take");
            new_coordinates.resize(checked_count(q, d));
            new_norms.resize(q);
            for (auto& tile : worker_tiles) tile.resize(checked_count(block_rows, q));
            items_region(q * d, [&](uint32_t w, uint32_t count) {
                Range<uint64_t> rq = static_split<uint64_t>(q, count, w);
                for (uint64_t j = rq.begin; j < rq.end; ++j) {
                    uint64_t cell = candidates[first_new + j];
                    std::memcpy(new_coordinates.data() + j * d, X + cell * d, d * sizeof(float));
                    new_norms[j] = norms[cell];
                }
            });
            const uint32_t first = static_cast<uint32_t>(first_new);
            runner.region([&](uint32_t w, uint32_t count) {
                float* tile = worker_tiles[w].data();
                Range<uint32_t> rc = static_split<uint32_t>(num_chunks, count, w);
                for (uint32_t c = rc.begin; c < rc.end; ++c) {
                    uint64_t start = uint64_t{c} * p.chunk_size;
                    uint64_t rows = std::min<uint64_t>(p.chunk_size, n - start);
                    for (uint64_t row = 0; row < rows; ++row)
                        std::memcpy(tile + row * q, new_norms.data(), q * sizeof(float));
                    entries.sgemm('T', 'N', static_cast<int>(q), static_cast<int>(rows),
                                  static_cast<int>(d), -2.0f, new_coordinates.data(),
                                  static_cast<int>(d), X + start * d, static_cast<int>(d), 1.0f,
                                  tile, static_cast<int>(q));
                    float chunk_sum = 0.0f;
                    for (uint64_t row = 0; row < rows; ++row) {
                        uint64_t i = start + row;
                        const float* t = tile + row * q;
                        float best = min_distances[i] - norms[i];
                        uint64_t j;
                        // A cell no new candidate beats keeps its nearest one.
                        if (scan_row(t, q, best, j)) nearest[i] = first + static_cast<uint32_t>(j);
                        min_distances[i] = best + norms[i];
                        chunk_sum += min_distances[i];
                    }
                    chunk_sums[c] = chunk_sum;
                }
            });
            total = sum_in_order(chunk_sums.data(), num_chunks);
            check_total(total);
            scale = l / total;
            first_new = candidates.size();
        }

        // Sampling for init iteration r: cell i uses the stream of seed + (i r mod 2^32).
        uint64_t taken = sample([r](uint64_t i) {
            return uint64_t{static_cast<uint32_t>(static_cast<uint32_t>(i) * r)};
        });
        for (uint64_t k = first_new; k < candidates.size(); ++k)
            nearest[candidates[k]] = static_cast<uint32_t>(k);
        runner.check_signals();
        if (taken == 0 && total <= 0.0f)
            throw std::invalid_argument(distinct_loadings_message(p.num_clusters));
        ++r;
        if ((r == p.num_init_iterations && candidates.size() >= p.num_clusters) ||
            candidates.size() >= n)
            break;
    }

    // Weights: how many cells have each candidate as their nearest.
    const uint64_t m = candidates.size();
    std::vector<uint32_t> weights(m, 0);
    std::vector<std::vector<uint32_t>> worker_weights(team - 1, std::vector<uint32_t>(m, 0));
    runner.region([&](uint32_t w, uint32_t count) {
        uint64_t per = (n + count - 1) / count;
        uint64_t begin = std::min<uint64_t>(uint64_t{w} * per, n);
        uint64_t end = w + 1 == count ? n : std::min<uint64_t>(begin + per, n);
        uint32_t* target = w + 1 == count ? weights.data() : worker_weights[w].data();
        for (uint64_t i = begin; i < end; ++i) ++target[nearest[i]];
    });
    for (const auto& ww : worker_weights)
        for (uint64_t j = 0; j < m; ++j) weights[j] += ww[j];

    // Weighted k-means++ over the candidates, with one generator on the calling thread.
    uint64_t state = entries.srand(p.seed - 2);
    uint64_t chosen = entries.randint(static_cast<uint32_t>(m), &state);
    std::memcpy(centroids, X + uint64_t{candidates[chosen]} * d, d * sizeof(float));
    if (p.num_clusters == 1) return;

    // Weighted distances to the nearest chosen centre, one per candidate.
    std::vector<float> weighted_distances(m);
    items_region(m * d, [&](uint32_t w, uint32_t count) {
        Range<uint64_t> rm = static_split<uint64_t>(m, count, w);
        for (uint64_t j = rm.begin; j < rm.end; ++j)
            weighted_distances[j] = static_cast<float>(weights[j]) *
                                    squared_distance(X + uint64_t{candidates[j]} * d, centroids,
                                                     p.num_dimensions);
    });
    total = sum_in_order(weighted_distances.data(), m);
    for (uint32_t c = 1; c < p.num_clusters; ++c) {
        float inverse = 1.0f / total;
        float u = entries.random_uniform(&state);
        chosen = m - 1;
        for (uint64_t j = 0; j < m; ++j) {
            u = u - inverse * weighted_distances[j];
            if (u < 0.0f) {
                chosen = j;
                break;
            }
        }
        weighted_distances[chosen] = 0.0f;
        float* centre = centroids + uint64_t{c} * d;
        std::memcpy(centre, X + uint64_t{candidates[chosen]} * d, d * sizeof(float));
        if (c + 1 == p.num_clusters) break;
        items_region(m * d, [&](uint32_t w, uint32_t count) {
            Range<uint64_t> rm = static_split<uint64_t>(m, count, w);
            for (uint64_t j = rm.begin; j < rm.end; ++j) {
                float v = static_cast<float>(weights[j]) *
                          squared_distance(X + uint64_t{candidates[j]} * d, centre,
                                           p.num_dimensions);
                if (!(v >= weighted_distances[j])) weighted_distances[j] = v;
            }
        });
        total = sum_in_order(weighted_distances.data(), m);
    }
}

}  // namespace tamul::kern::kmeans
