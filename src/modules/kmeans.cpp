// kmeans: k-means clustering of cells on their principal components, seeded by random distinct
// cells or by k-means||, by tiled Lloyd iterations whose distances come from BLAS.

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <exception>

#include "kernels/kmeans/barbar.hpp"
#include "kernels/kmeans/common.hpp"
#include "kernels/kmeans/lloyd.hpp"
#include "kernels/kmeans/random_init.hpp"
#include "support/errors.hpp"
#include "support/function.hpp"
#include "support/module.hpp"
#include "support/native_exports.hpp"
#include "support/parallel.hpp"
#include "support/scalars.hpp"
#include "support/views.hpp"

namespace tamul::kmeans_module {

using namespace tamul::py;
namespace km = tamul::kern::kmeans;

namespace {

// Bound at import, constant afterwards.
KernelEntries kernel_entries;
// Holds only the seven kernel pointers the k-means kernels are handed; exec_kmeans copies them
// from kernel_entries before Kmeans is registered, so every call sees them filled.
km::Entries entries;

// The serial form: the calling thread runs everything with the lock held.
struct SerialRunner {
    // A compile-time flag read through the runner type; it is true here and false in
    // ParallelRunner.
    static constexpr bool serial = true;
    uint32_t team() const { return 1; }
    template <class Body>
    void region(Body&& body) {
        // The body gets worker index 0 of a team of 1, so code written for a team covers the whole
        // range in this one call.
        body(0u, 1u);
    }
    void check_signals() {
        // PyErr_CheckSignals returns a negative value when a handler raised (such as
        // KeyboardInterrupt on Ctrl-C) and leaves that exception set; throwing ErrorAlreadySet
        // unwinds out of the kernels with it still set.
        if (PyErr_CheckSignals() < 0) throw ErrorAlreadySet{};
    }
    void chunk_done(uint32_t chunk) {
        // This fires after chunks 127, 255, 383 and so on, which is once per 128 chunks, so a long
        // serial pass still answers Ctrl-C without paying for a check on every chunk.
        if (chunk % 128 == 127) check_signals();
    }
    template <class F>
    uint32_t relocate(F&& f) {
        // Unlike ParallelRunner, any exception from f, such as a memory failure, propagates
        // straight to the caller.
        return f();
    }
};

// The OpenMP form: every region runs the same team of logical workers without the lock; the
// calling thread checks signals between them. The relocation runs on the calling thread with the
// lock released and cannot raise: a memory failure goes to the unraisable hook and the call
// goes on with the empty clusters left empty for this iteration.
class ParallelRunner {
public:
    static constexpr bool serial = false;
    explicit ParallelRunner(uint32_t team) : team_(team) {}
    uint32_t team() const { return team_; }
    template <class Body>
    void region(Body&& body) {
        // This adapts each Worker to the same (index, count) pair SerialRunner passes, so one
        // kernel body serves both runners.
        parallel_region(team_, [&](Worker& w) { body(w.index(), w.count()); });
    }
    void check_signals() {
        if (PyErr_CheckSignals() < 0) throw ErrorAlreadySet{};
    }
    // Workers run without the lock and PyErr_CheckSignals needs it, so the per-chunk hook does
    // nothing here.
    void chunk_done(uint32_t) {}
    template <class F>
    uint32_t relocate(F&& f) noexcept {
        ReleaseLock unlocked;
        try {
            return f();
        } catch (...) {
            report_unraisable(std::current_exception(),
                              TAMUL_QUALNAME("relocate_empty_clusters_parallel"));
            return 0;
        }
    }

private:
    // This is fixed at construction; every region runs this many workers.
    uint32_t team_;
};

// Shapes are compared before any work, so that no kernel reads or writes past an array.
void check_shapes(const View<const float, 2>& X,
                  const View<uint32_t>& cluster_labels,
                  const View<float, 2>& centroids,
                  const View<float, 2>& centroids_new,
                  const View<uint32_t>& num_cells_per_cluster,
                  const View<float>& min_distances,
                  const View<float>& cell_norms,
                  uint32_t chunk_size) {
    // The cell count comes from X, while the cluster and dimension counts come from centroids;
    // every other array is measured against these three.
    uint64_t num_cells = X.rows();
    uint64_t num_clusters = centroids.rows();
    uint64_t num_dimensions = centroids.cols();
    auto count = [](uint64_t n) { return thousands(n); };
    // The empty checks come before the range checks, so the message names the first thing that
    // does not fit.
    if (num_cells == 0) raise(PyExc_ValueError, "X has no rows (cells)");
    if (num_cells > UINT32_MAX)
        raise(PyExc_ValueError, "X has %s rows, more than the 4,294,967,295 cells supported",
              count(num_cells).c_str());
    if (num_clusters == 0) raise(PyExc_ValueError, "centroids has no rows (num_clusters is 0)");
    if (num_dimensions == 0) raise(PyExc_ValueError, "centroids has no columns (dimensions)");
    if (X.cols() != num_dimensions)
        raise(PyExc_ValueError, "X has %s columns, but centroids has %s",
              count(X.cols()).c_str(), count(num_dimensions).c_str());
    if (centroids_new.rows() != num_clusters || centroids_new.cols() != num_dimensions)
        raise(PyExc_ValueError,
              "centroids_new has shape (%s, %s), but centroids has shape (%s, %s)",
              count(centroids_new.rows()).c_str(), count(centroids_new.cols()).c_str(),
              count(num_clusters).c_str(), count(num_dimensions).c_str());
    // One entry per cell (per cluster) is read and written; a longer array keeps its tail.
    if (cluster_labels.size() < num_cells)
        raise(PyExc_ValueError, "cluster_labels has %s elements, fewer than the %s rows of X",
              count(cluster_labels.size()).c_str(), count(num_cells).c_str());
    if (min_distances.size() < num_cells)
        raise(PyExc_ValueError, "min_distances has %s elements, fewer than the %s rows of X",
              count(min_distances.size()).c_str(), count(num_cells).c_str());
    // An empty cell_norms is accepted and later reaches the kernels as a null pointer.
    if (!cell_norms.empty() && cell_norms.size() < num_cells)
        raise(PyExc_ValueError, "cell_norms has %s elements, fewer than the %s rows of X",
              count(cell_norms.size()).c_str(), count(num_cells).c_str());
    if (num_cells_per_cluster.size() < num_clusters)
        raise(PyExc_ValueError,
              "num_cells_per_cluster has %s elements, fewer than the %s rows of centroids",
              count(num_cells_per_cluster.size()).c_str(), count(num_clusters).c_str());
    // Random seeding takes distinct cells, so there must be at least as many cells as clusters;
    // equal counts pass.
    if (num_clusters > num_cells)
        raise(PyExc_ValueError, "num_clusters (%s) is greater than the number of cells (%s)",
              count(num_clusters).c_str(), count(num_cells).c_str());
    if (chunk_size == 0) raise(PyExc_ValueError, "chunk_size must be at least 1");
    // Chunk rows and dimensions reach BLAS as its signed 32-bit sizes.
    if (num_dimensions > INT32_MAX)
        raise(PyExc_ValueError, "X has %s columns, more than the 2,147,483,647 supported",
              count(num_dimensions).c_str());
    // Only the chunk size actually used is checked. For example, chunk_size 4,000,000,000 with
    // 1,000 cells passes, because min gives 1,000.
    if (std::min<uint64_t>(chunk_size, num_cells) > INT32_MAX)
        raise(PyExc_ValueError, "chunk_size (%s) must be at most 2,147,483,647",
              count(chunk_size).c_str());
}

struct Kmeans {
    static constexpr const char* name = "kmeans";
    static constexpr const char* doc =
        "Clusters the rows of the float32 matrix X: seeds the centroids (random distinct rows "
            "or k-means||), runs Lloyd iterations with distances through BLAS until "
            "num_kmeans_iterations or the relative-improvement tolerance stops them, relocates "
            "empty clusters, and assigns every row once more to the final centroids. Writes "
            "cluster_labels, centroids, num_cells_per_cluster, min_distances and cell_norms; every"
            " num_threads gives the same bits. Returns the number of iterations run. Raises "
            "ValueError for shapes or settings that do not fit, MemoryError when scratch cannot be"
            " had, KeyboardInterrupt on Ctrl-C.";
    static constexpr const char* params[] = {
        "X",
        "cluster_labels",
        "centroids",
        "centroids_new",
        "num_cells_per_cluster",
        "min_distances",
        "cell_norms",
        "kmeans_barbar",
        "num_init_iterations",
        "num_kmeans_iterations",
        "tolerance",
        "oversampling_factor",
        "chunk_size",
        "seed",
        "is_mac",
        "num_threads"};

    // Arguments are read in params order, then checked. Sizes and array pointers are built from
    // them, a runner is chosen, and the seeding runs before Lloyd, which reads the centroids it
    // wrote.
    static Ref call(Args a) {
        View<const float, 2> X(a[0]);
        View<uint32_t> cluster_labels(a[1]);
        View<float, 2> centroids(a[2]);
        View<float, 2> centroids_new(a[3]);
        View<uint32_t> num_cells_per_cluster(a[4]);
        View<float> min_distances(a[5]);
        View<float> cell_norms(a[6]);
        bool kmeans_barbar = to_bool(a[7]);
        uint32_t num_init_iterations = to_uint32(a[8]);
        uint32_t num_kmeans_iterations = to_uint32(a[9]);
        float tolerance = to_float(a[10]);
        float oversampling_factor = to_float(a[11]);
        uint32_t chunk_size = to_uint32(a[12]);
        uint64_t seed = to_uint64(a[13]);
        bool is_mac = to_bool(a[14]);
        uint32_t num_threads = to_uint32(a[15]);

        check_shapes(X, cluster_labels, centroids, centroids_new, num_cells_per_cluster,
                     min_distances, cell_norms, chunk_size);
        // k-means|| takes about num_clusters x oversampling_factor cells per init iteration;
        // with none expected, sampling could only end by chance.
        if (kmeans_barbar && !(oversampling_factor > 0.0f))
            raise(PyExc_ValueError, "oversampling_factor must be positive, but is %R",
                  a[11]);

        // The casts cannot truncate, because check_shapes limited clusters to at most the cell
        // count (itself at most UINT32_MAX) and dimensions to at most INT32_MAX.
        km::Sizes sizes = km::Sizes::of(X.rows(), static_cast<uint32_t>(centroids.rows()),
                                        static_cast<uint32_t>(centroids.cols()), chunk_size);
        km::LloydArrays arrays{X.data(),
                               cluster_labels.data(),
                               centroids.data(),
                               centroids_new.data(),
                               num_cells_per_cluster.data(),
                               min_distances.data(),
                               cell_norms.empty() ? nullptr : cell_norms.data()};
        km::BarbarParams barbar{oversampling_factor,
                                num_init_iterations,
                                sizes.num_cells,
                                sizes.num_clusters,
                                sizes.num_dimensions,
                                chunk_size,
                                seed};

        // This generic lambda is instantiated once per runner type, so both paths run the same
        // seeding and Lloyd sequence. The random seeding takes no runner and runs on the calling
        // thread whichever path is chosen.
        auto run = [&](auto& runner) {
            if (kmeans_barbar)
                km::kmeans_barbar_init(entries, barbar, X.data(), centroids.data(),
                                       min_distances.data(), runner);
            else
                km::kmeans_random_init(entries, X.data(), centroids.data(), sizes.num_cells,
                                       sizes.num_clusters, sizes.num_dimensions, seed);
            return km::lloyd(entries, arrays, sizes, num_kmeans_iterations, tolerance, runner);
        };

        // team_clamped is given num_threads and the chunk count; its result decides between the
        // serial and parallel paths below.
        uint32_t team = team_clamped(num_threads, sizes.num_chunks);
        uint32_t iterations;
        // is_mac forces ParallelRunner even for a team of one; otherwise a team of 0 or 1 runs
        // serially with the lock held.
        if (team <= 1 && !is_mac) {
            SerialRunner runner;
            iterations = run(runner);
        } else {
            // A team of 0 reaches this line only when is_mac is set, because 0 ≤ 1 would otherwise
            // pick the serial path; that team then takes max_threads().
            ParallelRunner runner(team == 0 ? max_threads() : team);
            iterations = run(runner);
        }
        // PyLong_FromUnsignedLong returns null on failure, and its result passes through check
        // before it is returned.
        return check(PyLong_FromUnsignedLong(iterations));
    }
};

void exec_kmeans(PyObject* module) {
    // This runs once at module execution and resolves the seven named exports from
    // kernel_module_path into kernel_entries before anything is registered.
    bind_exports(kernel_module_path,
                 {Export::random_uniform, Export::srand, Export::randint, Export::sgemm,
                  Export::partial_distances, Export::min_heap_sort, Export::min_heap_replace_top},
                 kernel_entries);
    // The fields are copied one by one, so entries carries only what the k-means kernels use.
    entries.random_uniform = kernel_entries.random_uniform;
    entries.srand = kernel_entries.srand;
    entries.randint = kernel_entries.randint;
    entries.sgemm = kernel_entries.sgemm;
    entries.partial_distances = kernel_entries.partial_distances;
    entries.min_heap_sort = kernel_entries.min_heap_sort;
    entries.min_heap_replace_top = kernel_entries.min_heap_replace_top;
    // Kmeans is added only after entries is complete, so Kmeans::call can never run with unset
    // kernel pointers.
    add_function<Kmeans>(module);
}

}  // namespace

}  // namespace tamul::kmeans_module

// This defines the module under the name kmeans, with exec_kmeans as its execution step and the
// string as its docstring.
TAMUL_DEFINE_MODULE(kmeans,
                    tamul::kmeans_module::exec_kmeans,
                    "K-means clustering of cells on their principal components, seeded at random or by k-means||.")
