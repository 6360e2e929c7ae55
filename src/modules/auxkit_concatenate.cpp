// concatenate_dense, concatenate_indptrs_int32 and concatenate_indptrs_int64: arrays joined end
// to end into a new array, serially with the lock held when num_threads is 1, otherwise in a
// team split by 64-byte chunks of output.

#include "support/numpy.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include "kernels/aux/concatenate.hpp"
#include "modules/auxkit.hpp"
#include "support/errors.hpp"
#include "support/function.hpp"
#include "support/interrupt.hpp"
#include "support/parallel.hpp"
#include "support/scalars.hpp"
#include "support/views.hpp"

namespace tamul::auxkit {

using namespace tamul::py;
namespace concat = tamul::kern::concat;

namespace {

// The auxkit module object, whose globals socketpair, set_wakeup_fd and threading the
// interrupt channel calls. Borrowed: the module record keeps the module for the process.
PyObject* auxkit_module = nullptr;

// Team of the parallel concatenations: the smaller of num_threads and the chunk count, the
// runtime's maximum when that is 0; a team runs even for one thread.
uint32_t concatenation_team(uint32_t num_threads, uint64_t total_chunks) {
    return team_maximum(team_clamped(num_threads, total_chunks));
}

// `arrays` must be exactly a list; None passes here and is refused by each caller's first use.
void check_list(PyObject* arrays) {
    if (arrays != Py_None && !PyList_CheckExact(arrays))
        raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
              "arrays", "list", Py_TYPE(arrays)->tp_name);
}

// Element k of the list as a NumPy array (a new reference), or TypeError.
Ref array_at(PyObject* arrays, Py_ssize_t k) {
    PyObject* item = PyList_GET_ITEM(arrays, k);  // borrowed
    if (!PyArray_Check(item))
        raise(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(item)->tp_name,
              PyArray_Type.tp_name);
    return Ref::borrow(item);
}

// ---------------------------------------------------------------------------------------------
// concatenate_dense

struct DenseTables {
    std::vector<Ref> arrays;  // held for the call: the list may change while the lock is free
    std::vector<const unsigned char*> pointers;
    std::vector<uint64_t> byte_count;
    std::vector<uint64_t> byte_offset;
    std::vector<uint64_t> chunk_offset;  // num_arrays + 1 prefix sums
    uint64_t total_rows = 0;
};

// Takes and checks the whole list before the result is made: every element a C-contiguous
// NumPy array of plain values, all of one element type, one dimension count (1 or 2) and, in
// two dimensions, one column count.
DenseTables dense_tables(PyObject* arrays) {
    if (arrays == Py_None) raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
    Py_ssize_t num_arrays = PyList_GET_SIZE(arrays);
    if (num_arrays == 0) raise(PyExc_ValueError, "arrays is empty: nothing to concatenate");
    DenseTables t;
    t.arrays.reserve(num_arrays);
    t.pointers.reserve(num_arrays);
    t.byte_count.reserve(num_arrays);
    t.byte_offset.reserve(num_arrays);
    t.chunk_offset.reserve(num_arrays + 1);
    // The list is ours to read only while the lock is held, so every element is taken now.
    for (Py_ssize_t k = 0; k < num_arrays; ++k) t.arrays.push_back(array_at(arrays, k));
    auto* first = reinterpret_cast<PyArrayObject*>(t.arrays[0].get());
    int ndim = PyArray_NDIM(first);
    uint64_t total_bytes = 0, total_chunks = 0;
    t.chunk_offset.push_back(0);
    for (Py_ssize_t k = 0; k < num_arrays; ++k) {
        auto* a = reinterpret_cast<PyArrayObject*>(t.arrays[k].get());
        if (PyArray_NDIM(a) != 1 && PyArray_NDIM(a) != 2)
            raise(PyExc_ValueError, "arrays[%zd] has %d dimensions; only 1 or 2 can be concatenated",
                  k, PyArray_NDIM(a));
        if (PyArray_NDIM(a) != ndim)
            raise(PyExc_ValueError, "arrays[%zd] has %d dimensions, arrays[0] has %d", k,
                  PyArray_NDIM(a), ndim);
        if (!PyArray_EquivTypes(PyArray_DESCR(a), PyArray_DESCR(first)))
            raise(PyExc_ValueError, "arrays[%zd] has element type %S, arrays[0] has %S", k,
                  reinterpret_cast<PyObject*>(PyArray_DESCR(a)),
                  reinterpret_cast<PyObject*>(PyArray_DESCR(first)));
        if (PyDataType_REFCHK(PyArray_DESCR(a)))
            raise(PyExc_ValueError,
                  "arrays[%zd] holds Python objects, which cannot be copied as raw bytes", k);
        if (ndim == 2 && PyArray_DIM(a, 1) != PyArray_DIM(first, 1))
            raise(PyExc_ValueError, "arrays[%zd] has %s columns, arrays[0] has %s", k,
                  thousands(static_cast<uint64_t>(PyArray_DIM(a, 1))).c_str(),
                  thousands(static_cast<uint64_t>(PyArray_DIM(first, 1))).c_str());
        if (!PyArray_IS_C_CONTIGUOUS(a))
            raise(PyExc_ValueError, "arrays[%zd] is not C-contiguous", k);
        uint64_t bytes = static_cast<uint64_t>(PyArray_NBYTES(a));
        t.pointers.push_back(static_cast<const unsigned char*>(PyArray_DATA(a)));
        t.byte_count.push_back(bytes);
        t.byte_offset.push_back(total_bytes);
        total_bytes += bytes;
        total_chunks += (bytes + concat::chunk_bytes - 1) / concat::chunk_bytes;
        t.chunk_offset.push_back(total_chunks);
        t.total_rows += static_cast<uint64_t>(PyArray_DIM(a, 0));
    }
    return t;
}

Ref dense_result(const DenseTables& t) {
    auto* last = reinterpret_cast<PyArrayObject*>(t.arrays.back().get());
    int ndim = PyArray_NDIM(last);
    npy_intp dims[2] = {static_cast<npy_intp>(t.total_rows), ndim == 2 ? PyArray_DIM(last, 1) : 0};
    PyArray_Descr* descr = PyArray_DESCR(last);
    Py_INCREF(descr);  // PyArray_Empty takes this reference, also when it fails
    return check(PyArray_Empty(ndim, dims, descr, 0));
}

// Serial form: pieces of at most 32 MiB, the pending signal handlers run after each; a raising
// handler ends the call and the partial result is dropped.
void copy_dense_serial(const DenseTables& t, unsigned char* out) {
    for (size_t i = 0; i < t.pointers.size(); ++i) {
        for (uint64_t done = 0; done < t.byte_count[i];) {
            uint64_t n = std::min(t.byte_count[i] - done, concat::serial_piece_bytes);
            std::memcpy(out + t.byte_offset[i] + done, t.pointers[i] + done, n);
            done += n;
            InterruptChannel::run_signal_handlers();
        }
    }
}

// Parallel form. Each round runs the team under a fresh interrupt channel; a worker polls after
// every piece that reaches a 32 MiB boundary of the output and stops once a wake-up byte has
// come. After a stopped round the signal handlers run here: a raising one ends the call, and
// otherwise the next round resumes every worker where it stopped, so a completed call always
// returns the whole array.
void copy_dense_parallel(const DenseTables& t, unsigned char* out, uint32_t num_threads) {
    uint64_t num_arrays = t.pointers.size();
    uint64_t total_chunks = t.chunk_offset.back();
    uint32_t team = concatenation_team(num_threads, total_chunks);
    std::vector<uint64_t> position(team);
    for (uint32_t w = 0; w < team; ++w)
        position[w] = concat::chunk_range(total_chunks, w, team).begin;
    for (;;) {
        InterruptChannel channel(InterruptHooks::from_globals(auxkit_module));
        parallel_region(team, [&](Worker& w) {
            uint64_t end = concat::chunk_range(total_chunks, w.index(), w.count()).end;
            concat::for_each_piece(
                t.chunk_offset.data(), num_arrays, position[w.index()], end, concat::poll_chunks,
                [&](uint64_t i, uint64_t first, uint64_t last) {
                    concat::copy_bytes(t.pointers[i], t.byte_count[i], out + t.byte_offset[i],
                                       first, last);
                },
                [&](uint64_t previous, uint64_t current) {
                    if (previous / concat::poll_chunks == current / concat::poll_chunks) return true;
                    return !channel.poll();
                });
        });
        channel.close();
        if (!channel.interrupted()) return;
        InterruptChannel::run_signal_handlers();
        bool done = true;
        for (uint32_t w = 0; w < team; ++w)
            done &= position[w] == concat::chunk_range(total_chunks, w, team).end;
        if (done) return;
    }
}

struct ConcatenateDense {
    static constexpr const char* name = "concatenate_dense";
    static constexpr const char* doc =
        "Joins a list of 1-D or 2-D C-contiguous NumPy arrays of one element type end to end "
            "into a new array, copying raw bytes, serially or in a team with the interpreter lock "
            "released. Returns the new array, or None when a signal interrupted the copy. Raises "
            "ValueError for arrays of different element types, dimensions or columns, for non-"
            "contiguous arrays and for arrays that hold Python objects.";
    static constexpr const char* params[] = {"arrays", "num_threads"};

    static Ref call(Args a) {
        uint32_t num_threads = to_uint32(a[1]);
        check_list(a[0]);
        DenseTables tables = dense_tables(a[0]);
        Ref result = dense_result(tables);
        auto* out = static_cast<unsigned char*>(
            PyArray_DATA(reinterpret_cast<PyArrayObject*>(result.get())));
        if (num_threads == 1) copy_dense_serial(tables, out);
        else copy_dense_parallel(tables, out, num_threads);
        return result;
    }
};

// ---------------------------------------------------------------------------------------------
// concatenate_indptrs_int32 / concatenate_indptrs_int64

template <class T>
struct IndptrTables {
    std::vector<View<const T>> views;  // held for the call
    std::vector<T> nnz_offset;
    std::vector<uint64_t> element_offset;
    std::vector<uint64_t> chunk_offset;  // num_arrays + 1 prefix sums
    uint64_t total_elements = 0;
};

template <class T>
constexpr const char* unsigned_name() {
    return sizeof(T) == 4 ? "unsigned int" : "unsigned PY_LONG_LONG";
}

// Takes every element as a typed view and forms the running totals of stored entries in 64
// bits; a total that does not fit T is refused before the result is made.
template <class T>
IndptrTables<T> indptr_tables(PyObject* arrays) {
    constexpr uint64_t chunk_entries = concat::chunk_bytes / sizeof(T);
    if (arrays == Py_None) raise(PyExc_TypeError, "object of type 'NoneType' has no len()");
    Py_ssize_t num_arrays = PyList_GET_SIZE(arrays);
    if (num_arrays == 0) raise(PyExc_ValueError, "arrays is empty: nothing to concatenate");
    IndptrTables<T> t;
    t.views.reserve(num_arrays);
    t.nnz_offset.reserve(num_arrays);
    t.element_offset.reserve(num_arrays);
    t.chunk_offset.reserve(num_arrays + 1);
    t.chunk_offset.push_back(0);
    int64_t offset = 0;
    for (Py_ssize_t k = 0; k < num_arrays; ++k) {
        Ref item = array_at(arrays, k);
        t.views.emplace_back(item.get());
        const View<const T>& v = t.views.back();
        if (v.size() == 0)
            raise(PyExc_IndexError, "arrays[%zd] is empty: it has no last entry", k);
        uint64_t count = v.size() - 1;
        t.nnz_offset.push_back(static_cast<T>(offset));
        t.element_offset.push_back(t.total_elements);
        t.total_elements += count;
        t.chunk_offset.push_back(t.chunk_offset.back() + (count + chunk_entries - 1) / chunk_entries);
        int64_t total;
        if (__builtin_add_overflow(offset, static_cast<int64_t>(v[count]), &total) ||
            total > static_cast<int64_t>(std::numeric_limits<T>::max()))
            raise(PyExc_OverflowError,
                  "the stored entries of arrays[0] to arrays[%zd] exceed the %s that %s row "
                  "pointers can count",
                  k, thousands(static_cast<uint64_t>(std::numeric_limits<T>::max())).c_str(),
                  sizeof(T) == 4 ? "int32" : "int64");
        if (total < 0)
            raise(PyExc_OverflowError, "can't convert negative value to %.200s", unsigned_name<T>());
        offset = total;
    }
    return t;
}

template <class T>
struct ConcatenateIndptrs {
    static constexpr const char* name =
        sizeof(T) == 4 ? "concatenate_indptrs_int32" : "concatenate_indptrs_int64";
    static constexpr const char* doc =
        sizeof(T) == 4
            ? "Builds the row pointers of CSR matrices stacked on top of one another from their "
              "int32 indptr arrays (each later matrix shifted by the entries before it). Returns "
              "the new int32 array. Raises ValueError for pointers that do not fit or a total that"
              " overflows."
            : "As concatenate_indptrs_int32, for int64 indptr arrays. Returns the new int64 array.";
    static constexpr const char* params[] = {"arrays", "num_threads"};

    static Ref call(Args a) {
        constexpr uint64_t chunk_entries = concat::chunk_bytes / sizeof(T);
        uint32_t num_threads = to_uint32(a[1]);
        check_list(a[0]);
        IndptrTables<T> t = indptr_tables<T>(a[0]);
        npy_intp length = static_cast<npy_intp>(t.total_elements + 1);
        Ref result = check(PyArray_SimpleNew(1, &length, sizeof(T) == 4 ? NPY_INT32 : NPY_INT64));
        T* out = static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result.get())));
        out[0] = 0;
        uint64_t num_arrays = t.views.size();
        auto piece = [&](uint64_t i, uint64_t first, uint64_t last) {
            concat::copy_shifted(t.views[i].data() + 1, t.views[i].size() - 1,
                                 out + 1 + t.element_offset[i], t.nnz_offset[i], i == 0,
                                 chunk_entries, first, last);
        };
        auto go_on = [](uint64_t, uint64_t) { return true; };
        uint64_t total_chunks = t.chunk_offset.back();
        if (num_threads == 1) {
            uint64_t position = 0;
            concat::for_each_piece(t.chunk_offset.data(), num_arrays, position, total_chunks, 0,
                                   piece, go_on);
            return result;
        }
        parallel_region(concatenation_team(num_threads, total_chunks), [&](Worker& w) {
            Range<uint64_t> r = concat::chunk_range(total_chunks, w.index(), w.count());
            uint64_t position = r.begin;
            concat::for_each_piece(t.chunk_offset.data(), num_arrays, position, r.end, 0, piece,
                                   go_on);
        });
        return result;
    }
};

}  // namespace

void add_concatenate_dense(PyObject* module) {
    auxkit_module = module;
    add_function<ConcatenateDense>(module);
}
void add_concatenate_indptrs_int32(PyObject* module) {
    add_function<ConcatenateIndptrs<int32_t>>(module);
}
void add_concatenate_indptrs_int64(PyObject* module) {
    add_function<ConcatenateIndptrs<int64_t>>(module);
}

}  // namespace tamul::auxkit
