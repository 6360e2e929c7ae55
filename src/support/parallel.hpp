#pragma once
// Team sizes, parallel regions and their error handling.
//
// A region runs T logical workers, numbered 0 .. T-1, each computing its share from its own
// number and T. The runtime may start fewer OS threads than asked (a thread limit, a nested
// region, or a region whose work keeps fewer threads busy, see os_threads_for): the OS threads
// then take the logical workers in turn, so the split, and with it the result, never depends on
// what the runtime granted. A region body must therefore not use barriers; work with phases runs
// as consecutive regions.
//
// Endings: a worker ends the region when it fails (a native failure, or a Python exception
// raised by its own code or by a signal handler its check ran) or finishes the function with a
// result. Of all endings the region keeps the one of the lowest-numbered worker, whatever the
// order in time; and a worker stops at its next keep_going() or check_signals() only once a
// worker numbered at or below its own has ended. So workers below the one that ended go on
// with their shares, since one of them may still end and take precedence; workers above it
// stop. The outcome is then the one that running workers 0, 1, ... one after another on a
// single OS thread gives, for any number of OS threads: the ending of the lowest-numbered
// worker that ends, or none. Workers over their own row range or block, which never ask,
// finish their shares. After the join the calling thread raises the kept exception or returns
// the kept result.
//
// The exception of a signal handler is the one exception to the order: a signal arrives when
// it arrives, and once a handler has raised every worker stops at its next check and that
// exception is the one raised (the first such one, should two handlers raise), so that an
// interruption is never lost behind another worker's failure.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <utility>

#include <omp.h>

#include "kernels/common/atomic_min.hpp"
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

// No worker has ended: the initial value of a region's stop mark.
inline constexpr uint32_t nobody_ended = UINT32_MAX;

// How a worker ended the region: its own failure, a signal handler's exception raised in its
// check, or a result it finished the function with.
enum class Ending : uint8_t { failure, interrupt, result };

// Shared block of one region.
struct RegionState {
    // Workers numbered at or above it stop at their next check. It only falls (lower_to): to the
    // number of a worker that ends, or to 0 when a signal handler raised.
    std::atomic<uint32_t> stop_from{nobody_ended};
    // The ending kept so far, touched only under the lock: the exception or result (owned; a
    // result may be null), the worker it came from (nobody_ended while none) and its kind.
    PyObject* object = nullptr;
    uint32_t ended_by = nobody_ended;
    Ending kind = Ending::failure;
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

    // False once a worker numbered at or below this one failed or ended the function with a
    // result, or a signal handler raised.
    bool keep_going() const {
        return index_ < state_.stop_from.load(std::memory_order_relaxed);
    }

    // False when keep_going() is; otherwise takes the lock and runs pending signal handlers,
    // and when one raises, records its exception, stops every worker and returns false.
    bool check_signals();

    // Ends this worker with a native failure (or the pending Python exception for
    // ErrorAlreadySet); kept unless a lower-numbered worker ends too.
    void fail(std::exception_ptr e) noexcept;

    // Ends the function from inside the region with `result`; kept unless a lower-numbered
    // worker ends too.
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

// Under the lock: keeps the ending of `worker` (its exception or result, owned) when it takes
// precedence over the ending kept so far (see the top), and drops it otherwise; lowers the
// stop mark.
void record_ending(RegionState& state, uint32_t worker, Ending kind, PyObject* object) noexcept;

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
// exceptions and never touch the interpreter. The failure kept and who stops follow the order
// of parallel_region: the lowest-numbered worker's failure; workers above it stop.
class NativeWorker {
public:
    NativeWorker(uint32_t index, uint32_t count, std::atomic<uint32_t>& stop_from)
        : index_(index), count_(count), stop_from_(stop_from) {}
    uint32_t index() const { return index_; }
    uint32_t count() const { return count_; }
    template <class N>
    Range<N> static_range(N n) const {
        return static_split<N>(n, static_cast<N>(count_), static_cast<N>(index_));
    }
    bool keep_going() const { return index_ < stop_from_.load(std::memory_order_relaxed); }
    bool check_signals() const { return keep_going(); }

private:
    uint32_t index_;
    uint32_t count_;
    std::atomic<uint32_t>& stop_from_;
};

// Runs body(NativeWorker&) as parallel_region does, from a thread that may or may not hold the
// interpreter lock (released for the region when held). Returns the failure of the
// lowest-numbered worker that failed, if any.
template <class Body>
std::exception_ptr native_region(uint32_t num_workers, Body&& body, uint64_t work = unknown_work) {
    std::atomic<uint32_t> stop_from{nobody_ended};
    std::exception_ptr first;
    uint32_t first_worker = nobody_ended;
    if (num_workers == 0) return first;
    uint32_t os_threads = detail::os_threads_for(num_workers, work);
    PyThreadState* saved = PyGILState_Check() ? PyEval_SaveThread() : nullptr;
    auto run_thread = [&](uint32_t tid, uint32_t granted) {
        for (uint64_t t = tid; t < num_workers; t += granted) {
            uint32_t index = static_cast<uint32_t>(t);
            NativeWorker w(index, num_workers, stop_from);
            try {
                body(w);
            } catch (...) {
#pragma omp critical(tamul_native_region_failure)
                {
                    if (index < first_worker) {
                        first = std::current_exception();
                        first_worker = index;
                    }
                }
                lower_to(stop_from, index);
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
