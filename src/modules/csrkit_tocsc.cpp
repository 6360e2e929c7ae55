// csr_tocsc: CSR to CSC, the same arrays for every num_threads.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernels/csr/tocsc.hpp"
#include "modules/csrkit_common.hpp"
#include "support/function.hpp"
#include "support/parallel.hpp"
#include "support/scalars.hpp"
#include "support/views.hpp"

namespace tamul::csrkit {

using namespace tamul::py;
namespace csr = tamul::kern::csr;

namespace {

struct ToCsc {
    static constexpr const char* name = "csr_tocsc";
    static constexpr const char* doc =
        "Converts the CSR matrix (Ap, Aj, Ax) of n_row rows and n_col columns into CSC arrays "
            "Bp, Bi, Bx that the caller allocated at their final sizes; values move bit for bit, "
            "every column lists its rows in ascending order, and every num_threads gives identical"
            " arrays. Returns None. Raises ValueError for arrays that do not fit and IndexError "
            "for a column out of range.";
    static constexpr const char* params[] = {"n_row", "n_col", "Ap", "Aj",         "Ax",
                                             "Bp",    "Bi",    "Bx", "num_threads"};
    static constexpr Decider deciders[] = {{2, 1}, {4, 1}};
    using variants = Product<IndexTypes, WordTypes>;

    template <class I, class W>
    static Ref call(Args a) {
        uint64_t n_row = to_uint32(a[0]);
        uint64_t n_col = to_uint32(a[1]);
        View<const I> Ap(a[2]);
        View<const I> Aj(a[3]);
        View<const W> Ax(a[4]);
        View<I> Bp(a[5]);
        View<I> Bi(a[6]);
        View<W> Bx(a[7]);
        uint32_t num_threads = to_uint32(a[8]);

        // Everything the conversion follows is vouched for before anything is written.
        uint32_t team = team_clamped(num_threads, n_row);
        check_pointers("Ap", Ap.span(), n_row, std::min(Aj.size(), Ax.size()), "Aj and Ax", team);
        if (Ap[0] != 0) raise(PyExc_ValueError, "Ap[0] is %s, not 0", number(Ap[0]).c_str());
        // Row numbers become stored indices of the result.
        if (n_row > 0 && n_row - 1 > static_cast<uint64_t>(std::numeric_limits<I>::max()))
            raise(PyExc_ValueError, "n_row is %s, more rows than %s indices can number",
                  thousands(n_row).c_str(), sizeof(I) == 4 ? "int32" : "int64");
        uint64_t nnz = static_cast<uint64_t>(Ap[n_row]);
        require_length("Bp", Bp.size(), n_col + 1);
        require_length("Bi", Bi.size(), nnz);
        require_length("Bx", Bx.size(), nnz);

        if (team <= 1) {
            check_indices("Aj", Aj.span(), nnz, n_col, "columns", 1);
            SerialControl control;
            csr::tocsc_serial(n_row, n_col, Ap.data(), Aj.data(), Ax.data(), Bp.data(), Bi.data(),
                              Bx.data(), control);
            control.finish();
            return none();
        }

        // Scratch is n_col counters and offsets per worker. Workers beyond the OS threads a
        // region may run only take turns on them, and the result is the same for every team,
        // so the team is kept to that many: a num_threads of 100,000 must not ask for
        // 100,000 x n_col scratch.
        team = std::min(team, py::detail::os_thread_cap());
        using Count = csr::ColumnCount<I>;
        std::vector<std::vector<Count>> counts(team);
        std::vector<std::vector<I>> offsets(team);
        std::vector<uint64_t> bad(team, nnz);
        Span<const I> rows{Ap.data(), n_row + 1};

        // 1. Per-worker column counts; a worker sizes its own scratch. The counting pass also
        //    vouches for every stored column.
        parallel_region(team, [&](Worker& w) {
            uint32_t t = w.index();
            offsets[t].resize(n_col);
            abi::RowRange r = thread_rows(rows, t, w.count());
            uint64_t k =
                csr::count_columns(Ap.data(), Aj.data(), r.first, r.second, n_col, counts[t]);
            if (k < static_cast<uint64_t>(Ap[r.second])) bad[t] = k;
        }, with_work(nnz + n_row));
        uint64_t first_bad = *std::min_element(bad.begin(), bad.end());
        if (first_bad < nnz)
            raise(PyExc_IndexError, "Aj[%s] is %s, outside the %s columns",
                  thousands(first_bad).c_str(), number(Aj[first_bad]).c_str(),
                  thousands(n_col).c_str());

        // 2.-4. Column starts, then every worker's first slot in every column.
        if (n_col > 0) {
            parallel_region(team, [&](Worker& w) {
                Range<uint64_t> c = w.static_range<uint64_t>(n_col);
                csr::column_totals(counts, c.begin, c.end, Bp.data());
            }, with_work(uint64_t{n_col} * team));
            csr::prefix_sums(Bp.data(), n_col);
        }
        Bp[n_col] = static_cast<I>(nnz);
        if (n_col > 0) {
            parallel_region(team, [&](Worker& w) {
                Range<uint64_t> c = w.static_range<uint64_t>(n_col);
                csr::column_offsets(counts, c.begin, c.end, Bp.data(), offsets);
            }, with_work(uint64_t{n_col} * team));
        }

        // 5. Scatter, each worker through its own slots.
        parallel_region(
            team,
            [&](Worker& w) {
                uint32_t t = w.index();
                abi::RowRange r = thread_rows(rows, t, w.count());
                csr::scatter(Ap.data(), Aj.data(), Ax.data(), r.first, r.second, offsets[t].data(),
                             Bi.data(), Bx.data(), w);
            },
            {.checks_signals = true, .work = nnz + n_row});
        return none();
    }
};

}  // namespace

void add_csr_tocsc(PyObject* module) { add_function<ToCsc>(module); }

}  // namespace tamul::csrkit
