#pragma once
// Positioned reads of one destination range, in bounded pieces, with retries of transient
// errors and a poll of the call's interrupt channel after every piece. Many threads read the
// same descriptor at once: pread never touches the file position.

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace tamul::kern::hdf5 {

// Largest request of one pread: bounds each system call and the delay before a worker notices
// an interruption.
constexpr uint64_t piece_size = uint64_t{1} << 25;  // 32 MiB
// Retry budgets of one destination range, and the sleeps between retries.
constexpr uint32_t max_eagain_retries = 50;  // sleeps of 2, 3, ..., 51 ms
constexpr uint32_t max_eio_retries = 6;      // sleeps of 20, 40, ..., 640 ms

// What every reader of one call shares. Workers only ever set `interrupted` (atomic OR of 1);
// the calling thread clears it between the runs of a phase that resumes after a signal whose
// handler did not raise. `error` is 0, -1 for an unexpected end of file, or the error number of a failed read,
// stored with an atomic exchange (the last store wins). `poll` asks the call's interrupt channel
// whether a wake-up byte has arrived (no channel: never).
struct ReadShared {
    int fd = -1;
    bool (*poll)(void* context) noexcept = nullptr;
    void* poll_context = nullptr;
    std::atomic<int32_t> interrupted{0};
    std::atomic<int32_t> error{0};

    bool is_interrupted() const { return interrupted.load(std::memory_order_relaxed) != 0; }
    bool has_error() const { return error.load(std::memory_order_relaxed) != 0; }
    // A worker takes no further item once either is set.
    bool must_stop() const { return is_interrupted() || has_error(); }

    // After every piece read.
    void poll_channel() {
        if (poll && poll(poll_context)) interrupted.fetch_or(1, std::memory_order_relaxed);
    }
};

// Reads bytes [done, size) of the range that starts at file `offset` into `destination`, and
// advances `done` as pieces arrive, so that a range left by an interruption can be taken up
// again where it stopped. Returns true when the range is complete and no interruption is set;
// otherwise `interrupted` is set (possibly by another thread; the range may be complete) or
// `error` holds the failure this call stored.
// Thread-safety: any number of threads at once on one `ReadShared`.
inline bool positioned_read(ReadShared& s,
                            unsigned char* destination,  // out
                            uint64_t size,
                            uint64_t offset,
                            uint64_t& done) {  // inout
    uint32_t eagain_retries = 0;
    uint32_t eio_retries = 0;
    while (done < size) {
        uint64_t want = size - done < piece_size ? size - done : piece_size;
        ssize_t got = pread(s.fd, destination + done, static_cast<size_t>(want),
                            static_cast<off_t>(offset + done));
        if (got > 0) {
            done += static_cast<uint64_t>(got);
            s.poll_channel();
            if (s.is_interrupted()) return false;
            continue;
        }
        if (got == 0) {
            s.error.exchange(-1);
            return false;
        }
        int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN) {
            if (eagain_retries + 1 > max_eagain_retries) {
                s.error.exchange(EAGAIN);
                return false;
            }
            usleep((eagain_retries + 2) * 1000u);
            ++eagain_retries;
            continue;
        }
        if (e == EIO) {
            ++eio_retries;
            if (eio_retries > max_eio_retries) {
                s.error.exchange(EIO);
                return false;
            }
            usleep((10u << eio_retries) * 1000u);
            continue;
        }
        s.error.exchange(e);
        return false;
    }
    return !s.is_interrupted();
}

}  // namespace tamul::kern::hdf5
