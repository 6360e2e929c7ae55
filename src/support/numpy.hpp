#pragma once
// NumPy's C API, for the few modules that create arrays. Exactly one source file of such a
// module defines TAMUL_NUMPY_MAIN before including this header.

#include "support/python.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL tamul_numpy_api
#ifndef TAMUL_NUMPY_MAIN
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include "support/errors.hpp"

namespace tamul::py {

#ifdef TAMUL_NUMPY_MAIN
// Checks that numpy.dtype and numpy.ndarray are the types this module was built against.
inline void check_numpy_types() {
    Ref numpy = check(PyImport_ImportModule("numpy"));
    auto check_type = [&](const char* name, Py_ssize_t expected, bool exact) {
        Ref type = check(PyObject_GetAttrString(numpy.get(), name));
        if (!PyType_Check(type.get()))
            raise(PyExc_TypeError, "numpy.%s is not a type object", name);
        Py_ssize_t size = reinterpret_cast<PyTypeObject*>(type.get())->tp_basicsize;
        if (exact ? size != expected : size < expected)
            raise(PyExc_ValueError,
                  "numpy.%s size changed, may indicate binary incompatibility. Expected %zd from C "
                  "header, got %zd from PyObject",
                  name, expected, size);
    };
    check_type("dtype", static_cast<Py_ssize_t>(sizeof(PyArray_Descr)), false);
    check_type("ndarray", static_cast<Py_ssize_t>(sizeof(PyArrayObject_fields)), true);
}

// Binds NumPy's native array interface.
inline void bind_numpy_api() {
    if (_import_array() < 0) {
        // Raised while the first error is handled: the first stays attached as its context.
        PyObject* first = PyErr_GetRaisedException();  // owned, may be null
        PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
        if (first) {
            PyObject* replacement = PyErr_GetRaisedException();  // owned
            PyException_SetContext(replacement, first);          // steals first
            PyErr_SetRaisedException(replacement);               // steals replacement
        }
        throw ErrorAlreadySet{};
    }
}
#endif

}  // namespace tamul::py
