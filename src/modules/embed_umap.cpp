// UMAP half of the embed module: membership weights of each cell's neighbour edges, and the
// layout optimisation over a weighted edge list in its serial and parallel forms.

#include "modules/embed_umap.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <omp.h>

#include "kernels/embed/umap_layout.hpp"
#include "kernels/embed/umap_weights.hpp"
#include "support/errors.hpp"
#include "support/function.hpp"
#include "support/parallel.hpp"
#include "support/scalars.hpp"
#include "support/views.hpp"

namespace tamul::embed_module {

using namespace tamul::py;
namespace ke = tamul::kern::embed;

namespace {

// Bound at import, constant afterwards.
ke::UmapEntries umap_entries;

// ---- umap_fuzzy_weights -------------------------------------------------------------------------

struct UmapFuzzyWeights {
    static constexpr const char* name = "umap_fuzzy_weights";
    static constexpr const char* params[] = {"distances", "data", "num_threads"};
    static constexpr const char* doc =
        "Turns each cell's k-nearest-neighbour distances into UMAP membership weights of its\n"
        "outgoing edges. For row i of `distances` (float32, N x K, C-contiguous, each row in\n"
        "increasing order) it finds rho, the smallest distance, and by bisection a bandwidth\n"
        "sigma (at least 0.001 times the row's mean distance) whose membership sum\n"
        "sum_j exp(-(d_j - rho) / sigma) comes within 1e-5 of log2(K); distances at or below rho\n"
        "count 1. The weight of the edge to the neighbour in column j goes to data[i*K + j]\n"
        "(`data`: float32, one-dimensional, writable, at least N*K elements).\n\n"
        "num_threads: 1 runs on the calling thread; 0 uses the runtime's maximum thread count;\n"
        "any other value that many threads. Rows are independent, so every thread count gives\n"
        "the same weights. Returns None.\n\n"
        "Raises ValueError for an array of the wrong element type, dimension count or layout, or\n"
        "a `data` shorter than N*K; OverflowError for a negative num_threads or one of 2**32 or\n"
        "more.";

    static Ref call(Args a) {
        View<const float, 2> distances(a[0]);
        View<float> data(a[1]);
        uint32_t num_threads = to_uint32(a[2]);

        uint64_t num_cells = distances.rows();
        uint64_t num_neighbors = distances.cols();
        uint64_t needed = num_cells * num_neighbors;
        if (data.size() < needed)
            raise(PyExc_ValueError,
                  "data has %s elements, but distances has %s rows of %s neighbors (%s elements)",
                  thousands(data.size()).c_str(), thousands(num_cells).c_str(),
                  thousands(num_neighbors).c_str(), thousands(needed).c_str());
        // Without neighbours there is neither a distance to read nor a weight to write.
        if (needed == 0) return none();

        ke::FuzzyConstants constants = ke::fuzzy_constants(num_neighbors);
        const float* d = distances.data();
        float* weights = data.data();
        if (num_threads == 1) {
            ke::fuzzy_weights_rows(d, constants, 0, num_cells, weights);
            return none();
        }
        // Workers past the last row would have nothing to do.
        uint32_t team = team_clamped(team_maximum(num_threads), num_cells);
        parallel_region(team, [&](Worker& w) {
            Range<uint64_t> rows = w.static_range<uint64_t>(num_cells);
            ke::fuzzy_weights_rows(d, constants, rows.begin, rows.end, weights);
        });
        return none();
    }
};

// ---- umap_optimize ------------------------------------------------------------------------------

// Windows of edges drawn ahead (see the kernel), made before any work so that running out of
// memory fails the call before the layout is touched; none when the edges run one by one.
std::vector<ke::LayoutWindow> make_windows(const ke::UmapParams& p, uint32_t num_vertices,
                                           uint32_t count) {
    std::vector<ke::LayoutWindow> windows;
    if (!ke::windowed(p)) return windows;
    windows.reserve(count);
    for (uint32_t i = 0; i < count; ++i) windows.emplace_back(num_vertices, p.negative_sample_rate);
    return windows;
}

// The serial form: the calling thread runs every epoch with the lock held.
class SerialLayout {
public:
    static constexpr bool serial = true;
    SerialLayout(const ke::UmapParams& p, uint32_t num_vertices)
        : windows_(make_windows(p, num_vertices, 1)) {}
    ke::LayoutWindow* window() { return windows_.empty() ? nullptr : &windows_[0]; }
    void check_signals() {
        if (PyErr_CheckSignals() < 0) throw ErrorAlreadySet{};
    }

private:
    std::vector<ke::LayoutWindow> windows_;
};

// The parallel form: one region per epoch, the lock released around it. A fixed num_threads is
// capped at the rows, and its workers' streams are seeded afresh. num_threads = 0 asks the
// runtime's maximum at every epoch and continues streams 0 .. after the noise draws; capped at
// the rows too, so that no worker is without a stream of its own. Windows belong to OS threads,
// not to logical workers: a region never runs more OS threads than os_threads_for grants, and
// each runs its logical workers one after another, each leaving its window empty.
class ParallelLayout {
public:
    static constexpr bool serial = false;
    ParallelLayout(const ke::UmapParams& p, uint32_t num_threads, uint32_t num_vertices)
        : num_threads_(num_threads),
          num_vertices_(num_vertices),
          windows_(make_windows(p, num_vertices, window_count(team()))),
          params_(p) {}
    bool reseed() const { return num_threads_ != 0; }
    uint32_t team() const {
        return std::min(num_threads_ != 0 ? num_threads_ : max_threads(), num_vertices_);
    }
    template <class Body>
    void region(uint32_t team, Body&& body) {
        // The runtime's maximum can change between epochs: more OS threads need more windows.
        uint32_t wanted = window_count(team);
        if (ke::windowed(params_) && windows_.size() < wanted) {
            windows_.reserve(wanted);
            while (windows_.size() < wanted)
                windows_.emplace_back(num_vertices_, params_.negative_sample_rate);
        }
        parallel_region(team, [&](Worker& w) {
            size_t thread = static_cast<size_t>(omp_get_thread_num());
            ke::LayoutWindow* window = thread < windows_.size() ? &windows_[thread] : nullptr;
            body(w.index(), w.count(), window);
        });
    }
    void check_signals() {
        if (PyErr_CheckSignals() < 0) throw ErrorAlreadySet{};
    }

private:
    // A window per OS thread of the region, but none for threads beyond the processors (a
    // window holds two bytes per row): such threads run their edges one by one.
    static uint32_t window_count(uint32_t team) {
        int procs = omp_get_num_procs();
        return std::min(detail::os_threads_for(team, unknown_work),
                        static_cast<uint32_t>(procs > 0 ? procs : 1));
    }

    uint32_t num_threads_;
    uint32_t num_vertices_;
    std::vector<ke::LayoutWindow> windows_;
    ke::UmapParams params_;
};

template <class I>
void check_ids(const char* name, const View<const I>& ids, uint64_t num_edges, uint64_t num_vertices) {
    uint64_t at = ke::first_id_outside(ids.data(), num_edges, num_vertices);
    if (at != num_edges)
        raise(PyExc_ValueError, "%s[%s] is %s, but embedding has %s rows (cells)", name,
              thousands(at).c_str(), thousands(static_cast<int64_t>(ids[at])).c_str(),
              thousands(num_vertices).c_str());
}

struct UmapOptimize {
    static constexpr const char* name = "umap_optimize";
    static constexpr const char* params[] = {"embedding",      "head",
                                             "tail",           "weights",
                                             "num_iterations", "a",
                                             "b",              "gamma",
                                             "initial_alpha",  "negative_sample_rate",
                                             "seed",           "num_threads"};
    static constexpr Decider deciders[] = {{1, 1}};
    using variants = Variants<V<int32_t>, V<int64_t>>;
    static constexpr const char* doc =
        "Optimises a two-dimensional UMAP layout in place by stochastic gradient descent over a\n"
        "weighted edge list. `embedding` (float32, N x 2, C-contiguous, writable) holds the\n"
        "initial layout; it is first scaled so that its largest |coordinate| is 10, given a\n"
        "little noise and mapped onto [0, 10] in each column. Edge e joins head[e] to tail[e]\n"
        "(`head` and `tail`: int32 or int64, both the same, one-dimensional; values are rows of\n"
        "`embedding`) and takes part in each epoch with probability weights[e] (float32). A\n"
        "taken edge pulls its ends together with the curve parameters a and b, then pushes its\n"
        "head away from negative_sample_rate cells drawn at random, with strength gamma; every\n"
        "move of a coordinate is clipped to [-4, 4]. The learning rate falls linearly from\n"
        "initial_alpha over num_iterations epochs. Random streams come from `seed`.\n\n"
        "num_threads: the smaller of num_threads and N threads; 1 runs the serial form, which\n"
        "draws edge e's numbers from the stream of its head and gives the same layout on every\n"
        "run; more threads update shared rows without locks and are not reproducible; 0 uses\n"
        "the runtime's maximum thread count at every epoch. Signals are checked after every\n"
        "epoch; a raising handler ends the call with the epochs completed so far kept.\n"
        "Returns None.\n\n"
        "Raises TypeError when `head` is neither int32 nor int64; ValueError for an array of the\n"
        "wrong element type, dimension count or layout, an embedding without rows or with other\n"
        "than two columns, `tail` or `weights` shorter than `head`, or a head or tail value that\n"
        "is not a row of `embedding`; OverflowError for an integer argument that is negative or\n"
        "2**32 or more.";

    template <class I>
    static Ref call(Args a) {
        View<float, 2> embedding(a[0]);
        View<const I> head(a[1]);
        View<const I> tail(a[2]);
        View<const float> weights(a[3]);
        ke::UmapParams p;
        p.num_iterations = to_uint32(a[4]);
        p.a = to_float(a[5]);
        p.b = to_float(a[6]);
        p.gamma = to_float(a[7]);
        p.initial_alpha = to_float(a[8]);
        p.negative_sample_rate = to_uint32(a[9]);
        p.seed = to_uint32(a[10]);
        uint32_t num_threads = to_uint32(a[11]);

        uint64_t num_vertices = embedding.rows();
        uint64_t num_edges = head.size();
        if (embedding.cols() != 2)
            raise(PyExc_ValueError, "embedding has %s columns, but a layout has 2",
                  thousands(embedding.cols()).c_str());
        if (num_vertices == 0) raise(PyExc_ValueError, "embedding has no rows (cells)");
        // Negative samples are drawn as 32-bit row numbers.
        if (num_vertices > UINT32_MAX)
            raise(PyExc_ValueError, "embedding has %s rows, more than the 4,294,967,295 supported",
                  thousands(num_vertices).c_str());
        if (tail.size() < num_edges)
            raise(PyExc_ValueError, "tail has %s elements, but head has %s",
                  thousands(tail.size()).c_str(), thousands(num_edges).c_str());
        if (weights.size() < num_edges)
            raise(PyExc_ValueError, "weights has %s elements, but head has %s",
                  thousands(weights.size()).c_str(), thousands(num_edges).c_str());
        check_ids("head", head, num_edges, num_vertices);
        check_ids("tail", tail, num_edges, num_vertices);

        std::vector<uint64_t> states(num_vertices);
        ke::UmapEdges<I> edges{head.data(), tail.data(), weights.data(), num_edges};
        uint32_t n = static_cast<uint32_t>(num_vertices);
        float* x = embedding.data();
        if (team_clamped(num_threads, n) == 1) {
            SerialLayout runner(p, n);
            ke::optimize_layout(umap_entries, x, n, edges, p, states.data(), runner);
        } else {
            ParallelLayout runner(p, num_threads, n);
            ke::optimize_layout(umap_entries, x, n, edges, p, states.data(), runner);
        }
        return none();
    }
};

// The variant objects in umap_optimize's table carry names that spell out their element types.
void name_optimize_variants(PyObject* module) {
    using Set = detail::VariantSet<UmapOptimize, UmapOptimize::variants>;
    struct Named {
        const char* key;
        int variant;
        PyMethodDef def;
    };
    static Named named[] = {
        {"int", 0, {"umap_optimize[const int[::1],const int[::1]]", nullptr, 0, nullptr}},
        {"long long", 1, {"umap_optimize[const long long[::1],const long long[::1]]", nullptr, 0, nullptr}},
    };
    Ref dispatcher = check(PyObject_GetAttrString(module, UmapOptimize::name));
    PyObject* table = PyCFunction_GET_SELF(dispatcher.get());  // borrowed
    Ref module_name = check(PyModule_GetNameObject(module));
    // A docstring's text signature must start with the object's own name.
    static std::string docs[std::size(named)];
    for (size_t i = 0; i < std::size(named); ++i) {
        Named& n = named[i];
        std::string shared = Set::defs[n.variant].ml_doc;
        docs[i] = n.def.ml_name + shared.substr(std::strlen(UmapOptimize::name));
        n.def = {n.def.ml_name,
                 reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Set::entries[n.variant])),
                 METH_FASTCALL | METH_KEYWORDS, docs[i].c_str()};
        Ref fn = check(PyCMethod_New(&n.def, nullptr, module_name.get(), nullptr));
        check_status(PyDict_SetItemString(table, n.key, fn.get()));
    }
}

}  // namespace

void add_umap_functions(PyObject* module, const KernelEntries& entries) {
    umap_entries.srand = entries.srand;
    umap_entries.randint = entries.randint;
    umap_entries.random_uniform = entries.random_uniform;
    umap_entries.random_normal = entries.random_normal;
    add_function<UmapFuzzyWeights>(module);
    add_function<UmapOptimize>(module);
    name_optimize_variants(module);
}

}  // namespace tamul::embed_module
