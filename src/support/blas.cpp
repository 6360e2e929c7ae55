/*
 * Imports SciPy's Cython BLAS module, reads its exported C-API table and turns the sgemm and sgemv
 * capsules into plain function pointers held in a ScipyBlas. Each capsule is bound only if its
 * signature text matches the strings below.
 */
#include "support/blas.hpp"

#include "support/native_exports.hpp"

namespace tamul::py {

namespace {
constexpr const char* scipy_blas_module = "scipy.linalg.cython_blas";
#define TAMUL_SCIPY_S "__pyx_t_5scipy_6linalg_11cython_blas_s *"
// Each string must equal the capsule's signature text exactly, spacing included, or binding raises
// TypeError.
constexpr const char* sgemm_signature =
    "void (char *, char *, int *, int *, int *, " TAMUL_SCIPY_S ", " TAMUL_SCIPY_S ", int *, "
    TAMUL_SCIPY_S ", int *, " TAMUL_SCIPY_S ", " TAMUL_SCIPY_S ", int *)";
constexpr const char* sgemv_signature =
    "void (char *, int *, int *, " TAMUL_SCIPY_S ", " TAMUL_SCIPY_S ", int *, " TAMUL_SCIPY_S
    ", int *, " TAMUL_SCIPY_S ", " TAMUL_SCIPY_S ", int *)";
#undef TAMUL_SCIPY_S
}  // namespace

ScipyBlas bind_scipy_blas() {
    Ref module = check(PyImport_ImportModule(scipy_blas_module));
    Ref table = check(PyObject_GetAttrString(module.get(), "__pyx_capi__"));
    ScipyBlas blas;
    blas.sgemm = reinterpret_cast<abi::scipy_sgemm_fn>(
        bind_capsule(table.get(), scipy_blas_module, "sgemm", sgemm_signature, true));
    blas.sgemv = reinterpret_cast<abi::scipy_sgemv_fn>(
        bind_capsule(table.get(), scipy_blas_module, "sgemv", sgemv_signature, true));
    return blas;
}

}  // namespace tamul::py
