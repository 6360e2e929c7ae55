#pragma once
// Team sizes, parallel regions and their error handling.
//
// A region runs T logical workers, numbered 0 .. T-1, each computing its share from its own
// number and T. The runtime may start fewer OS threads than asked (a thread limit, a nested
// region, or a very large T that we cap ourselves): the OS threads then take the logical
// workers in turn, so the split, and with it the result, never depends on what the runtime
// granted. A region body must therefore not use barriers; work with phases runs as consecutive
// regions.
//
// Failures: the first worker that fails records its exception (later ones are dropped); the
// region's outcome turns to "failed", which workers of stopping loops read before each item
// (keep_going), while workers over their own row range or block finish their share. After
// the join the calling thread raises the recorded exception.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <utility>

#include <omp.h>

#include "kernels/common/span.hpp"
#include "support/errors.hpp"
#include "support/python.hpp"

namespace tamul::py {

// The runtime's maximum thread count (what num_threads = 0 means under the maximum rule).
uint32_t max_threads();

// Clamped rule: the smaller of num_threads and the number of work items; at most 1 means the
// function runs serially on the calling thread with the lock held.
inline uint32_t team_clamped(uint32_t num_threads, uint64_t items) {
    return items < num_threads ? static_cast<uint32_t>(items) : num_threads;
}

// Maximum rule: num_threads, or the runtime's maximum when it is 0.
inline uint32_t team_maximum(uint32_t num_threads) {
    return num_threads ? num_threads : max_threads();
}

enum Outcome : int { outcome_running = 0, outcome_result = 3, outcome_failed = 4 };

// Shared block of one region.
struct RegionState {
    std::atomic<int> outcome{outcome_running};
    PyObject* exception = nullptr;  // owned; touched only under the lock
    PyObject* result = nullptr;     // owned; touched only under the lock
};

// Work items (elements gathered, entries moved, ...) below which one more OS thread costs more
// than it saves: starting and joining a team takes microseconds on an idle machine and up to
// milliseconds on a busy one, while one thread gets through tens of thousands of simple items in
// that time. Only the OS threads follow the work; the logical workers, and so the split and the
// result, stay as the team rule says.
inline constexpr uint64_t items_per_os_thread = uint64_t{1} << 15;

// Unknown amount of work: as many OS threads as logical workers (up to the cap).
inline constexpr uint64_t unknown_work = UINT64_MAX;

struct RegionOptions {
    // Workers hold an interpreter thread state for the whole region because they check for
    // signals at a steady cadence. Without it a worker still records a failure, taking a
    // thread state only then.
    bool checks_signals = false;
    // Work items of the whole region, for the number of OS threads worth starting.
    uint64_t work = unknown_work;
};

// The region options of a region without signal checks and with `work` items.
inline RegionOptions with_work(uint64_t work) {
    RegionOptions options;
    options.work = work;
    return options;
}

// What a region body receives: its logical number, the team size and the region's controls.
class Worker {
public:
    Worker(uint32_t index, uint32_t count, RegionState& state, PyThreadState** thread_state)
        : index_(index), count_(count), state_(state), thread_state_(thread_state) {}

    uint32_t index() const { return index_; }
    uint32_t count() const { return count_; }

    // This worker's share of n items under the static split.
    template <class N>
    Range<N> static_range(N n) const {
        return static_split<N>(n, static_cast<N>(count_), static_cast<N>(index_));
    }

    // False once a worker failed or ended the function with a result.
    bool keep_going() const {
        return state_.outcome.load(std::memory_order_relaxed) == outcome_running;
    }

    // Takes the lock and runs pending signal handlers; when one raises, records its exception
    // and returns false.
    bool check_signals();

    // Records a native failure (or the pending Python exception for ErrorAlreadySet).
    void fail(std::exception_ptr e) noexcept;

    // Ends the function from inside the region with `result` (the first one stands).
    void finish_with(Ref result) noexcept;

private:
    template <class F>
    void with_lock(F&& f) noexcept;

    uint32_t index_;
    uint32_t count_;
    RegionState& state_;
    PyThreadState** thread_state_;  // non-null when this OS thread keeps a thread state
};

// Runs body(Worker&) for logical workers 0 .. num_workers-1, releasing the interpreter lock
// when the calling thread holds it. Throws ErrorAlreadySet (exception pending) if a worker
// failed; returns the result a worker finished with, or an empty Ref.
template <class Body>
Ref parallel_region(uint32_t num_workers, Body&& body, RegionOptions options = {});

// Control for serial forms: signal checks run under the lock the calling thread holds; a
// raising handler stops the kernel, and finish() then raises.
class SerialControl {
public:
    bool keep_going() const { return !failed_; }
    bool check_signals() {
        if (PyErr_CheckSignals() < 0) failed_ = true;
        return !failed_;
    }
    void finish() const {
        if (failed_) throw ErrorAlreadySet{};
    }

private:
    bool failed_ = false;
};

// ---------------------------------------------------------------------------------------------

namespace detail {

// Upper bound on the OS threads of one region; logical workers beyond it share threads.
uint32_t os_thread_cap();

// OS threads for a region of `num_workers` logical workers and `work` items: at most one per
// items_per_os_thread items, at least one, never more than the workers or the cap. One means
// the calling thread runs every logical worker itself, as a team of one granted thread would.
// Taking a turn as a logical worker is an item of work too, so a huge team on tiny work still
// gets threads to step through it.
inline uint32_t os_threads_for(uint32_t num_workers, uint64_t work) {
    uint64_t items = work == unknown_work ? work : work + num_workers;
    uint64_t useful = items == unknown_work ? num_workers : items / items_per_os_thread + 1;
    uint64_t n = std::min<uint64_t>({num_workers, useful, os_thread_cap()});
    return static_cast<uint32_t>(n);
}

// After the join, on the calling thread with the lock held.
Ref finish_region(RegionState& state);

// Per OS thread: obtain a thread state and release the lock again; and the reverse.
struct InterpreterSeat {
    PyGILState_STATE gil;
    PyThreadState* ts = nullptr;
};
InterpreterSeat enter_interpreter();
void leave_interpreter(InterpreterSeat seat);

}  // namespace detail

template <class F>
void Worker::with_lock(F&& f) noexcept {
    if (thread_state_) {
        PyEval_RestoreThread(*thread_state_);
        f();
        *thread_state_ = PyEval_SaveThread();
    } else {
        AcquireLock lock;
        f();
    }
}

template <class Body>
Ref parallel_region(uint32_t num_workers, Body&& body, RegionOptions options) {
    RegionState state;
    if (num_workers == 0) return Ref();
    uint32_t os_threads = detail::os_threads_for(num_workers, options.work);
    // One OS thread's turn at the logical workers tid, tid + granted, ...
    auto run_thread = [&](uint32_t tid, uint32_t granted) {
        detail::InterpreterSeat seat;
        if (options.checks_signals) seat = detail::enter_interpreter();
        // 64-bit steps: with a team near 2^32 a 32-bit number would wrap past the end and
        // start over.
        for (uint64_t t = tid; t < num_workers; t += granted) {
            Worker w(static_cast<uint32_t>(t), num_workers, state,
                     options.checks_signals ? &seat.ts : nullptr);
            try {
                body(w);
            } catch (...) {
                w.fail(std::current_exception());
            }
        }
        if (options.checks_signals) detail::leave_interpreter(seat);
    };
    {
        ReleaseLock unlocked;
        if (os_threads == 1) {
            run_thread(0, 1);
        } else {
#pragma omp parallel num_threads(os_threads)
            run_thread(static_cast<uint32_t>(omp_get_thread_num()),
                       static_cast<uint32_t>(omp_get_num_threads()));
        }
    }
    return detail::finish_region(state);
}

// Worker of a region run by a native routine that cannot raise: failures are kept as native
// exceptions, the first one standing, and never touch the interpreter.
class NativeWorker {
public:
    NativeWorker(uint32_t index, uint32_t count, std::atomic<int>& outcome)
        : index_(index), count_(count), outcome_(outcome) {}
    uint32_t index() const { return index_; }
    uint32_t count() const { return count_; }
    template <class N>
    Range<N> static_range(N n) const {
        return static_split<N>(n, static_cast<N>(count_), static_cast<N>(index_));
    }
    bool keep_going() const { return outcome_.load(std::memory_order_relaxed) == outcome_running; }
    bool check_signals() const { return keep_going(); }

private:
    uint32_t index_;
    uint32_t count_;
    std::atomic<int>& outcome_;
};

// Runs body(NativeWorker&) as parallel_region does, from a thread that may or may not hold the
// interpreter lock (released for the region when held). Returns the first failure, if any.
template <class Body>
std::exception_ptr native_region(uint32_t num_workers, Body&& body, uint64_t work = unknown_work) {
    std::atomic<int> outcome{outcome_running};
    std::exception_ptr first;
    if (num_workers == 0) return first;
    uint32_t os_threads = detail::os_threads_for(num_workers, work);
    PyThreadState* saved = PyGILState_Check() ? PyEval_SaveThread() : nullptr;
    auto run_thread = [&](uint32_t tid, uint32_t granted) {
        for (uint64_t t = tid; t < num_workers; t += granted) {
            NativeWorker w(static_cast<uint32_t>(t), num_workers, outcome);
            try {
                body(w);
            } catch (...) {
#pragma omp critical(tamul_native_region_failure)
                {
                    if (!first) first = std::current_exception();
                }
                outcome.store(outcome_failed, std::memory_order_relaxed);
            }
        }
    };
    if (os_threads == 1) {
        run_thread(0, 1);
    } else {
#pragma omp parallel num_threads(os_threads)
        run_thread(static_cast<uint32_t>(omp_get_thread_num()),
                   static_cast<uint32_t>(omp_get_num_threads()));
    }
    if (saved) PyEval_RestoreThread(saved);
    return first;
}

}  // namespace tamul::py
