/*
 * Names element types for messages and for variant keys, and reads buffer-protocol format strings
 * into Dtype values. dtype_from_format takes the kind (signed, unsigned, float, bool, char) from
 * the single type code and the width from itemsize, so a platform's 'l' of 8 bytes becomes int64.
 * probe_array opens a short-lived read-only view only to learn an argument's element type and
 * dimension count.
 */
#include "support/dtype.hpp"

#include <cstring>

namespace tamul::py {

const char* dtype_name(Dtype t) {
    switch (t) {
        case Dtype::int8: return "int8";
        case Dtype::uint8: return "uint8";
        case Dtype::int16: return "int16";
        case Dtype::uint16: return "uint16";
        case Dtype::int32: return "int32";
        case Dtype::uint32: return "uint32";
        case Dtype::int64: return "int64";
        case Dtype::uint64: return "uint64";
        case Dtype::float32: return "float32";
        case Dtype::float64: return "float64";
        case Dtype::boolean: return "bool";
        // Dtype::byte only names a parameter's wanted type, so its message lists the three element
        // types it accepts.
        case Dtype::byte: return "bool, int8 or uint8";
        case Dtype::none: break;
    }
    return "unknown";
}

const char* dtype_key_name(Dtype t) {
    switch (t) {
        case Dtype::int8: return "signed char";
        case Dtype::uint8: return "unsigned char";
        case Dtype::int16: return "short";
        case Dtype::uint16: return "unsigned short";
        case Dtype::int32: return "int";
        case Dtype::uint32: return "unsigned int";
        case Dtype::int64: return "long long";
        case Dtype::uint64: return "unsigned long long";
        case Dtype::float32: return "float";
        case Dtype::float64: return "double";
        case Dtype::boolean: return "bool";
        case Dtype::byte: return "char";
        case Dtype::none: break;
    }
    return "unknown";
}

Dtype dtype_from_format(const char* format, Py_ssize_t itemsize, bool any_byte_order) {
    // In the buffer protocol a null format means unsigned bytes, which fits only a one-byte item
    // size.
    if (!format) return itemsize == 1 ? Dtype::uint8 : Dtype::none;  // plain bytes
    const char* f = format;
    // Byte order: '@', '=' and '<' are native on this platform; '>' and '!' are not.
    if (*f == '@' || *f == '=' || *f == '<') ++f;
    else if (*f == '>' || *f == '!') {
        if (!any_byte_order) return Dtype::none;
        ++f;
    }
    // Exactly one code must remain after the prefix: "<i" passes, while "", "2i" or a struct
    // format give none.
    if (f[0] == '\0' || f[1] != '\0') return Dtype::none;
    bool is_signed = false, is_unsigned = false;
    switch (*f) {
        case 'b': case 'h': case 'i': case 'l': case 'q': case 'n': is_signed = true; break;
        case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N': is_unsigned = true; break;
        case 'f': return itemsize == 4 ? Dtype::float32 : Dtype::none;
        case 'd': return itemsize == 8 ? Dtype::float64 : Dtype::none;
        case '?': return itemsize == 1 ? Dtype::boolean : Dtype::none;
        case 'c': return itemsize == 1 ? Dtype::uint8 : Dtype::none;
        default: return Dtype::none;
    }
    // Integer width comes from itemsize, not from the code: 'l' with itemsize 8 gives int64, and
    // 'L' with itemsize 4 gives uint32.
    switch (itemsize) {
        case 1: return is_signed ? Dtype::int8 : Dtype::uint8;
        case 2: return is_signed ? Dtype::int16 : Dtype::uint16;
        case 4: return is_signed ? Dtype::int32 : Dtype::uint32;
        case 8: return is_signed ? Dtype::int64 : Dtype::uint64;
        default: (void)is_unsigned; return Dtype::none;
    }
}

bool probe_array(PyObject* obj, Dtype* dtype, int* ndim) {
    Py_buffer view;
    // The error is cleared so that a non-buffer argument just reports false to the dispatcher.
    if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) < 0) {
        PyErr_Clear();
        return false;
    }
    *dtype = dtype_from_format(view.format, view.itemsize, true);
    *ndim = view.ndim;
    PyBuffer_Release(&view);
    return true;
}

}  // namespace tamul::py
