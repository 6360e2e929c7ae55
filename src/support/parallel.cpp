#include "support/parallel.hpp"

#include <atomic>

namespace tamul::py {

uint32_t max_threads() {
    int n = omp_get_max_threads();
    return n > 0 ? static_cast<uint32_t>(n) : 1;
}

bool Worker::check_signals() {
    if (!keep_going()) return false;
    bool raised = false;
    with_lock([&] {
        if (PyErr_CheckSignals() < 0) {
            raised = true;
            std::atomic_thread_fence(std::memory_order_seq_cst);
            if (!state_.exception) state_.exception = PyErr_GetRaisedException();
            else PyErr_Clear();
        }
    });
    if (raised) state_.outcome.store(outcome_failed, std::memory_order_relaxed);
    return !raised;
}

void Worker::fail(std::exception_ptr e) noexcept {
    with_lock([&] {
        set_error_from(e);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!state_.exception) state_.exception = PyErr_GetRaisedException();
        else PyErr_Clear();
    });
    state_.outcome.store(outcome_failed, std::memory_order_relaxed);
}

void Worker::finish_with(Ref result) noexcept {
    bool stored = false;
    with_lock([&] {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!state_.exception && !state_.result) {
            state_.result = result.release();
            stored = true;
        } else {
            result = Ref();
        }
    });
    if (stored) state_.outcome.store(outcome_result, std::memory_order_relaxed);
}

namespace detail {

uint32_t os_thread_cap() {
    // Enough to oversubscribe any machine we run on; beyond it threads share logical workers.
    int procs = omp_get_num_procs();
    uint32_t cap = procs > 0 ? 4u * static_cast<uint32_t>(procs) : 4u;
    return cap < 64 ? 64 : cap;
}

Ref finish_region(RegionState& state) {
    Ref exception = Ref::steal(state.exception);
    Ref result = Ref::steal(state.result);
    state.exception = state.result = nullptr;
    if (exception) {
        PyErr_SetRaisedException(exception.release());
        throw ErrorAlreadySet{};
    }
    if (state.outcome.load() == outcome_failed) {
        PyErr_SetString(PyExc_SystemError, "a worker failed without recording an exception");
        throw ErrorAlreadySet{};
    }
    if (state.outcome.load() == outcome_result) return result;
    return Ref();
}

InterpreterSeat enter_interpreter() {
    InterpreterSeat seat;
    seat.gil = PyGILState_Ensure();
    seat.ts = PyEval_SaveThread();
    return seat;
}

void leave_interpreter(InterpreterSeat seat) {
    PyEval_RestoreThread(seat.ts);
    PyGILState_Release(seat.gil);
}

}  // namespace detail

}  // namespace tamul::py
