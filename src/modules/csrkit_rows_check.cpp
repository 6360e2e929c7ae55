// csr_row_index_check and csr_row_slice_check: row selection that also returns format_flags.

#include "modules/csrkit_rows.hpp"

namespace tamul::csrkit {

void add_csr_row_index_check(PyObject* module) { py::add_function<rows::RowIndex<true>>(module); }
void add_csr_row_slice_check(PyObject* module) { py::add_function<rows::RowSlice<true>>(module); }

}  // namespace tamul::csrkit
