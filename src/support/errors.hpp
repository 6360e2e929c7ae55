#pragma once
// Turning native failures into Python exceptions, message helpers, traceback entries and the
// unraisable report for routines that cannot raise.

#include <cstdint>
#include <exception>
#include <string>

#include "support/python.hpp"

// Qualified name of a routine of the module being compiled: "tamul.x86_64_v2.auxkit.<name>".
#define TAMUL_QUALNAME(name) "tamul." TAMUL_LEVEL "." TAMUL_MODULE "." name
#define TAMUL_MODULE_PATH "tamul." TAMUL_LEVEL "." TAMUL_MODULE

namespace tamul::py {

// Makes the native failure `e` the pending Python exception, by the most specific kind that
// applies (out of memory, bad cast, invalid argument, stream failure, out of range, overflow,
// range error, other described failure, "Unknown exception"). A Python exception that is
// already pending stands and the native failure is dropped. The lock must be held.
void set_error_from(std::exception_ptr e) noexcept;

// Sets `type` with a printf-style message (PyErr_Format) and throws ErrorAlreadySet.
[[noreturn]] void raise(PyObject* type, const char* format, ...);

// "1,234,567": counts in messages are printed with thousands separators.
std::string thousands(uint64_t n);
std::string thousands(int64_t n);

// Adds a traceback entry naming `function` to the pending exception.
void add_traceback(const char* function, const char* file = TAMUL_LEVEL, int line = 0) noexcept;

// For native routines that cannot raise: takes the lock, translates `e`, prints it with its
// traceback to standard error, hands it to the unraisable-exception hook with `qualname` as
// the object, and returns. Safe with or without the lock held, from any thread.
void report_unraisable(std::exception_ptr e, const char* qualname) noexcept;

}  // namespace tamul::py
