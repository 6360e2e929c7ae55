#pragma once
// Element types of array parameters, read from the buffer protocol's format strings.

#include <cstdint>
#include <type_traits>

#include "support/python.hpp"

namespace tamul::py {

enum class Dtype : uint8_t {
    none = 0,  // not an array, or an element type no parameter takes
    int8,
    uint8,
    int16,
    uint16,
    int32,
    uint32,
    int64,
    uint64,
    float32,
    float64,
    boolean,
    byte,  // parameter side only: any one-byte element type (boolean, int8, uint8)
};

// Type used in C++ for one-byte flag arrays: any one-byte element type is accepted.
struct Byte {
    uint8_t value;
};

template <class T>
constexpr Dtype dtype_of() {
    using U = std::remove_const_t<T>;
    if constexpr (std::is_same_v<U, int8_t>) return Dtype::int8;
    else if constexpr (std::is_same_v<U, uint8_t>) return Dtype::uint8;
    else if constexpr (std::is_same_v<U, int16_t>) return Dtype::int16;
    else if constexpr (std::is_same_v<U, uint16_t>) return Dtype::uint16;
    else if constexpr (std::is_same_v<U, int32_t>) return Dtype::int32;
    else if constexpr (std::is_same_v<U, uint32_t>) return Dtype::uint32;
    else if constexpr (std::is_same_v<U, int64_t>) return Dtype::int64;
    else if constexpr (std::is_same_v<U, uint64_t>) return Dtype::uint64;
    else if constexpr (std::is_same_v<U, float>) return Dtype::float32;
    else if constexpr (std::is_same_v<U, double>) return Dtype::float64;
    else if constexpr (std::is_same_v<U, bool>) return Dtype::boolean;
    else if constexpr (std::is_same_v<U, Byte>) return Dtype::byte;
    else static_assert(sizeof(T) == 0, "no element type for this C++ type");
}

// Name used in messages and variant keys ("int32", "float64", ...).
const char* dtype_name(Dtype t);

// Element type of a buffer format string; Dtype::none for formats of other kinds, and for
// non-native byte order unless `any_byte_order` (variant choice looks at kind and size only;
// the view then refuses the array).
Dtype dtype_from_format(const char* format, Py_ssize_t itemsize, bool any_byte_order = false);

// Name of an element type in a function's table of variants, as C names it ("int",
// "unsigned long long", "double", ...).
const char* dtype_key_name(Dtype t);

// Whether an array of element type `given` can back a parameter declared as `wanted`.
inline bool dtype_accepts(Dtype wanted, Dtype given) {
    if (wanted == given) return given != Dtype::none;
    if (wanted == Dtype::byte)
        return given == Dtype::boolean || given == Dtype::int8 || given == Dtype::uint8;
    return false;
}

// Element type (whatever its byte order) and dimension count of an array argument, without
// keeping a view. Returns false (and sets nothing) when `obj` exports no buffer.
bool probe_array(PyObject* obj, Dtype* dtype, int* ndim);

}  // namespace tamul::py
