// leiden: Leiden community detection of a weighted CSR graph, at one resolution on the calling
// thread with the interpreter lock held, or at many resolutions on a thread team without it;
// cells of clusters below a minimum size take a neighbour's label.

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "kernels/leiden/graph_check.hpp"
#include "kernels/leiden/labels.hpp"
#include "kernels/leiden/run.hpp"
#include "support/errors.hpp"
#include "support/function.hpp"
#include "support/interrupt.hpp"
#include "support/module.hpp"
#include "support/native_exports.hpp"
#include "support/parallel.hpp"
#include "support/scalars.hpp"
#include "support/views.hpp"

namespace tamul::leiden_module {

using namespace tamul::py;
namespace lk = tamul::kern::leiden;

namespace {

// Set once at start-up, constant afterwards. The module object gives the interrupt channel its
// globals (threading, set_wakeup_fd, socketpair); the module record holds its reference.
PyObject* this_module = nullptr;
// exec_leiden looks this up once in the builtins dict, and SerialHooks::print calls it. Py_XSETREF
// releases any reference stored by an earlier exec before it keeps the new one.
PyObject* builtin_print = nullptr;  // strong, kept for the life of the process
// exec_leiden fills srand and randint from the kernel module's exports. Every Run, on the calling
// thread or on a worker, is built from this one object.
lk::Entries entries;

// The interpreter's repr of a resolution widened to double ("0.30000001192092896", "2.0").
// Callable from a worker thread: it takes the lock for the interpreter's allocator.
std::string resolution_repr(float resolution) {
    AcquireLock lock;
    // Mode 'r' gives the shortest text that reads back to the same double, and the precision
    // argument is ignored in that mode. Py_DTSF_ADD_DOT_0 turns an integral value such as 2 into
    // "2.0" rather than "2".
    char* text = PyOS_double_to_string(static_cast<double>(resolution), 'r', 0,
                                       Py_DTSF_ADD_DOT_0, nullptr);
    // A null result means the allocation failed with a Python error set. The error is cleared so
    // that no error indicator stays pending while the failure travels as a C++ exception.
    if (!text) {
        PyErr_Clear();
        throw std::bad_alloc();
    }
    // The text is copied out before PyMem_Free, because the buffer belongs to the interpreter's
    // allocator and must not outlive this scope.
    std::string out(text);
    PyMem_Free(text);
    return out;
}

// Messages of a run end with the resolution in the multi-resolution form only.
struct MessageSuffix {
    // This is false for leiden and true for each run of leiden_multiresolution. text() calls
    // resolution_repr, so the lock is taken only when a message is actually built.
    bool with_resolution;
    float resolution;
    std::string text() const {
        return with_resolution ? " (resolution = " + resolution_repr(resolution) + ")"
                               : std::string();
    }
};

// TypeError with the interpreter's text for iterating over None: translated like any bad cast.
struct NoneNotIterable : std::bad_cast {
    // This is thrown only for LabelStatus::no_neighbors_matrix, that is, when a small cluster's
    // cell needs a row of neighbors but None was passed.
    const char* what() const noexcept override { return "'NoneType' is not iterable"; }
};

[[noreturn]] void fail_no_move(float resolution, const MessageSuffix& suffix) {
    std::string message = "every cell ended up in a cluster by itself";
    // The hint is added only for a resolution strictly above 1. At 1.0 the message stops at "by
    // itself"; at 1.5 it ends with "; consider decreasing resolution".
    if (resolution > 1.0f) message += "; consider decreasing resolution";
    throw std::invalid_argument(message + suffix.text());
}

// The outcome of the final labelling: a flag is returned to the caller, a failure thrown.
bool raise_label_failure(const lk::LabelResult& r,
                         const lk::NeighborRows& neighbors,
                         uint32_t min_cluster_size,
                         float resolution,
                         const MessageSuffix& suffix) {
    // These three statuses end the call normally. Callers read too_large and self_neighbors from
    // r.status to build their result flags, not from the return value.
    switch (r.status) {
        case lk::LabelStatus::completed:
        case lk::LabelStatus::too_large:
        case lk::LabelStatus::self_neighbors:
            return false;
        case lk::LabelStatus::no_neighbors_matrix:
            throw NoneNotIterable();
        case lk::LabelStatus::no_acceptable_neighbor: {
            // For example, with 15 columns of neighbors and min_cluster_size 10, the message for
            // cell 7 reads "cell 7 and all of its 15 nearest neighbors are in clusters smaller
            // than min_cluster_size (10) ...". Both counts are formatted by thousands.
            std::string message = "cell " + std::to_string(r.cell) + " and all of its " +
                                  thousands(neighbors.cols) +
                                  " nearest neighbors are in clusters smaller than "
                                  "min_cluster_size (" +
                                  thousands(uint64_t{min_cluster_size}) +
                                  "), so it cannot be assigned a cluster label; consider "
                                  "decreasing min_cluster_size";
            // As in fail_no_move, resolution is suggested only when it is above 1.
            if (resolution > 1.0f) message += " and/or resolution";
            throw std::invalid_argument(message + suffix.text());
        }
        case lk::LabelStatus::missing_row:
            // r.cell has no row in neighbors because the matrix has fewer rows than that cell's
            // index requires.
            throw std::invalid_argument(
                "cell " + std::to_string(r.cell) +
                " is in a cluster smaller than min_cluster_size and needs a neighbor's label, "
                "but neighbors has only " +
                thousands(neighbors.rows) + " rows" + suffix.text());
    }
    // This is reached only for a status value outside the enumerators handled above.
    return false;
}

// The graph arrays every function takes first, checked in one pass before any work: a run
// trusts every row pointer, neighbour index and weight.
template <class I>
struct GraphArgs {
    View<float> data;
    View<I> indices;
    View<I> indptr;
    uint32_t num_cells = 0;

    // Only the views are built here. num_cells stays 0 until check() succeeds, so num_cells and
    // graph() are meaningful only after check().
    GraphArgs(PyObject* data_arg, PyObject* indices_arg, PyObject* indptr_arg)
        : data(data_arg), indices(indices_arg), indptr(indptr_arg) {}

    void check() {
        // This is tested before n is formed, because size() - 1 on an empty indptr would wrap
        // around to 2^64 - 1.
        if (indptr.size() == 0)
            raise(PyExc_RuntimeError,
                  "indptr is empty: a graph of n cells needs n + 1 row pointers");
        uint64_t n = indptr.size() - 1;
        // For example, 4,294,967,296 row pointers give n = UINT32_MAX, which is accepted, while
        // one more pointer gives n = 2^32, which is rejected.
        if (n > UINT32_MAX)
            raise(PyExc_ValueError, "indptr has %s entries, more than the 4,294,967,295 cells "
                  "supported", thousands(indptr.size()).c_str());
        num_cells = static_cast<uint32_t>(n);
        // check_graph reports one fault kind and its position in c.at. The switch below turns each
        // kind into its own message, reading the offending value back from the arrays.
        lk::GraphCheck c = lk::check_graph<I>(indptr.data(), n, indices.data(), indices.size(),
                                              data.data(), data.size());
        const I* p = indptr.data();
        switch (c.fault) {
            case lk::GraphFault::none:
                return;
            case lk::GraphFault::first_pointer:
                raise(PyExc_ValueError, "indptr[0] is %lld, but row pointers must start at 0",
                      static_cast<long long>(p[0]));
            case lk::GraphFault::decreasing:
                // c.at is the row whose pointer exceeds the next one. For indptr [0, 3, 2], c.at
                // is 1 and the message shows indptr[1] = 3 and indptr[2] = 2.
                raise(PyExc_ValueError,
                      "indptr decreases at row %" PRIu64 ": indptr[%" PRIu64 "] = %lld, but "
                      "indptr[%" PRIu64 "] = %lld",
                      c.at, c.at, static_cast<long long>(p[c.at]), c.at + 1,
                      static_cast<long long>(p[c.at + 1]));
            case lk::GraphFault::past_indices:
                // p[n] is the last row pointer, so it is the number of entries the graph claims in
                // indices and, for the next fault, in data.
                raise(PyExc_ValueError, "indptr ends at %s, but indices has only %s elements",
                      thousands(static_cast<uint64_t>(p[n])).c_str(),
                      thousands(indices.size()).c_str());
            case lk::GraphFault::past_data:
                raise(PyExc_ValueError, "indptr ends at %s, but data has only %s elements",
                      thousands(static_cast<uint64_t>(p[n])).c_str(),
                      thousands(data.size()).c_str());
            case lk::GraphFault::index_out_of_range:
                // c.at here is a position in indices, not a row. The value is shown as a long long
                // so that int32 and int64 indices print alike.
                raise(PyExc_ValueError,
                      "indices[%" PRIu64 "] is %lld, outside [0, %s), the range of cells",
                      c.at, static_cast<long long>(indices[c.at]), thousands(n).c_str());
            case lk::GraphFault::bad_weight: {
                // The weight is formatted like a resolution, giving the interpreter's text for it,
                // such as "nan", "inf" or "-1.0".
                std::string value = resolution_repr(data[c.at]);
                raise(PyExc_ValueError,
                      "data[%" PRIu64 "] is %s; edge weights must be finite and not negative",
                      c.at, value.c_str());
            }
        }
    }

    // These pointers are borrowed from the views, so the Graph is usable only while the views, and
    // the arrays behind them, are alive.
    lk::Graph<I> graph() const { return {data.data(), indices.data(), indptr.data()}; }
};

lk::NeighborRows neighbor_rows(PyObject* arg, const View<const uint32_t, 2>& view) {
    // The last field is false only when the argument is None. This lets the labelling report a
    // None matrix apart from a matrix with too few rows.
    return {view.data(), view.rows(), view.cols(), arg != Py_None};
}

// --- leiden ----------------------------------------------------------------------------------

// The single-resolution run's hooks: pending signals are checked at the poll points with the
// lock held (a raising handler ends the call with its exception), progress lines go to print.
class SerialHooks {
public:
    explicit SerialHooks(bool verbose) : verbose_(verbose) {}
    // A signal handler that raises leaves through ErrorAlreadySet with its exception pending. The
    // serial run is therefore ended by that exception, never by this hook returning true.
    bool stop() {
        if (PyErr_CheckSignals() < 0) throw ErrorAlreadySet{};
        return false;
    }
    void move_line(uint32_t iteration, uint32_t num_nodes) {
        if (verbose_)
            print("Leiden iteration " + thousands(uint64_t{iteration}) + ", move phase: " +
                  thousands(uint64_t{num_nodes}) + " nodes");
    }
    void refinement_line(uint32_t iteration) {
        if (verbose_) print("Leiden iteration " + thousands(uint64_t{iteration}) + ", refinement");
    }
    void aggregation_line(uint32_t iteration) {
        if (verbose_) print("Leiden iteration " + thousands(uint64_t{iteration}) + ", aggregation");
    }

private:
    static void print(const std::string& line) {
        // Each line is passed to print as a single str, so print adds the newline and writes to
        // whatever sys.stdout currently is.
        Ref text = check(PyUnicode_FromStringAndSize(line.data(), static_cast<Py_ssize_t>(line.size())));
        check(PyObject_CallOneArg(builtin_print, text.get()));
    }
    bool verbose_;
};

struct Leiden {
    static constexpr const char* name = "leiden";
    static constexpr const char* params[] = {"data", "indices", "indptr", "neighbors",
                                             "final_communities", "resolution",
                                             "min_cluster_size", "seed", "verbose"};
    static constexpr Decider deciders[] = {{1, 1}};
    using variants = Variants<V<int32_t>, V<int64_t>>;
    static constexpr const char* doc =
        "Clusters the cells of a weighted graph by the Leiden algorithm at one resolution, on\n"
        "the calling thread with the interpreter lock held.\n\n"
        "data (float32), indices and indptr (both int32 or both int64, all three writable\n"
        "though never written) hold the graph in CSR form: row i lists the neighbours of cell\n"
        "i; weights must be finite and not negative. neighbors (uint32, cells x k, or None) is\n"
        "read only for cells of communities smaller than min_cluster_size, which take the label\n"
        "of their first neighbour in a kept cluster. final_communities (uint32, at least\n"
        "len(indptr) - 1 entries) receives every cell's cluster label, 0 .. K-1 in order of the\n"
        "communities' identifiers. resolution is used as a float32; seed keys the shuffle of\n"
        "the node order, so equal arguments give equal labels. With verbose, each phase of each\n"
        "level prints a progress line. Pending signals are checked every 131072 node visits.\n\n"
        "Returns (K, too_large, self_neighbors): the number of clusters and whether the\n"
        "labelling stopped at a neighbour index past the cells or at a row listing its own\n"
        "cell. Raises ValueError for a malformed graph, for a first level on which no cell\n"
        "moves, and for a small cluster's cell without an acceptable neighbour; TypeError when\n"
        "neighbors is None but needed; RuntimeError for an empty indptr.";

    // call is a template over the index type I, one of the types listed in variants. Every
    // argument is converted before the graph is checked, so a bad scalar is reported before a
    // malformed graph.
    template <class I>
    static Ref call(Args a) {
        GraphArgs<I> g(a[0], a[1], a[2]);
        View<const uint32_t, 2> neighbors(a[3]);
        View<uint32_t> final_communities(a[4]);
        float resolution = to_float(a[5]);
        uint32_t min_cluster_size = to_uint32(a[6]);
        uint64_t seed = to_uint64(a[7]);
        bool verbose = to_bool(a[8]);

        g.check();
        const uint32_t n = g.num_cells;
        // final_communities may be longer than the graph needs; only its first n entries are
        // written.
        if (final_communities.size() < n)
            raise(PyExc_ValueError, "final_communities has %s elements, but the graph has %s cells",
                  thousands(final_communities.size()).c_str(), thousands(uint64_t{n}).c_str());

        // ws must outlive the run, because label_small_clusters reads the community sizes and the
        // identifier-to-label mapping that the run leaves in it.
        lk::Workspace<I> ws(n);
        SerialHooks hooks(verbose);
        lk::Run<I, SerialHooks> run(entries, ws, g.graph(), hooks);
        uint32_t* row = final_communities.data();
        // The run writes community identifiers into row. label_small_clusters then rewrites the
        // same entries in place into labels 0 .. K-1.
        lk::RunStatus status = run.run(resolution, seed, row);
        const MessageSuffix suffix{false, resolution};
        // This is checked before neighbors is looked at, so a None neighbors plays no part when
        // every cell stayed alone.
        if (status == lk::RunStatus::no_move) fail_no_move(resolution, suffix);

        lk::NeighborRows rows = neighbor_rows(a[3], neighbors);
        lk::LabelResult r =
            lk::label_small_clusters(row, n, rows, min_cluster_size, ws.community_sizes(),
                                     ws.original_to_contiguous(), ws.contiguous_sizes());
        raise_label_failure(r, rows, min_cluster_size, resolution, suffix);
        Ref count = check(PyLong_FromUnsignedLong(r.num_clusters));
        // PyTuple_Pack takes its own references to count and to the two booleans, so releasing
        // count when this function returns leaves the tuple intact.
        return check(PyTuple_Pack(3, count.get(),
                                  r.status == lk::LabelStatus::too_large ? Py_True : Py_False,
                                  r.status == lk::LabelStatus::self_neighbors ? Py_True : Py_False));
    }
};

// --- leiden_multiresolution -----------------------------------------------------------------

// A run of the team polls the call's interrupt channel; a wake-up byte stops it, and the
// calling thread raises once the channel is torn down.
class ChannelHooks {
public:
    explicit ChannelHooks(InterruptChannel& channel) : channel_(channel) {}
    // Worker threads run without the lock, so progress lines are dropped. A true result from poll
    // stops the run, which then returns RunStatus::interrupted.
    bool stop() { return channel_.poll(); }
    void move_line(uint32_t, uint32_t) {}
    void refinement_line(uint32_t) {}
    void aggregation_line(uint32_t) {}

private:
    InterruptChannel& channel_;
};

struct LeidenMultiresolution {
    static constexpr const char* name = "leiden_multiresolution";
    static constexpr const char* params[] = {"data", "indices", "indptr", "neighbors",
                                             "final_communities", "num_final_communities",
                                             "resolutions", "min_cluster_size", "seed",
                                             "num_threads"};
    static constexpr Decider deciders[] = {{1, 1}};
    using variants = Variants<V<int32_t>, V<int64_t>>;
    static constexpr const char* doc =
        "Clusters the cells of a weighted graph by the Leiden algorithm at every resolution of\n"
        "`resolutions`, one run per resolution on a team of num_threads threads (0: the OpenMP\n"
        "maximum) without the interpreter lock.\n\n"
        "The graph (data, indices, indptr) and neighbors are taken as by leiden. Row r of\n"
        "final_communities (uint32, at least len(resolutions) rows of at least len(indptr) - 1\n"
        "entries) receives the labels at resolutions[r] (float32), entry r of\n"
        "num_final_communities (uint32) the number of clusters. Every run starts from the same\n"
        "seed, so each row equals what leiden gives at that resolution, whatever the team size.\n"
        "An interrupt (Ctrl-C) stops the runs at their next poll; the signal handlers then run\n"
        "on the calling thread and what they raise is raised.\n\n"
        "Returns (too_large, self_neighbors), each true when the labelling of any resolution\n"
        "stopped there. Raises as leiden does, the messages of a run ending with its\n"
        "resolution; when several runs fail, the failure of the earliest of their resolutions\n"
        "in `resolutions` is raised, however the team's threads ran.";

    template <class I>
    static Ref call(Args a) {
        GraphArgs<I> g(a[0], a[1], a[2]);
        View<const uint32_t, 2> neighbors(a[3]);
        View<uint32_t, 2> final_communities(a[4]);
        View<uint32_t> num_final_communities(a[5]);
        View<const float> resolutions(a[6]);
        uint32_t min_cluster_size = to_uint32(a[7]);
        uint64_t seed = to_uint64(a[8]);
        uint32_t num_threads = to_uint32(a[9]);

        g.check();
        const uint32_t n = g.num_cells;
        if (resolutions.size() > UINT32_MAX)
            raise(PyExc_ValueError, "resolutions has %s elements, more than the 4,294,967,295 "
                  "supported", thousands(resolutions.size()).c_str());
        const uint32_t num_resolutions = static_cast<uint32_t>(resolutions.size());
        // With no resolutions the shape checks are skipped, no run starts, and the call returns
        // (False, False) whatever final_communities holds.
        if (num_resolutions > 0) {
            // For example, three resolutions on 100 cells need at least three rows of at least 100
            // entries, so a final_communities of shape (2, 100) is rejected.
            if (final_communities.rows() < num_resolutions || final_communities.cols() < n)
                raise(PyExc_ValueError,
                      "final_communities has shape (%s, %s), but needs at least %s rows "
                      "(resolutions) of %s entries (cells)",
                      thousands(final_communities.rows()).c_str(),
                      thousands(final_communities.cols()).c_str(),
                      thousands(uint64_t{num_resolutions}).c_str(), thousands(uint64_t{n}).c_str());
            if (num_final_communities.size() < num_resolutions)
                raise(PyExc_ValueError,
                      "num_final_communities has %s elements, but resolutions has %s",
                      thousands(num_final_communities.size()).c_str(),
                      thousands(uint64_t{num_resolutions}).c_str());
        }
        const lk::NeighborRows rows = neighbor_rows(a[3], neighbors);
        const lk::Graph<I> graph = g.graph();
        // The stride is the real row length, not n, so wider rows are still addressed correctly.
        // For instance, row 3 of a 120-column array starts at entry 360.
        const uint64_t stride = final_communities.cols();
        uint32_t* labels = final_communities.data();
        uint32_t* counts = num_final_communities.data();
        const float* resolution_values = resolutions.data();
        // Several workers may set these flags. They are read only after parallel_region returns,
        // so a relaxed fetch_or is all each worker needs.
        std::atomic<int> too_large{0};
        std::atomic<int> self_neighbors{0};

        // The channel is created even when no run will start, so close() and interrupted() below
        // always have a channel to act on.
        InterruptChannel channel(InterruptHooks::from_globals(this_module));
        if (num_resolutions > 0) {
            // No more workers than resolutions: a surplus worker would take none.
            uint32_t team = std::min(team_maximum(num_threads), num_resolutions);
            parallel_region(team, [&](Worker& w) {
                // Each resolution r writes only row r and counts[r], with its own workspace and
                // the same seed. The results therefore do not depend on how the shares fall.
                Range<uint32_t> share = w.static_range(num_resolutions);
                for (uint32_t r = share.begin; r < share.end; ++r) {
                    // This is checked before each resolution, so a worker that is told to stop, or
                    // sees an interrupt, starts no further run.
                    if (!w.keep_going() || channel.interrupted()) return;
                    const float resolution = resolution_values[r];
                    uint32_t* row = labels + uint64_t{r} * stride;
                    // A fresh workspace per resolution keeps any state of one run out of the next.
                    lk::Workspace<I> ws(n);
                    ChannelHooks hooks(channel);
                    lk::Run<I, ChannelHooks> run(entries, ws, graph, hooks);
                    lk::RunStatus status = run.run(resolution, seed, row);
                    // An interrupted run leaves its row partly written and counts[r] unset. The
                    // interrupt is raised on the calling thread after close().
                    if (status == lk::RunStatus::interrupted) return;
                    const MessageSuffix suffix{true, resolution};
                    if (status == lk::RunStatus::no_move) fail_no_move(resolution, suffix);
                    lk::LabelResult result = lk::label_small_clusters(
                        row, n, rows, min_cluster_size, ws.community_sizes(),
                        ws.original_to_contiguous(), ws.contiguous_sizes());
                    raise_label_failure(result, rows, min_cluster_size, resolution, suffix);
                    if (result.status == lk::LabelStatus::too_large)
                        too_large.fetch_or(1, std::memory_order_relaxed);
                    if (result.status == lk::LabelStatus::self_neighbors)
                        self_neighbors.fetch_or(1, std::memory_order_relaxed);
                    // The cluster count is stored only after the labelling has passed every check.
                    counts[r] = result.num_clusters;
                }
            });
        }
        // A failed run's exception has left above; the channel's destructor tears it down with
        // that exception kept, and a pending signal is left to the interpreter.
        channel.close();
        // This is tested after close(), so the interrupt is raised only once the channel is torn
        // down and the handlers have run on this thread.
        if (channel.interrupted()) InterruptChannel::raise_interrupt();
        return check(PyTuple_Pack(2, too_large.load() ? Py_True : Py_False,
                                  self_neighbors.load() ? Py_True : Py_False));
    }
};

// The order matters: the module pointer, print, the kernel exports and the three globals the
// interrupt channel reads are all in place before either function is added to the module.
void exec_leiden(PyObject* module) {
    this_module = module;
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    if (!builtins) throw ErrorAlreadySet{};
    PyObject* print = PyDict_GetItemString(builtins, "print");  // borrowed
    // A missing print fails module execution with ImportError, rather than failing later when
    // verbose output is first requested.
    if (!print) raise(PyExc_ImportError, "the built-in print is missing");
    Py_XSETREF(builtin_print, Py_NewRef(print));

    KernelEntries kernel;
    // srand and randint come from the kernel module's exports, and every run draws the shuffle of
    // its node order through them.
    bind_exports(kernel_module_path, {Export::srand, Export::randint}, kernel);
    entries.srand = kernel.srand;
    entries.randint = kernel.randint;

    // These are the three module globals that InterruptHooks::from_globals reads when each
    // multi-resolution call builds its channel.
    import_global(module, "threading", "threading");
    import_global_from(module, "set_wakeup_fd", "signal", "set_wakeup_fd");
    import_global_from(module, "socketpair", "socket", "socketpair");

    add_function<Leiden>(module);
    add_function<LeidenMultiresolution>(module);
}

}  // namespace

}  // namespace tamul::leiden_module

// exec_leiden becomes the module's exec function, and the string is the module's docstring.
TAMUL_DEFINE_MODULE(leiden, tamul::leiden_module::exec_leiden,
                    "Leiden community detection at one or many resolutions.")
