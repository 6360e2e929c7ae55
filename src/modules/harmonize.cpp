// harmonize: batch integration of principal components by Harmony (a chunked parallel form and
// a serial reference form), scaling of rows to unit length, and label transfer by a vote over
// each query cell's reference neighbours.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "kernels/harmonize/common.hpp"
#include "kernels/harmonize/harmony.hpp"
#include "kernels/harmonize/harmony_original.hpp"
#include "kernels/harmonize/label_transfer.hpp"
#include "kernels/harmonize/rows.hpp"
#include "support/blas.hpp"
#include "support/errors.hpp"
#include "support/function.hpp"
#include "support/module.hpp"
#include "support/native_exports.hpp"
#include "support/parallel.hpp"
#include "support/scalars.hpp"
#include "support/views.hpp"

namespace tamul::harmonize_module {

using namespace tamul::py;
namespace hz = tamul::kern::harmonize;

namespace {

// Bound at import, constant afterwards.
PyObject* print_function = nullptr;  // strong, held for the life of the process
// The SciPy BLAS routines that call_sgemm and call_sgemv reach through; both forwarders are only
// usable after exec_harmonize has assigned this.
ScipyBlas scipy_blas;
KernelEntries kernel_entries;
// The table handed to both Harmony drivers, filled in exec_harmonize from the two forwarders and
// the kernel exports before any function is added to the module.
hz::Entries entries;

// Forwarders: the arguments by value, SciPy's routines by address.
void call_sgemm(char transa, char transb, int m, int n, int k, float alpha, const float* A,
                int lda, const float* B, int ldb, float beta, float* C, int ldc) {
    // Fortran-style BLAS takes every argument by address, so each by-value parameter is passed as
    // a pointer to its local copy; the const_cast is needed only because the routine's signature
    // takes non-const pointers for A and B, which sgemm reads.
    scipy_blas.sgemm(&transa, &transb, &m, &n, &k, &alpha, const_cast<float*>(A), &lda,
                     const_cast<float*>(B), &ldb, &beta, C, &ldc);
}
// Same pattern as call_sgemm: x and A are read, y is written, every scalar goes by address.
void call_sgemv(char trans, int m, int n, float alpha, const float* A, int lda, const float* x,
                int incx, float beta, float* y, int incy) {
    scipy_blas.sgemv(&trans, &m, &n, &alpha, const_cast<float*>(A), &lda, const_cast<float*>(x),
                     &incx, &beta, y, &incy);
}

// Wraps thousands so every error message in this module formats counts the same way.
std::string count_text(uint64_t n) { return thousands(n); }
using hz::checked_count;

// Scales every row of a matrix in place with a team of threads, from a thread that may or may
// not hold the lock. Cannot raise: a failure of the team goes to the unraisable hook.
void normalize_rows_inplace_parallel(float* matrix, uint64_t rows, uint64_t cols,
                                     uint32_t num_threads) noexcept {
    // An empty matrix returns before any team is started.
    if (rows == 0) return;
    uint32_t team = team_clamped(num_threads, rows);
    // When clamping yields 0, the team falls back to max_threads(), so this path always starts a
    // team rather than running serially as normalize_rows does.
    if (team == 0) team = max_threads();
    // native_region hands a worker failure back instead of throwing, which keeps the noexcept
    // promise; each worker's static_range is a disjoint slice of rows, so passing matrix as both
    // source and destination scales in place without two workers touching one row.
    std::exception_ptr failure = native_region(team, [&](NativeWorker& w) {
        Range<uint64_t> r = w.static_range<uint64_t>(rows);
        hz::normalize_rows_range(matrix, matrix, cols, r.begin, r.end);
    });
    if (failure) report_unraisable(failure, TAMUL_QUALNAME("normalize_rows_inplace_parallel"));
}

// The lock phases, signal checks, printing and regions that the Harmony drivers ask for. The
// lock is always held again when the host goes out of scope, so failures unwind to the frame
// with the lock held.
class HarmonyHost {
public:
    // Not copyable: two copies would both restore the same saved thread state.
    HarmonyHost() = default;
    HarmonyHost(const HarmonyHost&) = delete;
    HarmonyHost& operator=(const HarmonyHost&) = delete;
    // Restores the lock only when release ran without a matching acquire, so an exception thrown
    // from a region while the lock is released still unwinds to a frame that holds it.
    ~HarmonyHost() {
        if (saved_) PyEval_RestoreThread(saved_);
    }

    // Drops the lock and saves the thread state; must be followed by acquire or by destruction,
    // and must not be called twice in a row, since the second call would overwrite the first saved
    // state.
    void release() { saved_ = PyEval_SaveThread(); }
    // Precondition: release was called. Clearing saved_ stops the destructor from restoring a
    // second time.
    void acquire() {
        PyEval_RestoreThread(saved_);
        saved_ = nullptr;
    }
    // Needs the lock held; a handler that raises leaves its exception set, and ErrorAlreadySet
    // carries it up to the frame without setting a new one.
    void check_signals() {
        if (PyErr_CheckSignals() < 0) throw ErrorAlreadySet{};
    }
    // Needs the lock held; builds a str from the line's bytes and calls the builtins print bound
    // at import, turning any failure into a thrown error through check.
    void print(const std::string& line) {
        Ref text = check(PyUnicode_FromStringAndSize(line.data(),
                                                     static_cast<Py_ssize_t>(line.size())));
        check(PyObject_CallOneArg(print_function, text.get()));
    }
    template <class Body>
    void region(uint32_t team, Body&& body) {
        // Adapts the driver's body(index, count) to a NativeWorker; a failure in any worker is
        // rethrown on the calling thread once native_region returns.
        std::exception_ptr failure =
            native_region(team, [&](NativeWorker& w) { body(w.index(), w.count()); });
        if (failure) std::rethrow_exception(failure);
    }
    // Delegates to the noexcept function, so a team failure here is reported as unraisable and
    // never thrown into the driver.
    void normalize_rows(float* matrix, uint64_t rows, uint64_t cols, uint32_t num_threads) {
        normalize_rows_inplace_parallel(matrix, rows, cols, num_threads);
    }

private:
    // Null while the lock is held; non-null only between release and acquire.
    PyThreadState* saved_ = nullptr;
};

// ---- normalize_rows -----------------------------------------------------------------------------

struct NormalizeRows {
    static constexpr const char* name = "normalize_rows";
    // The order here fixes the indices call reads: a[0] is arr, a[1] out, a[2] num_threads.
    static constexpr const char* params[] = {"arr", "out", "num_threads"};
    static constexpr const char* doc =
        "Scales every row of arr (float32, C-contiguous, 2-D) to unit Euclidean length and "
        "writes it to out (writable float32 of arr's shape). The reciprocal length comes from "
        "the processor's estimate refined by one Newton step; a row of zeros becomes NaN. Runs "
        "serially for num_threads 0 or 1, otherwise on min(num_threads, rows) threads; results "
        "are the same bits either way. Returns None. Raises ValueError for a wrong element type, "
        "dimension count, layout or shape, or a read-only out; OverflowError for num_threads "
        "outside 0 .. 2**32 - 1.";

    static Ref call(Args a) {
        // Arguments are converted in order, so a bad arr is reported before a bad out or
        // num_threads.
        View<const float, 2> arr(a[0]);
        View<float, 2> out(a[1]);
        uint32_t num_threads = to_uint32(a[2]);
        const uint64_t rows = arr.rows(), cols = arr.cols();
        if (rows > UINT32_MAX)
            raise(PyExc_ValueError, "arr has %s rows, more than the 4,294,967,295 supported",
                  count_text(rows).c_str());
        // Columns are compared as well as rows, since each output row is written with arr's column
        // count.
        if (out.rows() != rows || out.cols() != cols)
            raise(PyExc_ValueError, "out has shape (%s, %s), but arr has shape (%s, %s)",
                  count_text(out.rows()).c_str(), count_text(out.cols()).c_str(),
                  count_text(rows).c_str(), count_text(cols).c_str());
        // For example num_threads 8 with 3 rows gives a team of 3, one row per worker; 0 or 1
        // requested threads, or a single row, take the serial branch.
        uint32_t team = team_clamped(num_threads, rows);
        if (team <= 1) {
            hz::normalize_rows_range(arr.data(), out.data(), cols, 0, rows);
        } else {
            // Rows are scaled independently and the ranges never overlap, which is why the doc can
            // promise the same bits at any team size.
            parallel_region(team, [&](Worker& w) {
                Range<uint64_t> r = w.static_range<uint64_t>(rows);
                hz::normalize_rows_range(arr.data(), out.data(), cols, r.begin, r.end);
            });
        }
        return none();
    }
};

// ---- label_transfer -----------------------------------------------------------------------------

struct LabelTransfer {
    static constexpr const char* name = "label_transfer";
    // The order here fixes the a[0] .. a[7] indices read in call.
    static constexpr const char* params[] = {"neighbors",
                                             "original_cell_type_column",
                                             "num_cell_types",
                                             "cell_types",
                                             "confidences",
                                             "next_best_cell_types",
                                             "next_best_confidences",
                                             "num_threads"};
    static constexpr const char* doc =
        "Gives every query cell the cell-type code most common among its neighbours (the lowest "
        "code on ties) and that code's share of the neighbours. neighbors: uint32 "
        "(num_cells, k), positions into original_cell_type_column (uint32 codes below "
        "num_cell_types). Writes cell_types (uint32) and confidences (float32), and, when "
        "next_best_cell_types is an array, the runner-up code and its share into "
        "next_best_cell_types and next_best_confidences (which must then be given too). "
        "Clamped thread rule: 0 and 1 run serially. Returns None. Raises ValueError for a wrong "
        "array, num_cell_types below 2, outputs shorter than num_cells, or a neighbour past the "
        "reference or a code of num_cell_types or more (before anything is written); "
        "OverflowError for integers out of range; MemoryError.";

    static Ref call(Args a) {
        View<const uint32_t, 2> neighbors(a[0]);
        View<const uint32_t> codes(a[1]);
        uint32_t num_cell_types = to_uint32(a[2]);
        View<uint32_t> cell_types(a[3]);
        View<float> confidences(a[4]);
        View<uint32_t> next_best_cell_types(a[5]);
        View<float> next_best_confidences(a[6]);
        uint32_t num_threads = to_uint32(a[7]);
        // Only next_best_cell_types decides the runner-up mode; a next_best_confidences given
        // alone is not used.
        const bool two_best = a[5] != Py_None;

        const uint64_t num_cells = neighbors.rows(), k = neighbors.cols();
        if (num_cells > UINT32_MAX)
            raise(PyExc_ValueError, "neighbors has %s rows, more than the 4,294,967,295 supported",
                  count_text(num_cells).c_str());
        if (k > UINT32_MAX)
            raise(PyExc_ValueError,
                  "neighbors has %s columns, more than the 4,294,967,295 supported",
                  count_text(k).c_str());
        if (num_cell_types < 2)
            raise(PyExc_ValueError, "num_cell_types is %u, but must be at least 2",
                  num_cell_types);
        if (two_best && a[6] == Py_None)
            raise(PyExc_ValueError,
                  "next_best_confidences must be given when next_best_cell_types is given");
        // Outputs longer than num_cells are accepted; only shorter ones fail.
        auto check_length = [&](uint64_t length, const char* what) {
            if (length < num_cells)
                raise(PyExc_ValueError, "%s has %s elements, but neighbors has %s rows", what,
                      count_text(length).c_str(), count_text(num_cells).c_str());
        };
        check_length(cell_types.size(), "cell_types");
        check_length(confidences.size(), "confidences");
        if (two_best) {
            check_length(next_best_cell_types.size(), "next_best_cell_types");
            check_length(next_best_confidences.size(), "next_best_confidences");
        }

        // The runner-up pointers are null when two_best is false.
        hz::LabelTransferArrays arrays{neighbors.data(), codes.data(), cell_types.data(),
                                       confidences.data(),
                                       two_best ? next_best_cell_types.data() : nullptr,
                                       two_best ? next_best_confidences.data() : nullptr};
        // The reciprocal is taken in double and rounded to float once; for k = 3 every vote adds
        // the float nearest 1/3.
        const float inv_num_neighbors = static_cast<float>(1.0 / static_cast<double>(k));
        // Neighbour positions must be below this count of reference codes.
        const uint64_t num_reference = codes.size();
        uint32_t team = team_clamped(num_threads, num_cells);

        // Every neighbour and the code it reaches are checked before anything is written.
        uint64_t bad = num_cells * k;
        // The largest code seen by the scan; it sizes the vote counters through vote_width.
        uint32_t largest_code = 0;
        if (team <= 1) {
            bad = hz::first_bad_neighbor(arrays, k, num_reference, num_cell_types, 0, num_cells,
                                         largest_code);
        } else {
            // Each slot starts at num_cells * k, meaning no bad neighbour; a worker stores only a
            // hit inside its own rows, and the minimum over slots is the earliest flat index, as
            // the serial scan would give. Example: 4 cells, k = 3, team 2; worker 1 finds index 7,
            // worker 0 nothing, so first = {12, 7} and bad = 7.
            std::vector<uint64_t> first(team, num_cells * k);
            // One slot per worker so no two threads write the same value; the maximum is taken
            // after the region.
            std::vector<uint32_t> largest(team, 0);
            parallel_region(team, [&](Worker& w) {
                Range<uint64_t> r = w.static_range<uint64_t>(num_cells);
                uint64_t f = hz::first_bad_neighbor(arrays, k, num_reference, num_cell_types,
                                                    r.begin, r.end, largest[w.index()]);
                if (f < r.end * k) first[w.index()] = f;
            });
            for (uint64_t f : first) bad = std::min(bad, f);
            for (uint32_t c : largest) largest_code = std::max(largest_code, c);
        }
        if (bad < num_cells * k) {
            // Flat index to row and column: bad = 7 with k = 3 gives neighbors[2, 1].
            uint64_t i = bad / k, j = bad % k;
            uint32_t position = neighbors[bad];
            // Two faults share the index: a position past the reference, or else a code at that
            // position of num_cell_types or more.
            if (position >= num_reference)
                raise(PyExc_ValueError,
                      "neighbors[%s, %s] is %s, but original_cell_type_column has only %s "
                      "elements",
                      count_text(i).c_str(), count_text(j).c_str(), count_text(position).c_str(),
                      count_text(num_reference).c_str());
            raise(PyExc_ValueError,
                  "original_cell_type_column[%s] is %s, but num_cell_types is %s",
                  count_text(position).c_str(), count_text(codes[position]).c_str(),
                  count_text(num_cell_types).c_str());
        }

        const uint32_t width = hz::vote_width(largest_code, num_cell_types);
        if (team <= 1) {
            // The serial path needs one block of width counters.
            std::vector<uint32_t> counts(width);
            hz::label_transfer_range(arrays, k, width, inv_num_neighbors, counts.data(), 0,
                                     num_cells);
        } else {
            // One block of width counters per worker, laid end to end, so workers never share a
            // counter.
            std::vector<uint32_t> thread_counts(checked_count(team, width));
            parallel_region(team, [&](Worker& w) {
                Range<uint64_t> r = w.static_range<uint64_t>(num_cells);
                // The block offset is computed in 64 bits, so index times width cannot wrap in 32.
                hz::label_transfer_range(arrays, k, width, inv_num_neighbors,
                                         thread_counts.data() + uint64_t{w.index()} * width,
                                         r.begin, r.end);
            });
        }
        return none();
    }
};

// ---- harmony and harmony_original ---------------------------------------------------------------

// The arrays and scalars of both forms, converted in argument order and checked before any
// allocation, so that no step reads or writes outside the caller's arrays.
struct HarmonyCall {
    View<const float, 2> PCs;
    View<float, 2> Z;
    View<float, 2> Y;
    View<float, 2> R;
    View<const uint32_t> batch_labels;
    hz::Params p;
    // Stays 1 for the serial form, which never reads a[19].
    uint32_t num_threads = 1;

    // Converts in argument order so the first bad argument is the one reported, and validates
    // before any allocation.
    HarmonyCall(Args a, bool parallel) {
        PCs = View<const float, 2>(a[0]);
        Z = View<float, 2>(a[1]);
        Y = View<float, 2>(a[2]);
        R = View<float, 2>(a[3]);
        batch_labels = View<const uint32_t>(a[4]);
        p.num_batches = to_uint32(a[5]);
        p.max_iterations = to_uint32(a[6]);
        p.max_clustering_iterations = to_uint32(a[7]);
        p.block_proportion = to_float(a[8]);
        p.tolerance = to_float(a[9]);
        p.early_stopping = to_bool(a[10]);
        p.clustering_tolerance = to_float(a[11]);
        p.theta = to_float(a[12]);
        p.tau = to_float(a[13]);
        p.alpha = to_float(a[14]);
        p.sigma = to_float(a[15]);
        p.chunk_size = to_uint32(a[16]);
        p.seed = to_uint64(a[17]);
        p.verbose = to_bool(a[18]);
        if (parallel) num_threads = to_uint32(a[19]);
        validate(parallel);
    }

    // N is taken from Z; PCs and R may have more rows, which validate accepts.
    hz::Sizes sizes() const {
        return hz::Sizes::of(Z.rows(), Z.cols(), Y.rows(), p.num_batches, p.chunk_size,
                             p.block_proportion);
    }
    // Raw pointers into the views; they stay valid while this HarmonyCall lives, which covers the
    // whole driver call in both call methods.
    hz::Arrays arrays() const {
        return {PCs.data(), Z.data(), Y.data(), R.data(), batch_labels.data()};
    }

private:
    // The order of the checks decides which error a caller sees when several arguments are wrong.
    void validate(bool parallel) const {
        const uint64_t N = Z.rows(), d = Z.cols(), K = Y.rows();
        // Zero threads is an error here, unlike normalize_rows and label_transfer, where it means
        // serial.
        if (parallel && num_threads == 0) raise(PyExc_ValueError, "num_threads must be at least 1");
        if (p.num_batches == 0) raise(PyExc_ValueError, "num_batches must be at least 1");
        if (N == 0) raise(PyExc_ValueError, "Z has no rows (cells)");
        if (d == 0) raise(PyExc_ValueError, "Z has no columns (principal components)");
        if (K == 0) raise(PyExc_ValueError, "Y has no rows (clusters)");
        if (p.chunk_size == 0) raise(PyExc_ValueError, "chunk_size must be at least 1");
        if (p.max_clustering_iterations == 0)
            raise(PyExc_ValueError, "max_clustering_iterations must be at least 1");
        // NaN fails value > 0 and infinity fails isfinite; the value is shown by its repr, so
        // alpha = -0.5 reads "alpha must be positive and finite, but is -0.5".
        auto positive = [](float value, const char* what) {
            if (value > 0.0f && std::isfinite(value)) return;
            Ref shown = py::check(PyFloat_FromDouble(value));
            raise(PyExc_ValueError, "%s must be positive and finite, but is %R", what,
                  shown.get());
        };
        positive(p.alpha, "alpha");
        positive(p.block_proportion, "block_proportion");
        auto shape = [](uint64_t r, uint64_t c) {
            std::string text = "(";
            text.append(count_text(r)).append(", ").append(count_text(c)).append(")");
            return text;
        };
        if (Y.cols() != d)
            raise(PyExc_ValueError, "Y has shape %s, but Z has %s columns",
                  shape(K, Y.cols()).c_str(), count_text(d).c_str());
        // Extra rows in PCs are accepted; its column count must equal Z's exactly.
        if (PCs.cols() != d || PCs.rows() < N)
            raise(PyExc_ValueError, "PCs has shape %s, but Z has shape %s",
                  shape(PCs.rows(), PCs.cols()).c_str(), shape(N, d).c_str());
        if (R.cols() != K || R.rows() < N)
            raise(PyExc_ValueError, "R has shape %s, but must have shape %s (cells, clusters)",
                  shape(R.rows(), R.cols()).c_str(), shape(N, K).c_str());
        if (batch_labels.size() < N)
            raise(PyExc_ValueError, "batch_labels has %s elements, but Z has %s rows",
                  count_text(batch_labels.size()).c_str(), count_text(N).c_str());
        // Cell numbers are unsigned 32-bit; BLAS takes signed 32-bit sizes.
        constexpr uint64_t blas_max = INT32_MAX;
        if (N > UINT32_MAX)
            raise(PyExc_ValueError, "Z has %s rows, more than the 4,294,967,295 supported",
                  count_text(N).c_str());
        // num_batches + 1 is formed in 64 bits: in 32 bits a num_batches of 4,294,967,295 would
        // wrap to 0 and pass.
        if (d > blas_max || K > blas_max || uint64_t{p.num_batches} + 1 > blas_max)
            raise(PyExc_ValueError,
                  "num_PCs, num_clusters and num_batches + 1 must be at most 2,147,483,647");
        // A chunk cannot exceed N, so chunk_size 3,000,000,000 with N = 1,000 passes.
        if (parallel && std::min<uint64_t>(p.chunk_size, N) > blas_max)
            raise(PyExc_ValueError, "chunk_size (%s) must be at most 2,147,483,647",
                  count_text(p.chunk_size).c_str());
        // The serial form hands all N cells to BLAS at once, so N itself must fit.
        if (!parallel && N > blas_max)
            raise(PyExc_ValueError, "Z has %s rows, more than the 2,147,483,647 supported here",
                  count_text(N).c_str());
        const uint32_t* labels = batch_labels.data();
        // A serial scan before any work; the first label that is too large is the one reported.
        for (uint64_t i = 0; i < N; ++i)
            if (labels[i] >= p.num_batches)
                raise(PyExc_ValueError, "batch_labels[%s] is %s, but num_batches is %s",
                      count_text(i).c_str(), count_text(labels[i]).c_str(),
                      count_text(p.num_batches).c_str());
    }
};

struct Harmony {
    static constexpr const char* name = "harmony";
    static constexpr const char* params[] = {
        "PCs", "Z", "Y", "R", "batch_labels", "num_batches", "max_iterations",
        "max_clustering_iterations", "block_proportion", "tolerance", "early_stopping",
        "clustering_tolerance", "theta", "tau", "alpha", "sigma", "chunk_size", "seed",
        "verbose", "num_threads"};
    static constexpr const char* doc =
        "Integrates batches of cells by Harmony in its chunked parallel form: soft k-means with "
        "entropy and diversity penalties, alternating with a ridge-regression correction per "
        "cluster. Results do not depend on num_threads (at least 1) for a given chunk_size; "
        "the lock is released for the numeric work. "
        "PCs: float32 (N, d), read; Z: float32 (N, d), the rows of PCs at unit length on entry, "
        "the corrected components on return (at unit length when the iterations ran out); Y: "
        "float32 (K, d), starting centroids, the final ones on return; R: float32 (N, K), the "
        "soft assignments on return; batch_labels: uint32 (N), each below num_batches. Prints "
        "progress lines when verbose. Returns None. Raises ValueError for wrong arrays or "
        "shapes, zero sizes or num_threads, chunk_size or max_clustering_iterations of 0, alpha "
        "or block_proportion not positive and finite, or a batch label of num_batches or more "
        "(before any work); OverflowError for integers out of range; MemoryError; the exception "
        "of a signal handler.";

    static Ref call(Args a) {
        // All conversion and validation finish before the host exists, so no error is raised while
        // the lock is released.
        HarmonyCall c(a, true);
        hz::Sizes s = c.sizes();
        hz::Arrays arrays = c.arrays();
        // Declared before the driver runs so its destructor restores the lock on any exit from the
        // driver.
        HarmonyHost host;
        hz::harmony(entries, arrays, s, c.p, c.num_threads, host);
        return none();
    }
};

struct HarmonyOriginal {
    static constexpr const char* name = "harmony_original";
    static constexpr const char* params[] = {
        "PCs", "Z", "Y", "R", "batch_labels", "num_batches", "max_iterations",
        "max_clustering_iterations", "block_proportion", "tolerance", "early_stopping",
        "clustering_tolerance", "theta", "tau", "alpha", "sigma", "chunk_size", "seed",
        "verbose"};
    static constexpr const char* doc =
        "Integrates batches of cells by Harmony in its serial reference form: the formulas of "
        "harmony, on the calling thread with single running sums; each block's old mass leaves "
        "the batch masses before its cells are updated. "
        "PCs: float32 (N, d), read; Z: float32 (N, d), the rows of PCs at unit length on entry, "
        "the corrected components on return (at unit length when the iterations ran out); Y: "
        "float32 (K, d), starting centroids, the final ones on return; R: float32 (N, K), the "
        "soft assignments on return; batch_labels: uint32 (N), each below num_batches. Prints "
        "progress lines when verbose. Returns None. Raises ValueError for wrong arrays or "
        "shapes, zero sizes, chunk_size or max_clustering_iterations of 0, alpha or "
        "block_proportion not positive and finite, or a batch label of num_batches or more "
        "(before any work); TypeError when a diversity factor is not real; OverflowError for "
        "integers out of range; MemoryError; the exception of a signal handler.";

    static Ref call(Args a) {
        // false: no num_threads is read, and N must also fit in BLAS's signed size.
        HarmonyCall c(a, false);
        hz::Sizes s = c.sizes();
        hz::Arrays arrays = c.arrays();
        HarmonyHost host;
        hz::harmony_original(entries, arrays, s, c.p, host);
        return none();
    }
};

void exec_harmonize(PyObject* module) {
    {
        Ref builtins = check(PyImport_ImportModule("builtins"));
        // release keeps the strong reference in print_function for the life of the process.
        print_function = check(PyObject_GetAttrString(builtins.get(), "print")).release();
    }
    // The BLAS binding and the kernel entries are set before any function is added, so no call can
    // reach an empty table.
    scipy_blas = bind_scipy_blas();
    bind_exports(kernel_module_path, {Export::srand, Export::randint, Export::bin_count_nogil},
                 kernel_entries);
    entries.sgemm = &call_sgemm;
    entries.sgemv = &call_sgemv;
    entries.srand = kernel_entries.srand;
    entries.randint = kernel_entries.randint;
    entries.bin_count = kernel_entries.bin_count_nogil_uint32;
    // From here the four functions can be called; each one reads the globals bound above.
    add_function<LabelTransfer>(module);
    add_function<NormalizeRows>(module);
    add_function<Harmony>(module);
    add_function<HarmonyOriginal>(module);
}

}  // namespace

}  // namespace tamul::harmonize_module

// Registers exec_harmonize to run once at import with the module object.
TAMUL_DEFINE_MODULE(harmonize, tamul::harmonize_module::exec_harmonize,
                    "Batch integration by Harmony, row normalisation and label transfer.")
