#pragma once
// Conversions of scalar arguments to fixed-width numbers, with the interpreter's messages.
// Every function throws ErrorAlreadySet with the Python exception set on failure.

#include <cstdint>
#include <type_traits>

#include "support/python.hpp"

namespace tamul::py {

// Python int (bool and int subclasses included) used as it stands; any other object through
// its own integer conversion (__int__; a float truncates toward zero). Negative:
// OverflowError "can't convert negative value to unsigned int"; 2^32 or more: OverflowError
// "value too large to convert to unsigned int"; no conversion: TypeError "an integer is
// required"; a conversion returning a non-int: TypeError "__int__ returned non-int (type ...)".
uint32_t to_uint32(PyObject* obj);
uint64_t to_uint64(PyObject* obj);  // as above, "unsigned long"
int32_t to_int32(PyObject* obj);    // "value too large to convert to int" either way
int64_t to_int64(PyObject* obj);    // "value too large to convert to long" either way
double to_double(PyObject* obj);    // the interpreter's float conversion
float to_float(PyObject* obj);      // to_double, then rounded to float32
bool to_bool(PyObject* obj);        // the interpreter's truth value

template <class T>
T to_scalar(PyObject* obj) {
    if constexpr (std::is_same_v<T, uint32_t>) return to_uint32(obj);
    else if constexpr (std::is_same_v<T, uint64_t>) return to_uint64(obj);
    else if constexpr (std::is_same_v<T, int32_t>) return to_int32(obj);
    else if constexpr (std::is_same_v<T, int64_t>) return to_int64(obj);
    else if constexpr (std::is_same_v<T, double>) return to_double(obj);
    else if constexpr (std::is_same_v<T, float>) return to_float(obj);
    else if constexpr (std::is_same_v<T, bool>) return to_bool(obj);
    else static_assert(sizeof(T) == 0, "no conversion for this type");
}

}  // namespace tamul::py
