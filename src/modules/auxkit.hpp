#pragma once
// Pieces of the auxkit module that live in separate source files. Each add_<function> creates
// the function object(s) of one Python-callable function on the module.

#include <cstdint>

#include "kernels/common/span.hpp"
#include "support/python.hpp"

namespace tamul::auxkit {

// Histograms (auxkit_bins.cpp).
void add_bin_count(PyObject* module);
void add_weighted_bin_count(PyObject* module);
// Array utilities: concatenations (auxkit_concatenate.cpp); gathers, horizontal stacking, row
// counts, thresholds and the column predicate (auxkit_arrays.cpp).
void add_concatenate_dense(PyObject* module);
void add_concatenate_indptrs_int32(PyObject* module);
void add_concatenate_indptrs_int64(PyObject* module);
void add_csr_hstack(PyObject* module);
void add_get_count_at_least_threshold_csr(PyObject* module);
void add_getnnz_csr(PyObject* module);
void add_getnnz_at_least_threshold_csr(PyObject* module);
void add_greater_than_or_equal(PyObject* module);
void add_has_all_zero_columns(PyObject* module);
void add_parallel_subset_1d(PyObject* module);
void add_parallel_subset_2d(PyObject* module);
template <class T>
void bin_count_nogil(Span<const T> arr, Span<uint32_t> counts, uint32_t num_threads) noexcept;

}  // namespace tamul::auxkit
