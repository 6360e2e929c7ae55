#pragma once
// Binding-side pieces shared by csrkit's source files: variant tables generated from type
// lists, the format_flags result, and the checks that refuse input a kernel must not see
// (short arrays, broken row pointers, rows or columns outside the matrix), each with its
// message.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "kernels/common/native_abi.hpp"
#include "kernels/common/span.hpp"
#include "kernels/csr/common.hpp"
#include "modules/csrkit.hpp"
#include "support/errors.hpp"
#include "support/function.hpp"
#include "support/parallel.hpp"
#include "support/python.hpp"

namespace tamul::csrkit {

// ---------------------------------------------------------------------------------------------
// Variant tables: Product<Types<A...>, Types<B...>, ...> is Variants<V<a, b, ...>...> over
// every combination, the first list varying slowest.

template <class... Ts>
struct Types {};

namespace detail {

template <class... Lists>
struct Concat;
template <>
struct Concat<> {
    using type = py::Variants<>;
};
template <class... Vs>
struct Concat<py::Variants<Vs...>> {
    using type = py::Variants<Vs...>;
};
template <class... As, class... Bs, class... Rest>
struct Concat<py::Variants<As...>, py::Variants<Bs...>, Rest...> {
    using type = typename Concat<py::Variants<As..., Bs...>, Rest...>::type;
};

template <class Prefix, class... Lists>
struct ProductOf;
template <class... Ps>
struct ProductOf<py::V<Ps...>> {
    using type = py::Variants<py::V<Ps...>>;
};
template <class... Ps, class... Ts, class... Rest>
struct ProductOf<py::V<Ps...>, Types<Ts...>, Rest...> {
    using type = typename Concat<typename ProductOf<py::V<Ps..., Ts>, Rest...>::type...>::type;
};

}  // namespace detail

template <class... Lists>
using Product = typename detail::ProductOf<py::V<>, Lists...>::type;

// The element-type families of csrkit's arrays.
using IndexTypes = Types<int32_t, int64_t>;                                      // Ap, Aj, Bp, ...
using WordTypes = Types<uint32_t, uint64_t>;                                     // moved values
using ValueTypes = Types<int32_t, uint32_t, int64_t, uint64_t, float, double>;  // numeric values
using SelectionTypes = Types<int32_t, uint32_t, int64_t, uint64_t>;             // chosen rows/cols

// ---------------------------------------------------------------------------------------------
// Results and messages.

// The format_flags tuple (has_canonical_format, has_sorted_indices).
inline py::Ref format_flags(kern::csr::LocalFlags flags) {
    return py::check(PyTuple_Pack(2, flags.canonical ? Py_True : Py_False,
                                  flags.sorted ? Py_True : Py_False));
}

// A number as the messages print it, at its own width and signedness.
template <class T>
std::string number(T v) {
    if constexpr (std::is_signed_v<T>) return std::to_string(static_cast<long long>(v));
    else return std::to_string(static_cast<unsigned long long>(v));
}

// ValueError "<name> has <have> elements, fewer than the <need> it must hold".
inline void require_length(const char* name, uint64_t have, uint64_t need) {
    if (have < need)
        py::raise(PyExc_ValueError, "%s has %s elements, fewer than the %s it must hold", name,
                  py::thousands(have).c_str(), py::thousands(need).c_str());
}

// ---------------------------------------------------------------------------------------------
// Scans over static shares.

// Below this many items a scan runs on the calling thread: starting a team costs more.
inline constexpr uint64_t parallel_scan_min = 65536;

// Runs scan(begin, end) -> first faulty position in [begin, end) or end, over the team's
// static shares, and returns the lowest faulty position of all, or n. The scan must not fail.
template <class Scan>
uint64_t first_fault(uint32_t team, uint64_t n, Scan&& scan) {
    if (team <= 1 || n < parallel_scan_min) return scan(uint64_t{0}, n);
    std::vector<uint64_t> first(team, n);
    py::parallel_region(team, [&](py::Worker& w) {
        Range<uint64_t> r = w.static_range<uint64_t>(n);
        uint64_t f = scan(r.begin, r.end);
        if (f < r.end) first[w.index()] = f;
    }, py::with_work(n));
    uint64_t lowest = n;
    for (uint64_t f : first)
        if (f < lowest) lowest = f;
    return lowest;
}

// Refuses row pointers that a kernel would follow outside its arrays: Ap must hold at least
// num_rows + 1 elements, and Ap[0 .. num_rows] must be non-decreasing within [0, limit], where
// limit is the shortest array the rows address. ValueError naming the first bad pointer.
template <class I>
void check_pointers(const char* name,
                    Span<const I> Ap,
                    uint64_t num_rows,
                    uint64_t limit,
                    const char* limit_names,
                    uint32_t team) {
    require_length(name, Ap.size, num_rows + 1);
    uint64_t k = first_fault(team, num_rows + 1, [&](uint64_t begin, uint64_t end) {
        return kern::csr::first_bad_pointer(Ap.data, begin, end, limit);
    });
    if (k > num_rows) return;
    if (kern::csr::as_position(Ap[k]) > limit)
        py::raise(PyExc_ValueError, "%s[%s] is %s, outside the %s entries of %s", name,
                  py::thousands(k).c_str(), number(Ap[k]).c_str(), py::thousands(limit).c_str(),
                  limit_names);
    py::raise(PyExc_ValueError, "%s[%s] is %s, less than %s[%s] (%s)", name,
              py::thousands(k).c_str(), number(Ap[k]).c_str(), name,
              py::thousands(k - 1).c_str(), number(Ap[k - 1]).c_str());
}

// Refuses a stored index outside [0, bound) among Aj[0 .. nnz): IndexError.
template <class I>
void check_indices(const char* name,
                   Span<const I> Aj,
                   uint64_t nnz,
                   uint64_t bound,
                   const char* bound_name,
                   uint32_t team) {
    uint64_t k = first_fault(team, nnz, [&](uint64_t begin, uint64_t end) {
        return kern::csr::first_index_out_of_range(Aj.data, begin, end, bound);
    });
    if (k < nnz)
        py::raise(PyExc_IndexError, "%s[%s] is %s, outside the %s %s", name,
                  py::thousands(k).c_str(), number(Aj[k]).c_str(), py::thousands(bound).c_str(),
                  bound_name);
}

// Rows of A given to worker t of T by auxkit's get_thread_offset, over the pointers of
// exactly the rows the call works on.
template <class I>
abi::RowRange thread_rows(Span<const I> Ap_rows, uint32_t t, uint32_t T) {
    return csrkit_kernel.get_thread_offset<I>()(Ap_rows, t, T);
}

}  // namespace tamul::csrkit
