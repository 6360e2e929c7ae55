#pragma once
// Pieces of the csrkit module that live in separate source files. Each add_<function> creates
// the function object(s) of one Python-callable function on the module; csrkit.cpp calls them
// in the module's declared order.

#include "support/native_exports.hpp"
#include "support/python.hpp"

namespace tamul::csrkit {

// auxkit's entries of this level that csrkit binds at import (get_thread_offset, both
// variants). Set once by the module's start-up, constant afterwards.
extern tamul::py::KernelEntries csrkit_kernel;

// Row selection (csrkit_rows.cpp, csrkit_rows_check.cpp).
void add_csr_row_index(PyObject* module);
void add_csr_row_index_check(PyObject* module);
void add_csr_row_slice(PyObject* module);
void add_csr_row_slice_check(PyObject* module);

// Element casts (csrkit_cast.cpp) and index checks (csrkit_bounds.cpp).
void add_cast(PyObject* module);
void add_check_bounds_only(PyObject* module);
void add_check_bounds_and_negative_indices(PyObject* module);
void add_check_bounds_and_wrap_around(PyObject* module);
void add_wrap_around(PyObject* module);

// Format predicates, index sorting and zero elimination (csrkit_format.cpp).
void add_csr_has_canonical_format(PyObject* module);
void add_csr_has_sorted_indices(PyObject* module);
void add_csr_sort_indices(PyObject* module);
void add_csr_eliminate_zeros(PyObject* module);

// CSR to CSC (csrkit_tocsc.cpp).
void add_csr_tocsc(PyObject* module);

// Value sampling, column and outer selection, submatrix windows (csrkit_select*.cpp).
void add_csr_sample_values(PyObject* module);
void add_csr_sample_values_canonical(PyObject* module);
void add_csr_sample_values_sorted(PyObject* module);
void add_csr_column_index1(PyObject* module);
void add_csr_column_index2(PyObject* module);
void add_csr_outer_index1(PyObject* module);
void add_csr_outer_index2(PyObject* module);
void add_get_csr_submatrix1(PyObject* module);
void add_get_csr_submatrix1_check(PyObject* module);
void add_get_csr_submatrix1_sorted(PyObject* module);
void add_get_csr_submatrix2(PyObject* module);
void add_get_csr_submatrix2_sorted(PyObject* module);

}  // namespace tamul::csrkit
