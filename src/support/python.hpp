#pragma once
// The one way the code base includes the interpreter, plus the owning reference handle and the
// scoped lock changes that every module uses.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#ifndef TAMUL_LEVEL
#error "TAMUL_LEVEL must name the microarchitecture level"
#endif

namespace tamul::py {

// Owns one strong reference; a plain PyObject* elsewhere is borrowed.
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* o) { return Ref(o); }
    static Ref borrow(PyObject* o) {
        Py_XINCREF(o);
        return Ref(o);
    }
    Ref(const Ref& other) : ptr_(Py_XNewRef(other.ptr_)) {}
    Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~Ref() { Py_XDECREF(ptr_); }

    PyObject* get() const { return ptr_; }
    PyObject* release() { return std::exchange(ptr_, nullptr); }
    explicit operator bool() const { return ptr_ != nullptr; }

private:
    explicit Ref(PyObject* o) : ptr_(o) {}
    PyObject* ptr_ = nullptr;
};

// Thrown by frame code when a Python exception is already pending; the function's outer
// wrapper turns it into a NULL return.
struct ErrorAlreadySet {};

// Raises ErrorAlreadySet when `o` is NULL; returns an owning handle otherwise.
inline Ref check(PyObject* o) {
    if (!o) throw ErrorAlreadySet{};
    return Ref::steal(o);
}
inline void check_status(int status) {
    if (status < 0) throw ErrorAlreadySet{};
}

// Releases the interpreter lock for its lifetime (the calling thread must hold it).
class ReleaseLock {
public:
    ReleaseLock() : state_(PyEval_SaveThread()) {}
    ~ReleaseLock() { PyEval_RestoreThread(state_); }
    ReleaseLock(const ReleaseLock&) = delete;
    ReleaseLock& operator=(const ReleaseLock&) = delete;

private:
    PyThreadState* state_;
};

// Takes the interpreter lock from any thread, with or without a thread state of its own.
class AcquireLock {
public:
    AcquireLock() : state_(PyGILState_Ensure()) {}
    ~AcquireLock() { PyGILState_Release(state_); }
    AcquireLock(const AcquireLock&) = delete;
    AcquireLock& operator=(const AcquireLock&) = delete;

private:
    PyGILState_STATE state_;
};

}  // namespace tamul::py
