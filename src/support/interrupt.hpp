#pragma once
// interrupt_channel: how a long parallel region that runs without the interpreter lock is
// stopped by a signal (Ctrl-C).
//
// Python's C-level signal handler sets the signal pending and writes one byte (the signal
// number) to the wake-up descriptor. While a call runs on the main thread, the channel makes
// that descriptor the write end of a fresh non-blocking socket pair; workers poll the read end
// and, once a byte is there, set the shared `interrupted` flag and stop. Off the main thread no
// signal handler ever runs for us, so the descriptor is left alone and nothing arrives.
//
// Use (hdf5's read_all_datasets, leiden_multiresolution, auxkit's concatenate_dense), on the
// calling thread with the lock held:
//
//   InterruptChannel channel(InterruptHooks::from_globals(module));   // or from_modules(...)
//   parallel_region(T, [&](Worker& w) {         // one channel may span several regions
//       for (...) {
//           ... one piece of work ...
//           if (at this user's cadence && channel.poll()) return;     // no lock needed
//       }
//   });
//   channel.close();                            // restores the previous descriptor; may raise
//   if (channel.interrupted()) channel.raise_interrupt();             // hdf5, leiden
//
// raise_interrupt() runs the pending signal handlers on the calling thread first, so SIGINT
// under the default handler gives exactly one KeyboardInterrupt (the handler consumes the
// pending signal; the interpreter does not raise it a second time after the return). A user
// that may go on after a signal whose handler did not raise (concatenate_dense finishes its copy)
// calls run_signal_handlers() instead, and opens a new channel for the rest of its work.
//
// If the region throws (a worker failed), the destructor closes the channel with the pending
// exception kept; a failure of that close goes to the unraisable hook.

#include <atomic>
#include <cstdint>

#include "support/python.hpp"

namespace tamul::py {

// The interpreter objects the channel calls. Owning references.
struct InterruptHooks {
    Ref socketpair;     // socket.socketpair
    Ref set_wakeup_fd;  // signal.set_wakeup_fd
    Ref threading;      // the threading module (current_thread, main_thread)

    // From attributes of a module object: "socketpair", "set_wakeup_fd" and "threading", as
    // auxkit's start-up imports them. Looked up per call, so a replaced global takes effect.
    static InterruptHooks from_globals(PyObject* module);
    // From the modules socket, signal and threading themselves.
    static InterruptHooks from_modules(PyObject* socket_module,
                                       PyObject* signal_module,
                                       PyObject* threading_module);
};

class InterruptChannel {
public:
    // Opens the channel, lock held: decides whether this is the main thread, makes the socket
    // pair, sets the read end then the write end non-blocking, takes the read end's descriptor
    // and, on the main thread only, installs the write end as the wake-up descriptor (keeping
    // the previous one). Any failure closes what was made and throws ErrorAlreadySet; the
    // wake-up descriptor is then unchanged.
    explicit InterruptChannel(const InterruptHooks& hooks);
    ~InterruptChannel();
    InterruptChannel(const InterruptChannel&) = delete;
    InterruptChannel& operator=(const InterruptChannel&) = delete;

    // Worker side, any thread, no lock: true when a wake-up byte has arrived (now or earlier in
    // this channel's life). The byte is looked at, not taken: close() hands every byte that
    // arrived on to the previous descriptor. Never fails; a failing recv counts as no byte.
    bool poll() noexcept;

    // The shared flag: set by the first poll that sees a byte, never reset.
    bool interrupted() const noexcept { return interrupted_.load(std::memory_order_acquire) != 0; }
    bool on_main_thread() const noexcept { return main_thread_; }

    // Calling thread, lock held, after the regions. On the main thread: restores the previous
    // wake-up descriptor, then forwards to it every byte that arrived on the pair (so a reader
    // of that descriptor, an event loop for example, still sees its signals). Then closes the
    // read end and the write end. If restoring fails, the wake-up descriptor is switched off
    // rather than left on the closing socket, both ends are still closed, and the failure is
    // raised (ErrorAlreadySet) once everything is released. socket.close is Python code, so a
    // pending signal's handler may already run inside this call; its exception (KeyboardInterrupt)
    // is then raised here, after everything is closed. A second call does nothing.
    void close();

    // Calling thread, lock held: runs the pending signal handlers (PyErr_CheckSignals). Throws
    // ErrorAlreadySet when one raises; returns when none did.
    static void run_signal_handlers();

    // Calling thread, lock held, after close(): run_signal_handlers(), and KeyboardInterrupt
    // when no handler raised. Always throws ErrorAlreadySet.
    [[noreturn]] static void raise_interrupt();

private:
    // Restores, drains and closes; returns false with the first failure pending.
    bool close_all() noexcept;

    bool main_thread_ = false;
    bool open_ = false;
    bool installed_ = false;  // the write end is the wake-up descriptor
    bool old_known_ = false;  // old_fd_ holds what set_wakeup_fd returned
    int read_fd_ = -1;
    int old_fd_ = -1;
    Ref set_wakeup_fd_;
    Ref r_;
    Ref w_;
    std::atomic<int32_t> interrupted_{0};
};

}  // namespace tamul::py
