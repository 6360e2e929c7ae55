#pragma once
// Cluster-pruned nearest-neighbour search. The reference rows are grouped by k-means cluster;
// every query row first finds its nearest centroids (one distance block per chunk of queries and
// tile of centroids), then meets only the rows of those clusters. Inside a block of queries the
// queries are grouped by the cluster they search, so that one distance block per cluster and
// block covers all of them.
//
// Each row of the outputs is a max-heap (root at column 0) while it is built: a candidate enters
// only when strictly below the root, through the bound heap routines, and the bound heap sort
// finishes the row. Ties and the order among equal keys are therefore the heap routines' own.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <immintrin.h>
#include <limits>
#include <memory>
#include <new>

#include "kernels/common/native_abi.hpp"
#include "kernels/kmeans/common.hpp"

namespace tamul::kern::knn {

// The entry points of auxkit that the search uses, bound once at import.
struct Entries {
    abi::partial_distances_fn partial_distances = nullptr;
    abi::heap_sort_fn max_heap_sort = nullptr;
    abi::heap_replace_top_fn max_heap_replace_top = nullptr;
};

// Key of an empty heap slot: the largest finite float32 (0x7f7fffff).
inline constexpr float largest_float = std::numeric_limits<float>::max();

// Cluster id of a nearest-cluster slot that no centroid filled (a row whose every key is NaN or
// infinite); the search skips it.
inline constexpr uint32_t no_cluster = std::numeric_limits<uint32_t>::max();

// a * b elements of T, as a count an allocation can hold; otherwise out of memory, which it is.
template <class T>
inline uint64_t scratch_count(uint64_t a, uint64_t b) {
    uint64_t n;
    if (__builtin_mul_overflow(a, b, &n) ||
        n > static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max()) / sizeof(T))
        throw std::bad_alloc();
    return n;
}

// Uninitialised scratch of `n` elements (every element is written before it is read).
template <class T>
inline std::unique_ptr<T[]> scratch(uint64_t n) {
    return std::make_unique_for_overwrite<T[]>(n == 0 ? 1 : n);
}

// One matrix of an output pair: rows `stride` elements apart, the first `width` of each used.
template <class T>
struct RowMatrix {
    T* data = nullptr;
    uint64_t stride = 0;
    T* row(uint64_t r) const { return data + r * stride; }
};

// Everything one search reads and writes, with its sizes. `self` is the self search: queries are
// the reference rows, ids are cell numbers from sorted_order and a query's own row is no
// candidate; otherwise the cross search: ids are positions in the reference.
struct Problem {
    // Queries.
    const float* queries = nullptr;      // num_rows x num_dimensions
    const float* query_norms = nullptr;  // num_rows
    uint64_t num_rows = 0;
    // Reference, grouped by cluster.
    const float* X = nullptr;                 // cluster_offsets[num_clusters] x num_dimensions
    const float* cell_norms = nullptr;        // cluster_offsets[num_clusters]
    const uint32_t* cluster_offsets = nullptr;  // num_clusters + 1
    const uint32_t* sorted_order = nullptr;   // self search only
    bool self = false;
    const float* centroids = nullptr;         // num_clusters x num_dimensions
    const float* centroid_norms = nullptr;    // num_clusters
    uint32_t num_clusters = 0;
    uint32_t num_dimensions = 0;
    uint32_t max_cluster_size = 0;
    // Outputs.
    RowMatrix<float> centroid_distances;
    RowMatrix<uint32_t> nearest_clusters;
    RowMatrix<float> distances;
    RowMatrix<uint32_t> neighbors;
    // Sizes of the work.
    uint32_t num_neighbors = 0;
    uint32_t num_clusters_searched = 0;
    uint32_t chunk_size_kmeans = 0;
    uint32_t chunk_size_search = 0;
    uint32_t cluster_tile_size = 0;
    uint32_t num_chunks = 0;
    uint32_t num_blocks = 0;

    // Rows a chunk or a block ever holds: never more than there are queries.
    uint64_t chunk_rows_max() const { return std::min<uint64_t>(chunk_size_kmeans, num_rows); }
    uint64_t block_rows_max() const { return std::min<uint64_t>(chunk_size_search, num_rows); }
    // Scratch sizes of one worker, in elements.
    uint64_t tile_block_size() const {
        return scratch_count<float>(chunk_rows_max(), cluster_tile_size);
    }
    uint64_t pairs_size() const {
        return scratch_count<uint64_t>(block_rows_max(), num_clusters_searched);
    }
    uint64_t gather_size() const { return scratch_count<float>(block_rows_max(), num_dimensions); }
    uint64_t block_distances_size() const {
        return scratch_count<float>(block_rows_max(), max_cluster_size);
    }
};

// Squared norms of rows [begin, end) of M (d columns) into out, by the k-means routine, so that
// a row gives the same norm here as in the clustering.
// Requires: d >= 1.
inline void squared_row_norms(const float* M, uint32_t d, uint64_t begin, uint64_t end,
                              float* out) {  // out
    for (uint64_t r = begin; r < end; ++r) out[r] = kmeans::squared_norm(M + r * d, d);
}

// Nearest centroids of the queries of chunk `chunk`: each row's num_clusters_searched smallest
// keys ||c||^2 - 2 x.c, ascending, centroids seen in ascending number (a later equal key does not
// enter).
// Requires: centroid_norms complete; tile_block holds tile_block_size() floats;
// 1 <= num_clusters_searched <= num_clusters; BLAS sizes below 2^31.
inline void nearest_centroids_chunk(const Entries& e, const Problem& p, uint32_t chunk,
                                    float* tile_block) {  // scratch
    const uint64_t d = p.num_dimensions;
    const uint32_t m = p.num_clusters_searched;
    const uint32_t tile = p.cluster_tile_size;
    const uint64_t start = uint64_t{chunk} * p.chunk_size_kmeans;
    const uint32_t rows =
        static_cast<uint32_t>(std::min<uint64_t>(p.chunk_size_kmeans, p.num_rows - start));
    for (uint32_t r = 0; r < rows; ++r) {
        std::fill_n(p.centroid_distances.row(start + r), m, largest_float);
        std::fill_n(p.nearest_clusters.row(start + r), m, no_cluster);
    }
    for (uint64_t tile_start = 0; tile_start < p.num_clusters; tile_start += tile) {
        const uint32_t current =
            static_cast<uint32_t>(std::min<uint64_t>(tile, p.num_clusters - tile_start));
        e.partial_distances(p.queries + start * d, p.centroids + tile_start * d,
                            p.centroid_norms + tile_start, tile_block, rows, current, tile,
                            p.num_dimensions);
        for (uint32_t r = 0; r < rows; ++r) {
            const float* block_row = tile_block + uint64_t{r} * tile;
            float* keys = p.centroid_distances.row(start + r);
            uint32_t* ids = p.nearest_clusters.row(start + r);
            float worst = keys[0];
            for (uint32_t j = 0; j < current; ++j) {
                float key = block_row[j];
                if (key < worst) {
                    e.max_heap_replace_top(ids, keys, static_cast<uint32_t>(tile_start + j), key,
                                           m);
                    worst = keys[0];
                }
            }
        }
    }
    for (uint32_t r = 0; r < rows; ++r)
        e.max_heap_sort(p.nearest_clusters.row(start + r), p.centroid_distances.row(start + r),
                        m);
}

// Lanes of the screening test of the search.
inline constexpr uint32_t scan_lanes = 8;

// Whether any of query_norm + partial[0 .. scan_lanes) is strictly below `worst`, computed as
// the search computes each distance (an ordered comparison: NaN is never below).
inline bool any_below(const float* partial, float query_norm, float worst) {
#if defined(__AVX__)
    __m256 sums = _mm256_add_ps(_mm256_set1_ps(query_norm), _mm256_loadu_ps(partial));
    return _mm256_movemask_ps(_mm256_cmp_ps(sums, _mm256_set1_ps(worst), _CMP_LT_OQ)) != 0;
#else
    const __m128 norm = _mm_set1_ps(query_norm);
    const __m128 bound = _mm_set1_ps(worst);
    __m128 low = _mm_cmplt_ps(_mm_add_ps(norm, _mm_loadu_ps(partial)), bound);
    __m128 high = _mm_cmplt_ps(_mm_add_ps(norm, _mm_loadu_ps(partial + 4)), bound);
    return _mm_movemask_ps(_mm_or_ps(low, high)) != 0;
#endif
}

// Worker scratch of the search, sized for the worst case once and reused for every block.
struct SearchScratch {
    std::unique_ptr<uint64_t[]> pairs;
    std::unique_ptr<float[]> gathered;
    std::unique_ptr<float[]> block_distances;

    explicit SearchScratch(const Problem& p)
        : pairs(scratch<uint64_t>(p.pairs_size())),
          gathered(scratch<float>(p.gather_size())),
          block_distances(scratch<float>(p.block_distances_size())) {}
};

// Searches the queries of block `block_index` among the rows of their nearest clusters and leaves
// each query's num_neighbors nearest candidates in its rows of neighbors and distances,
// ascending. Slots no candidate reached keep largest_float and an unwritten id.
// Requires: nearest_clusters complete for the block's rows, entries below num_clusters or
// no_cluster; num_neighbors >= 1; BLAS sizes below 2^31.
inline void search_block(const Entries& e, const Problem& p, uint32_t block_index,
                         SearchScratch& s) {
    const uint64_t d = p.num_dimensions;
    const uint32_t m = p.num_clusters_searched;
    const uint32_t k = p.num_neighbors;
    const bool self = p.self;
    const uint64_t block_start = uint64_t{block_index} * p.chunk_size_search;
    const uint32_t num_in_block =
        static_cast<uint32_t>(std::min<uint64_t>(p.chunk_size_search, p.num_rows - block_start));

    for (uint32_t q = 0; q < num_in_block; ++q)
        std::fill_n(p.distances.row(block_start + q), k, largest_float);

    // Pair keys: cluster in the upper half, position in the block in the lower half; sorted, they
    // group the block's queries by cluster, in ascending position within each.
    uint64_t* pairs = s.pairs.get();
    const uint64_t num_pairs = uint64_t{num_in_block} * m;
    for (uint32_t q = 0; q < num_in_block; ++q) {
        const uint32_t* clusters = p.nearest_clusters.row(block_start + q);
        for (uint32_t j = 0; j < m; ++j)
            pairs[uint64_t{q} * m + j] = (uint64_t{clusters[j]} << 32) | q;
    }
    std::sort(pairs, pairs + num_pairs);

    uint64_t pair_index = 0;
    while (pair_index < num_pairs) {
        const uint32_t cluster = static_cast<uint32_t>(pairs[pair_index] >> 32);
        // Unfilled slots sort last and name no cluster.
        if (cluster >= p.num_clusters) break;
        uint64_t next = pair_index + 1;
        while (next < num_pairs && static_cast<uint32_t>(pairs[next] >> 32) == cluster) ++next;
        const uint32_t cluster_start = p.cluster_offsets[cluster];
        const uint32_t cluster_size = p.cluster_offsets[cluster + 1] - cluster_start;
        if (cluster_size == 0) {
            pair_index = next;
            continue;
        }
        const uint32_t num_queries = static_cast<uint32_t>(next - pair_index);
        for (uint32_t i = 0; i < num_queries; ++i) {
            const uint64_t row = block_start + static_cast<uint32_t>(pairs[pair_index + i]);
            std::copy_n(p.queries + row * d, d, s.gathered.get() + uint64_t{i} * d);
        }
        const float* block = s.block_distances.get();
        e.partial_distances(s.gathered.get(), p.X + uint64_t{cluster_start} * d,
                            p.cell_norms + cluster_start, s.block_distances.get(), num_queries,
                            cluster_size, cluster_size, p.num_dimensions);
        for (uint32_t i = 0; i < num_queries; ++i) {
            const uint64_t r = block_start + static_cast<uint32_t>(pairs[pair_index + i]);
            const float query_norm = p.query_norms[r];
            const float* partial = block + uint64_t{i} * cluster_size;
            uint32_t* ids = p.neighbors.row(r);
            float* keys = p.distances.row(r);
            float worst = keys[0];
            // Candidates one at a time, in ascending position: the query's own row is skipped,
            // and one strictly below the current root enters.
            auto offer = [&](uint32_t j) {
                const uint64_t candidate = uint64_t{cluster_start} + j;
                if (self && candidate == r) return;
                const float distance = query_norm + partial[j];
                if (distance < worst) {
                    const uint32_t id =
                        self ? p.sorted_order[candidate] : static_cast<uint32_t>(candidate);
                    e.max_heap_replace_top(ids, keys, id, distance, k);
                    worst = keys[0];
                }
            };
            // Groups of lanes are first compared with the root as it stood before the group;
            // the root only falls, so a group none of whose lanes is below it has no candidate
            // that would enter, and the others are offered one at a time as above.
            const uint32_t whole = cluster_size - cluster_size % scan_lanes;
            for (uint32_t j = 0; j < whole; j += scan_lanes) {
                if (any_below(partial + j, query_norm, worst))
                    for (uint32_t l = 0; l < scan_lanes; ++l) offer(j + l);
            }
            for (uint32_t j = whole; j < cluster_size; ++j) offer(j);
        }
        pair_index = next;
    }

    for (uint32_t q = 0; q < num_in_block; ++q)
        e.max_heap_sort(p.neighbors.row(block_start + q), p.distances.row(block_start + q), k);
}

}  // namespace tamul::kern::knn
