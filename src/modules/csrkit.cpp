// csrkit: indexing, slicing, sampling, conversion, sorting and checking of sparse count
// matrices in CSR form. Binds get_thread_offset from the auxkit of its own level; keeps no
// other module-level data than its function objects.

#include "modules/csrkit.hpp"
#include "support/module.hpp"
#include "support/native_exports.hpp"

namespace tamul::csrkit {

using namespace tamul::py;

KernelEntries csrkit_kernel;

namespace {

void exec_csrkit(PyObject* module) {
    bind_exports(kernel_module_path, {Export::get_thread_offset}, csrkit_kernel);

    // Function objects, in their declared order.
    add_cast(module);
    add_check_bounds_and_negative_indices(module);
    add_check_bounds_and_wrap_around(module);
    add_check_bounds_only(module);
    add_csr_column_index1(module);
    add_csr_column_index2(module);
    add_csr_eliminate_zeros(module);
    add_csr_has_canonical_format(module);
    add_csr_has_sorted_indices(module);
    add_csr_outer_index1(module);
    add_csr_outer_index2(module);
    add_csr_row_index(module);
    add_csr_row_index_check(module);
    add_csr_row_slice(module);
    add_csr_row_slice_check(module);
    add_csr_sample_values(module);
    add_csr_sample_values_canonical(module);
    add_csr_sample_values_sorted(module);
    add_csr_sort_indices(module);
    add_csr_tocsc(module);
    add_get_csr_submatrix1(module);
    add_get_csr_submatrix1_check(module);
    add_get_csr_submatrix1_sorted(module);
    add_get_csr_submatrix2(module);
    add_get_csr_submatrix2_sorted(module);
    add_wrap_around(module);
}

}  // namespace

}  // namespace tamul::csrkit

TAMUL_DEFINE_MODULE(csrkit,
                    tamul::csrkit::exec_csrkit,
                    "Sparse CSR/CSC matrix kernels: row, column and outer selection, casts, index checks, format predicates, sorting, zero elimination, CSR to CSC, sampling and submatrix windows.")
