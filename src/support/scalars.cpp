/*
 * Converts Python objects to fixed-width C++ numbers with the interpreter's own error messages.
 * Each integer conversion first turns the object into a Python int through as_int. It then reads
 * the value as a long long, which also reports overflow. Only values above that range get a second
 * read as an unsigned long long. A range check against the target type comes last, and overflow()
 * reports a failure of any step.
 */
#include "support/scalars.hpp"

#include <climits>
#include <limits>

#include "support/errors.hpp"
#include <type_traits>

namespace tamul::py {

namespace {

// The object as a Python int, through __int__ where it is not one.
Ref as_int(PyObject* obj) {
    // A borrowed reference is enough here, because an int (bool included) needs no conversion.
    if (PyLong_Check(obj)) return Ref::borrow(obj);
    PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    if (!nb || !nb->nb_int) raise(PyExc_TypeError, "an integer is required");
    Ref result = check(nb->nb_int(obj));
    if (!PyLong_Check(result.get()))
        raise(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
              Py_TYPE(result.get())->tp_name);
    return result;
}

[[noreturn]] void overflow(const char* what, bool negative) {
    // Drops whatever error the failed C-API read left pending, so only the OverflowError with this
    // message is seen.
    PyErr_Clear();
    if (negative) raise(PyExc_OverflowError, "can't convert negative value to %.200s", what);
    raise(PyExc_OverflowError, "value too large to convert to %.200s", what);
}

template <class T>
T convert_unsigned(PyObject* obj, const char* what) {
    Ref v = as_int(obj);
    int overflowed = 0;
    long long s = PyLong_AsLongLongAndOverflow(v.get(), &overflowed);
    if (s == -1 && PyErr_Occurred()) throw ErrorAlreadySet{};
    // A negative overflow flag means below the long long range. An in-range negative value is
    // refused too: for example, -1 gives s = -1 with the flag at 0, so the message is "can't
    // convert negative value".
    if (overflowed < 0 || (overflowed == 0 && s < 0)) overflow(what, true);
    unsigned long long u;
    if (overflowed == 0) {
        u = static_cast<unsigned long long>(s);
    } else {
        // Reached only above the long long maximum: 2^63 still fits here, while 2^64 fails and is
        // reported as too large.
        u = PyLong_AsUnsignedLongLong(v.get());
        if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) overflow(what, false);
    }
    // For uint32_t, 2^32 = 4294967296 exceeds 4294967295, which gives "value too large to convert
    // to unsigned int".
    if (u > static_cast<unsigned long long>(std::numeric_limits<T>::max())) overflow(what, false);
    return static_cast<T>(u);
}

template <class T>
T convert_signed(PyObject* obj, const char* what) {
    Ref v = as_int(obj);
    int overflowed = 0;
    long long s = PyLong_AsLongLongAndOverflow(v.get(), &overflowed);
    // -1 is a valid value, so only a pending error marks failure.
    if (s == -1 && PyErr_Occurred()) throw ErrorAlreadySet{};
    // Values that are too small also take the "too large" message: for int32_t, -2^31-1 is
    // reported as too large.
    if (overflowed != 0 || s < static_cast<long long>(std::numeric_limits<T>::min()) ||
        s > static_cast<long long>(std::numeric_limits<T>::max()))
        overflow(what, false);
    return static_cast<T>(s);
}

}  // namespace

uint32_t to_uint32(PyObject* obj) { return convert_unsigned<uint32_t>(obj, "unsigned int"); }
uint64_t to_uint64(PyObject* obj) { return convert_unsigned<uint64_t>(obj, "unsigned long"); }
int32_t to_int32(PyObject* obj) { return convert_signed<int32_t>(obj, "int"); }
int64_t to_int64(PyObject* obj) { return convert_signed<int64_t>(obj, "long"); }

double to_double(PyObject* obj) {
    double d = PyFloat_AsDouble(obj);
    // -1.0 is a legitimate float, so the pending error decides.
    if (d == -1.0 && PyErr_Occurred()) throw ErrorAlreadySet{};
    return d;
}

float to_float(PyObject* obj) { return static_cast<float>(to_double(obj)); }

bool to_bool(PyObject* obj) {
    int t = PyObject_IsTrue(obj);
    // A negative result means the truth test itself raised.
    if (t < 0) throw ErrorAlreadySet{};
    return t != 0;
}

}  // namespace tamul::py
