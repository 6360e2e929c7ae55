/*
 * Implements the out-of-line half of parallel regions: the runtime's team size, the lock handling
 * behind a worker's signal checks, failures and results, and the choice of which ending a region
 * keeps. Workers record endings under the interpreter lock through record_ending. The calling
 * thread then calls finish_region after the join to return the kept result or raise the kept
 * exception.
 */
#include "support/parallel.hpp"

#include <atomic>

namespace tamul::py {

uint32_t max_threads() {
    int n = omp_get_max_threads();
    // A nonpositive runtime answer falls back to 1, so the maximum rule never yields an empty
    // team.
    return n > 0 ? static_cast<uint32_t>(n) : 1;
}

bool Worker::check_signals() {
    if (!keep_going()) return false;
    bool raised = false;
    with_lock([&] {
        if (PyErr_CheckSignals() < 0) {
            raised = true;
            // The handler's exception is taken while the lock is still held, so no exception stays
            // pending when the lock is handed back.
            detail::record_ending(state_, index_, Ending::interrupt, PyErr_GetRaisedException());
        }
    });
    return !raised;
}

void Worker::fail(std::exception_ptr e) noexcept {
    with_lock([&] {
        set_error_from(e);
        detail::record_ending(state_, index_, Ending::failure, PyErr_GetRaisedException());
    });
}

void Worker::finish_with(Ref result) noexcept {
    with_lock([&] { detail::record_ending(state_, index_, Ending::result, result.release()); });
}

namespace detail {

uint32_t os_thread_cap() {
    // Enough to oversubscribe any machine we run on; beyond it threads share logical workers.
    int procs = omp_get_num_procs();
    // For example, 8 processors give 32, which is raised to the floor of 64; 32 processors give
    // 128.
    uint32_t cap = procs > 0 ? 4u * static_cast<uint32_t>(procs) : 4u;
    return cap < 64 ? 64 : cap;
}

void record_ending(RegionState& state, uint32_t worker, Ending kind, PyObject* object) noexcept {
    // A handler's exception takes precedence over anything but an earlier handler's; among the
    // others the lower worker number does.
    bool keep = kind == Ending::interrupt
                    ? state.kind != Ending::interrupt
                    : state.kind != Ending::interrupt && worker < state.ended_by;
    if (keep) {
        Py_XDECREF(state.object);
        state.object = object;
        state.ended_by = worker;
        state.kind = kind;
    } else {
        Py_XDECREF(object);
    }
    lower_to(state.stop_from, kind == Ending::interrupt ? 0u : worker);
}

Ref finish_region(RegionState& state) {
    Ref object = Ref::steal(state.object);
    state.object = nullptr;
    // With no ending the object is null, so an empty Ref comes back; a kept result is returned
    // even when it is null.
    if (state.ended_by == nobody_ended || state.kind == Ending::result) return object;
    if (!object) {
        PyErr_SetString(PyExc_SystemError, "a worker failed without recording an exception");
        throw ErrorAlreadySet{};
    }
    PyErr_SetRaisedException(object.release());
    throw ErrorAlreadySet{};
}

InterpreterSeat enter_interpreter() {
    InterpreterSeat seat;
    seat.gil = PyGILState_Ensure();
    // The seat's thread state is released here and taken back by with_lock whenever the worker
    // needs the lock.
    seat.ts = PyEval_SaveThread();
    return seat;
}

void leave_interpreter(InterpreterSeat seat) {
    PyEval_RestoreThread(seat.ts);
    PyGILState_Release(seat.gil);
}

}  // namespace detail

}  // namespace tamul::py
