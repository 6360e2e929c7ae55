#pragma once
// Binding pieces shared by cellcheck and varsel: their element-type variants, the checks that
// refuse a malformed matrix before anything is written, the refusal of a bad stored index, and
// the run of a team whose workers each report the first bad position they met.

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "kernels/qc/checks.hpp"
#include "kernels/qc/counts.hpp"
#include "support/errors.hpp"
#include "support/function.hpp"
#include "support/native_exports.hpp"
#include "support/parallel.hpp"
#include "support/views.hpp"

namespace tamul::qc {

using namespace tamul::py;
using kern::qc::no_position;

// Value type of data by index type of indices and indptr, in the order the modules list them.
using DataIndexVariants = Variants<V<int32_t, int32_t>,
                                   V<int32_t, int64_t>,
                                   V<uint32_t, int32_t>,
                                   V<uint32_t, int64_t>,
                                   V<int64_t, int32_t>,
                                   V<int64_t, int64_t>,
                                   V<uint64_t, int32_t>,
                                   V<uint64_t, int64_t>,
                                   V<float, int32_t>,
                                   V<float, int64_t>,
                                   V<double, int32_t>,
                                   V<double, int64_t>>;

inline const uint8_t* bytes(const View<Byte>& v) {
    return reinterpret_cast<const uint8_t*>(v.data());
}
inline uint8_t* writable_bytes(const View<Byte>& v) { return reinterpret_cast<uint8_t*>(v.data()); }

// Checks the pointer array of a matrix whose stored entries lie in arrays of `stored` elements
// (`stored_names` says which): at least one element, fewer than 2^32 rows (columns), a
// non-negative start, no decrease, an end within the stored arrays. Returns the row (column)
// count. `axis` is "rows" or "columns".
template <class I>
uint32_t check_indptr(const View<const I>& indptr,
                      uint64_t stored,
                      const char* stored_names,
                      const char* axis) {
    uint64_t n = indptr.size();
    if (n == 0)
        raise(PyExc_ValueError, "indptr is empty: it needs one element more than the number of %s",
              axis);
    if (n - 1 > UINT32_MAX)
        raise(PyExc_ValueError, "indptr has %s elements: at most 4,294,967,295 %s are supported",
              thousands(n).c_str(), axis);
    const I* p = indptr.data();
    if (p[0] < 0)
        raise(PyExc_ValueError, "indptr[0] is %s: pointers cannot be negative",
              thousands(static_cast<int64_t>(p[0])).c_str());
    uint64_t bad = kern::qc::first_decrease(p, n);
    if (bad != no_position)
        raise(PyExc_ValueError,
              "indptr[%s] = %s is below indptr[%s] = %s: pointers cannot decrease",
              thousands(bad).c_str(), thousands(static_cast<int64_t>(p[bad])).c_str(),
              thousands(bad - 1).c_str(), thousands(static_cast<int64_t>(p[bad - 1])).c_str());
    if (static_cast<uint64_t>(p[n - 1]) > stored)
        raise(PyExc_ValueError, "indptr ends at %s, beyond the %s elements of %s",
              thousands(static_cast<int64_t>(p[n - 1])).c_str(), thousands(stored).c_str(),
              stored_names);
    return static_cast<uint32_t>(n - 1);
}

// Refuses an array shorter than the count it must cover.
inline void check_length(const char* name, uint64_t size, uint64_t needed, const char* what) {
    if (size < needed)
        raise(PyExc_ValueError, "%s has %s elements, fewer than the %s %s", name,
              thousands(size).c_str(), thousands(needed).c_str(), what);
}

// Refuses the stored index at `position`, which is not below `limit`; `limit_name` says what
// the limit is ("the length of mt_genes").
template <class I>
[[noreturn]] void raise_bad_index(const View<const I>& indices,
                                  uint64_t position,
                                  uint64_t limit,
                                  const char* limit_name) {
    raise(PyExc_ValueError, "indices[%s] is %s, outside [0, %s), %s", thousands(position).c_str(),
          thousands(static_cast<int64_t>(indices[position])).c_str(), thousands(limit).c_str(),
          limit_name);
}

// Rows (columns) of one worker: all of them for a team of at most 1, otherwise the split of
// get_thread_offset, bound from the kernel module.
template <class I>
abi::RowRange range_of(const KernelEntries& kernel,
                       const View<const I>& indptr,
                       uint32_t count,
                       uint32_t index,
                       uint32_t team) {
    if (team <= 1) return {0, count};
    return kernel.get_thread_offset<I>()(indptr.cspan(), index, team);
}

// Positions [t*c, min((t+1)*c, m)) of worker t of n, with c = ceil(m / n).
inline Range<uint64_t> chunk_of(uint64_t m, uint32_t t, uint32_t n) {
    uint64_t c = (m + n - 1) / n;
    uint64_t begin = std::min<uint64_t>(static_cast<uint64_t>(t) * c, m);
    uint64_t end = std::min<uint64_t>(begin + c, m);
    return {begin, end};
}

// Refuses a cell_indices element that is not a row of the matrix.
inline void
check_cell_indices(const View<const int64_t>& cell_indices, uint64_t count, uint64_t num_rows) {
    uint64_t bad = kern::qc::first_bad_row(cell_indices.data(), count, num_rows);
    if (bad != no_position)
        raise(PyExc_ValueError, "cell_indices[%s] is %s, not a row of the %s rows of the matrix",
              thousands(bad).c_str(), thousands(cell_indices[bad]).c_str(),
              thousands(num_rows).c_str());
}

// Runs work(index, team) once per worker of a team of `team` and returns the smallest bad
// position a worker reported. A team of at most 1 runs serially on the calling thread, which
// keeps the interpreter lock, as worker 0 of 1; otherwise the lock is released for a region.
// `items` is the work of the whole team, for the number of OS threads worth starting.
template <class Work>
uint64_t run_team(uint32_t team, Work&& work, uint64_t items = unknown_work) {
    if (team <= 1) return work(0u, 1u);
    std::vector<uint64_t> first_bad(team, no_position);
    parallel_region(
        team, [&](Worker& w) { first_bad[w.index()] = work(w.index(), w.count()); },
        with_work(items));
    return *std::min_element(first_bad.begin(), first_bad.end());
}

// Runs work(index, team) as run_team does, for work that cannot meet bad input.
template <class Work>
void run_plain(uint32_t team, Work&& work, uint64_t items = unknown_work) {
    if (team <= 1) {
        work(0u, 1u);
        return;
    }
    parallel_region(team, [&](Worker& w) { work(w.index(), w.count()); }, with_work(items));
}

}  // namespace tamul::qc
