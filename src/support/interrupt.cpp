#include "support/interrupt.hpp"

#include <cerrno>
#include <climits>

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include "support/errors.hpp"

namespace tamul::py {

namespace {

Ref attribute(PyObject* object, const char* name) {
    return check(PyObject_GetAttrString(object, name));
}

int descriptor_of(PyObject* socket) {
    Ref fd = check(PyObject_CallMethod(socket, "fileno", nullptr));
    long value = PyLong_AsLong(fd.get());
    if (value == -1 && PyErr_Occurred()) throw ErrorAlreadySet{};
    if (value < INT_MIN || value > INT_MAX)
        raise(PyExc_OverflowError, "file descriptor %ld out of range", value);
    return static_cast<int>(value);
}

// Writes all n bytes to fd; gives up quietly when the descriptor cannot take them (full pipe or
// socket, closed descriptor), as the interpreter does when it writes a wake-up byte.
void write_all(int fd, const unsigned char* bytes, ssize_t n) noexcept {
    while (n > 0) {
        ssize_t written = ::write(fd, bytes, static_cast<size_t>(n));
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes += written;
        n -= written;
    }
}

// Keeps the first of several failures: the pending exception moves into `first` unless one is
// there already.
void keep_first(PyObject*& first) noexcept {
    PyObject* e = PyErr_GetRaisedException();
    if (!first) first = e;
    else Py_XDECREF(e);
}

// set_wakeup_fd(-1) of the interpreter's _signal module; false (nothing pending) on failure.
bool switch_off_wakeup() noexcept {
    PyObject* pending = PyErr_GetRaisedException();
    PyObject* result = nullptr;
    if (PyObject* module = PyImport_ImportModule("_signal")) {
        result = PyObject_CallMethod(module, "set_wakeup_fd", "i", -1);
        Py_DECREF(module);
    }
    Py_XDECREF(result);
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
    return result != nullptr;
}

}  // namespace

InterruptHooks InterruptHooks::from_globals(PyObject* module) {
    return {attribute(module, "socketpair"), attribute(module, "set_wakeup_fd"),
            attribute(module, "threading")};
}

InterruptHooks InterruptHooks::from_modules(PyObject* socket_module,
                                            PyObject* signal_module,
                                            PyObject* threading_module) {
    return {attribute(socket_module, "socketpair"), attribute(signal_module, "set_wakeup_fd"),
            Ref::borrow(threading_module)};
}

InterruptChannel::InterruptChannel(const InterruptHooks& hooks)
    : set_wakeup_fd_(hooks.set_wakeup_fd) {
    {
        Ref current = check(PyObject_CallMethod(hooks.threading.get(), "current_thread", nullptr));
        Ref main = check(PyObject_CallMethod(hooks.threading.get(), "main_thread", nullptr));
        main_thread_ = current.get() == main.get();
    }
    Ref pair = check(PyObject_CallNoArgs(hooks.socketpair.get()));
    {
        Ref items = check(PySequence_Fast(pair.get(), "socketpair() did not return a pair"));
        if (PySequence_Fast_GET_SIZE(items.get()) != 2)
            raise(PyExc_ValueError, "socketpair() returned %zd objects, not 2",
                  PySequence_Fast_GET_SIZE(items.get()));
        r_ = Ref::borrow(PySequence_Fast_GET_ITEM(items.get(), 0));
        w_ = Ref::borrow(PySequence_Fast_GET_ITEM(items.get(), 1));
    }
    open_ = true;
    try {
        check(PyObject_CallMethod(r_.get(), "setblocking", "O", Py_False));
        check(PyObject_CallMethod(w_.get(), "setblocking", "O", Py_False));
        read_fd_ = descriptor_of(r_.get());
        if (main_thread_) {
            int write_fd = descriptor_of(w_.get());
            Ref old = check(PyObject_CallFunction(set_wakeup_fd_.get(), "i", write_fd));
            installed_ = true;
            long value = PyLong_AsLong(old.get());
            if (value == -1 && PyErr_Occurred()) throw ErrorAlreadySet{};
            if (value < INT_MIN || value > INT_MAX)
                raise(PyExc_OverflowError, "file descriptor %ld out of range", value);
            old_fd_ = static_cast<int>(value);
            old_known_ = true;
        }
    } catch (...) {
        // The failure stands; closing only releases what was made.
        PyObject* failure = nullptr;
        if (!PyErr_Occurred()) set_error_from(std::current_exception());
        keep_first(failure);
        close_all();
        PyErr_Clear();
        PyErr_SetRaisedException(failure);
        throw ErrorAlreadySet{};
    }
}

InterruptChannel::~InterruptChannel() {
    if (!open_) return;
    PyObject* pending = PyErr_GetRaisedException();
    if (!close_all()) PyErr_WriteUnraisable(nullptr);
    PyErr_SetRaisedException(pending);
}

bool InterruptChannel::poll() noexcept {
    if (interrupted_.load(std::memory_order_relaxed)) return true;
    unsigned char byte;
    if (::recv(read_fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
        interrupted_.fetch_or(1, std::memory_order_acq_rel);
        return true;
    }
    return interrupted_.load(std::memory_order_acquire) != 0;
}

void InterruptChannel::close() {
    if (open_ && !close_all()) throw ErrorAlreadySet{};
}

bool InterruptChannel::close_all() noexcept {
    PyObject* first = nullptr;
    open_ = false;
    if (installed_) {
        installed_ = false;
        bool restored = false;
        if (old_known_) {
            // As with close() below, a pending signal's handler may raise on entry to a Python
            // set_wakeup_fd before it restores anything; it has then consumed its signal, so
            // the call is made once more.
            for (int attempt = 0; attempt < 2 && !restored; ++attempt) {
                PyObject* result = PyObject_CallFunction(set_wakeup_fd_.get(), "i", old_fd_);
                if (result) {
                    Py_DECREF(result);
                    restored = true;
                } else {
                    keep_first(first);
                }
            }
        }
        // No descriptor may stay on a socket that is about to close: switch it off, through the
        // interpreter's own _signal module, when the previous one could not be put back. Should
        // even that fail, the write end is kept open for the rest of the process.
        if (!restored && !switch_off_wakeup()) w_.release();
        // Every byte that arrived while the pair was installed was meant for the previous
        // descriptor as well.
        unsigned char bytes[256];
        for (;;) {
            ssize_t n = ::recv(read_fd_, bytes, sizeof bytes, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (restored && old_fd_ >= 0) write_all(old_fd_, bytes, n);
        }
    }
    for (Ref* end : {&r_, &w_}) {
        if (!*end) continue;
        // close() is Python code, so a pending signal's handler may run, and raise, before it
        // closes anything; the handler has then consumed its signal and a second call closes.
        PyObject* result = PyObject_CallMethod(end->get(), "close", nullptr);
        if (!result) {
            keep_first(first);
            result = PyObject_CallMethod(end->get(), "close", nullptr);
            if (!result) PyErr_Clear();
        }
        Py_XDECREF(result);
        *end = Ref();
    }
    read_fd_ = -1;
    if (!first) return true;
    PyErr_SetRaisedException(first);
    return false;
}

void InterruptChannel::run_signal_handlers() {
    if (PyErr_CheckSignals() < 0) throw ErrorAlreadySet{};
}

void InterruptChannel::raise_interrupt() {
    run_signal_handlers();
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw ErrorAlreadySet{};
}

}  // namespace tamul::py
