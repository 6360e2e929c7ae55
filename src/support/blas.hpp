#pragma once
// SciPy's single-precision BLAS entry points, bound once at a module's start-up.

#include "kernels/common/native_abi.hpp"
#include "support/python.hpp"

namespace tamul::py {

struct ScipyBlas {
    abi::scipy_sgemm_fn sgemm = nullptr;
    abi::scipy_sgemv_fn sgemv = nullptr;
};

// Binds sgemm and sgemv from SciPy's exported BLAS table, as any importer binds a capsule:
// a missing key is an ImportError, a different signature text a TypeError; a missing SciPy
// fails with the import system's ImportError. Throws ErrorAlreadySet.
ScipyBlas bind_scipy_blas();

}  // namespace tamul::py
