// auxkit: the shared numeric kernel. Publishes `native_exports` (random generator, heaps,
// distance blocks, thread row ranges, histogram counting, BLAS forwarders) for the other modules
// of its level, and holds Python-callable array utilities.

#define TAMUL_NUMPY_MAIN
#include "support/numpy.hpp"

#include "kernels/aux/distances.hpp"
#include "kernels/aux/heap.hpp"
#include "kernels/aux/random.hpp"
#include "kernels/aux/thread_offset.hpp"
#include "modules/auxkit.hpp"
#include "support/blas.hpp"
#include "support/module.hpp"
#include "support/native_exports.hpp"

namespace tamul::auxkit {

using namespace tamul::py;
namespace heap = tamul::kern::heap;

namespace {

// SciPy's BLAS entry points, bound once at start-up and never changed afterwards.
ScipyBlas scipy_blas;

// Forwards the span's pointer and length to the distances kernel, so callers of the exported table
// pass one Span instead of two arguments.
float export_norm(Span<const float> x) { return kern::distances::norm(x.data, x.size); }
// These random forwarders keep no state in this file; each call hands the generator the state
// pointer the caller owns, so callers holding separate state words do not share one here.
float export_random_normal(uint64_t* state) { return kern::random::random_normal(state); }
float export_random_uniform(uint64_t* state) { return kern::random::random_uniform(state); }
uint64_t export_srand(uint64_t seed) { return kern::random::srand(seed); }
uint32_t export_rand(uint64_t* state) { return kern::random::rand(state); }
uint32_t export_randint(uint32_t bound, uint64_t* state) {
    return kern::random::randint(bound, state);
}

// Instantiated for int32_t and int64_t row pointers in own_entries; the range comes straight from
// the offsets kernel for one thread index of num_threads.
template <class I>
abi::RowRange export_get_thread_offset(Span<const I> indptr, uint32_t thread_index,
                                       uint32_t num_threads) {
    return kern::offsets::get_thread_offset(indptr, thread_index, num_threads);
}
// Writes the offsets for all num_threads into out in one call, for the same two row pointer types
// as export_get_thread_offset.
template <class I>
void export_get_thread_offsets(Span<const I> indptr, uint32_t* out, uint32_t num_threads) {
    kern::offsets::get_thread_offsets(indptr, out, num_threads);
}

// Forwarders: the arguments by value, SciPy's routine by address.
void export_sgemm(char transa, char transb, int m, int n, int k, float alpha, const float* A,
                  int lda, const float* B, int ldb, float beta, float* C, int ldc) {
    // SciPy's routine takes every argument by address as non-const pointers, so the by-value
    // parameters of this frame are passed by address and the const inputs are cast; those
    // addresses are valid only during this call. scipy_blas is read at each call, so it must
    // already be bound by exec_auxkit.
    scipy_blas.sgemm(&transa, &transb, &m, &n, &k, &alpha, const_cast<float*>(A), &lda,
                     const_cast<float*>(B), &ldb, &beta, C, &ldc);
}
// Same pattern as export_sgemm for the matrix-vector routine: locals by address, const inputs
// cast.
void export_sgemv(char trans, int m, int n, float alpha, const float* A, int lda, const float* x,
                  int incx, float beta, float* y, int incy) {
    scipy_blas.sgemv(&trans, &m, &n, &alpha, const_cast<float*>(A), &lda, const_cast<float*>(x),
                     &incx, &beta, y, &incy);
}

// Hands export_sgemm to the distance kernel as its matrix product, so the partial distances run
// through the SciPy sgemm held in scipy_blas.
void export_partial_distances(const float* X, const float* Y, const float* Y_norms, float* out,
                              uint32_t num_X, uint32_t num_Y, uint32_t out_stride,
                              uint32_t num_dimensions) {
    kern::distances::partial_distances(&export_sgemm, X, Y, Y_norms, out, num_X, num_Y,
                                       out_stride, num_dimensions);
}

// The heap forwarders take ids and keys as parallel arrays of size entries; MaxOrder or MinOrder
// picks the order the heap keeps.
void export_max_heap_pop(uint32_t* ids, float* keys, uint32_t size) {
    heap::pop<heap::MaxOrder>(ids, keys, size);
}
void export_max_heap_sort(uint32_t* ids, float* keys, uint32_t size) {
    heap::sort<heap::MaxOrder>(ids, keys, size);
}
void export_min_heap_pop(uint32_t* ids, float* keys, uint32_t size) {
    heap::pop<heap::MinOrder>(ids, keys, size);
}
void export_min_heap_sort(uint32_t* ids, float* keys, uint32_t size) {
    heap::sort<heap::MinOrder>(ids, keys, size);
}
void export_max_heap_replace_top(uint32_t* ids, float* keys, uint32_t id, float key,
                                 uint32_t size) {
    heap::replace_top<heap::MaxOrder>(ids, keys, id, key, size);
}
void export_min_heap_replace_top(uint32_t* ids, float* keys, uint32_t id, float key,
                                 uint32_t size) {
    heap::replace_top<heap::MinOrder>(ids, keys, id, key, size);
}

// Fills the table published to other modules with the addresses of the forwarders above; templates
// are instantiated here once per index type, e.g. bin_count_nogil for int32, uint32, int64 and
// uint64 inputs.
KernelEntries own_entries() {
    KernelEntries k;
    k.norm = &export_norm;
    k.random_normal = &export_random_normal;
    k.random_uniform = &export_random_uniform;
    k.get_thread_offset_int32 = &export_get_thread_offset<int32_t>;
    k.get_thread_offset_int64 = &export_get_thread_offset<int64_t>;
    k.srand = &export_srand;
    k.rand = &export_rand;
    k.randint = &export_randint;
    k.bin_count_nogil_int32 = &bin_count_nogil<int32_t>;
    k.bin_count_nogil_uint32 = &bin_count_nogil<uint32_t>;
    k.bin_count_nogil_int64 = &bin_count_nogil<int64_t>;
    k.bin_count_nogil_uint64 = &bin_count_nogil<uint64_t>;
    k.get_thread_offsets_int32 = &export_get_thread_offsets<int32_t>;
    k.get_thread_offsets_int64 = &export_get_thread_offsets<int64_t>;
    k.sgemm = &export_sgemm;
    k.sgemv = &export_sgemv;
    k.partial_distances = &export_partial_distances;
    k.max_heap_pop = &export_max_heap_pop;
    k.max_heap_sort = &export_max_heap_sort;
    k.min_heap_pop = &export_min_heap_pop;
    k.min_heap_sort = &export_min_heap_sort;
    k.max_heap_replace_top = &export_max_heap_replace_top;
    k.min_heap_replace_top = &export_min_heap_replace_top;
    return k;
}

// The export table is published before scipy_blas is bound; this holds because the BLAS forwarders
// read scipy_blas only when called, not when their addresses are taken.
void exec_auxkit(PyObject* module) {
    KernelEntries entries = own_entries();
    publish_exports(module, entries);
    check_numpy_types();
    // Replaces the default-constructed global once; from here on the sgemm, sgemv and
    // partial_distances entries reach SciPy's routines.
    scipy_blas = bind_scipy_blas();
    // Binds numpy as np and threading in the module's namespace, then single names taken from
    // signal and socket.
    import_global(module, "np", "numpy");
    import_global(module, "threading", "threading");
    bind_numpy_api();
    import_global_from(module, "set_wakeup_fd", "signal", "set_wakeup_fd");
    import_global_from(module, "socketpair", "socket", "socketpair");

    // Function objects, in their declared order.
    add_bin_count(module);
    add_concatenate_dense(module);
    add_concatenate_indptrs_int32(module);
    add_concatenate_indptrs_int64(module);
    add_csr_hstack(module);
    add_get_count_at_least_threshold_csr(module);
    add_getnnz_csr(module);
    add_getnnz_at_least_threshold_csr(module);
    add_greater_than_or_equal(module);
    add_has_all_zero_columns(module);
    add_parallel_subset_1d(module);
    add_parallel_subset_2d(module);
    add_weighted_bin_count(module);
}

}  // namespace

}  // namespace tamul::auxkit

// Registers exec_auxkit as the step run on the new module object, together with the doc string
// Python shows for the module.
TAMUL_DEFINE_MODULE(auxkit,
                    tamul::auxkit::exec_auxkit,
                    "Shared numeric kernel: parallel gathers, CSR stacking, histograms, row counts, concatenation, and the native entry points other modules bind.",
                    tamul::py::CreateAgain::existing_object)
