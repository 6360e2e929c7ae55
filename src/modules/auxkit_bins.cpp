// bin_count, weighted_bin_count and the native export bin_count_nogil.

#include <cinttypes>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/aux/bin_count.hpp"
#include "modules/auxkit.hpp"
#include "support/errors.hpp"
#include "support/function.hpp"
#include "support/parallel.hpp"
#include "support/scalars.hpp"
#include "support/views.hpp"

namespace tamul::auxkit {

using namespace tamul::py;
namespace bins = tamul::kern::bins;

namespace {

// Refuses a value of arr outside [0, num_bins) before anything is written. The scan runs with
// the counting's own team.
template <class T>
void check_bin_numbers(Span<const T> arr, uint64_t num_bins, uint32_t team) {
    uint64_t n = arr.size;
    // bad starts at n, which stands for no value out of range; any smaller index found replaces
    // it.
    uint64_t bad = n;
    if (team <= 1) {
        bad = bins::first_out_of_range(arr.data, 0, n, num_bins);
    } else {
        // One slot per worker, preset to n, so a worker whose static range holds no bad value
        // leaves its slot as no find.
        std::vector<uint64_t> first(team, n);
        parallel_region(team, [&](Worker& w) {
            Range<uint64_t> r = w.static_range<uint64_t>(n);
            uint64_t f = bins::first_out_of_range(arr.data, r.begin, r.end, num_bins);
            // Each worker writes only its own slot, so the workers share no writes and need no
            // lock.
            if (f < r.end) first[w.index()] = f;
        });
        // The minimum over the slots is the lowest bad index in arr, as in the serial scan, so the
        // error names the same element for any team. Example: slots {n, 7, 3} give bad = 3.
        for (uint64_t f : first)
            if (f < bad) bad = f;
    }
    if (bad == n) return;
    // A signed value is printed through int64_t so that a negative bin number appears as, for
    // example, -3, not as a large unsigned number.
    std::string value = std::is_signed_v<T> ? std::to_string(static_cast<int64_t>(arr[bad]))
                                            : std::to_string(static_cast<uint64_t>(arr[bad]));
    raise(PyExc_ValueError, "arr[%s] is %s, outside the %s bins of counts",
          thousands(bad).c_str(), value.c_str(), thousands(num_bins).c_str());
}

// The counting of both functions, with the lock held by the caller; weights may be nullptr.
template <class T, class C, class W>
void count(Span<const T> arr, const W* weights, Span<C> counts, uint32_t num_threads) {
    // The team depends on both num_threads and the length of arr; a team of 0 or 1 takes the
    // serial path below.
    uint32_t team = team_clamped(num_threads, arr.size);
    // The check runs before any counting, so when a bad value raises, counts has not yet been
    // written.
    check_bin_numbers(arr, counts.size, team);
    // The check above has already refused out-of-range values, so this skip counter is passed to
    // the kernel but never read.
    uint64_t skipped = 0;
    if (team <= 1) {
        bins::count_serial<false>(arr, weights, counts, &skipped);
        return;
    }
    // The buffers number one fewer than the team. They are filled inside the region and combined
    // into counts only after every worker has finished.
    std::vector<std::vector<C>> thread_counts(team - 1);
    parallel_region(team, [&](Worker& w) {
        uint64_t unused = 0;
        bins::count_worker<false>(arr, weights, counts, thread_counts, w.count(), w.index(), &unused);
    });
    // The merge follows the region, so it reads buffers that no worker is still writing.
    bins::merge(counts, thread_counts);
}

struct BinCount {
    static constexpr const char* name = "bin_count";
    static constexpr const char* doc =
        "Counts how often each bin number occurs in `arr` (int32, uint32, int64 or uint64) "
            "into the unsigned 32-bit array `counts`, one element per bin, which it overwrites; "
            "threads count into private buffers merged in thread order, so every num_threads gives"
            " the same counts. Returns None. Raises ValueError for a bin number outside counts.";
    static constexpr const char* params[] = {"arr", "counts", "num_threads"};
    static constexpr Decider deciders[] = {{0, 1}};
    using variants = Variants<V<int32_t>, V<uint32_t>, V<int64_t>, V<uint64_t>>;

    template <class T>
    static Ref call(Args a) {
        View<const T> arr(a[0]);
        View<uint32_t> counts(a[1]);
        uint32_t num_threads = to_uint32(a[2]);
        // Plain bin_count passes no weights and counts into uint32_t.
        count<T, uint32_t, uint32_t>(arr.span(), nullptr, counts.span(), num_threads);
        return none();
    }
};

struct WeightedBinCount {
    static constexpr const char* name = "weighted_bin_count";
    static constexpr const char* doc =
        "Adds weights[i] to counts[arr[i]] for every i, into `counts` (of the weights' element"
            " type), which it overwrites; the merge of per-thread buffers is in thread order, so "
            "every num_threads gives the same sums. Returns None. Raises ValueError for a bin "
            "number outside counts or weights shorter than arr.";
    static constexpr const char* params[] = {"arr", "weights", "counts", "num_threads"};
    static constexpr Decider deciders[] = {{0, 1}, {1, 1}};
    using variants = Variants<
        V<int32_t, int32_t>, V<int32_t, uint32_t>, V<int32_t, int64_t>, V<int32_t, uint64_t>,
        V<int32_t, float>, V<int32_t, double>,
        V<uint32_t, int32_t>, V<uint32_t, uint32_t>, V<uint32_t, int64_t>, V<uint32_t, uint64_t>,
        V<uint32_t, float>, V<uint32_t, double>,
        V<int64_t, int32_t>, V<int64_t, uint32_t>, V<int64_t, int64_t>, V<int64_t, uint64_t>,
        V<int64_t, float>, V<int64_t, double>,
        V<uint64_t, int32_t>, V<uint64_t, uint32_t>, V<uint64_t, int64_t>, V<uint64_t, uint64_t>,
        V<uint64_t, float>, V<uint64_t, double>>;

    template <class T, class W>
    static Ref call(Args a) {
        View<const T> arr(a[0]);
        View<const W> weights(a[1]);
        View<W> counts(a[2]);
        uint32_t num_threads = to_uint32(a[3]);
        // weights may be longer than arr, but not shorter. The length check runs before count, so
        // a short weights array raises before counts is touched.
        if (weights.size() < arr.size())
            raise(PyExc_ValueError, "weights has %s elements, fewer than the %s of arr",
                  thousands(weights.size()).c_str(), thousands(arr.size()).c_str());
        // counts has the element type of weights, so each sum is kept in W.
        count<T, W, W>(arr.span(), weights.data(), counts.span(), num_threads);
        return none();
    }
};

}  // namespace

// Each add_* function registers one function description on the given module.
void add_bin_count(PyObject* module) { add_function<BinCount>(module); }
void add_weighted_bin_count(PyObject* module) { add_function<WeightedBinCount>(module); }

// Never raises: values outside [0, num_bins) are skipped and reported once, and an allocation
// failure is reported; both through the unraisable hook. The lock is released for the region
// only when the caller holds it, and is not touched at all in the serial form.
template <class T>
void bin_count_nogil(Span<const T> arr, Span<uint32_t> counts, uint32_t num_threads) noexcept {
    constexpr const char* qualname = TAMUL_QUALNAME("bin_count_nogil");
    uint64_t skipped = 0;
    uint32_t team = team_clamped(num_threads, arr.size);
    if (team <= 1) {
        // The serial form allocates nothing and keeps its count of skipped values directly in
        // skipped.
        bins::count_serial<true, T, uint32_t, uint32_t>(arr, nullptr, counts, &skipped);
    } else {
        std::vector<std::vector<uint32_t>> thread_counts;
        std::vector<uint64_t> skipped_by_worker;
        try {
            // Both allocations sit inside try because the function is noexcept. A failure is
            // reported, and the function returns with counts not written.
            thread_counts.resize(team - 1);
            // Each worker has its own skip counter, indexed by w.index(), so no counter is shared
            // between threads.
            skipped_by_worker.assign(team, 0);
        } catch (...) {
            report_unraisable(std::current_exception(), qualname);
            return;
        }
        // native_region hands back a worker's exception as an exception_ptr instead of throwing,
        // which keeps this noexcept function from ending the process.
        std::exception_ptr failure = native_region(team, [&](NativeWorker& w) {
            bins::count_worker<true, T, uint32_t, uint32_t>(arr, nullptr, counts, thread_counts,
                                                            w.count(), w.index(),
                                                            &skipped_by_worker[w.index()]);
        });
        // After a failed region the buffers are not merged, and no skip count is reported.
        if (failure) {
            report_unraisable(failure, qualname);
            return;
        }
        bins::merge(counts, thread_counts);
        // The per-worker counts are added into one total, so the report comes once. Example:
        // workers skipping 1, 0 and 2 values give a single report of 3.
        for (uint64_t s : skipped_by_worker) skipped += s;
    }
    if (skipped) {
        std::string message = thousands(skipped) + " values of arr outside the " +
                              thousands(counts.size) + " bins of counts were skipped";
        report_unraisable(std::make_exception_ptr(std::invalid_argument(message)), qualname);
    }
}

// These explicit instantiations create the four index-type forms from this definition.
template void bin_count_nogil<int32_t>(Span<const int32_t>, Span<uint32_t>, uint32_t) noexcept;
template void bin_count_nogil<uint32_t>(Span<const uint32_t>, Span<uint32_t>, uint32_t) noexcept;
template void bin_count_nogil<int64_t>(Span<const int64_t>, Span<uint32_t>, uint32_t) noexcept;
template void bin_count_nogil<uint64_t>(Span<const uint64_t>, Span<uint32_t>, uint32_t) noexcept;

}  // namespace tamul::auxkit
