// csr_sort_indices and csr_eliminate_zeros: in-place rewrites of a CSR matrix.

#include <algorithm>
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

// Describes csr_sort_indices. Ap chooses the index type and Ax the word type; Ap is only read,
// while Aj and Ax are permuted in place.
struct SortIndices {
    static constexpr const char* name = "csr_sort_indices";
    static constexpr const char* doc =
        "Sorts the entries of every row of a CSR matrix in place by column index, carrying "
            "each value (as a word) along. Returns None. Raises ValueError for row pointers that "
            "do not fit the arrays.";
    static constexpr const char* params[] = {"n_row", "Ap", "Aj", "Ax", "num_threads"};
    static constexpr Decider deciders[] = {{1, 1}, {3, 1}};
    using variants = Product<IndexTypes, WordTypes>;

    template <class I, class W>
    static Ref call(Args a) {
        // n_row is held as uint64_t so n_row + 1 cannot wrap at 4,294,967,295.
        uint64_t n_row = to_uint32(a[0]);
        View<const I> Ap(a[1]);
        View<I> Aj(a[2]);
        View<W> Ax(a[3]);
        uint32_t num_threads = to_uint32(a[4]);

        // With no rows the call returns before Ap is looked at, so an empty Ap is accepted.
        if (n_row == 0) return none();
        uint32_t team = team_clamped(num_threads, n_row);
        // Every row's pointers are checked against the shorter of Aj and Ax before any entry
        // moves.
        check_pointers("Ap", Ap.span(), n_row, std::min(Aj.size(), Ax.size()), "Aj and Ax", team);
        // Both forms sort exactly rows 0 .. n_row - 1: the parallel split sees only their
        // pointers, so a longer Ap adds no rows.
        Span<const I> rows{Ap.data(), n_row + 1};
        if (team <= 1) {
            csr::sort_rows(Ap.data(), Aj.data(), Ax.data(), 0, n_row);
            return none();
        }
        parallel_region(team, [&](Worker& w) {
            // Each worker sorts the whole rows r.first to r.second that thread_rows assigns it
            // from the pointers in rows.
            abi::RowRange r = thread_rows(rows, w.index(), w.count());
            csr::sort_rows(Ap.data(), Aj.data(), Ax.data(), r.first, r.second);
        });
        return none();
    }
};

// Describes csr_eliminate_zeros. It uses ValueTypes rather than word types, since each value is
// compared with zero, and it runs serially, taking no num_threads.
struct EliminateZeros {
    static constexpr const char* name = "csr_eliminate_zeros";
    static constexpr const char* doc =
        "Removes in place the stored entries whose value is zero, closing the gaps and "
            "rewriting the row pointers Ap. Returns None. Raises ValueError for row pointers that "
            "do not fit the arrays.";
    static constexpr const char* params[] = {"n_row", "n_col", "Ap", "Aj", "Ax"};
    static constexpr Decider deciders[] = {{2, 1}, {4, 1}};
    using variants = Product<IndexTypes, ValueTypes>;

    template <class I, class V>
    static Ref call(Args a) {
        uint64_t n_row = to_uint32(a[0]);
        (void)to_uint32(a[1]);  // converted, never read
        View<I> Ap(a[2]);
        View<I> Aj(a[3]);
        View<V> Ax(a[4]);
        // No rows means nothing to remove, and Ap is not checked.
        if (n_row == 0) return none();

        // Ap[0] is taken to be 0 and never read: the pointers Ap[1 .. n_row] must rise from 0
        // and stay within Aj and Ax.
        require_length("Ap", Ap.size(), n_row + 1);
        uint64_t limit = std::min(Aj.size(), Ax.size());
        const I* tail = Ap.data() + 1;
        // first_bad_pointer scans Ap[1..n_row] with 0 as the floor and returns n_row when all
        // pass. k indexes tail, so the messages name Ap[k + 1].
        uint64_t k = csr::first_bad_pointer(tail, 0, n_row, limit);
        if (k < n_row) {
            // A pointer past the arrays is reported as such; any other failure is a pointer that
            // fell below the one before it.
            if (csr::as_position(tail[k]) > limit)
                raise(PyExc_ValueError, "Ap[%s] is %s, outside the %s entries of Aj and Ax",
                      thousands(k + 1).c_str(), number(tail[k]).c_str(), thousands(limit).c_str());
            raise(PyExc_ValueError, "Ap[%s] is %s, less than Ap[%s] (%s)", thousands(k + 1).c_str(),
                  number(tail[k]).c_str(), thousands(k).c_str(), number(tail[k - 1]).c_str());
        }
        // Ap is opened writable here, unlike in csr_sort_indices, because the kernel rewrites the
        // pointers as the gaps close.
        csr::eliminate_zeros(n_row, Ap.data(), Aj.data(), Ax.data());
        return none();
    }
};

}  // namespace

void add_csr_sort_indices(PyObject* module) { add_function<SortIndices>(module); }
void add_csr_eliminate_zeros(PyObject* module) { add_function<EliminateZeros>(module); }

}  // namespace tamul::csrkit
