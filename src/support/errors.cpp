/*
 * Carries failures between C++ and Python's error indicator. raise sets a Python exception and
 * throws ErrorAlreadySet so native code unwinds to a boundary, where set_error_from maps the
 * exception_ptr back onto a Python exception class; report_unraisable does the same for routines
 * that cannot return an error. The thousands helpers format counts for those messages.
 */
#include "support/errors.hpp"

#include <cstdarg>
#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>

namespace tamul::py {

void set_error_from(std::exception_ptr e) noexcept {
    if (PyErr_Occurred()) return;
    try {
        std::rethrow_exception(e);
    } catch (const ErrorAlreadySet&) {
        // An ErrorAlreadySet with nothing pending still leaves a SystemError, so the caller's NULL
        // return always carries an exception.
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "error reported without an exception set");
    } catch (const std::bad_alloc& x) {
        PyErr_SetString(PyExc_MemoryError, x.what());
    } catch (const std::bad_cast& x) {
        PyErr_SetString(PyExc_TypeError, x.what());
    } catch (const std::bad_typeid& x) {
        PyErr_SetString(PyExc_TypeError, x.what());
    } catch (const std::domain_error& x) {
        PyErr_SetString(PyExc_ValueError, x.what());
    } catch (const std::invalid_argument& x) {
        PyErr_SetString(PyExc_ValueError, x.what());
    } catch (const std::ios_base::failure& x) {
        PyErr_SetString(PyExc_OSError, x.what());
    } catch (const std::out_of_range& x) {
        PyErr_SetString(PyExc_IndexError, x.what());
    } catch (const std::overflow_error& x) {
        PyErr_SetString(PyExc_OverflowError, x.what());
    } catch (const std::range_error& x) {
        PyErr_SetString(PyExc_ArithmeticError, x.what());
    } catch (const std::underflow_error& x) {
        PyErr_SetString(PyExc_ArithmeticError, x.what());
    } catch (const std::exception& x) {
        PyErr_SetString(PyExc_RuntimeError, x.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
    }
}

void raise(PyObject* type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    PyErr_FormatV(type, format, args);
    va_end(args);
    throw ErrorAlreadySet{};
}

std::string thousands(uint64_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    // lead is how many digits come before the first comma: "1234567" has lead 1, so commas go
    // before digits 1 and 4, giving 1,234,567; with lead 0, "123456" gets one comma, before digit
    // 3.
    size_t lead = digits.size() % 3;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (i + 3 - lead) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

std::string thousands(int64_t n) {
    if (n >= 0) return thousands(static_cast<uint64_t>(n));
    // Negating in unsigned arithmetic keeps the minimum int64 value exact instead of overflowing.
    std::string out = thousands(static_cast<uint64_t>(0) - static_cast<uint64_t>(n));
    out.insert(out.begin(), '-');
    return out;
}

void add_traceback(const char* function, const char* file, int line) noexcept {
    if (PyErr_Occurred()) _PyTraceback_Add(function, file, line);
}

void report_unraisable(std::exception_ptr e, const char* qualname) noexcept {
    AcquireLock lock;
    // A pending exception of the caller's is kept aside so that only this failure is reported.
    PyObject* outer = PyErr_GetRaisedException();
    set_error_from(e);
    PyObject* exc = PyErr_GetRaisedException();
    if (exc) {
        PyErr_DisplayException(exc);
        // PyErr_WriteUnraisable reads and clears the pending exception, so the displayed one is
        // put back first.
        PyErr_SetRaisedException(exc);
        PyObject* name = PyUnicode_FromString(qualname);
        PyErr_WriteUnraisable(name);
        Py_XDECREF(name);
    }
    PyErr_SetRaisedException(outer);
}

}  // namespace tamul::py
