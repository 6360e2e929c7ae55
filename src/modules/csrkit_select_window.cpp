// get_csr_submatrix1 (and _check, _sorted) and get_csr_submatrix2 (and _sorted): rectangular
// windows of a CSR matrix in two passes.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kernels/csr/window.hpp"
#include "modules/csrkit.hpp"
#include "modules/csrkit_select.hpp"

namespace tamul::csrkit {

using namespace tamul::py;
namespace csr = tamul::kern::csr;

namespace {

// The window's rows, vouched for: 0 <= ir0 <= ir1 <= rows of Ap (IndexError otherwise, so a
// reversed window never runs), and every non-empty window row within `stored` entries.
// Returns R = ir1 - ir0. A window of no rows (ir0 = ir1) reads no pointer, so it is empty
// wherever it lies.
template <class I>
uint32_t window_rows(Span<const I> Ap, I ir0, I ir1, uint64_t stored, const char* stored_names) {
    if (ir0 == ir1) return 0;
    // An Ap of no entries counts as zero rows instead of wrapping below zero.
    uint64_t n_row = Ap.size ? Ap.size - 1 : 0;
    // ir0 may equal n_row. Then ir1, which differs from ir0 here, exceeds n_row and is refused
    // below: n_row = 5, ir0 = 5, ir1 = 6 raises IndexError for ir1.
    if (ir0 < 0 || static_cast<uint64_t>(ir0) > n_row)
        raise(PyExc_IndexError, "ir0 is %s, outside the rows 0 to %s of Ap", number(ir0).c_str(),
              thousands(n_row).c_str());
    // A reversed window such as ir0 = 4, ir1 = 2 is refused here rather than giving a negative R.
    if (ir1 < ir0 || static_cast<uint64_t>(ir1) > n_row)
        raise(PyExc_IndexError, "ir1 is %s, outside the rows %s to %s of Ap", number(ir1).c_str(),
              number(ir0).c_str(), thousands(n_row).c_str());
    uint64_t R = static_cast<uint64_t>(ir1 - ir0);
    if (R > UINT32_MAX)
        raise(PyExc_ValueError, "the window holds %s rows, more than 4,294,967,295",
              thousands(R).c_str());
    // window[r] and window[r + 1] bound row ir0 + r, so R + 1 pointers are read. The last of them
    // is Ap[ir1], which exists because ir1 <= n_row.
    const I* window = Ap.data + ir0;
    // first_unsound_window_row returns R when every row fits stored; otherwise it returns the
    // first row that does not, counted from ir0.
    uint64_t r = csr::first_unsound_window_row(window, R, stored);
    if (r < R)
        raise(PyExc_ValueError,
              "row %s of A runs from Ap[%s] = %s to %s, outside the %s entries of %s",
              thousands(r + ir0).c_str(), thousands(r + ir0).c_str(), number(window[r]).c_str(),
              number(window[r + 1]).c_str(), thousands(stored).c_str(), stored_names);
    return static_cast<uint32_t>(R);
}

// Pass 1 of the three forms. Returns the format flags (meaningful for scan_check only).
template <csr::WindowMode M, class I>
Ref submatrix1(Args a) {
    to_uint32(a[0]);  // n_row: range-checked, otherwise unused
    to_uint32(a[1]);  // n_col: likewise
    View<const I> Ap(a[2]);
    View<const I> Aj(a[3]);
    I ir0 = to_scalar<I>(a[4]);
    I ir1 = to_scalar<I>(a[5]);
    I ic0 = to_scalar<I>(a[6]);
    I ic1 = to_scalar<I>(a[7]);
    View<I> Bp(a[8]);
    uint32_t num_threads = to_uint32(a[9]);

    // Pass 1 reads column indices only, so Aj alone bounds the rows.
    uint32_t R = window_rows(Ap.cspan(), ir0, ir1, Aj.size(), "Aj");
    require_length("Bp", Bp.size(), uint64_t{R} + 1);
    csr::SharedFlags flags;
    // Bp[0] is written before the empty case returns, so an empty window still gets the pointer
    // array [0]. Bp was checked to hold R + 1 >= 1 entries.
    Bp[0] = 0;
    if (R == 0) {
        // An empty window returns the flags of a SharedFlags that no row has touched.
        if constexpr (M == csr::WindowMode::scan_check) return format_flags(flags.get());
        else return none();
    }
    const I* window = Ap.data() + ir0;
    // The team is bounded by the window's R rows, not by A's.
    uint32_t team = team_clamped(num_threads, R);
    if (team <= 1) {
        SerialControl control;
        // No running_sums follows in this branch, so with the false argument the call itself
        // leaves Bp[1..R] final. The parallel calls pass true and leave that step to running_sums.
        csr::window_count<M>(window, Aj.data(), ic0, ic1, Bp.data(), 0, R, false, &flags, control);
        control.finish();
    } else {
        // window_split cuts the R rows into team ranges using the window's pointers; bounds holds
        // team + 1 row numbers.
        std::vector<uint32_t> bounds = csr::window_split(window, R, team);
        parallel_region(team,
                        [&](Worker& w) {
                            csr::window_count<M>(window, Aj.data(), ic0, ic1, Bp.data(),
                                                 bounds[w.index()], bounds[w.index() + 1], true,
                                                 &flags, w);
                        },
                        {.checks_signals = M != csr::WindowMode::sorted});
        // The per-row counts in Bp[1..R] are turned into pointers here: counts 3, 0, 2 become 3,
        // 3, 5. A single row's count already is its pointer, so R = 1 needs no sums.
        if (R >= 2) csr::running_sums(Bp.data() + 1, R);
    }
    if constexpr (M == csr::WindowMode::scan_check) return format_flags(flags.get());
    else return none();
}

// Pass 2 of the two forms.
template <bool Sorted, class I, class W>
Ref submatrix2(Args a) {
    to_uint32(a[0]);  // n_row: range-checked, otherwise unused
    to_uint32(a[1]);  // n_col: likewise
    View<const I> Ap(a[2]);
    View<const I> Aj(a[3]);
    View<const W> Ax(a[4]);
    I ir0 = to_scalar<I>(a[5]);
    I ir1 = to_scalar<I>(a[6]);
    I ic0 = to_scalar<I>(a[7]);
    I ic1 = to_scalar<I>(a[8]);
    View<I> Bp(a[9]);
    View<I> Bj(a[10]);
    View<W> Bx(a[11]);
    uint32_t num_threads = to_uint32(a[12]);

    // Pass 2 reads Aj and Ax in pairs, so the shorter of the two bounds the rows.
    uint32_t R = window_rows(Ap.cspan(), ir0, ir1, std::min(Aj.size(), Ax.size()), "Aj and Ax");
    // An empty window returns before Bp is checked, and nothing is written.
    if (R == 0) return none();
    check_output_pointers(Bp.cspan(), R, std::min(Bj.size(), Bx.size()));
    const I* window = Ap.data() + ir0;
    // Bp[R] is the total number of places the window should fill.
    uint64_t limit = static_cast<uint64_t>(Bp[R]);
    uint32_t team = team_clamped(num_threads, R);
    if (team <= 1) {
        // The serial form runs from place 0 and stays below Bp[R].
        SerialControl control;
        // The null pointer array passed here, where the parallel call passes Bp, is why the serial
        // result is checked by its count below.
        uint64_t written = csr::window_emit<Sorted>(window, Aj.data(), Ax.data(), ic0, ic1,
                                                    static_cast<const I*>(nullptr), Bj.data(),
                                                    Bx.data(), 0, R, limit, control);
        control.finish();
        // Example: Bp[R] = 8 while the window fills 6 places raises ValueError.
        if (written != limit)
            raise(PyExc_ValueError, "Bp[%s] is %s, more than the %s entries the window fills",
                  thousands(uint64_t{R}).c_str(), number(Bp[R]).c_str(),
                  thousands(written).c_str());
        return none();
    }
    std::vector<uint32_t> bounds = csr::window_split(window, R, team);
    parallel_region(team,
                    [&](Worker& w) {
                        // Each worker writes its rows at the places Bp gives, so no total is
                        // compared afterwards.
                        csr::window_emit<Sorted>(window, Aj.data(), Ax.data(), ic0, ic1, Bp.data(),
                                                 Bj.data(), Bx.data(), bounds[w.index()],
                                                 bounds[w.index() + 1], limit, w);
                    },
                    {.checks_signals = !Sorted});
    return none();
}

// Pass 1 reads no values, so Ap's index type is the only choice. The order of params is the order
// in which call reads a[0] to a[9].
#define TAMUL_SUBMATRIX1_PARAMS                                                                    \
    static constexpr const char* params[] = {"n_row", "n_col", "Ap",  "Aj", "ir0",                 \
                                             "ir1",   "ic0",   "ic1", "Bp", "num_threads"};        \
    static constexpr Decider deciders[] = {{2, 1}}; /* Ap (index type) */                          \
    using variants = Product<IndexTypes>;

// Pass 2 adds Ax as a word type, since values are copied bit for bit.
#define TAMUL_SUBMATRIX2_PARAMS                                                                    \
    static constexpr const char* params[] = {"n_row", "n_col", "Ap",         "Aj",  "Ax",          \
                                             "ir0",   "ir1",   "ic0",        "ic1", "Bp",          \
                                             "Bj",    "Bx",    "num_threads"};                     \
    static constexpr Decider deciders[] = {{2, 1}, {4, 1}}; /* Ap (index), Ax (value word) */      \
    using variants = Product<IndexTypes, WordTypes>;

// Each of these five structs only picks the mode or the sortedness and forwards to submatrix1 or
// submatrix2.
struct Submatrix1 {
    static constexpr const char* name = "get_csr_submatrix1";
    static constexpr const char* doc =
        "Pass 1 of cutting the window of rows ir0 <= i < ir1 and columns ic0 <= j < ic1 out of"
            " a CSR matrix: writes the window's row pointers Bp, counting each row's entries by a "
            "scan. Returns None. Raises ValueError for a window or arrays that do not fit.";
    TAMUL_SUBMATRIX1_PARAMS
    template <class I>
    static Ref call(Args a) {
        return submatrix1<csr::WindowMode::scan, I>(a);
    }
};
// Uses scan_check, the only mode whose flags are returned.
struct Submatrix1Check {
    static constexpr const char* name = "get_csr_submatrix1_check";
    static constexpr const char* doc =
        "As get_csr_submatrix1, and also returns the format flags (sorted, canonical) of the "
            "window's rows.";
    TAMUL_SUBMATRIX1_PARAMS
    template <class I>
    static Ref call(Args a) {
        return submatrix1<csr::WindowMode::scan_check, I>(a);
    }
};
// Sorted mode also runs its region without signal checks.
struct Submatrix1Sorted {
    static constexpr const char* name = "get_csr_submatrix1_sorted";
    static constexpr const char* doc =
        "As get_csr_submatrix1, for matrices whose rows hold non-decreasing columns: counts by"
            " two binary searches per row. Returns None.";
    TAMUL_SUBMATRIX1_PARAMS
    template <class I>
    static Ref call(Args a) {
        return submatrix1<csr::WindowMode::sorted, I>(a);
    }
};
// Sorted = false: rows are scanned, and the region checks signals.
struct Submatrix2 {
    static constexpr const char* name = "get_csr_submatrix2";
    static constexpr const char* doc =
        "Pass 2 of the window cut: with Bp from pass 1, writes the window's column indices Bj "
            "(shifted by ic0) and values Bx (bit for bit), finding each row's entries by a scan. "
            "Returns None. Raises ValueError for arrays that do not fit.";
    TAMUL_SUBMATRIX2_PARAMS
    template <class I, class W>
    static Ref call(Args a) {
        return submatrix2<false, I, W>(a);
    }
};
// Sorted = true: rows are searched by binary search, and the region makes no signal checks.
struct Submatrix2Sorted {
    static constexpr const char* name = "get_csr_submatrix2_sorted";
    static constexpr const char* doc =
        "As get_csr_submatrix2, for matrices whose rows hold non-decreasing columns: finds the"
            " entries by two binary searches per row. Returns None.";
    TAMUL_SUBMATRIX2_PARAMS
    template <class I, class W>
    static Ref call(Args a) {
        return submatrix2<true, I, W>(a);
    }
};

#undef TAMUL_SUBMATRIX1_PARAMS
#undef TAMUL_SUBMATRIX2_PARAMS

}  // namespace

void add_get_csr_submatrix1(PyObject* module) { add_function<Submatrix1>(module); }
void add_get_csr_submatrix1_check(PyObject* module) { add_function<Submatrix1Check>(module); }
void add_get_csr_submatrix1_sorted(PyObject* module) { add_function<Submatrix1Sorted>(module); }
void add_get_csr_submatrix2(PyObject* module) { add_function<Submatrix2>(module); }
void add_get_csr_submatrix2_sorted(PyObject* module) { add_function<Submatrix2Sorted>(module); }

}  // namespace tamul::csrkit
