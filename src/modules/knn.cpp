// knn: approximate k-nearest-neighbour search pruned by k-means clusters, of the cells among
// themselves (knn_self) and of query rows against a cluster-grouped reference (knn_cross).

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kernels/kmeans/lloyd.hpp"
#include "kernels/knn/search.hpp"
#include "support/errors.hpp"
#include "support/function.hpp"
#include "support/module.hpp"
#include "support/native_exports.hpp"
#include "support/parallel.hpp"
#include "support/scalars.hpp"
#include "support/views.hpp"

namespace tamul::knn_module {

using namespace tamul::py;
namespace kn = tamul::kern::knn;

namespace {

// Bound at import, constant afterwards.
kn::Entries entries;

// Every count of a BLAS product (rows, columns, leading dimension, inner size) is a signed
// 32-bit int.
constexpr uint64_t blas_limit = INT32_MAX;

std::string count(uint64_t n) { return thousands(n); }

// A matrix output must hold `rows` rows of at least `cols` entries; with no row to write its
// width does not matter.
template <class T>
void check_output(const View<T, 2>& out, const char* name, uint64_t rows, const char* rows_name,
                  uint64_t cols, const char* cols_name) {
    // Only lower bounds are checked, so a larger output passes. Example: rows 1,000 and cols 10
    // reject a 999 x 10 output and accept a 1,000 x 12 one.
    if (out.rows() < rows)
        raise(PyExc_ValueError, "%s has %s rows, fewer than %s (%s)", name,
              count(out.rows()).c_str(), rows_name, count(rows).c_str());
    if (rows != 0 && out.cols() < cols)
        raise(PyExc_ValueError, "%s has %s columns, fewer than %s (%s)", name,
              count(out.cols()).c_str(), cols_name, count(cols).c_str());
}

// This is a lower bound only. Example: num_clusters 5 with a six-element num_cells_per_cluster
// passes, and the offset loop below reads only the first five.
template <class T>
void check_length(const View<T>& v, const char* name, uint64_t length, const char* what) {
    if (v.size() < length)
        raise(PyExc_ValueError, "%s has %s elements, fewer than %s (%s)", name,
              count(v.size()).c_str(), what, count(length).c_str());
}

// The reference in its cluster-grouped layout, the scalars and the four outputs both searches
// share, checked against one another before any work; owns the derived cluster offsets and the
// centroid norms. `rows_name` names the query rows in messages.
struct Search {
    // Holds num_clusters + 1 prefix sums of num_cells_per_cluster. Cluster c spans rows
    // cluster_offsets[c] up to, but not including, cluster_offsets[c + 1] of X. Example: counts
    // {3, 0, 2} give {0, 3, 3, 5}, and the empty cluster 1 begins and ends at 3.
    std::vector<uint32_t> cluster_offsets;
    // Sized in the constructor but filled only when search runs squared_row_norms over the
    // centroids. p.centroid_norms points into it, so once p is set it must not be resized and the
    // Search must not be copied.
    std::vector<float> centroid_norms;
    // Holds the counts plus raw pointers into the caller's views and into the two vectors above.
    // The pointers are valid only while both the Search and the argument arrays live.
    kn::Problem p;

    // Every check raises before anything is written. The order matters: num_clusters,
    // num_dimensions and num_rows are each bounded before p stores them through narrowing casts to
    // uint32_t, so those casts are exact.
    Search(const View<const float, 2>& queries, const char* queries_name,
           const View<const float, 2>& X, const View<const float, 2>& centroids,
           const View<const uint32_t>& num_cells_per_cluster, const View<const float>& cell_norms,
           View<uint32_t, 2>& neighbors, View<float, 2>& distances,
           View<float, 2>& centroid_distances, View<uint32_t, 2>& nearest_clusters,
           uint32_t num_neighbors, uint32_t num_clusters_searched, uint32_t chunk_size_kmeans,
           uint32_t chunk_size_search) {
        // For knn_self the queries are X itself; for knn_cross they are Y, whose width must equal
        // X's.
        const uint64_t num_rows = queries.rows();
        const uint64_t num_dimensions = X.cols();
        const uint64_t num_clusters = centroids.rows();
        if (num_clusters == 0) raise(PyExc_ValueError, "centroids has no rows (num_clusters is 0)");
        if (num_clusters > UINT32_MAX)
            raise(PyExc_ValueError, "centroids has %s rows, more than the 4,294,967,295 supported",
                  count(num_clusters).c_str());
        if (num_dimensions == 0) raise(PyExc_ValueError, "X has no columns (dimensions)");
        if (num_dimensions > blas_limit)
            raise(PyExc_ValueError, "X has %s columns, more than the 2,147,483,647 supported",
                  count(num_dimensions).c_str());
        if (centroids.cols() != num_dimensions)
            raise(PyExc_ValueError, "centroids has %s columns, but X has %s",
                  count(centroids.cols()).c_str(), count(num_dimensions).c_str());
        if (queries.cols() != num_dimensions)
            raise(PyExc_ValueError, "%s has %s columns, but X has %s", queries_name,
                  count(queries.cols()).c_str(), count(num_dimensions).c_str());
        if (num_rows > UINT32_MAX)
            raise(PyExc_ValueError, "%s has %s rows, more than the 4,294,967,295 supported",
                  queries_name, count(num_rows).c_str());
        if (num_neighbors == 0) raise(PyExc_ValueError, "num_neighbors must be at least 1");
        // With 50 centroids, num_clusters_searched may be 1 through 50; 0 or 51 raises.
        if (num_clusters_searched == 0 || num_clusters_searched > num_clusters)
            raise(PyExc_ValueError,
                  "num_clusters_searched (%s) must be between 1 and num_clusters (%s)",
                  count(num_clusters_searched).c_str(), count(num_clusters).c_str());
        if (chunk_size_kmeans == 0) raise(PyExc_ValueError, "chunk_size_kmeans must be at least 1");
        if (chunk_size_search == 0) raise(PyExc_ValueError, "chunk_size_search must be at least 1");
        // Rows of one distance block reach BLAS as a signed 32-bit count.
        if (std::min<uint64_t>(chunk_size_kmeans, num_rows) > blas_limit)
            raise(PyExc_ValueError, "chunk_size_kmeans (%s) must be at most 2,147,483,647",
                  count(chunk_size_kmeans).c_str());
        // Taking the smaller of chunk size and row count lets an oversized chunk pass when the
        // rows are few. Example: chunk_size_search 3,000,000,000 with 1,000 rows gives min 1,000
        // and passes; the same chunk with 2,200,000,000 rows raises.
        if (std::min<uint64_t>(chunk_size_search, num_rows) > blas_limit)
            raise(PyExc_ValueError, "chunk_size_search (%s) must be at most 2,147,483,647",
                  count(chunk_size_search).c_str());
        check_length(num_cells_per_cluster, "num_cells_per_cluster", num_clusters,
                     "num_clusters");

        // Offsets of the clusters in X, summed in 64 bits so that no sum wraps.
        cluster_offsets.resize(num_clusters + 1);
        // The sum is checked after every addition, so it passes UINT32_MAX by at most one uint32_t
        // count before the raise, far below where a uint64_t would wrap.
        uint64_t total = 0;
        uint32_t max_cluster_size = 0;
        cluster_offsets[0] = 0;
        for (uint64_t c = 0; c < num_clusters; ++c) {
            total += num_cells_per_cluster[c];
            if (total > UINT32_MAX)
                raise(PyExc_ValueError,
                      "num_cells_per_cluster sums to more than the 4,294,967,295 rows supported");
            cluster_offsets[c + 1] = static_cast<uint32_t>(total);
            // Taken over uint32_t counts, so it can reach 4,294,967,295 and still needs the BLAS
            // bound below.
            max_cluster_size = std::max(max_cluster_size, num_cells_per_cluster[c]);
        }
        // Rows of X past the total lie in no cluster. knn_cross accepts them, while knn_self later
        // demands that the sum equal X's row count exactly.
        if (total > X.rows())
            raise(PyExc_ValueError, "num_cells_per_cluster sums to %s, but X has %s rows",
                  count(total).c_str(), count(X.rows()).c_str());
        // A cluster's rows reach BLAS as the columns and leading dimension of its block.
        if (max_cluster_size > blas_limit)
            raise(PyExc_ValueError, "a cluster has %s rows, more than the 2,147,483,647 supported",
                  count(max_cluster_size).c_str());
        // With no query rows, an all-empty reference is allowed, because search returns before
        // doing any work.
        if (num_rows != 0 && max_cluster_size == 0)
            raise(PyExc_ValueError, "every cluster is empty: there are no rows to search");
        // cell_norms needs one squared norm per clustered row, indexed like the rows of X.
        check_length(cell_norms, "cell_norms", total, "the rows of the clusters");
        // Each output needs a row per query row: neighbors and distances are num_neighbors wide,
        // centroid_distances and nearest_clusters num_clusters_searched wide.
        check_output(neighbors, "neighbors", num_rows, queries_name, num_neighbors,
                     "num_neighbors");
        check_output(distances, "distances", num_rows, queries_name, num_neighbors,
                     "num_neighbors");
        check_output(centroid_distances, "centroid_distances", num_rows, queries_name,
                     num_clusters_searched, "num_clusters_searched");
        check_output(nearest_clusters, "nearest_clusters", num_rows, queries_name,
                     num_clusters_searched, "num_clusters_searched");

        centroid_norms.resize(num_clusters);
        p.queries = queries.data();
        p.num_rows = num_rows;
        p.X = X.data();
        p.cell_norms = cell_norms.data();
        p.cluster_offsets = cluster_offsets.data();
        p.centroids = centroids.data();
        p.centroid_norms = centroid_norms.data();
        p.num_clusters = static_cast<uint32_t>(num_clusters);
        p.num_dimensions = static_cast<uint32_t>(num_dimensions);
        p.max_cluster_size = max_cluster_size;
        // Each output is passed as its data pointer together with its own column count, not the
        // count it must hold.
        p.centroid_distances = {centroid_distances.data(), centroid_distances.cols()};
        p.nearest_clusters = {nearest_clusters.data(), nearest_clusters.cols()};
        p.distances = {distances.data(), distances.cols()};
        p.neighbors = {neighbors.data(), neighbors.cols()};
        p.num_neighbors = num_neighbors;
        p.num_clusters_searched = num_clusters_searched;
        p.chunk_size_kmeans = chunk_size_kmeans;
        p.chunk_size_search = chunk_size_search;
        p.cluster_tile_size =
            tamul::kern::kmeans::cluster_tile_size(chunk_size_kmeans, p.num_clusters);
        // Both counts are ceiling divisions done in 64 bits. Example: 1,000 rows with
        // chunk_size_kmeans 256 give (1,000 + 255) / 256 = 4 chunks, the last of 232 rows; 0 rows
        // give 0 chunks. The quotient never exceeds num_rows, so the cast fits.
        p.num_chunks = static_cast<uint32_t>((num_rows + chunk_size_kmeans - 1) / chunk_size_kmeans);
        p.num_blocks = static_cast<uint32_t>((num_rows + chunk_size_search - 1) / chunk_size_search);
    }
};

// Runs any pending Python signal handler. If the handler raised, its exception stays set and
// ErrorAlreadySet carries it out, so this needs the GIL held.
void check_signals() {
    if (PyErr_CheckSignals() < 0) throw ErrorAlreadySet{};
}

// The serial form: the calling thread does everything with the lock held and checks signals at
// the start, after the nearest-centroid step and after every 128th block.
void search_serial(const kn::Problem& p, float* centroid_norms, float* query_norms) {
    // Each step covers every row before the next begins: the norm passes, then every
    // nearest-centroid chunk, then every search block. This is the same order the parallel form
    // keeps with one region per step.
    check_signals();
    kn::squared_row_norms(p.centroids, p.num_dimensions, 0, p.num_clusters, centroid_norms);
    // query_norms is null for knn_self, whose query norms are already cell_norms.
    if (query_norms) kn::squared_row_norms(p.queries, p.num_dimensions, 0, p.num_rows, query_norms);
    {
        // The block scope releases the tile buffer before the search scratch is allocated.
        auto tile_block = kn::scratch<float>(p.tile_block_size());
        for (uint32_t c = 0; c < p.num_chunks; ++c)
            kn::nearest_centroids_chunk(entries, p, c, tile_block.get());
    }
    check_signals();
    kn::SearchScratch scratch(p);
    for (uint32_t b = 0; b < p.num_blocks; ++b) {
        kn::search_block(entries, p, b, scratch);
        // Signals are checked after blocks 127, 255, 383 and so on. A raise here leaves the
        // outputs partly written.
        if (b % 128 == 127) check_signals();
    }
}

// After an item whose number is `cadence - 1` modulo `cadence`, a worker checks signals; once
// another worker has failed it no longer checks but still finishes its own share.
bool signals_allow(Worker& w, uint32_t item, uint32_t cadence) {
    // With cadence 8, items 7, 15, 23 and so on check signals, while every other item returns true
    // at once. When w.check_signals gives false, the caller returns from its loop.
    if (item % cadence != cadence - 1 || !w.keep_going()) return true;
    return w.check_signals();
}

// The parallel form: one region per step, each split by static_split over `team` workers; a
// failure recorded in one region is raised after it and the next region does not start.
void search_parallel(const kn::Problem& p, float* centroid_norms, float* query_norms,
                     uint32_t team) {
    // The two norm regions are short and run without signal checks; only the two regions below
    // pass with_signals.
    parallel_region(team, [&](Worker& w) {
        Range<uint64_t> r = w.static_range<uint64_t>(p.num_clusters);
        kn::squared_row_norms(p.centroids, p.num_dimensions, r.begin, r.end, centroid_norms);
    });
    if (query_norms)
        parallel_region(team, [&](Worker& w) {
            Range<uint64_t> r = w.static_range<uint64_t>(p.num_rows);
            kn::squared_row_norms(p.queries, p.num_dimensions, r.begin, r.end, query_norms);
        });
    RegionOptions with_signals;
    with_signals.checks_signals = true;
    parallel_region(
        team,
        [&](Worker& w) {
            Range<uint32_t> r = w.static_range<uint32_t>(p.num_chunks);
            // A worker whose range is empty returns before allocating any scratch.
            if (r.size() == 0) return;
            auto tile_block = kn::scratch<float>(p.tile_block_size());
            for (uint32_t c = r.begin; c < r.end; ++c) {
                kn::nearest_centroids_chunk(entries, p, c, tile_block.get());
                if (!signals_allow(w, c, 8)) return;
            }
        },
        with_signals);
    parallel_region(
        team,
        [&](Worker& w) {
            // The team is sized by chunks, not blocks, so some workers can get no block. Example:
            // 1,000 rows with chunk_size_kmeans 100 and chunk_size_search 500 give 10 chunks but
            // only 2 blocks.
            Range<uint32_t> r = w.static_range<uint32_t>(p.num_blocks);
            if (r.size() == 0) return;
            kn::SearchScratch scratch(p);
            for (uint32_t b = r.begin; b < r.end; ++b) {
                kn::search_block(entries, p, b, scratch);
                if (!signals_allow(w, b, 128)) return;
            }
        },
        with_signals);
}

// The thread rule of both searches: T = min(num_threads, chunks); T >= 2 runs T workers; T <= 1
// runs serially unless is_mac, which runs a team of 1 (T = 1) or the runtime's maximum (T = 0).
// Queries' norms go to `query_norms` when it is given (the cross search).
void search(Search& s, float* query_norms, bool is_mac, uint32_t num_threads) {
    const kn::Problem& p = s.p;
    // With no query rows nothing is computed and the outputs are left untouched; the Search
    // constructor has already validated every argument by this point.
    if (p.num_rows == 0) return;
    uint32_t team = team_clamped(num_threads, p.num_chunks);
    // A team of 0 reaches this line only through the is_mac branch, and there it becomes the
    // runtime's maximum.
    if (team <= 1 && !is_mac) search_serial(p, s.centroid_norms.data(), query_norms);
    else search_parallel(p, s.centroid_norms.data(), query_norms, team == 0 ? max_threads() : team);
}

// params lists the arguments in the order call reads them from `a`, so the two must change
// together.
struct KnnSelf {
    static constexpr const char* name = "knn_self";
    static constexpr const char* params[] = {
        "X",                    "sorted_order",          "centroids",          "num_cells_per_cluster",
        "neighbors",            "distances",             "cell_norms",         "centroid_distances",
        "nearest_clusters",     "num_neighbors",         "num_clusters_searched",
        "chunk_size_kmeans",    "chunk_size_search",     "is_mac",             "num_threads"};
    static constexpr const char* doc =
        "Approximate nearest neighbours of every cell among the cells of its nearest k-means "
        "clusters.\n\n"
        "X (float32, cells x dimensions) holds the cells grouped by cluster: num_cells_per_cluster "
        "(uint32) rows of cluster 0, then of cluster 1, and so on; centroids (float32, clusters x "
        "dimensions) holds their centroids, cell_norms (float32) the squared norms of the rows of "
        "X and sorted_order (uint32) the cell number of each row. Each row first finds its "
        "num_clusters_searched nearest centroids, written nearest first to nearest_clusters "
        "(uint32) with their keys ||c||^2 - 2 x.c in centroid_distances (float32); then the "
        "num_neighbors nearest other rows of those clusters, written to neighbors (uint32, cell "
        "numbers) and distances (float32, squared Euclidean distances), ascending, row r of the "
        "outputs belonging to row r of X. Slots that no candidate reached keep the distance "
        "3.4028235e38 and the id they held. chunk_size_kmeans rows per chunk of the nearest-"
        "centroid step (which also bounds the team: min(num_threads, chunks), serial at 1 or 0 "
        "unless is_mac), chunk_size_search rows per block of the search. Returns None. Raises "
        "ValueError for arrays of the wrong type or shape and for out-of-range counts.";

    static Ref call(Args a) {
        View<const float, 2> X(a[0]);
        View<const uint32_t> sorted_order(a[1]);
        View<const float, 2> centroids(a[2]);
        View<const uint32_t> num_cells_per_cluster(a[3]);
        View<uint32_t, 2> neighbors(a[4]);
        View<float, 2> distances(a[5]);
        View<const float> cell_norms(a[6]);
        View<float, 2> centroid_distances(a[7]);
        View<uint32_t, 2> nearest_clusters(a[8]);
        uint32_t num_neighbors = to_uint32(a[9]);
        uint32_t num_clusters_searched = to_uint32(a[10]);
        uint32_t chunk_size_kmeans = to_uint32(a[11]);
        uint32_t chunk_size_search = to_uint32(a[12]);
        bool is_mac = to_bool(a[13]);
        uint32_t num_threads = to_uint32(a[14]);

        // X is passed both as the queries and as the reference.
        Search s(X, "X", X, centroids, num_cells_per_cluster, cell_norms, neighbors, distances,
                 centroid_distances, nearest_clusters, num_neighbors, num_clusters_searched,
                 chunk_size_kmeans, chunk_size_search);
        // Every row of X is a cell of the layout.
        if (s.cluster_offsets.back() != X.rows())
            raise(PyExc_ValueError, "num_cells_per_cluster sums to %s, but X has %s rows",
                  count(s.cluster_offsets.back()).c_str(), count(X.rows()).c_str());
        // sorted_order maps each row of X to the cell number written into neighbors; a longer
        // array passes.
        check_length(sorted_order, "sorted_order", X.rows(), "the rows of X");
        // The queries are X's own rows, so their norms are cell_norms, and search gets no buffer
        // to fill.
        s.p.query_norms = cell_norms.data();
        s.p.sorted_order = sorted_order.data();
        // Selects the self search, in which, by the docstring, a row's candidates are the other
        // rows.
        s.p.self = true;
        search(s, nullptr, is_mac, num_threads);
        return none();
    }
};

// Runs the same Search checks as knn_self, but with Y as the queries, a reference that may have
// trailing unclustered rows, and query norms computed into an output.
struct KnnCross {
    static constexpr const char* name = "knn_cross";
    static constexpr const char* params[] = {
        "Y",                    "X",                     "centroids",          "num_cells_per_cluster",
        "cell_norms",           "neighbors",             "distances",          "centroid_distances",
        "nearest_clusters",     "query_norms",           "num_neighbors",      "num_clusters_searched",
        "chunk_size_kmeans",    "chunk_size_search",     "is_mac",             "num_threads"};
    static constexpr const char* doc =
        "Approximate nearest neighbours of query rows among the rows of a cluster-grouped "
        "reference, searching only the reference clusters whose centroids are nearest.\n\n"
        "Y (float32, queries x dimensions) holds the queries; X (float32) the reference rows "
        "grouped by cluster, num_cells_per_cluster (uint32) rows per cluster, with their squared "
        "norms in cell_norms (float32) and the clusters' centroids in centroids (float32). Writes "
        "the squared norms of the rows of Y to query_norms (float32), each query's "
        "num_clusters_searched nearest centroids, nearest first, to nearest_clusters (uint32) "
        "with their keys ||c||^2 - 2 y.c in centroid_distances (float32), and its num_neighbors "
        "nearest reference rows among those clusters to neighbors (uint32, positions in X) and "
        "distances (float32, squared Euclidean distances), ascending. Slots that no candidate "
        "reached keep the distance 3.4028235e38 and the id they held. Chunk sizes and the thread "
        "rule as in knn_self. Returns None. Raises ValueError for arrays of the wrong type or "
        "shape, out-of-range counts, and an empty reference when there are queries.";

    static Ref call(Args a) {
        View<const float, 2> Y(a[0]);
        View<const float, 2> X(a[1]);
        View<const float, 2> centroids(a[2]);
        View<const uint32_t> num_cells_per_cluster(a[3]);
        View<const float> cell_norms(a[4]);
        View<uint32_t, 2> neighbors(a[5]);
        View<float, 2> distances(a[6]);
        View<float, 2> centroid_distances(a[7]);
        View<uint32_t, 2> nearest_clusters(a[8]);
        // query_norms is the only array argument written besides the four outputs. search fills it
        // with Y's squared norms before the search steps read them through p.query_norms.
        View<float> query_norms(a[9]);
        uint32_t num_neighbors = to_uint32(a[10]);
        uint32_t num_clusters_searched = to_uint32(a[11]);
        uint32_t chunk_size_kmeans = to_uint32(a[12]);
        uint32_t chunk_size_search = to_uint32(a[13]);
        bool is_mac = to_bool(a[14]);
        uint32_t num_threads = to_uint32(a[15]);

        Search s(Y, "Y", X, centroids, num_cells_per_cluster, cell_norms, neighbors, distances,
                 centroid_distances, nearest_clusters, num_neighbors, num_clusters_searched,
                 chunk_size_kmeans, chunk_size_search);
        // query_norms needs at least one element per row of Y.
        check_length(query_norms, "query_norms", Y.rows(), "the rows of Y");
        s.p.query_norms = query_norms.data();
        search(s, query_norms.data(), is_mac, num_threads);
        return none();
    }
};

// Binds the three kernel entry points into `entries` before either function is added to the
// module, so no call can reach a search while they are unset.
void exec_knn(PyObject* module) {
    KernelEntries kernel;
    bind_exports(kernel_module_path,
                 {Export::partial_distances, Export::max_heap_sort, Export::max_heap_replace_top},
                 kernel);
    entries.partial_distances = kernel.partial_distances;
    entries.max_heap_sort = kernel.max_heap_sort;
    entries.max_heap_replace_top = kernel.max_heap_replace_top;
    add_function<KnnSelf>(module);
    add_function<KnnCross>(module);
}

}  // namespace

}  // namespace tamul::knn_module

TAMUL_DEFINE_MODULE(knn, tamul::knn_module::exec_knn,
                    "Approximate nearest-neighbour search of cells pruned by k-means clusters.")
