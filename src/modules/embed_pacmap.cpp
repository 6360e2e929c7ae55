// embed: PaCMAP and LocalMAP layouts. sample_mid_near_pairs chooses mid-near pairs; pacmap and
// localmap choose neighbour pairs, call sample_mid_near_pairs through the module's namespace,
// sample further pairs, index the three pair lists per cell and run the three-phase Adam
// optimisation in one of its forms.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "kernels/embed/pacmap_common.hpp"
#include "kernels/embed/pacmap_optimize.hpp"
#include "kernels/embed/pacmap_pairs.hpp"
#include "modules/embed_pacmap.hpp"
#include "support/errors.hpp"
#include "support/function.hpp"
#include "support/parallel.hpp"
#include "support/scalars.hpp"
#include "support/views.hpp"

namespace tamul::embed_module {

using namespace tamul::py;
namespace pm = tamul::kern::pacmap;

namespace {

// Set once at start-up, for the life of the process.
pm::Entries entries;
// Strong reference to the module's dictionary, taken once in add_pacmap_functions and never
// released. Step 4 of run_embedding looks up sample_mid_near_pairs here on every call, so
// rebinding that module attribute from Python changes which callable pacmap and localmap use.
PyObject* module_globals = nullptr;  // strong: the module's dictionary
// Interned once. It is used both as the dictionary key for the step 4 lookup and in the NameError
// message when neither the module nor the builtins define the name.
PyObject* mid_near_name = nullptr;   // strong: interned "sample_mid_near_pairs"

// Every count in an error message goes through this, so all messages share the formatting of
// thousands.
std::string count(uint64_t n) { return thousands(n); }

// Uses the caller's row count instead of the view's own. Callers pass num_cells, and check_rows
// only requires at least that many rows, so kernels never see any extra rows an array may have.
template <class T>
Span2<T> span2(const View<T, 2>& v, uint64_t rows) {
    return {v.data(), rows, v.cols()};
}
template <class T>
Span2<const T> cspan2(const View<T, 2>& v, uint64_t rows) {
    return {v.data(), rows, v.cols()};
}

// Cell numbers are unsigned 32-bit and random draws take the cell count as a 32-bit bound.
void check_cell_count(uint64_t num_cells, const char* array) {
    // UINT32_MAX itself is accepted. 4,294,967,296 rows is the first size to raise.
    if (num_cells > UINT32_MAX)
        raise(PyExc_ValueError, "%s has %s rows, more than the 4,294,967,295 cells supported",
              array, count(num_cells).c_str());
}

// Only a lower bound: arrays with more rows than cells pass, and their surplus rows are cut off by
// span2 and cspan2.
template <class T>
void check_rows(const View<T, 2>& v, const char* name, uint64_t num_cells) {
    if (v.rows() < num_cells)
        raise(PyExc_ValueError, "%s has %s rows, but there are %s cells", name,
              count(v.rows()).c_str(), count(num_cells).c_str());
}

// Releases the interpreter lock for a stage and takes it back for its signal checks.
class UnlockedSignals {
public:
    // Releases the lock as soon as the guard is constructed, so the stage it guards runs without
    // the interpreter lock from the start.
    UnlockedSignals() : state_(PyEval_SaveThread()) {}
    // state_ is null only after check() failed, when this thread already holds the lock again.
    // Restoring in that case would restore a thread state a second time.
    ~UnlockedSignals() {
        if (state_) PyEval_RestoreThread(state_);
    }
    // A copy would share state_, and both destructors would restore the same thread state.
    UnlockedSignals(const UnlockedSignals&) = delete;
    UnlockedSignals& operator=(const UnlockedSignals&) = delete;
    // Runs pending signal handlers; false (lock then kept) when one raised.
    bool check() {
        // PyErr_CheckSignals needs the interpreter lock, so the lock is taken back before each
        // check.
        PyEval_RestoreThread(state_);
        // On failure the lock stays held and the Python exception stays set. The caller then
        // throws ErrorAlreadySet once the guard has gone out of scope.
        if (PyErr_CheckSignals() < 0) {
            state_ = nullptr;
            return false;
        }
        // Releases the lock again so the optimisation continues without it until the next check.
        state_ = PyEval_SaveThread();
        return true;
    }

private:
    // Saved thread state while the lock is released; null once check() has left the lock held.
    PyThreadState* state_;
};

// --- sample_mid_near_pairs ---------------------------------------------------------------------

struct SampleMidNearPairs {
    static constexpr const char* name = "sample_mid_near_pairs";
    // The order here is the order of a[0] to a[3] in call.
    static constexpr const char* params[] = {"X", "mid_near_pairs", "seed", "num_threads"};
    static constexpr const char* doc =
        "Mid-near pairs of PaCMAP and LocalMAP.\n\n"
        "For every cell i (row of X, float32, cells x dimensions) and every column j of "
        "mid_near_pairs (uint32, at least as many rows as X), draws six distinct random cells "
        "other than i and other than the partners already chosen in row i, and writes the "
        "second closest of them to i (squared Euclidean distance in float32; on a tie the later "
        "candidate is second) into mid_near_pairs[i, j]. Cell i draws from its own stream, "
        "seeded with seed + i, so the result does not depend on num_threads: 1 runs serially, 0 "
        "uses the runtime's maximum thread count. Returns None. Raises ValueError when there are "
        "fewer than (columns of mid_near_pairs) + 6 cells, or mid_near_pairs has fewer rows "
        "than X.";

    static Ref call(Args a) {
        View<const float, 2> X(a[0]);
        View<uint32_t, 2> mid_near_pairs(a[1]);
        uint64_t seed = to_uint64(a[2]);
        uint32_t num_threads = to_uint32(a[3]);

        uint64_t num_cells = X.rows();
        uint64_t m = mid_near_pairs.cols();
        // This returns before any shape check. An empty X or a mid_near_pairs with no columns
        // gives None, even when mid_near_pairs has too few rows.
        if (num_cells == 0 || m == 0) return none();
        check_cell_count(num_cells, "X");
        check_rows(mid_near_pairs, "mid_near_pairs", num_cells);
        // Each slot needs six candidates besides the cell and the slots before it.
        if (num_cells < m + 6)
            raise(PyExc_ValueError,
                  "%s mid-near pairs per cell need at least %s cells to sample from, but there "
                  "are %s",
                  count(m).c_str(), count(m + 6).c_str(), count(num_cells).c_str());

        Span2<const float> x = cspan2(X, num_cells);
        Span2<uint32_t> out = span2(mid_near_pairs, num_cells);
        // The cast cannot truncate, because check_cell_count has already bounded num_cells.
        uint32_t n32 = static_cast<uint32_t>(num_cells);
        // The serial path keeps the interpreter lock for the whole sampling pass.
        if (num_threads == 1) {
            pm::sample_mid_near_rows(entries, x, n32, out, seed, 0, num_cells);
        } else {
            // Every cell draws from its own stream: any split gives the same pairs.
            uint32_t team = team_clamped(team_maximum(num_threads), num_cells);
            // team is the number of shares the cells are split into; threads is the number of OS
            // threads that run those shares.
            uint32_t threads = pm::os_threads(team, num_cells, pm::sampling_grain);
            // The kernels only touch the raw buffers captured through x and out, so no Python
            // object is used while the lock is released.
            ReleaseLock unlocked;
            // The share's thread id is ignored, because mid-near sampling needs no per-thread
            // scratch space.
            pm::for_cells(team, threads, num_cells, [&](uint64_t b, uint64_t e, uint32_t) {
                pm::sample_mid_near_rows(entries, x, n32, out, seed, b, e);
            });
        }
        return none();
    }
};

// --- pacmap and localmap -----------------------------------------------------------------------

#define TAMUL_EMBEDDING_PARAMS_HEAD                                                              \
    "PCs", "embedding", "momentum", "velocity", "gradients", "average_distances",                \
        "neighbor_pairs", "mid_near_pairs", "further_pairs", "neighbor_pair_indices",            \
        "neighbor_pair_indptr", "mid_near_pair_indices", "mid_near_pair_indptr",                 \
        "further_pair_indices", "further_pair_indptr", "neighbors", "distances",                 \
        "num_neighbors", "num_extra_neighbors", "num_mid_near_pairs", "num_further_pairs",       \
        "num_phase_1_iterations", "num_phase_2_iterations", "num_phase_3_iterations",            \
        "learning_rate"
// For localmap, max_distance sits between the head and tail lists. This shifts every tail argument
// by one, which is the offset o in run_embedding.
#define TAMUL_EMBEDDING_PARAMS_TAIL "seed", "match_parallel", "neighbors_key", "num_threads"

#define TAMUL_EMBEDDING_DOC_BODY                                                                 \
    "Starts from 0.01 times the first two columns of PCs (float32, cells x at least 2) and "    \
    "runs num_phase_1_iterations + num_phase_2_iterations + num_phase_3_iterations Adam steps " \
    "(learning_rate) on the pair loss, writing embedding, momentum, velocity and gradients "    \
    "(float32, cells x 2) in place.\n\n"                                                         \
    "Pairs: for each cell, the columns of neighbor_pairs (uint32) are filled with its "          \
    "candidates in neighbors (uint32) of smallest distance (float32 squared distances in "      \
    "distances) divided by the candidate's scale, written to average_distances (float32); "     \
    "mid_near_pairs (uint32) by calling the module's sample_mid_near_pairs(PCs, "               \
    "mid_near_pairs, seed, num_threads); further_pairs (uint32) with random cells other than "  \
    "the cell and its neighbour partners, cell i drawing from seed + (num_mid_near_pairs x "    \
    "cells mod 2^32) + i. The pair counts are the arrays' column counts; num_neighbors, "       \
    "num_extra_neighbors and num_further_pairs are not used.\n\n"                               \
    "Forms: num_threads 1 without match_parallel walks the pair lists on one thread and "       \
    "leaves the six index arrays (uint32) alone; otherwise they receive a per-cell index of "   \
    "each pair list (indices of at least 2 x cells x columns entries, indptr of at least "      \
    "cells + 1), and every cell's gradient is summed over its own index row, giving the same "  \
    "bits for num_threads 0 and 1 (serial) and any other count (parallel). Signals are "        \
    "checked every 8 iterations. Returns None.\n\n"                                              \
    "Raises ValueError for indices in neighbors that are not other cells (the message names "   \
    "obsm[neighbors_key]), for a cell with fewer finite scaled distances than neighbour "        \
    "pairs, for arrays whose shapes do not fit the cells (neighbors and distances need at "     \
    "least 6 columns and as many as neighbor_pairs), and for too few cells to sample the "      \
    "mid-near or further pairs from; TypeError for a neighbors_key that is neither str nor "    \
    "None; MemoryError when scratch space cannot be had."

// Shapes every step relies on, compared before any work.
struct Shapes {
    uint64_t num_cells;
    uint64_t k;  // candidates per cell
    bool index_built;
};

// Pair arrays are checked only for rows; their column counts are what define the pair counts.
template <class T>
void check_pairs(const View<T, 2>& v, const char* name, uint64_t num_cells) {
    check_rows(v, name, num_cells);
}

void check_index(const View<uint32_t>& indices,
                 const View<uint32_t>& indptr,
                 const char* indices_name,
                 const char* indptr_name,
                 const char* pairs_name,
                 uint64_t num_cells,
                 uint64_t columns) {
    // In 64 bits: the sizes of large inputs overflow 32-bit products.
    uint64_t entries = pm::index_size(num_cells, columns);
    // indptr is uint32, so every offset into indices, up to the total entry count, must fit in 32
    // bits.
    if (entries > UINT32_MAX)
        raise(PyExc_ValueError,
              "%s (%s cells x %s columns) needs an index of %s entries, more than the "
              "4,294,967,295 its uint32 %s can address",
              pairs_name, count(num_cells).c_str(), count(columns).c_str(),
              count(entries).c_str(), indptr_name);
    if (indices.size() < entries)
        raise(PyExc_ValueError, "%s has %s elements, but %s needs %s", indices_name,
              count(indices.size()).c_str(), pairs_name, count(entries).c_str());
    // One offset per cell plus a final one, so each cell's range runs from indptr[i] to indptr[i +
    // 1].
    if (indptr.size() < num_cells + 1)
        raise(PyExc_ValueError, "%s has %s elements, but there are %s cells (expected %s)",
              indptr_name, count(indptr.size()).c_str(), count(num_cells).c_str(),
              count(num_cells + 1).c_str());
}

template <bool localmap>
Ref run_embedding(Args a) {
    constexpr const char* function = localmap ? "localmap" : "pacmap";
    // Offset of every argument after max_distance: 0 for pacmap, 1 for localmap. For example, seed
    // is a[25] for pacmap and a[26] for localmap.
    constexpr int o = localmap ? 1 : 0;

    View<const float, 2> PCs(a[0]);
    View<float, 2> embedding(a[1]);
    View<float, 2> momentum(a[2]);
    View<float, 2> velocity(a[3]);
    View<float, 2> gradients(a[4]);
    View<float> average_distances(a[5]);
    View<uint32_t, 2> neighbor_pairs(a[6]);
    View<uint32_t, 2> mid_near_pairs(a[7]);
    View<uint32_t, 2> further_pairs(a[8]);
    View<uint32_t> neighbor_pair_indices(a[9]);
    View<uint32_t> neighbor_pair_indptr(a[10]);
    View<uint32_t> mid_near_pair_indices(a[11]);
    View<uint32_t> mid_near_pair_indptr(a[12]);
    View<uint32_t> further_pair_indices(a[13]);
    View<uint32_t> further_pair_indptr(a[14]);
    View<const uint32_t, 2> neighbors(a[15]);
    View<const float, 2> distances(a[16]);
    (void)to_uint32(a[17]);  // num_neighbors: neighbor_pairs' columns count
    (void)to_uint32(a[18]);  // num_extra_neighbors: distances' columns count
    // Used only to derive the seed of the further pairs in step 5. The mid-near count itself comes
    // from mid_near_pairs' columns.
    uint32_t num_mid_near_pairs = to_uint32(a[19]);
    (void)to_uint32(a[20]);  // num_further_pairs: further_pairs' columns count
    pm::Schedule schedule{to_uint32(a[21]), to_uint32(a[22]), to_uint32(a[23]), to_float(a[24])};
    // pacmap never reads this, because its Local is default-constructed in step 6.
    float max_distance = localmap ? to_float(a[25]) : 0.0f;
    uint64_t seed = to_uint64(a[25 + o]);
    bool match_parallel = to_bool(a[26 + o]);
    // Read only to build the repr in the error messages of steps 1 to 3.
    PyObject* neighbors_key = a[27 + o];  // borrowed
    uint32_t num_threads = to_uint32(a[28 + o]);
    // The type is checked before any work, so a wrong key type fails even when the neighbour
    // indices are all valid.
    if (neighbors_key != Py_None && !PyUnicode_CheckExact(neighbors_key))
        raise(PyExc_TypeError,
              "Argument 'neighbors_key' has incorrect type (expected str, got %.200s)",
              Py_TYPE(neighbors_key)->tp_name);

    // --- shapes ---
    const uint64_t num_cells = PCs.rows();
    check_cell_count(num_cells, "PCs");
    if (PCs.cols() < 2)
        raise(PyExc_ValueError, "PCs has %s columns, but the layout starts from the first 2",
              count(PCs.cols()).c_str());
    // Lets the four cells x 2 arrays share a single column check and row check.
    struct Moment {
        const View<float, 2>* view;
        const char* name;
    };
    for (Moment mm : {Moment{&embedding, "embedding"}, Moment{&momentum, "momentum"},
                      Moment{&velocity, "velocity"}, Moment{&gradients, "gradients"}}) {
        if (mm.view->cols() != 2)
            raise(PyExc_ValueError, "%s has %s columns, but the layout has 2", mm.name,
                  count(mm.view->cols()).c_str());
        check_rows(*mm.view, mm.name, num_cells);
    }
    if (average_distances.size() < num_cells)
        raise(PyExc_ValueError, "average_distances has %s elements, but there are %s cells",
              count(average_distances.size()).c_str(), count(num_cells).c_str());
    check_rows(neighbors, "neighbors", num_cells);
    check_rows(distances, "distances", num_cells);
    // The candidate count is taken from distances. neighbors may have more columns, but only its
    // first k columns are read.
    const uint64_t k = distances.cols();
    const uint64_t n = neighbor_pairs.cols();
    // Every cell's scale reads its 4th to 6th nearest neighbours.
    if (num_cells > 0 && k < 6)
        raise(PyExc_ValueError, "distances has %s columns, but at least 6 are needed",
              count(k).c_str());
    if (neighbors.cols() < k)
        raise(PyExc_ValueError, "neighbors has %s columns, but distances has %s",
              count(neighbors.cols()).c_str(), count(k).c_str());
    // Each neighbour pair is chosen from a cell's k candidates, so at most k pairs can be filled.
    if (n > k)
        raise(PyExc_ValueError,
              "neighbor_pairs has %s columns, more than the %s candidates in distances",
              count(n).c_str(), count(k).c_str());
    check_pairs(neighbor_pairs, "neighbor_pairs", num_cells);
    check_pairs(mid_near_pairs, "mid_near_pairs", num_cells);
    check_pairs(further_pairs, "further_pairs", num_cells);
    // The only form that leaves the six index arrays untouched. For that reason their sizes are
    // checked only when it is not taken.
    const bool pair_list_form = num_threads == 1 && !match_parallel;
    if (!pair_list_form) {
        check_index(neighbor_pair_indices, neighbor_pair_indptr, "neighbor_pair_indices",
                    "neighbor_pair_indptr", "neighbor_pairs", num_cells, n);
        check_index(mid_near_pair_indices, mid_near_pair_indptr, "mid_near_pair_indices",
                    "mid_near_pair_indptr", "mid_near_pairs", num_cells, mid_near_pairs.cols());
        check_index(further_pair_indices, further_pair_indptr, "further_pair_indices",
                    "further_pair_indptr", "further_pairs", num_cells, further_pairs.cols());
    }
    const uint32_t n32 = static_cast<uint32_t>(num_cells);

    // --- 1-3: neighbour pairs and the check of the neighbour indices ---
    {
        Span2<const uint32_t> nb = cspan2(neighbors, num_cells);
        Span2<const float> dist = cspan2(distances, num_cells);
        Span2<uint32_t> pairs = span2(neighbor_pairs, num_cells);
        float* scales = average_distances.data();
        pm::NeighborFlags flags;
        // Unlike the sampling stages, num_threads is passed here without team_maximum.
        uint32_t team = team_clamped(num_threads, num_cells);
        if (team <= 1) {
            pm::cell_scales(dist, scales, 0, num_cells);
            // This is checked after cell_scales has written average_distances, so the scales are
            // already filled when it raises.
            if (n == 0) raise(PyExc_ValueError, "neighbor_pairs has no columns");
            std::vector<float> keys(n);
            pm::choose_neighbor_pairs(entries, num_cells, nb, dist, scales, pairs, keys.data(), 0,
                                      num_cells, flags);
        } else {
            // The scan stops at the first offending entry of each of the team's shares, so
            // which flags are set depends on the team: the shares are the team's whatever
            // number of OS threads runs them.
            uint32_t threads = pm::os_threads(team, num_cells, pm::sampling_grain);
            {
                // choose_neighbor_pairs receives the whole scales array. Because each cell's pairs
                // are divided by its candidates' scales, every share's scales must be complete
                // before any share starts choosing.
                ReleaseLock unlocked;
                pm::for_cells(team, threads, num_cells, [&](uint64_t b, uint64_t e, uint32_t) {
                    pm::cell_scales(dist, scales, b, e);
                });
            }
            // Raising needs the interpreter lock, so this sits between the two unlocked passes.
            if (n == 0) raise(PyExc_ValueError, "neighbor_pairs has no columns");
            // One scratch row of n keys per OS thread, indexed by tid. For example, 4 threads and
            // n = 10 give 40 floats, and tid 2 uses floats 20 to 29.
            std::vector<float> keys(static_cast<uint64_t>(threads) * n);
            ReleaseLock unlocked;
            pm::for_cells(team, threads, num_cells, [&](uint64_t b, uint64_t e, uint32_t tid) {
                pm::choose_neighbor_pairs(entries, num_cells, nb, dist, scales, pairs,
                                          keys.data() + static_cast<uint64_t>(tid) * n, b, e,
                                          flags);
            });
        }
        // Any share may set either flag. When both are set, the out-of-range message wins.
        if (flags.too_large.load() || flags.self_neighbors.load()) {
            // repr of the key is what obsm[%U] shows. For None this reads obsm[None].
            Ref key = check(PyObject_Repr(neighbors_key));
            if (flags.too_large.load())
                raise(PyExc_ValueError,
                      "some nearest-neighbor indices in obsm[%U] are >= the total number of "
                      "cells, %s. This may happen if you subset this SingleCell dataset between "
                      "neighbors() and %s(); if so, make sure to run neighbors() after, not "
                      "before, subsetting.",
                      key.get(), count(neighbors.rows()).c_str(), function);
            raise(PyExc_ValueError,
                  "some nearest-neighbor indices in obsm[%U] indicate that a cell is its own "
                  "neighbor, i.e. obsm[%U][i, j] == i for some i and j. This may happen if you "
                  "created obsm[%U] manually rather than following the recommended approach of "
                  "running neighbors().",
                  key.get(), key.get(), key.get());
        }
        // UINT64_MAX is the value for "no short row".
        uint64_t short_row = flags.first_short_row.load();
        if (short_row != UINT64_MAX) {
            Ref key = check(PyObject_Repr(neighbors_key));
            raise(PyExc_ValueError,
                  "cell %s has fewer than %s nearest neighbors in obsm[%U] with a finite scaled "
                  "distance; squared distances must be finite and non-negative",
                  count(short_row).c_str(), count(n).c_str(), key.get());
        }
    }

    // --- 4: mid-near pairs, through whatever the module holds under the name ---
    {
        // Looked up at call time in the module dictionary and then in the builtins, the same order
        // Python uses to resolve a global name.
        PyObject* sampler = PyDict_GetItemWithError(module_globals, mid_near_name);  // borrowed
        if (!sampler) {
            if (PyErr_Occurred()) throw ErrorAlreadySet{};
            sampler = PyDict_GetItemWithError(PyEval_GetBuiltins(), mid_near_name);
            if (!sampler) {
                if (!PyErr_Occurred())
                    PyErr_Format(PyExc_NameError, "name '%U' is not defined", mid_near_name);
                throw ErrorAlreadySet{};
            }
        }
        // Owns a reference for the call, so a callable that removes itself from the module
        // dictionary during the call stays alive.
        Ref hold = Ref::borrow(sampler);
        Ref seed_object = check(PyLong_FromUnsignedLongLong(seed));
        Ref threads_object = check(PyLong_FromUnsignedLong(num_threads));
        // The original PCs and mid_near_pairs objects are passed, so the callable writes into the
        // same buffer that the mid_near_pairs view reads in the check below.
        PyObject* args[] = {a[0], a[7], seed_object.get(), threads_object.get()};
        // Four positional arguments and no keywords. A null result raises, and any other result is
        // dropped.
        check(PyObject_Vectorcall(hold.get(), args, 4, nullptr));
        // The object called may be any callable: its pairs must name cells before they index
        // anything.
        const uint64_t m = mid_near_pairs.cols();
        for (uint64_t i = 0; i < num_cells; ++i) {
            // Rows are read at i * m from the start of the buffer, the same layout span2 gives the
            // later stages.
            const uint32_t* row = mid_near_pairs.data() + i * m;
            for (uint64_t j = 0; j < m; ++j)
                if (row[j] >= num_cells)
                    raise(PyExc_ValueError,
                          "mid_near_pairs[%s, %s] is %s after sample_mid_near_pairs, but there "
                          "are %s cells",
                          count(i).c_str(), count(j).c_str(), count(row[j]).c_str(),
                          count(num_cells).c_str());
        }
    }

    // --- 5: further pairs ---
    {
        // Further pairs are drawn outside each cell's neighbour pairs, so this step must follow
        // steps 1 to 3.
        Span2<const uint32_t> nb = cspan2(neighbor_pairs, num_cells);
        Span2<uint32_t> fp = span2(further_pairs, num_cells);
        uint64_t short_cell =
            pm::first_cell_short_of_further_partners(nb, num_cells, further_pairs.cols());
        // This is checked for every cell before any drawing, so no further_pairs row is written
        // when one cell is short.
        if (short_cell != UINT64_MAX)
            raise(PyExc_ValueError,
                  "cell %s has fewer than %s cells to draw further pairs from (all %s cells but "
                  "itself and its neighbor pairs)",
                  count(short_cell).c_str(), count(further_pairs.cols()).c_str(),
                  count(num_cells).c_str());
        // The product is in 32-bit unsigned arithmetic and wraps. For example, 6 mid-near pairs
        // times 1,000,000,000 cells gives 6,000,000,000 mod 2^32 = 1,705,032,704, which is then
        // added to the 64-bit seed.
        uint64_t base = seed + static_cast<uint32_t>(num_mid_near_pairs * n32);
        // Serial whenever num_threads is 1, including when match_parallel is set.
        if (num_threads == 1) {
            pm::sample_further_rows(entries, nb, fp, n32, base, 0, num_cells);
        } else if (num_cells > 0) {
            uint32_t team = team_clamped(team_maximum(num_threads), num_cells);
            uint32_t threads = pm::os_threads(team, num_cells, pm::sampling_grain);
            ReleaseLock unlocked;
            pm::for_cells(team, threads, num_cells, [&](uint64_t b, uint64_t e, uint32_t) {
                pm::sample_further_rows(entries, nb, fp, n32, base, b, e);
            });
        }
    }

    // --- 6-8: the per-cell index and the optimisation ---
    pm::Layout layout{cspan2(PCs, num_cells), embedding.data(), momentum.data(),
                      velocity.data(), gradients.data(), num_cells};
    // localmap carries max_distance and the seed into the optimisation; pacmap gets a default
    // Local.
    pm::Local local = localmap ? pm::Local::of(max_distance, seed) : pm::Local{};
    // The lock is held throughout, so the signal callback can call PyErr_CheckSignals directly.
    // further_pairs is passed mutable so that localmap's redraws can overwrite it.
    if (pair_list_form) {
        bool finished = pm::optimize_pair_list(
            layout, schedule, cspan2(neighbor_pairs, num_cells), cspan2(mid_near_pairs, num_cells),
            span2(further_pairs, num_cells), local, &entries,
            [] { return PyErr_CheckSignals() == 0; });
        if (!finished) throw ErrorAlreadySet{};
        return none();
    }

    // num_threads 1 gives team 1, or 0 when there are no cells. num_threads 0 gives team 0.
    // Otherwise the team is the smaller of cells and threads, e.g. 8 threads and 3 cells give 3.
    // Teams 0 and 1 both take the serial branches below.
    uint32_t team;
    if (num_threads == 1) team = num_cells == 0 ? 0 : 1;
    else if (num_threads == 0 || num_cells == 0) team = 0;
    else team = static_cast<uint32_t>(std::min<uint64_t>(num_cells, num_threads));

    // Cursors for the three indices built at once, the first of them reused by LocalMAP's
    // re-indexing: taken here so that no step after it can run out of memory.
    std::vector<uint32_t> cursors(team > 2 ? 3 * num_cells : num_cells);
    // Whole arrays are passed, not trimmed to the entries each index needs.
    Span<uint32_t> neighbor_indices = neighbor_pair_indices.span();
    Span<uint32_t> neighbor_indptr = neighbor_pair_indptr.span();
    Span<uint32_t> mid_near_indices = mid_near_pair_indices.span();
    Span<uint32_t> mid_near_indptr = mid_near_pair_indptr.span();
    Span<uint32_t> further_indices = further_pair_indices.span();
    Span<uint32_t> further_indptr = further_pair_indptr.span();
    {
        // Neighbour, mid-near and further, in the order build_indexes receives them.
        const pm::IndexedList lists[3] = {
            {cspan2(neighbor_pairs, num_cells), neighbor_indices, neighbor_indptr},
            {cspan2(mid_near_pairs, num_cells), mid_near_indices, mid_near_indptr},
            {cspan2(further_pairs, num_cells), further_indices, further_indptr}};
        Span<uint32_t> scratch{cursors.data(), cursors.size()};
        // Both branches make the same call; only whether the lock is released differs.
        if (team >= 2) {
            ReleaseLock unlocked;
            pm::build_indexes(lists, num_cells, scratch, team);
        } else {
            pm::build_indexes(lists, num_cells, scratch, team);
        }
    }
    // The first signal check after indexing, made with the lock held and before the optimisation
    // starts.
    check_status(PyErr_CheckSignals());

    pm::CellIndex neighbor_index{neighbor_indices.data, neighbor_indptr.data};
    pm::CellIndex mid_near_index{mid_near_indices.data, mid_near_indptr.data};
    pm::CellIndex further_index{further_indices.data, further_indptr.data};
    // Everything localmap's re-drawing rewrites: further_pairs, its index, and the first num_cells
    // cursors as scratch, while reading the neighbour pairs.
    pm::Redraw redraw{&entries,
                      cspan2(neighbor_pairs, num_cells),
                      span2(further_pairs, num_cells),
                      further_indices,
                      further_indptr,
                      {cursors.data(), num_cells}};
    bool finished;
    if (team >= 2) {
        // The parallel form's second layout buffer.
        std::vector<float> spare(2 * num_cells);
        // The optimisation runs unlocked. Its callback retakes the lock only for each signal
        // check.
        UnlockedSignals unlocked;
        finished = pm::optimize_per_cell(layout, schedule, neighbor_index, mid_near_index,
                                         further_index, local, &redraw, team, spare.data(),
                                         [&] { return unlocked.check(); });
    } else {
        // Teams 0 and 1 keep the lock, pass no spare buffer and check signals directly.
        finished = pm::optimize_per_cell(layout, schedule, neighbor_index, mid_near_index,
                                         further_index, local, &redraw, team, nullptr,
                                         [] { return PyErr_CheckSignals() == 0; });
    }
    // PyErr_Occurred also catches an error set without the loop stopping, so nothing returns None
    // while an exception is pending.
    if (!finished || PyErr_Occurred()) throw ErrorAlreadySet{};
    return none();
}

struct Pacmap {
    static constexpr const char* name = "pacmap";
    static constexpr const char* params[] = {TAMUL_EMBEDDING_PARAMS_HEAD,
                                             TAMUL_EMBEDDING_PARAMS_TAIL};
    static constexpr const char* doc = "PaCMAP layout of the cells in two dimensions.\n\n"
        TAMUL_EMBEDDING_DOC_BODY;
    // pacmap's entry point: the shared body with LocalMAP's parts turned off at compile time.
    static Ref call(Args a) { return run_embedding<false>(a); }
};

struct Localmap {
    static constexpr const char* name = "localmap";
    static constexpr const char* params[] = {TAMUL_EMBEDDING_PARAMS_HEAD, "max_distance",
                                             TAMUL_EMBEDDING_PARAMS_TAIL};
    static constexpr const char* doc =
        "LocalMAP layout of the cells in two dimensions: PaCMAP whose third phase scales each "
        "neighbour pair's attraction by max_distance / (2 sqrt(1 + d^2)) and, every 10 "
        "iterations, draws further pairs again among cells within max_distance of the cell in "
        "the current layout (rewriting further_pairs and, in the per-cell forms, its index).\n\n"
        TAMUL_EMBEDDING_DOC_BODY;
    // localmap's entry point: the same body, with max_distance read and shifting the later
    // arguments.
    static Ref call(Args a) { return run_embedding<true>(a); }
};

#undef TAMUL_EMBEDDING_PARAMS_HEAD
#undef TAMUL_EMBEDDING_PARAMS_TAIL
#undef TAMUL_EMBEDDING_DOC_BODY

}  // namespace

// Copies only the four entries the PaCMAP kernels use from the table bound at import.
void add_pacmap_functions(PyObject* module, const KernelEntries& kernel) {
    entries.srand = kernel.srand;
    entries.randint = kernel.randint;
    entries.max_heap_sort = kernel.max_heap_sort;
    entries.max_heap_replace_top = kernel.max_heap_replace_top;
    // Both guards make a second call reuse the existing references instead of taking new ones.
    if (!mid_near_name)
        mid_near_name = check(PyUnicode_InternFromString("sample_mid_near_pairs")).release();
    if (!module_globals) {
        PyObject* dict = PyModule_GetDict(module);  // borrowed
        if (!dict) throw ErrorAlreadySet{};
        // Turns the borrowed dictionary into a strong reference that lasts for the life of the
        // process.
        module_globals = Ref::borrow(dict).release();
    }
    // sample_mid_near_pairs is added first, so the name step 4 looks up exists before pacmap or
    // localmap can be called.
    add_function<SampleMidNearPairs>(module);
    add_function<Pacmap>(module);
    add_function<Localmap>(module);
}

}  // namespace tamul::embed_module
