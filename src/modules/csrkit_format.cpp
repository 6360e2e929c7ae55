// csr_has_canonical_format and csr_has_sorted_indices.

#include <atomic>
#include <cstdint>

#include "kernels/csr/format.hpp"
#include "modules/csrkit_common.hpp"
#include "support/function.hpp"
#include "support/parallel.hpp"
#include "support/scalars.hpp"
#include "support/views.hpp"

namespace tamul::csrkit {

using namespace tamul::py;
namespace csr = tamul::kern::csr;

namespace {

// Stops every worker before its next row once one found a violation.
struct AnswerControl {
    // Refers to the caller's flag, so every worker and the serial scan read the same answer.
    std::atomic<bool>& answer;
    // Reports the flag itself: it stays true until a worker stores false on finding an unordered
    // row.
    bool keep_going() const { return answer.load(std::memory_order_relaxed); }
    bool check_signals() const { return true; }
};

template <bool canonical>
struct HasOrder {
    static constexpr const char* name =
        canonical ? "csr_has_canonical_format" : "csr_has_sorted_indices";
    static constexpr const char* doc =
        canonical
            ? "Tells whether every row of the CSR matrix (Ap, Aj) of n_row rows holds strictly "
              "increasing column indices. Returns a bool; only reads."
            : "Tells whether every row of the CSR matrix (Ap, Aj) of n_row rows holds non-"
              "decreasing column indices. Returns a bool; only reads.";
    static constexpr const char* params[] = {"n_row", "Ap", "Aj", "num_threads"};
    static constexpr Decider deciders[] = {{1, 1}};
    using variants = Product<IndexTypes>;

    template <class I>
    static Ref call(Args a) {
        // Widened to 64 bits so that n_row + 1 cannot wrap when it is checked against the length
        // of Ap.
        uint64_t n_row = to_uint32(a[0]);
        View<const I> Ap(a[1]);
        View<const I> Aj(a[2]);
        uint32_t num_threads = to_uint32(a[3]);
        // With no rows the answer is True, and neither Ap nor Aj is looked at.
        if (n_row == 0) return Ref::borrow(Py_True);

        // Refuse rows the scan would read outside the arrays; nothing else about the data.
        uint32_t team = team_clamped(num_threads, n_row);
        // Ap must hold n_row + 1 pointers before any row's end pointer is read, including Ap[bad +
        // 1] in the message below.
        require_length("Ap", Ap.size(), n_row + 1);
        uint64_t bad = first_fault(team, n_row, [&](uint64_t begin, uint64_t end) {
            return csr::first_row_outside(Ap.data(), begin, end, Aj.size());
        });
        // A result below n_row names a row whose pointers leave Aj, and the call raises before any
        // order is checked.
        if (bad < n_row)
            raise(PyExc_ValueError,
                  "row %s runs from Ap[%s] = %s to %s, outside the %s entries of Aj",
                  thousands(bad).c_str(), thousands(bad).c_str(), number(Ap[bad]).c_str(),
                  number(Ap[bad + 1]).c_str(), thousands(Aj.size()).c_str());

        std::atomic<bool> answer{true};
        AnswerControl control{answer};
        // With one worker the scan runs on the calling thread, and its result is compared with
        // n_row directly.
        if (team <= 1) {
            return Ref::borrow(csr::first_unordered_row<canonical>(Ap.data(), Aj.data(), 0, n_row,
                                                                   control) < n_row
                                   ? Py_False
                                   : Py_True);
        }
        // Each worker scans its static share of the rows. A row out of order stores false, and
        // every other worker's keep_going then turns false.
        parallel_region(team, [&](Worker& w) {
            Range<uint64_t> r = w.static_range<uint64_t>(n_row);
            AnswerControl c{answer};
            if (csr::first_unordered_row<canonical>(Ap.data(), Aj.data(), r.begin, r.end, c) <
                r.end)
                answer.store(false, std::memory_order_relaxed);
        });
        // Read once the region has ended, after any worker has stored false.
        return Ref::borrow(answer.load() ? Py_True : Py_False);
    }
};

}  // namespace

void add_csr_has_canonical_format(PyObject* module) { add_function<HasOrder<true>>(module); }
void add_csr_has_sorted_indices(PyObject* module) { add_function<HasOrder<false>>(module); }

}  // namespace tamul::csrkit
