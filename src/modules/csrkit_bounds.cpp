// Index lists: check_bounds_only, check_bounds_and_negative_indices,
// check_bounds_and_wrap_around and wrap_around.

#include <atomic>
#include <cstdint>
#include <vector>

#include "kernels/csr/bounds.hpp"
#include "modules/csrkit_common.hpp"
#include "support/function.hpp"
#include "support/parallel.hpp"
#include "support/scalars.hpp"
#include "support/views.hpp"

namespace tamul::csrkit {

using namespace tamul::py;
namespace csr = tamul::kern::csr;

namespace {

// Returns a borrowed reference to the shared bool singleton, so nothing is allocated.
inline Ref boolean(bool b) { return Ref::borrow(b ? Py_True : Py_False); }

// The signed scan in index order, whatever the team: the first out-of-bounds position of the
// list (or n) and whether an in-bounds negative index comes before it. Workers hold
// consecutive shares in worker order, so the answer comes from the shares up to the first one
// that found an out-of-bounds index; later workers stop once such a share is known.
template <class T>
csr::SignedScan scan_in_order(const T* x, uint64_t n, T length, uint32_t team) {
    // The serial scan has no earlier worker to wait for, so its stop test is always false.
    auto never = [] { return false; };
    if (team <= 1) return csr::scan_signed(x, 0, n, length, never);
    // Each worker overwrites its slot; the default {n, false} stands for "no fault, no negative"
    // should a slot be left unwritten.
    std::vector<csr::SignedScan> scans(team, csr::SignedScan{n, false});
    // team means that no worker has yet found an out-of-bounds index; lower_to only ever decreases
    // it.
    std::atomic<uint32_t> lowest_out{team};
    parallel_region(team, [&](Worker& w) {
        uint32_t t = w.index();
        Range<uint64_t> r = w.static_range<uint64_t>(n);
        // A worker stops once a lower-numbered worker has found an out-of-bounds index, since that
        // position precedes this whole share; a fault found by a higher-numbered worker never
        // stops it.
        csr::SignedScan s = csr::scan_signed(x, r.begin, r.end, length, [&] {
            return lowest_out.load(std::memory_order_relaxed) < t;
        });
        // A share without a fault has first_out equal to its own end; resetting it to n lets the
        // merge below test every share against the same value.
        if (s.first_out < r.end) {
            lower_to(lowest_out, t);
        } else {
            s.first_out = n;
        }
        scans[t] = s;
    });
    csr::SignedScan out{n, false};
    // Example: shares [0,4), [4,8), [8,12); share 0 holds a negative, share 1 finds an
    // out-of-bounds index at 6, share 2 a negative: the result is (6, true), and share 2 is never
    // reached.
    for (uint32_t t = 0; t < team; ++t) {
        out.negative |= scans[t].negative;
        if (scans[t].first_out < n) {
            out.first_out = scans[t].first_out;
            break;
        }
    }
    return out;
}

struct CheckBoundsOnly {
    static constexpr const char* name = "check_bounds_only";
    static constexpr const char* doc =
        "Tells whether the unsigned index list x holds an index at or beyond `length`. Returns"
            " a bool; only reads.";
    static constexpr const char* params[] = {"x", "length", "num_threads"};
    static constexpr Decider deciders[] = {{0, 1}};
    using variants = Product<Types<uint32_t, uint64_t>>;

    template <class T>
    static Ref call(Args a) {
        View<const T> x(a[0]);
        // length is read as uint32 for both index types.
        uint32_t length = to_uint32(a[1]);
        uint32_t num_threads = to_uint32(a[2]);
        uint64_t n = x.size();
        uint32_t team = team_clamped(num_threads, n);
        // Serial form: any position below n means the list holds an out-of-bounds index.
        if (team <= 1)
            return boolean(csr::first_out_of_bounds_unsigned(x.data(), 0, n, length) < n);
        // Only yes or no is asked, so any worker's find is enough and no order between shares is
        // needed.
        std::atomic<bool> found{false};
        parallel_region(team, [&](Worker& w) {
            Range<uint64_t> r = w.static_range<uint64_t>(n);
            auto stop = [&] { return found.load(std::memory_order_relaxed); };
            if (csr::any_out_of_bounds_unsigned(x.data(), r.begin, r.end, length, stop))
                found.store(true, std::memory_order_relaxed);
        });
        return boolean(found.load());
    }
};

// Converts length at the list's own index type, so it can be compared directly with the entries.
template <class T>
T signed_length(PyObject* o) {
    return to_scalar<T>(o);
}

struct CheckBoundsAndNegativeIndices {
    static constexpr const char* name = "check_bounds_and_negative_indices";
    static constexpr const char* doc =
        "Checks the signed index list x against `length`, where a negative index addresses a "
            "position from the end (-length is the lowest allowed). Returns (out_of_bounds, "
            "has_negative) as two bools; only reads.";
    static constexpr const char* params[] = {"x", "length", "num_threads"};
    static constexpr Decider deciders[] = {{0, 1}};
    using variants = Product<Types<int32_t, int64_t>>;

    template <class T>
    static Ref call(Args a) {
        View<const T> x(a[0]);
        T length = signed_length<T>(a[1]);
        uint32_t num_threads = to_uint32(a[2]);
        uint64_t n = x.size();
        csr::SignedScan s = scan_in_order(x.data(), n, length, team_clamped(num_threads, n));
        return check(PyTuple_Pack(2, s.first_out < n ? Py_True : Py_False,
                                  s.negative ? Py_True : Py_False));
    }
};

// Wraps x[0 .. m) in place: on the calling thread for a team of at most one, else split
// among the team.
template <class T>
void wrap_prefix(T* x, uint64_t m, T length, uint32_t team) {
    // A team of at most one wraps on the calling thread.
    if (team <= 1) {
        csr::wrap_range(x, 0, m, length);
        return;
    }
    // Each element is wrapped on its own, so any split of the prefix gives the same result.
    parallel_region(team, [&](Worker& w) {
        Range<uint64_t> r = w.static_range<uint64_t>(m);
        csr::wrap_range(x, r.begin, r.end, length);
    });
}

struct CheckBoundsAndWrapAround {
    static constexpr const char* name = "check_bounds_and_wrap_around";
    static constexpr const char* doc =
        "Checks the signed index list x against `length` as check_bounds_and_negative_indices "
            "does and, in place, turns every negative index into the position it addresses (index "
            "+ length). Returns whether an index was out of bounds.";
    static constexpr const char* params[] = {"x", "length", "num_threads"};
    static constexpr Decider deciders[] = {{0, 1}};
    using variants = Product<Types<int32_t, int64_t>>;

    template <class T>
    static Ref call(Args a) {
        View<T> x(a[0]);
        T length = signed_length<T>(a[1]);
        uint32_t num_threads = to_uint32(a[2]);
        uint64_t n = x.size();
        uint32_t team = team_clamped(num_threads, n);
        // Find the first out-of-bounds index, then wrap exactly the elements ahead of it.
        csr::SignedScan s = scan_in_order<T>(x.data(), n, length, team);
        // With no fault, first_out is n and the whole list is wrapped; with no negative at all,
        // nothing is written. Example: x = [-1, 5, -2], length 3 gives first_out 1, so x[0]
        // becomes 2, -2 stays unchanged, and the result is True.
        if (s.negative) wrap_prefix(x.data(), s.first_out, length, team);
        return boolean(s.first_out < n);
    }
};

struct WrapAround {
    static constexpr const char* name = "wrap_around";
    static constexpr const char* doc =
        "Turns every negative index of the signed index list x, in place, into the position it"
            " addresses (index + length), without any check. Returns None.";
    static constexpr const char* params[] = {"x", "length", "num_threads"};
    static constexpr Decider deciders[] = {{0, 1}};
    using variants = Product<Types<int32_t, int64_t>>;

    template <class T>
    static Ref call(Args a) {
        View<T> x(a[0]);
        T length = signed_length<T>(a[1]);
        uint32_t num_threads = to_uint32(a[2]);
        uint64_t n = x.size();
        // Wraps the whole list, with no scan first.
        wrap_prefix(x.data(), n, length, team_clamped(num_threads, n));
        return none();
    }
};

}  // namespace

// Each add_ function registers one Python-callable function on the module.
void add_check_bounds_only(PyObject* module) { add_function<CheckBoundsOnly>(module); }
void add_check_bounds_and_negative_indices(PyObject* module) {
    add_function<CheckBoundsAndNegativeIndices>(module);
}
void add_check_bounds_and_wrap_around(PyObject* module) {
    add_function<CheckBoundsAndWrapAround>(module);
}
void add_wrap_around(PyObject* module) { add_function<WrapAround>(module); }

}  // namespace tamul::csrkit
