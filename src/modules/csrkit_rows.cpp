// csr_row_index and csr_row_slice.

#include "modules/csrkit_rows.hpp"

namespace tamul::csrkit {

// The forms without format flags, which return None.
void add_csr_row_index(PyObject* module) { py::add_function<rows::RowIndex<false>>(module); }
void add_csr_row_slice(PyObject* module) { py::add_function<rows::RowSlice<false>>(module); }

}  // namespace tamul::csrkit
