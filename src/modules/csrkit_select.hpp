#pragma once
// Binding-side helpers of csrkit's selections, samples and windows (csrkit_select*.cpp): the
// refusals of input that their kernels must not see, each with its message, and the row
// splits of their parallel forms.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "kernels/csr/sample.hpp"
#include "kernels/csr/select.hpp"
#include "modules/csrkit_common.hpp"
#include "support/errors.hpp"
#include "support/function.hpp"
#include "support/parallel.hpp"
#include "support/scalars.hpp"
#include "support/views.hpp"

namespace tamul::csrkit {

// Boundaries of the T row ranges that get_thread_offset gives over Ap_rows (the pointers of
// the rows worked on), gathered on the calling thread and clamped to a non-decreasing
// sequence: whatever the pointers hold, worker t's rows [b[t], b[t + 1]) and the others' cover
// every row exactly once.
template <class I>
std::vector<uint32_t> row_boundaries(Span<const I> Ap_rows, uint32_t T) {
    uint32_t n = static_cast<uint32_t>(Ap_rows.size - 1);
    std::vector<uint32_t> b(static_cast<size_t>(T) + 1, 0);
    for (uint32_t t = 1; t < T; ++t) {
        uint32_t start = thread_rows<I>(Ap_rows, t, T).first;
        b[t] = std::clamp(start, b[t - 1], n);
    }
    b[T] = n;
    return b;
}

// The row count of Ap (its length minus one); an empty Ap is refused, and so is one with
// 2^32 or more rows, which no csrkit function can number.
template <class I>
uint64_t rows_of(const char* name, Span<const I> Ap) {
    if (Ap.size == 0)
        py::raise(PyExc_ValueError, "%s is empty: row pointers hold at least one element", name);
    if (Ap.size - 1 > UINT32_MAX)
        py::raise(PyExc_ValueError, "%s holds %s rows, more than 4,294,967,295", name,
                  py::thousands(Ap.size - 1).c_str());
    return Ap.size - 1;
}

// IndexError for a selection list entry outside [0, bound); nothing when every entry is inside.
template <class S>
void check_selection(const char* name,
                     Span<const S> sel,
                     uint64_t n,
                     uint64_t bound,
                     const char* what,
                     uint32_t team) {
    uint64_t p = first_fault(team, n, [&](uint64_t begin, uint64_t end) {
        return kern::csr::first_outside(sel.data, begin, end, bound);
    });
    if (p < n)
        py::raise(PyExc_IndexError, "%s[%s] is %s, outside the %s %s", name,
                  py::thousands(p).c_str(), number(sel[p]).c_str(), py::thousands(bound).c_str(),
                  what);
}

// Raises for a fault found by kern::csr::row_sums or check_row_pointers.
template <class I>
void raise_row_fault(const kern::csr::RowFault& f,
                     Span<const I> Ap,
                     Span<const I> Aj,
                     uint64_t stored,
                     const char* stored_names,
                     uint64_t n_col,
                     const char* n_col_name) {
    using kern::csr::RowFault;
    if (f.kind == RowFault::pointers)
        py::raise(PyExc_ValueError,
                  "row %s of A runs from Ap[%s] = %s to %s, outside the %s entries of %s",
                  py::thousands(f.row).c_str(), py::thousands(f.row).c_str(),
                  number(Ap[f.row]).c_str(), number(Ap[f.row + 1]).c_str(),
                  py::thousands(stored).c_str(), stored_names);
    if (f.kind == RowFault::column)
        py::raise(PyExc_IndexError, "Aj[%s] is %s, outside the %s columns of %s",
                  py::thousands(static_cast<uint64_t>(f.entry)).c_str(),
                  number(Aj[static_cast<uint64_t>(f.entry)]).c_str(), py::thousands(n_col).c_str(),
                  n_col_name);
    if (f.kind == RowFault::overflow)
        py::raise(PyExc_OverflowError,
                  "the selection has more than %s entries, the most that %s indices address",
                  py::thousands(static_cast<uint64_t>(std::numeric_limits<I>::max())).c_str(),
                  sizeof(I) == 4 ? "int32" : "int64");
}

// Refuses the first listed row (rows[p], or p when rows is null, for p < n) whose pointers
// leave the `stored` entries of Aj and Ax. Two reads a row: run on the calling thread.
template <class I, class S>
void check_listed_pointers(Span<const I> Ap,
                           Span<const I> Aj,
                           const S* rows,
                           uint64_t n,
                           uint64_t stored) {
    kern::csr::RowFault f = kern::csr::check_row_pointers(Ap.data, rows, 0, n, stored);
    if (f.kind != kern::csr::RowFault::none) raise_row_fault(f, Ap, Aj, stored, "Aj and Ax", 0, "");
}

// Refuses output row pointers that pass 2 would follow outside Bj and Bx: Bp must hold
// n + 1 elements, start at 0 as pass 1 writes it, never decrease, and end within both.
template <class I>
void check_output_pointers(Span<const I> Bp, uint64_t n, uint64_t capacity) {
    require_length("Bp", Bp.size, n + 1);
    uint64_t k = kern::csr::first_bad_output_pointer(Bp.data, n, capacity);
    if (k > n) return;
    if (k == 0 && Bp[0] != 0)
        py::raise(PyExc_ValueError, "Bp[0] is %s, not 0", number(Bp[0]).c_str());
    if (k > 0 && Bp[k] < Bp[k - 1])
        py::raise(PyExc_ValueError, "Bp[%s] is %s, less than Bp[%s] (%s)", py::thousands(k).c_str(),
                  number(Bp[k]).c_str(), py::thousands(k - 1).c_str(), number(Bp[k - 1]).c_str());
    py::raise(PyExc_ValueError, "Bp[%s] is %s, more than the %s places of Bj and Bx",
              py::thousands(k).c_str(), number(Bp[k]).c_str(), py::thousands(capacity).c_str());
}

// ---------------------------------------------------------------------------------------------
// Value sampling: the body shared by csr_sample_values, _sorted and _canonical.

namespace sample_detail {

// The kernel sees integer values as their unsigned type (two's-complement sums wrap alike, so
// int32 and uint32 data give the same bits) and rows as unsigned once they are checked (a
// checked row is not negative, so its low bits read alike either way): one kernel serves several
// variants.
template <class V>
struct KernelValueOf {
    using type = V;
};
template <class V>
    requires std::is_integral_v<V>
struct KernelValueOf<V> {
    using type = std::make_unsigned_t<V>;
};
template <class V>
using KernelValue = typename KernelValueOf<V>::type;
template <class R>
using KernelRow = std::make_unsigned_t<R>;

// Refuses the first sample whose row, taken as the index type, is outside the matrix or whose
// row leaves Aj and Ax.
template <class I, class R>
void check_samples(Span<const I> Ap, uint64_t stored, Span<const R> Bi, uint64_t n, uint32_t team) {
    using namespace py;
    uint64_t n_rows = Ap.size ? Ap.size - 1 : 0;
    uint64_t bad = first_fault(team, n, [&](uint64_t begin, uint64_t end) {
        return kern::csr::first_unsound_sample(Ap.data, n_rows, stored, Bi.data, begin, end);
    });
    if (bad >= n) return;
    // A row is read at the index type's width (a 64-bit row meets 32-bit pointers with its low
    // 32 bits); the message shows that row when it differs from the stored number.
    I row = kern::csr::coordinate_of<I>(Bi[bad]);
    if (!kern::csr::row_in_range<I>(Bi[bad], n_rows)) {
        std::string as_read = number(Bi[bad]);
        if (number(row) != as_read) as_read += " (" + number(row) + " at the width of Ap)";
        raise(PyExc_IndexError, "Bi[%s] is %s, outside the %s rows of Ap", thousands(bad).c_str(),
              as_read.c_str(), thousands(n_rows).c_str());
    }
    uint64_t i = static_cast<uint64_t>(row);
    raise(PyExc_ValueError,
          "row %s of A runs from Ap[%s] = %s to %s, outside the %s entries of Aj and Ax",
          thousands(i).c_str(), thousands(i).c_str(), number(Ap[i]).c_str(),
          number(Ap[i + 1]).c_str(), thousands(stored).c_str());
}

template <kern::csr::SampleMode M, class I, class V, class R, class C>
void run(const I* Ap,
         const I* Aj,
         const V* Ax,
         const R* Bi,
         const C* Bj,
         V* Bx,
         uint64_t n,
         uint32_t team) {
    using namespace py;
    if (team <= 1) {
        SerialControl control;
        kern::csr::sample_values<M>(Ap, Aj, Ax, Bi, Bj, Bx, 0, n, control);
        control.finish();
        return;
    }
    parallel_region(team,
                    [&](Worker& w) {
                        Range<uint64_t> r = w.static_range<uint64_t>(n);
                        kern::csr::sample_values<M>(Ap, Aj, Ax, Bi, Bj, Bx, r.begin, r.end, w);
                    },
                    {.checks_signals = M != kern::csr::SampleMode::canonical});
}

}  // namespace sample_detail

// The body of the three sampling functions.
template <kern::csr::SampleMode M, class I, class V, class R, class C>
py::Ref sample_call(py::Args a) {
    using namespace py;
    using KV = sample_detail::KernelValue<V>;
    using KR = sample_detail::KernelRow<R>;
    to_uint32(a[0]);  // n_row: range-checked, otherwise unused
    View<const I> Ap(a[1]);
    View<const I> Aj(a[2]);
    View<const V> Ax(a[3]);
    I n_samples = to_scalar<I>(a[4]);
    View<const R> Bi(a[5]);
    View<const C> Bj(a[6]);
    View<V> Bx(a[7]);
    uint32_t num_threads = to_uint32(a[8]);
    if (n_samples <= 0) return none();

    uint64_t n = static_cast<uint64_t>(n_samples);
    require_length("Bi", Bi.size(), n);
    require_length("Bj", Bj.size(), n);
    require_length("Bx", Bx.size(), n);
    uint32_t team = team_clamped(num_threads, n);
    // Every sampled row is checked at the index type's width, and its pointers against Aj and
    // Ax, before anything is written.
    sample_detail::check_samples(Ap.cspan(), std::min(Aj.size(), Ax.size()), Bi.cspan(), n, team);
    sample_detail::run<M>(Ap.data(), Aj.data(), reinterpret_cast<const KV*>(Ax.data()),
                          reinterpret_cast<const KR*>(Bi.data()), Bj.data(),
                          reinterpret_cast<KV*>(Bx.data()), n, team);
    return none();
}

// Below this many elements a region costs more than zeroing them on the calling thread.
inline constexpr uint64_t zero_in_parallel_min = uint64_t{1} << 20;

// Pass 1 of column selection (rows null: every row of A, split by get_thread_offset) and of
// outer selection (the listed rows, split by static_split), once the selection lists are
// checked: counts the column selections into col_offsets, writes Bp from the rows (each row
// checked as it is read, so each is read once) and turns the counts into end offsets. A
// refused row, or more entries than the index type holds, puts col_offsets and Bp back as
// they were and raises: a refused call writes nothing.
template <class I, class R, class S>
void selection_pass1(const R* rows,
                     uint64_t m,  // rows of B
                     Span<const S> sel,
                     uint64_t n_sel,
                     uint64_t n_col,
                     Span<const I> Ap,
                     Span<const I> Aj,
                     Span<I> col_offsets,
                     Span<I> Bp,
                     uint32_t team) {
    namespace csr = kern::csr;
    using csr::RowFault;
    std::vector<I> saved_offsets(col_offsets.data, col_offsets.data + n_col);
    std::vector<I> saved_Bp(Bp.data, Bp.data + m + 1);
    auto restore_and_raise = [&](const RowFault& f) {
        std::copy(saved_offsets.begin(), saved_offsets.end(), col_offsets.data);
        std::copy(saved_Bp.begin(), saved_Bp.end(), Bp.data);
        raise_row_fault(f, Ap, Aj, Aj.size, "Aj", n_col, "A");
    };

    if (team <= 1 || n_col >= zero_in_parallel_min) {
        csr::zero(col_offsets.data, 0, n_col);
    } else {
        py::parallel_region(team, [&](py::Worker& w) {
            Range<uint64_t> r = w.static_range<uint64_t>(n_col);
            csr::zero(col_offsets.data, r.begin, r.end);
        });
    }
    csr::count_selections(sel.data, n_sel, col_offsets.data);
    Bp[0] = 0;
    if (team <= 1) {
        RowFault f = csr::row_sums(rows, Ap.data, Aj.data, col_offsets.data, n_col, Aj.size,
                                   Bp.data, 0, m, true);
        if (f.kind != RowFault::none) restore_and_raise(f);
    } else {
        std::vector<uint32_t> bounds;
        if (!rows) bounds = row_boundaries(Span<const I>{Ap.data, m + 1}, team);
        std::vector<RowFault> faults(team);
        py::parallel_region(team, [&](py::Worker& w) {
            uint64_t begin, end;
            if (rows) {
                Range<uint64_t> r = w.static_range<uint64_t>(m);
                begin = r.begin;
                end = r.end;
            } else {
                begin = bounds[w.index()];
                end = bounds[w.index() + 1];
            }
            faults[w.index()] = csr::row_sums(rows, Ap.data, Aj.data, col_offsets.data, n_col,
                                              Aj.size, Bp.data, begin, end, false);
        });
        for (const RowFault& f : faults)  // shares in row order: the first fault is the lowest
            if (f.kind != RowFault::none) restore_and_raise(f);
        if (m > 1 && !csr::running_row_totals(Bp.data + 1, m))
            restore_and_raise(RowFault{RowFault::overflow, 0, 0, 0});
    }
    if (n_col > 1) csr::running_sums(col_offsets.data, n_col);
}

// The three sampling functions differ in their name, their scan of a row and the value types
// they take; each translation unit names one of them.
template <kern::csr::SampleMode M, class Values>
struct SampleFunction {
    static constexpr const char* params[] = {"n_row", "Ap", "Aj", "Ax",         "n_samples",
                                             "Bi",    "Bj", "Bx", "num_threads"};
    // Ap (index type), Ax (values), Bi and Bj (coordinate types).
    static constexpr py::Decider deciders[] = {{1, 1}, {3, 1}, {5, 1}, {6, 1}};
    using variants = Product<IndexTypes, Values, SelectionTypes, SelectionTypes>;

    template <class I, class V, class R, class C>
    static py::Ref call(py::Args a) {
        return sample_call<M, I, V, R, C>(a);
    }
};

}  // namespace tamul::csrkit
