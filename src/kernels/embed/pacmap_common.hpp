#pragma once
// What the PaCMAP and LocalMAP kernels share: the auxkit routines they call and the loop that
// spreads cells over a team of OpenMP threads.

#include <algorithm>
#include <atomic>
#include <cstdint>

#include <immintrin.h>

#include <omp.h>

#include "kernels/common/native_abi.hpp"
#include "kernels/common/span.hpp"

namespace tamul::kern::pacmap {

// auxkit's entry points, bound by the module at import.
struct Entries {
    abi::srand_fn srand = nullptr;
    abi::randint_fn randint = nullptr;
    abi::heap_sort_fn max_heap_sort = nullptr;
    abi::heap_replace_top_fn max_heap_replace_top = nullptr;
};

// OS threads for a team of `team` workers over `items` items, `grain` items or more each:
// never more threads than the work keeps busy (a cell's result never depends on who computes
// it, and on a busy machine every extra thread of a short loop is one more to wait for at its
// end), and never more than a machine can usefully oversubscribe.
inline uint32_t os_threads(uint64_t team, uint64_t items, uint64_t grain = 1) {
    int procs = omp_get_num_procs();
    uint64_t cap = std::max<uint64_t>(64, 4 * static_cast<uint64_t>(procs > 0 ? procs : 1));
    uint64_t busy = grain > 1 ? (items + grain - 1) / grain : items;
    uint64_t n = std::min({team, busy, cap});
    return static_cast<uint32_t>(std::max<uint64_t>(n, 1));
}

// Cells per thread below which a loop of the optimisation gains nothing from one more thread:
// an iteration's gradient pass costs about a microsecond per cell.
inline constexpr uint64_t optimize_grain = 2048;
// The same for the one-off sampling loops, which cost more per cell.
inline constexpr uint64_t sampling_grain = 256;

// Runs body(begin, end, thread) for each of `team` logical workers (team >= 1), worker t over
// its static_split share of cells [0, n), on up to `threads` OS threads (from os_threads). Of
// the G OS threads granted, thread g runs workers static_split(team, G, g) in increasing order,
// so its cells form one range. The shares, and with them what a scan that stops at the first
// bad entry of each share finds, follow the team and never the OS threads granted. `thread` is
// the OS thread's number, below `threads`: per-thread scratch is indexed by it. The body must
// not throw.
template <class Body>
void for_cells(uint64_t team, uint32_t threads, uint64_t n, Body&& body) {
    auto run = [&](uint64_t g, uint64_t granted) {
        Range<uint64_t> workers = static_split<uint64_t>(team, granted, g);
        for (uint64_t t = workers.begin; t < workers.end; ++t) {
            Range<uint64_t> share = static_split<uint64_t>(n, team, t);
            body(share.begin, share.end, static_cast<uint32_t>(g));
        }
    };
    if (threads <= 1) {
        run(0, 1);
        return;
    }
#pragma omp parallel num_threads(threads)
    run(static_cast<uint64_t>(omp_get_thread_num()), static_cast<uint64_t>(omp_get_num_threads()));
}

// A barrier for a team that meets once per iteration: a waiter spins briefly, then sleeps until
// the last one arrives, so that on a busy machine waiting threads do not take the processors
// that the threads still working need.
class TeamBarrier {
public:
    // Called by one thread before the team first meets (and published by a barrier).
    void set_team(uint32_t count) { count_ = count; }

    void wait() {
        uint32_t generation = generation_.load(std::memory_order_acquire);
        if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == count_) {
            arrived_.store(0, std::memory_order_relaxed);
            generation_.fetch_add(1, std::memory_order_release);
            generation_.notify_all();
            return;
        }
        for (int spin = 0; spin < spin_limit; ++spin) {
            if (generation_.load(std::memory_order_acquire) != generation) return;
            _mm_pause();
        }
        while (generation_.load(std::memory_order_acquire) == generation)
            generation_.wait(generation, std::memory_order_acquire);
    }

private:
    // About a tenth of a millisecond of spinning: a partner that is still running arrives within
    // it, one that was descheduled is better waited for asleep.
    static constexpr int spin_limit = 2000;
    std::atomic<uint32_t> arrived_{0};
    std::atomic<uint32_t> generation_{0};
    uint32_t count_ = 1;
};

// True when `c` is one of the first `count` entries of `row`.
inline bool contains(const uint32_t* row, uint64_t count, uint32_t c) {
    for (uint64_t e = 0; e < count; ++e)
        if (row[e] == c) return true;
    return false;
}

}  // namespace tamul::kern::pacmap
