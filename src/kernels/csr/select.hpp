#pragma once
// Column selection and outer (rows by columns) selection of a CSR matrix, in two passes.
//
// Pass 1 counts how often each column is selected (c(j), kept in col_offsets), writes the
// output row pointers Bp from those counts and turns the counts into end offsets. The caller
// then allocates Bj and Bx and orders the selection positions by column (col_order); pass 2
// copies, for every stored entry, its column's block of col_order into Bj and its value into
// Bx, once per selection of the column.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "kernels/common/span.hpp"
#include "kernels/csr/common.hpp"

namespace tamul::kern::csr {

// First position p in [begin, end) with sel[p] outside [0, bound); end when there is none.
template <class S>
inline uint64_t first_outside(const S* sel, uint64_t begin, uint64_t end, uint64_t bound) {
    for (uint64_t p = begin; p < end; ++p)
        if (!in_range(sel[p], bound)) return p;
    return end;
}

// Pointers of a non-empty row must lie in [0, stored]; an empty or inverted row is read as
// having no entries and its pointers are never used.
template <class I>
inline bool row_pointers_sound(I row_start, I row_end, uint64_t stored) {
    return row_start >= row_end || (row_start >= 0 && static_cast<uint64_t>(row_end) <= stored);
}

// First stored position of rows [Ap[i], Ap[i+1]) holding a column outside [0, n_col), or -1.
//   Requires: the row's pointers passed row_pointers_sound.
template <class I>
inline int64_t first_bad_column(const I* Aj, I row_start, I row_end, uint64_t n_col) {
    // Unsigned compare: a negative column becomes huge and fails with the too-large ones.
    // The loop has no early exit so that it vectorises; rows are short next to the cost of a
    // second pass that finds the position.
    using U = std::make_unsigned_t<I>;
    bool bad = false;
    for (I jj = row_start; jj < row_end; ++jj)
        bad |= static_cast<uint64_t>(static_cast<U>(Aj[jj])) >= n_col;
    if (!bad) return -1;
    for (I jj = row_start; jj < row_end; ++jj)
        if (static_cast<uint64_t>(static_cast<U>(Aj[jj])) >= n_col) return jj;
    return -1;
}

// What a row check found: nothing (kind none), a row whose pointers leave the stored entries,
// a stored column outside the matrix, or (pass 1) more output entries than the index type
// holds.
struct RowFault {
    enum Kind { none, pointers, column, overflow } kind = none;
    uint64_t row = 0;       // row of A
    uint64_t position = 0;  // list position (outer) or row (column selection)
    int64_t entry = 0;      // stored position of the bad column
};

// Listed rows come in any order, so each starts with misses on its pointers, its entries and
// (with large arrays in small pages, worst under virtualisation) the page tables, none of
// which the hardware foresees. The loops over listed rows fetch ahead: the pointers of the
// row prefetch_far positions on, the first entries of the row prefetch_near positions on (its
// pointers fetched by then), the first line of each by a real load, since a prefetch hint
// that misses the TLB may be dropped. The distances were measured, not derived: nearer rows
// leave the misses exposed, farther ones gain nothing.
inline constexpr uint64_t prefetch_far = 16;
inline constexpr uint64_t prefetch_near = 8;
// Cache lines of a row's indices (and values) fetched ahead; longer rows stream from there.
inline constexpr uint64_t prefetch_lines = 16;

// Rows ahead may not have been checked yet: the real loads touch only a row whose pointers lie
// within the `stored` entries that Aj (and Ax) hold.
//   Requires: every listed row in [p, end) is below the number of rows of Ap.
template <class I, class S, class W = uint32_t>
inline void prefetch_listed_row(const S* rows,
                                uint64_t p,
                                uint64_t end,
                                const I* Ap,
                                uint64_t stored,
                                const I* Aj,
                                const W* Ax = nullptr) {
    if (p + prefetch_far < end)
        __builtin_prefetch(Ap + static_cast<uint64_t>(rows[p + prefetch_far]));
    if (p + prefetch_near < end) {
        uint64_t r = static_cast<uint64_t>(rows[p + prefetch_near]);
        I row_start = Ap[r], row_end = Ap[r + 1];
        if (row_pointers_sound(row_start, row_end, stored) && row_start < row_end) {
            uint64_t len = static_cast<uint64_t>(row_end - row_start);
            const char* j = reinterpret_cast<const char*>(Aj + row_start);
            const char* x = reinterpret_cast<const char*>(Ax ? Ax + row_start : nullptr);
            // A real load of each array's first line: it walks the page tables, which a
            // prefetch hint that misses the TLB may not do.
            int first = static_cast<int>(*reinterpret_cast<const volatile char*>(j));
            if (x) first += static_cast<int>(*reinterpret_cast<const volatile char*>(x));
            asm volatile("" : : "r"(first));
            uint64_t lines = std::min<uint64_t>(prefetch_lines, (len * sizeof(I) + 63) / 64);
            for (uint64_t l = 1; l < lines; ++l) {
                __builtin_prefetch(j + 64 * l);
                if (x) __builtin_prefetch(x + 64 * l);
            }
        }
    }
}

// Checks the pointers of rows rows[p] (or p itself when rows is null) for p in [begin, end)
// against `stored`. Returns the first fault.
//   Requires: every listed row in [begin, end) is below the number of rows of Ap.
template <class I, class S>
inline RowFault
check_row_pointers(const I* Ap, const S* rows, uint64_t begin, uint64_t end, uint64_t stored) {
    for (uint64_t p = begin; p < end; ++p) {
        uint64_t r = rows ? static_cast<uint64_t>(rows[p]) : p;
        if (!row_pointers_sound(Ap[r], Ap[r + 1], stored)) return {RowFault::pointers, r, p, 0};
    }
    return {};
}

// c(j): adds 1 to counts[sel[p]] for p < n.
//   Requires: every sel[p] in [0, size of counts).
template <class S, class I>
inline void count_selections(const S* sel, uint64_t n, I* counts /* inout */) {
    for (uint64_t p = 0; p < n; ++p)
        ++counts[static_cast<uint64_t>(sel[p])];
}

// new_nnz of one row: the sum of counts[Aj[jj]] over its stored entries, in 64 bits (the
// caller compares it with what the index type holds).
//   Requires: sound pointers, columns below the size of counts; counts non-negative.
template <class I>
inline uint64_t row_new_nnz(const I* Aj, const I* counts, I row_start, I row_end) {
    uint64_t s = 0;
    for (I jj = row_start; jj < row_end; ++jj)
        s += static_cast<uint64_t>(counts[Aj[jj]]);
    return s;
}

// row_new_nnz that first checks the row's columns against n_col, the size of counts: the
// largest column of the row (a vectorised scan of indices the sum then reads from L1) decides.
// A row holding a column outside sets `bad` and is not summed.
//   Requires: n_col > 0; sound pointers.
template <class I>
inline uint64_t row_new_nnz_checked(const I* Aj,
                                    const I* counts,
                                    uint64_t n_col,
                                    I row_start,
                                    I row_end,
                                    bool& bad) {
    using U = std::make_unsigned_t<I>;
    U largest = 0;
    for (I jj = row_start; jj < row_end; ++jj) {
        U j = static_cast<U>(Aj[jj]);
        largest = j > largest ? j : largest;
    }
    bad = static_cast<uint64_t>(largest) >= n_col;
    return bad ? 0 : row_new_nnz(Aj, counts, row_start, row_end);
}

// Pass 1 row sums over list positions [begin, end) (rows[p], or p when rows is null), each
// row checked as it is read: pointers within `stored`, columns below n_col (the size of
// counts). Writes Bp[p + 1] = new_nnz of the row alone (`running` false: the parallel form,
// summed later) or the running total continued from Bp[begin] (`running` true: the serial
// form). Stops at the first row refused, or whose count the index type cannot hold, and
// returns what it found (kind none when every row passed).
//   Requires: every listed row below the number of rows of Ap; counts in col_offsets.
template <class I, class S>
inline RowFault row_sums(const S* rows,
                         const I* Ap,
                         const I* Aj,
                         const I* counts,
                         uint64_t n_col,
                         uint64_t stored,
                         I* Bp,  // out: Bp[begin + 1 .. end]
                         uint64_t begin,
                         uint64_t end,
                         bool running) {
    constexpr uint64_t index_max = static_cast<uint64_t>(std::numeric_limits<I>::max());
    uint64_t total = running ? static_cast<uint64_t>(Bp[begin]) : 0;
    for (uint64_t p = begin; p < end; ++p) {
        uint64_t r = rows ? static_cast<uint64_t>(rows[p]) : p;
        if (rows) prefetch_listed_row(rows, p, end, Ap, stored, Aj);
        I row_start = Ap[r], row_end = Ap[r + 1];
        uint64_t c = 0;
        if (row_start < row_end) {
            if (!row_pointers_sound(row_start, row_end, stored))
                return {RowFault::pointers, r, p, 0};
            // With no columns every stored entry is outside (and counts has no element).
            bool bad = n_col == 0;
            if (!bad) c = row_new_nnz_checked(Aj, counts, n_col, row_start, row_end, bad);
            if (bad)
                return {RowFault::column, r, p, first_bad_column(Aj, row_start, row_end, n_col)};
        }
        if (running) total += c;
        if ((running ? total : c) > index_max) return {RowFault::overflow, r, p, 0};
        Bp[p + 1] = static_cast<I>(running ? total : c);
    }
    return {};
}

// Running totals of per-row counts in place (x[k] += x[k - 1] for k in [1, n)), refusing a
// total that the index type cannot hold.
// Returns false, with x partly summed, at the first total past the type's range.
template <class I>
inline bool running_row_totals(I* x, uint64_t n) {
    constexpr uint64_t index_max = static_cast<uint64_t>(std::numeric_limits<I>::max());
    uint64_t total = n ? static_cast<uint64_t>(x[0]) : 0;
    for (uint64_t k = 1; k < n; ++k) {
        total += static_cast<uint64_t>(x[k]);
        if (total > index_max) return false;
        x[k] = static_cast<I>(total);
    }
    return true;
}

// Sets x[0 .. n) to 0.
template <class I>
inline void zero(I* x, uint64_t begin, uint64_t end) {
    std::fill(x + begin, x + end, I(0));
}

// Inclusive running sums in place: x[k] += x[k - 1] for k in [1, n).
template <class I>
inline void running_sums(I* x, uint64_t n) {
    for (uint64_t k = 1; k < n; ++k)
        x[k] += x[k - 1];
}

// The block of column j in col_order: [col_offsets[j - 1] (0 for j = 0), col_offsets[j]).
template <class I>
inline void column_block(const I* col_offsets, I j, I& prev_offset, I& offset) {
    offset = col_offsets[j];
    prev_offset = j == 0 ? I(0) : col_offsets[j - 1];
}

// First column j in [0, n_col) whose offset lies outside [0, n_order); n_col when none.
// With every offset in range, every block that pass 2 copies lies inside col_order.
template <class I>
inline uint64_t first_bad_offset(const I* col_offsets, uint64_t n_col, uint64_t n_order) {
    for (uint64_t j = 0; j < n_col; ++j)
        if (col_offsets[j] < 0 || static_cast<uint64_t>(col_offsets[j]) > n_order) return j;
    return n_col;
}

// Failures of emit_entries, kept out of its loop.
[[noreturn]] [[gnu::cold]] [[gnu::noinline]] inline void
column_outside_offsets(int64_t jj, int64_t j, uint64_t n_col) {
    throw std::out_of_range("Aj[" + std::to_string(jj) + "] is " + std::to_string(j) +
                            ", outside the " + std::to_string(n_col) + " columns of col_offsets");
}
[[noreturn]] [[gnu::cold]] [[gnu::noinline]] inline void row_overflows_its_places() {
    throw std::invalid_argument("Bp leaves fewer places for a row than its selected entries need");
}

// Emits the stored entries [row_start, row_end) at Bj[n], Bx[n], ...: each one's column block
// of col_order, with its value alongside. Writes stay below `limit`; a row that would pass it
// throws, as does a stored column outside col_offsets. Returns the next output position.
//   Requires: sound row pointers; offsets checked with first_bad_offset.
template <class I, class W>
inline uint64_t emit_entries(const I* Aj,
                             const W* Ax,
                             const I* col_offsets,
                             uint64_t n_col,
                             const int64_t* col_order,
                             I row_start,
                             I row_end,
                             I* Bj,  // out
                             W* Bx,  // out
                             uint64_t n,
                             uint64_t limit) {
    using U = std::make_unsigned_t<I>;
    for (I jj = row_start; jj < row_end; ++jj) {
        U j = static_cast<U>(Aj[jj]);
        if (static_cast<uint64_t>(j) >= n_col) [[unlikely]]
            column_outside_offsets(jj, static_cast<int64_t>(Aj[jj]), n_col);
        I offset = col_offsets[j];
        I prev_offset = j != 0 ? col_offsets[j - 1] : I(0);
        if (prev_offset >= offset) [[likely]]
            continue;
        uint64_t run = static_cast<uint64_t>(offset - prev_offset);
        if (run > limit - n) [[unlikely]]
            row_overflows_its_places();
        const int64_t* block = col_order + prev_offset;
        W v = Ax[jj];
        if (run == 1) {
            Bj[n] = static_cast<I>(block[0]);
            Bx[n] = v;
        } else {
            for (uint64_t k = 0; k < run; ++k) {
                Bj[n + k] = static_cast<I>(block[k]);
                Bx[n + k] = v;
            }
        }
        n += run;
    }
    return n;
}

// Checks output row pointers for pass 2: non-decreasing from Bp[0] = 0 (as pass 1 writes it), last
// one within `capacity` (the places Bj and Bx both have). Returns the first bad position, or n + 1.
template <class I>
inline uint64_t first_bad_output_pointer(const I* Bp, uint64_t n, uint64_t capacity) {
    if (Bp[0] != 0) return 0;
    for (uint64_t i = 1; i <= n; ++i)
        if (Bp[i] < Bp[i - 1]) return i;
    if (static_cast<uint64_t>(Bp[n]) > capacity) return n;
    return n + 1;
}

inline void row_filled_short() {
    throw std::invalid_argument("Bp leaves more places for a row than its selected entries fill");
}

// Parallel pass 2 of column selection over rows [first, last) of A: row i goes to Bp[i].
//   Control: check_signals() after row i when i % 8192 == 8191; a failed check ends the loop.
template <class I, class W, class Control>
inline void column_emit_rows(const I* Ap,
                             const I* Aj,
                             const W* Ax,
                             const I* col_offsets,
                             uint64_t n_col,
                             const int64_t* col_order,
                             const I* Bp,
                             I* Bj,
                             W* Bx,
                             uint32_t first,
                             uint32_t last,
                             Control& control) {
    for (uint32_t i = first; i < last; ++i) {
        uint64_t n = static_cast<uint64_t>(Bp[i]);
        uint64_t limit = static_cast<uint64_t>(Bp[i + 1]);
        n = emit_entries(Aj, Ax, col_offsets, n_col, col_order, Ap[i], Ap[i + 1], Bj, Bx, n, limit);
        if (n != limit) row_filled_short();
        if (signal_due(i) && !control.check_signals()) return;
    }
}

// Serial pass 2 of column selection: entries 0 .. nnz - 1 in storage order, output from 0,
// every write below `limit`. Returns the number of places written, or -1 when a signal check
// failed.
//   Control: check_signals() after entry jj when jj % 2^20 == 2^20 - 1.
template <class I, class W, class Control>
inline int64_t column_emit_serial(const I* Aj,
                                  const W* Ax,
                                  const I* col_offsets,
                                  uint64_t n_col,
                                  const int64_t* col_order,
                                  uint64_t nnz,
                                  I* Bj,
                                  W* Bx,
                                  uint64_t limit,
                                  Control& control) {
    uint64_t n = 0;
    // Runs of 2^20 entries between checks: a check falls after each full run's last entry.
    for (uint64_t base = 0; base < nnz; base += serial_entry_signal_interval) {
        uint64_t stop =
            nnz - base > serial_entry_signal_interval ? base + serial_entry_signal_interval : nnz;
        n = emit_entries(Aj, Ax, col_offsets, n_col, col_order, static_cast<I>(base),
                         static_cast<I>(stop), Bj, Bx, n, limit);
        if (stop - base == serial_entry_signal_interval && !control.check_signals()) return -1;
    }
    return static_cast<int64_t>(n);
}

// Pass 2 of outer selection for list positions [begin, end): selected row p goes to Bp[p].
//   Control: keep_going() before each position; check_signals() after position p when
//   p % 8192 == 8191.
template <class I, class W, class S, class Control>
inline void outer_emit_rows(const S* row_indices,
                            const I* Ap,
                            const I* Aj,
                            const W* Ax,
                            uint64_t stored,  // entries Aj and Ax both hold
                            const I* col_offsets,
                            uint64_t n_col,
                            const int64_t* col_order,
                            const I* Bp,
                            I* Bj,
                            W* Bx,
                            uint64_t begin,
                            uint64_t end,
                            Control& control) {
    for (uint64_t p = begin; p < end; ++p) {
        if (!control.keep_going()) return;
        prefetch_listed_row(row_indices, p, end, Ap, stored, Aj, Ax);
        uint64_t r = static_cast<uint64_t>(row_indices[p]);
        uint64_t n = static_cast<uint64_t>(Bp[p]);
        uint64_t limit = static_cast<uint64_t>(Bp[p + 1]);
        n = emit_entries(Aj, Ax, col_offsets, n_col, col_order, Ap[r], Ap[r + 1], Bj, Bx, n, limit);
        if (n != limit) row_filled_short();
        if (signal_due(p) && !control.check_signals()) return;
    }
}

}  // namespace tamul::kern::csr
