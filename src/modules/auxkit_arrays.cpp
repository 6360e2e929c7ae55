// Array utilities of auxkit: parallel_subset_1d and parallel_subset_2d (gathers), csr_hstack,
// getnnz_csr, getnnz_at_least_threshold_csr, greater_than_or_equal,
// get_count_at_least_threshold_csr and has_all_zero_columns.

#include "support/numpy.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "kernels/aux/gather.hpp"
#include "kernels/aux/hstack.hpp"
#include "kernels/aux/row_counts.hpp"
#include "kernels/aux/thread_offset.hpp"
#include "modules/auxkit.hpp"
#include "support/errors.hpp"
#include "support/function.hpp"
#include "support/parallel.hpp"
#include "support/scalars.hpp"
#include "support/views.hpp"

namespace tamul::auxkit {

using namespace tamul::py;
namespace gather = tamul::kern::gather;
namespace hstack = tamul::kern::hstack;
namespace rows = tamul::kern::rows;

namespace {

// Widens to int64_t or uint64_t by T's signedness so std::to_string picks the matching overload:
// an int32_t -3 prints as -3, and a uint64_t above 2^63 keeps its unsigned value instead of
// turning negative.
template <class T>
std::string number(T v) {
    if constexpr (std::is_signed_v<T>) return std::to_string(static_cast<int64_t>(v));
    else return std::to_string(static_cast<uint64_t>(v));
}

// The row kernels write their byte masks through a plain uint8_t pointer, one byte per row of
// output.
uint8_t* bytes_of(const View<Byte>& v) { return reinterpret_cast<uint8_t*>(v.data()); }

// ---------------------------------------------------------------------------------------------
// Gathers. Maximum rule, a team even for one thread, never capped by the item count. Every
// index is checked at full width against the input's length, and the output's size against
// the index count, before anything is written.

template <class I>
void check_indices(const View<const I>& indices, uint64_t bound, const char* what, uint32_t team) {
    // The sentinel n stands for no bad index; only a value below n after the region is an error.
    uint64_t n = indices.size();
    // One shared minimum, not one slot per worker: the team is not capped, and slots for a team
    // near 2^32 would be tens of gigabytes.
    std::atomic<uint64_t> first{n};
    // Each worker scans its own static slice of the indices against bound; slices do not overlap,
    // so each index is checked once.
    parallel_region(team, [&](Worker& w) {
        Range<uint64_t> r = w.static_range<uint64_t>(n);
        uint64_t f = gather::first_out_of_range(indices.data(), r.begin, r.end, bound);
        // first_out_of_range returns r.end when the whole slice is in range, so a worker with no
        // bad index never touches the shared value.
        if (f == r.end) return;
        // Only the first bad position of a slice is offered, since later ones in the same slice
        // are higher; lowering keeps the lowest over all workers, so the reported index does not
        // depend on which worker finishes first.
        lower_to(first, f);
    }, with_work(n));
    // Read after the region has ended, when every worker has offered its result.
    uint64_t bad = first.load();
    // Reads indices[bad] again to report its value; nothing has been written to the output yet.
    if (bad < n)
        raise(PyExc_IndexError, "indices[%s] is %s, outside the %s %s of input_arr",
              thousands(bad).c_str(), number(indices[bad]).c_str(), thousands(bound).c_str(), what);
}

using GatherVariants =
    Variants<V<uint32_t, int32_t>, V<uint32_t, uint32_t>, V<uint32_t, int64_t>,
             V<uint32_t, uint64_t>, V<uint64_t, int32_t>, V<uint64_t, uint32_t>,
             V<uint64_t, int64_t>, V<uint64_t, uint64_t>>;

// Descriptor handed to add_function: name, doc and params describe the Python function, variants
// lists the (element, index) type pairs, and call<T, I> runs for the pair picked.
struct ParallelSubset1d {
    static constexpr const char* name = "parallel_subset_1d";
    static constexpr const char* doc =
        "Copies input_arr[indices[i]] into output_arr[i] for every i, in parallel. The "
            "elements are unsigned 4- or 8-byte words (pass other types of that width as an "
            "unsigned view: they are copied bit for bit); indices are int32, uint32, int64 or "
            "uint64. Every index is checked against the length of input_arr, and output_arr must "
            "hold at least len(indices) elements, before anything is written. Returns None. Raises"
            " IndexError for an index out of range, ValueError for a short output, TypeError for "
            "element types no variant takes.";
    // Argument names in positional order; call reads them as a[0] to a[3].
    static constexpr const char* params[] = {"input_arr", "indices", "output_arr", "num_threads"};
    static constexpr Decider deciders[] = {{0, 1}, {1, 1}};
    using variants = GatherVariants;

    template <class T, class I>
    static Ref call(Args a) {
        View<const T> input(a[0]);
        View<const I> indices(a[1]);
        View<T> output(a[2]);
        uint32_t num_threads = to_uint32(a[3]);
        uint64_t n = indices.size();
        // An empty indices array returns before any check, so neither input_arr nor output_arr is
        // examined.
        if (n == 0) return none();
        // Output size is checked before the indices, so a short output is reported even when some
        // index is also out of range.
        if (output.size() < n)
            raise(PyExc_ValueError, "output_arr has %s elements, fewer than the %s of indices",
                  thousands(output.size()).c_str(), thousands(n).c_str());
        // The maximum rule: the team is the num_threads asked for, not reduced to n.
        uint32_t team = team_maximum(num_threads);
        // The full index scan is its own region ahead of the copy region, so a bad index raises
        // with output_arr untouched.
        check_indices(indices, input.size(), "elements", team);
        // Each worker copies its static slice of positions; output positions of different slices
        // are disjoint, so no lock is needed.
        parallel_region(team, [&](Worker& w) {
            Range<uint64_t> r = w.static_range<uint64_t>(n);
            gather::subset_1d(input.data(), indices.data(), output.data(), r.begin, r.end);
        }, with_work(n));
        return none();
    }
};

struct ParallelSubset2d {
    static constexpr const char* name = "parallel_subset_2d";
    static constexpr const char* doc =
        "Copies row indices[i] of the 2-D array input_arr into row i of output_arr, in "
            "parallel. Elements are unsigned 4- or 8-byte words copied bit for bit; indices are "
            "int32, uint32, int64 or uint64. Indices are checked against the rows of input_arr, "
            "and output_arr must have at least len(indices) rows and as many columns, before "
            "anything is written (an input_arr of no columns copies nothing and checks nothing). Returns None. Raises IndexError, ValueError or TypeError as "
            "parallel_subset_1d does.";
    static constexpr const char* params[] = {"input_arr", "indices", "output_arr", "num_threads"};
    static constexpr Decider deciders[] = {{0, 2}, {1, 1}};
    using variants = GatherVariants;

    template <class T, class I>
    static Ref call(Args a) {
        View<const T, 2> input(a[0]);
        View<const I> indices(a[1]);
        View<T, 2> output(a[2]);
        uint32_t num_threads = to_uint32(a[3]);
        uint64_t n = indices.size();
        // The row width comes from input_arr; output_arr may be wider.
        uint64_t cols = input.cols();
        // Rows of no columns: nothing is read or written, whatever the indices and the output.
        if (n == 0 || cols == 0) return none();
        if (output.rows() < n)
            raise(PyExc_ValueError, "output_arr has %s rows, fewer than the %s of indices",
                  thousands(output.rows()).c_str(), thousands(n).c_str());
        // A wider output is accepted: subset_2d gets output.cols() as well as cols, so the two
        // arrays' row widths may differ.
        if (output.cols() < cols)
            raise(PyExc_ValueError, "output_arr has %s columns, fewer than the %s of input_arr",
                  thousands(output.cols()).c_str(), thousands(cols).c_str());
        uint32_t team = team_maximum(num_threads);
        // Indices are bounded by the rows of input_arr, not by its element count.
        check_indices(indices, input.rows(), "rows", team);
        parallel_region(team, [&](Worker& w) {
            Range<uint64_t> r = w.static_range<uint64_t>(n);
            gather::subset_2d(input.data(), cols, indices.data(), output.data(), output.cols(),
                              cols, r.begin, r.end);
        }, with_work(n * cols));
        return none();
    }
};

// ---------------------------------------------------------------------------------------------
// csr_hstack

template <class W, class I>
struct HstackInputs {
    // The views keep each matrix's three arrays alive and typed for as long as the pointers below
    // are used.
    std::vector<View<const W>> data_views;
    std::vector<View<const I>> indices_views;
    std::vector<View<const I>> indptr_views;
    // Raw pointers, one per matrix in list order, laid out as the pointer arrays hstack::Matrices
    // takes.
    std::vector<const W*> data;
    std::vector<const I*> indices;
    std::vector<const I*> indptr;
};

// The attribute `name` of a matrix, which must be a NumPy array (a new reference).
Ref matrix_array(PyObject* matrix, const char* name) {
    // Ref holds the new reference the attribute lookup returns, for the caller to keep or drop.
    Ref value = check(PyObject_GetAttrString(matrix, name));
    // PyArray_Check also accepts subclasses of ndarray; any other object, such as a list, raises
    // TypeError.
    if (!PyArray_Check(value.get()))
        raise(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(value.get())->tp_name,
              PyArray_Type.tp_name);
    return value;
}

// Takes every matrix's data, indices and indptr as typed views (in this order, matrix by
// matrix) and checks their lengths against num_major; row pointers are checked for decreases
// by the caller.
template <class W, class I>
HstackInputs<W, I> hstack_inputs(PyObject* arrays, uint64_t num_major) {
    // PyList_GET_SIZE and PyList_GET_ITEM do no type check, so arrays must already be an exact
    // list; csr_hstack checks that before calling.
    Py_ssize_t num_arrays = PyList_GET_SIZE(arrays);
    HstackInputs<W, I> in;
    in.data_views.reserve(num_arrays);
    in.indices_views.reserve(num_arrays);
    in.indptr_views.reserve(num_arrays);
    in.data.reserve(num_arrays);
    in.indices.reserve(num_arrays);
    in.indptr.reserve(num_arrays);
    for (Py_ssize_t j = 0; j < num_arrays; ++j) {
        PyObject* matrix = PyList_GET_ITEM(arrays, j);  // borrowed; the views keep the arrays
        Ref data = matrix_array(matrix, "data");
        Ref indices = matrix_array(matrix, "indices");
        Ref indptr = matrix_array(matrix, "indptr");
        const View<const W>& d = in.data_views.emplace_back(data.get());
        const View<const I>& x = in.indices_views.emplace_back(indices.get());
        const View<const I>& p = in.indptr_views.emplace_back(indptr.get());
        // A matrix needs num_major + 1 pointers; a longer indptr is accepted and only its first
        // num_major + 1 are read.
        if (p.size() < num_major + 1)
            raise(PyExc_ValueError, "arrays[%zd].indptr has %s elements, fewer than num_major + 1 = %s",
                  j, thousands(p.size()).c_str(), thousands(num_major + 1).c_str());
        // The start must be non-negative so that the end, checked below to be at least as large,
        // can be read as an unsigned count.
        if (p[0] < 0)
            raise(PyExc_ValueError, "arrays[%zd].indptr starts at %s, below 0", j,
                  number(p[0]).c_str());
        // The cast value is only relied on once the condition below has found p[num_major] >= p[0]
        // >= 0; || evaluates left to right, so a decreasing end raises before end is compared.
        uint64_t end = static_cast<uint64_t>(p[num_major]);
        // Only the first and last pointers are checked here; e.g. p[0] = 2 and p[num_major] = 10
        // with 8 indices raises, since 10 entries are addressed. Interior pointers are scanned in
        // csr_hstack.
        if (p[num_major] < p[0] || end > x.size() || end > d.size())
            raise(PyExc_ValueError,
                  "arrays[%zd].indptr ends at %s, outside its %s indices and %s data elements", j,
                  number(p[num_major]).c_str(), thousands(x.size()).c_str(),
                  thousands(d.size()).c_str());
        // The pointers come from views kept in the *_views vectors, so they stay usable after the
        // local Refs go out of scope.
        in.data.push_back(d.data());
        in.indices.push_back(x.data());
        in.indptr.push_back(p.data());
    }
    return in;
}

struct CsrHstack {
    static constexpr const char* name = "csr_hstack";
    static constexpr const char* doc =
        "Joins CSR matrices that share their rows side by side: `arrays` is a list of (data, "
            "indices, indptr) matrices with num_major rows each, `offsets` the first column of "
            "each in the result. Writes the result's indptr, indices (each matrix's columns "
            "shifted by its offset) and data, which the caller allocated at their final sizes. "
            "Returns None. Raises ValueError for outputs or pointers that do not fit, TypeError "
            "for element types no variant takes.";
    static constexpr const char* params[] = {"arrays", "offsets", "data", "indices",
                                             "indptr", "num_major", "num_threads"};
    static constexpr Decider deciders[] = {{1, 1}, {2, 1}};
    using variants = Variants<V<int32_t, uint32_t>, V<int32_t, uint64_t>, V<int64_t, uint32_t>,
                              V<int64_t, uint64_t>>;

    template <class I, class W>
    static Ref call(Args a) {
        View<const I> offsets(a[1]);
        View<W> data(a[2]);
        View<I> indices(a[3]);
        View<I> indptr(a[4]);
        // num_major goes through to_uint32, so it fits 32 bits and num_major + 1 cannot overflow
        // the uint64_t.
        uint64_t num_major = to_uint32(a[5]);
        uint32_t num_threads = to_uint32(a[6]);
        PyObject* arrays = a[0];
        // An exact list is required because hstack_inputs reads it with the unchecked list macros.
        if (!PyList_CheckExact(arrays))
            raise(PyExc_TypeError,
                  "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", "arrays",
                  "list", Py_TYPE(arrays)->tp_name);
        HstackInputs<W, I> in = hstack_inputs<W, I>(arrays, num_major);
        uint64_t num_arrays = in.data.size();
        // offsets is only checked when more than one matrix is joined.
        if (num_arrays > 1 && offsets.size() < num_arrays)
            raise(PyExc_ValueError, "offsets has %s elements, fewer than the %s matrices",
                  thousands(offsets.size()).c_str(), thousands(num_arrays).c_str());
        if (indptr.size() < num_major + 1)
            raise(PyExc_ValueError, "indptr has %s elements, fewer than num_major + 1 = %s",
                  thousands(indptr.size()).c_str(), thousands(num_major + 1).c_str());
        hstack::Matrices<W, I> m{in.data.data(), in.indices.data(), in.indptr.data(),
                                 offsets.data(), num_arrays};
        // A num_threads of 1 takes a serial path that starts no team; any other value uses
        // team_maximum.
        bool serial = num_threads == 1;
        uint32_t team = serial ? 1 : team_maximum(num_threads);

        // No row pointer may decrease: rows are copied by their lengths. The first decrease
        // (lowest matrix, then lowest row) is kept in one place under a lock taken only by a
        // worker that found one: the team is not capped, so no slot per worker.
        std::pair<uint64_t, uint64_t> first_bad{num_arrays, num_major};
        std::mutex first_bad_lock;
        // scan checks every matrix over one row range. std::min on the pair compares matrix first,
        // then row, so finds (1, 40) and (0, 900) keep (0, 900), and the initial (num_arrays,
        // num_major) loses to any real find. A worker stops at its first find because later
        // matrices of its range would only compare higher.
        auto scan = [&](Range<uint64_t> r) {
            for (uint64_t j = 0; j < num_arrays; ++j) {
                uint64_t f = hstack::first_decrease(m.indptr[j], r.begin, r.end);
                // first_decrease returns r.end when the range holds no decrease.
                if (f < r.end) {
                    std::lock_guard<std::mutex> hold(first_bad_lock);
                    first_bad = std::min(first_bad, std::pair<uint64_t, uint64_t>{j, f});
                    return;
                }
            }
        };
        if (serial) scan({0, num_major});
        else parallel_region(team, [&](Worker& w) { scan(w.static_range(num_major)); });
        if (first_bad.first < num_arrays)
            raise(PyExc_ValueError, "arrays[%s].indptr decreases from row %s to row %s",
                  thousands(first_bad.first).c_str(), thousands(first_bad.second).c_str(),
                  thousands(first_bad.second + 1).c_str());

        // Each matrix contributes its last minus its first pointer; both were checked and no
        // pointer decreases, so each difference is non-negative.
        uint64_t total = 0;
        for (uint64_t j = 0; j < num_arrays; ++j)
            total += static_cast<uint64_t>(m.indptr[j][num_major] - m.indptr[j][0]);
        // Every output pointer is at most total, so this check keeps the prefix sums below from
        // overflowing I.
        if (total > static_cast<uint64_t>(std::numeric_limits<I>::max()))
            raise(PyExc_OverflowError, "the matrices hold %s stored entries, more than %s indptr can count",
                  thousands(total).c_str(), sizeof(I) == 4 ? "an int32" : "an int64");
        // Both outputs must hold every entry before anything is written.
        if (total > data.size() || total > indices.size())
            raise(PyExc_ValueError,
                  "the matrices hold %s stored entries; data has room for %s, indices for %s",
                  thousands(total).c_str(), thousands(data.size()).c_str(),
                  thousands(indices.size()).c_str());

        // The output always starts at 0, whatever the input matrices' first pointers are.
        indptr[0] = 0;
        // Serial path: one pass with a running offset; joined rows of lengths 3 and 2 give indptr
        // 0, 3, 5.
        if (serial) {
            uint64_t output_offset = 0;
            for (uint64_t i = 0; i < num_major; ++i) {
                hstack::copy_row(m, i, data.data(), indices.data(), output_offset);
                output_offset += static_cast<uint64_t>(hstack::row_length(m, i));
                indptr[i + 1] = static_cast<I>(output_offset);
            }
            return none();
        }
        // With no rows only indptr[0] is written, and no team is started.
        if (num_major == 0) return none();
        // First region: each worker writes the length of joined row i into indptr[i + 1]; the
        // slots of different workers are disjoint.
        parallel_region(team, [&](Worker& w) {
            Range<uint64_t> r = w.static_range(num_major);
            for (uint64_t i = r.begin; i < r.end; ++i) indptr[i + 1] = hstack::row_length(m, i);
        });
        {
            // The prefix sum runs serially while ReleaseLock is in scope. It starts at k = 2
            // because indptr[1] already equals its length plus indptr[0] = 0: lengths 3, 2, 4 turn
            // indptr 0, 3, 2, 4 into 0, 3, 5, 9.
            ReleaseLock unlocked;
            for (uint64_t k = 2; k <= num_major; ++k) indptr[k] += indptr[k - 1];
        }
        // Third region: each row is copied at its final offset indptr[i], so it must follow the
        // complete prefix sum; run earlier, rows would land at their lengths instead of their
        // offsets.
        parallel_region(team, [&](Worker& w) {
            Range<uint64_t> r = w.static_range(num_major);
            for (uint64_t i = r.begin; i < r.end; ++i)
                hstack::copy_row(m, i, data.data(), indices.data(),
                                 static_cast<uint64_t>(indptr[i]));
        });
        return none();
    }
};

// ---------------------------------------------------------------------------------------------
// Row counts and thresholds: clamped rule over the rows of `output`; at most one thread runs
// the loop serially with the lock held.

template <class I>
void check_indptr(const View<const I>& indptr, uint64_t num_major) {
    // With no output rows any indptr, even an empty one, is accepted; otherwise num_major + 1
    // pointers are needed and extra ones are ignored.
    if (num_major > 0 && indptr.size() < num_major + 1)
        raise(PyExc_ValueError, "indptr has %s elements, fewer than the %s rows of output + 1",
              thousands(indptr.size()).c_str(), thousands(num_major).c_str());
}

// Runs loop(begin, end) over [0, num_major): serially or in a team split by static_split.
template <class Loop>
void run_rows(uint64_t num_major, uint32_t num_threads, Loop&& loop) {
    // team_clamped limits the team by num_major; a team of one or none runs loop directly in the
    // calling thread.
    uint32_t team = team_clamped(num_threads, num_major);
    if (team <= 1) {
        loop(uint64_t{0}, num_major);
        return;
    }
    parallel_region(team, [&](Worker& w) {
        // Each worker gets a disjoint static slice, so writes to output rows do not overlap.
        Range<uint64_t> r = w.static_range(num_major);
        loop(r.begin, r.end);
    });
}

struct GetnnzCsr {
    static constexpr const char* name = "getnnz_csr";
    static constexpr const char* doc =
        "Writes the number of stored entries of every row of a CSR matrix, indptr[i + 1] - "
            "indptr[i], into output (one element per row). indptr is int32 or int64. Returns None."
            " Raises ValueError when indptr has fewer than len(output) + 1 elements.";
    static constexpr const char* params[] = {"indptr", "output", "num_threads"};
    static constexpr Decider deciders[] = {{0, 1}};
    using variants = Variants<V<int32_t>, V<int64_t>>;

    template <class I>
    static Ref call(Args a) {
        View<const I> indptr(a[0]);
        View<uint32_t> output(a[1]);
        uint32_t num_threads = to_uint32(a[2]);
        // The row count comes from output, not from indptr.
        uint64_t num_major = output.size();
        check_indptr(indptr, num_major);
        run_rows(num_major, num_threads, [&](uint64_t begin, uint64_t end) {
            rows::getnnz(indptr.data(), output.data(), begin, end);
        });
        return none();
    }
};

struct GetnnzAtLeastThresholdCsr {
    static constexpr const char* name = "getnnz_at_least_threshold_csr";
    static constexpr const char* doc =
        "Writes into the byte mask output, for every row of a CSR matrix given by indptr, "
            "whether it has at least `threshold` stored entries. Returns None. Raises ValueError "
            "when indptr has fewer than len(output) + 1 elements.";
    static constexpr const char* params[] = {"indptr", "threshold", "output", "num_threads"};
    static constexpr Decider deciders[] = {{0, 1}};
    using variants = Variants<V<int32_t>, V<int64_t>>;

    template <class I>
    static Ref call(Args a) {
        View<const I> indptr(a[0]);
        // threshold is converted to I, the type of indptr.
        I threshold = to_scalar<I>(a[1]);
        View<Byte> output(a[2]);
        uint32_t num_threads = to_uint32(a[3]);
        uint64_t num_major = output.size();
        check_indptr(indptr, num_major);
        run_rows(num_major, num_threads, [&](uint64_t begin, uint64_t end) {
            rows::getnnz_at_least(indptr.data(), threshold, bytes_of(output), begin, end);
        });
        return none();
    }
};

struct GreaterThanOrEqual {
    static constexpr const char* name = "greater_than_or_equal";
    static constexpr const char* doc =
        "Writes into the byte mask output, for every element of the count array nnz, whether "
            "it is at least `threshold`. Returns None. Raises ValueError when nnz is shorter "
            "than output.";
    static constexpr const char* params[] = {"nnz", "threshold", "output", "num_threads"};
    static constexpr Decider deciders[] = {{0, 1}};
    using variants = Variants<V<int32_t>, V<uint32_t>, V<int64_t>, V<uint64_t>>;

    template <class T>
    static Ref call(Args a) {
        View<const T> nnz(a[0]);
        // threshold is converted to T, the element type of nnz.
        T threshold = to_scalar<T>(a[1]);
        View<Byte> output(a[2]);
        uint32_t num_threads = to_uint32(a[3]);
        uint64_t num_major = output.size();
        // A longer nnz is accepted; only its first len(output) elements are read.
        if (nnz.size() < num_major)
            raise(PyExc_ValueError, "nnz has %s elements, fewer than the %s of output",
                  thousands(nnz.size()).c_str(), thousands(num_major).c_str());
        run_rows(num_major, num_threads, [&](uint64_t begin, uint64_t end) {
            rows::at_least(nnz.data(), threshold, bytes_of(output), begin, end);
        });
        return none();
    }
};

struct GetCountAtLeastThresholdCsr {
    static constexpr const char* name = "get_count_at_least_threshold_csr";
    static constexpr const char* doc =
        "Writes into the byte mask output, for every row of a CSR matrix (data, indptr), "
            "whether the sum of its stored values reaches `threshold`. Returns None. Raises "
            "ValueError when indptr has fewer than len(output) + 1 elements.";
    static constexpr const char* params[] = {"data", "indptr", "threshold", "output",
                                             "num_threads"};
    static constexpr Decider deciders[] = {{0, 1}, {1, 1}};
    using variants =
        Variants<V<int32_t, int32_t>, V<int32_t, int64_t>, V<uint32_t, int32_t>,
                 V<uint32_t, int64_t>, V<int64_t, int32_t>, V<int64_t, int64_t>,
                 V<uint64_t, int32_t>, V<uint64_t, int64_t>, V<float, int32_t>,
                 V<float, int64_t>, V<double, int32_t>, V<double, int64_t>>;

    template <class T, class I>
    static Ref call(Args a) {
        View<const T> data(a[0]);
        View<const I> indptr(a[1]);
        // threshold is a uint32 for every data type T.
        uint32_t threshold = to_uint32(a[2]);
        View<Byte> output(a[3]);
        uint32_t num_threads = to_uint32(a[4]);
        // Only the first num_major + 1 row pointers are used, however long indptr is, so
        // nothing is written past output.
        uint64_t num_major = output.size();
        check_indptr(indptr, num_major);
        auto loop = [&](uint64_t begin, uint64_t end) {
            rows::sum_at_least(data.data(), data.size(), indptr.data(), threshold,
                               bytes_of(output), begin, end);
        };
        // Team size follows the clamped rule of run_rows; a team of one or none runs the loop
        // serially.
        uint32_t team = team_clamped(num_threads, num_major);
        if (team <= 1) {
            loop(0, num_major);
            return none();
        }
        // Threads balanced by stored entries, as get_thread_offset splits them.
        Span<const I> pointers{indptr.data(), num_major + 1};
        parallel_region(team, [&](Worker& w) {
            // Each worker derives its range from its own index and the team size, over the same
            // pointer span.
            abi::RowRange r = kern::offsets::get_thread_offset(pointers, w.index(), w.count());
            loop(r.first, r.second);
        });
        return none();
    }
};

struct HasAllZeroColumns {
    static constexpr const char* name = "has_all_zero_columns";
    static constexpr const char* doc =
        "Tells whether some column of the 2-D array X is zero in every row. Runs serially and "
            "returns a bool. Raises TypeError for element types no variant takes.";
    static constexpr const char* params[] = {"X"};
    static constexpr Decider deciders[] = {{0, 2}};
    using variants =
        Variants<V<int32_t>, V<uint32_t>, V<int64_t>, V<uint64_t>, V<float>, V<double>>;

    template <class T>
    static Ref call(Args a) {
        View<const T, 2> X(a[0]);
        // Scratch of one uint64_t per column handed to the kernel; its contents are discarded
        // after the call.
        std::vector<uint64_t> candidates(X.cols());
        bool found = rows::has_all_zero_columns(X.data(), X.rows(), X.cols(), candidates.data());
        // Returns a reference to the Python bool singleton rather than creating a new object.
        return Ref::borrow(found ? Py_True : Py_False);
    }
};

}  // namespace

// Each add_ function registers one descriptor struct above as a Python function on module.
void add_csr_hstack(PyObject* module) { add_function<CsrHstack>(module); }
void add_get_count_at_least_threshold_csr(PyObject* module) {
    add_function<GetCountAtLeastThresholdCsr>(module);
}
void add_getnnz_csr(PyObject* module) { add_function<GetnnzCsr>(module); }
void add_getnnz_at_least_threshold_csr(PyObject* module) {
    add_function<GetnnzAtLeastThresholdCsr>(module);
}
void add_greater_than_or_equal(PyObject* module) { add_function<GreaterThanOrEqual>(module); }
void add_has_all_zero_columns(PyObject* module) { add_function<HasAllZeroColumns>(module); }
void add_parallel_subset_1d(PyObject* module) { add_function<ParallelSubset1d>(module); }
void add_parallel_subset_2d(PyObject* module) { add_function<ParallelSubset2d>(module); }

}  // namespace tamul::auxkit
