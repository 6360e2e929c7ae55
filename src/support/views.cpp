/*
 * Takes an object's buffer on behalf of View and checks it. The request asks for C-contiguous data
 * with a format, and for writable data when needed. The buffer is then checked for dimension
 * count, element type and presence of a shape. On any mismatch, the buffer is released and a
 * ValueError is set.
 */
#include "support/views.hpp"

#include <string>

namespace tamul::py::detail {

bool acquire_view(PyObject* obj, Py_buffer* buf, Dtype dtype, int ndim, bool writable) {
    if (obj == Py_None) return false;
    // PyBUF_WRITABLE makes a read-only exporter fail inside PyObject_GetBuffer itself.
    int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(obj, buf, flags) < 0) throw ErrorAlreadySet{};
    // The shape is needed for every check below; a buffer exported without it is 1-D bytes.
    if (buf->ndim != ndim) {
        // ndim is saved before the release.
        int got = buf->ndim;
        PyBuffer_Release(buf);
        PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)",
                     ndim, got);
        throw ErrorAlreadySet{};
    }
    Dtype given = dtype_from_format(buf->format, buf->itemsize);
    if (!dtype_accepts(dtype, given)) {
        std::string got = "'";
        // A type with no known name is shown by its raw format string; a missing format is shown
        // as "B", unsigned bytes.
        got += given == Dtype::none ? (buf->format ? buf->format : "B") : dtype_name(given);
        got += "'";
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "'",
                     dtype_name(dtype), "'", got.c_str());
        PyBuffer_Release(buf);
        throw ErrorAlreadySet{};
    }
    // A zero-dimensional view reads no shape, so only ndim > 0 needs one.
    if (ndim > 0 && buf->shape == nullptr) {
        PyBuffer_Release(buf);
        PyErr_SetString(PyExc_ValueError, "Buffer exports no shape");
        throw ErrorAlreadySet{};
    }
    return true;
}

}  // namespace tamul::py::detail
