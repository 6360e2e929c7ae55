// doublets: doublet detection by gene co-expression. Chooses the genes detected in about half of
// the cells, counts for every pair of them the cells that hold exactly one, turns the counts into
// logarithms of binomial upper tails, scores every cell (and every simulated doublet of two
// random cells) by the pairs it holds, and calls doublets by a threshold or an expected fraction.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include "kernels/common/cpu.hpp"
#include "kernels/doublets/binomial.hpp"
#include "kernels/doublets/call.hpp"
#include "kernels/doublets/cxds.hpp"
#include "kernels/doublets/pairs.hpp"
#include "kernels/doublets/simulate.hpp"
#include "kernels/doublets/varsels.hpp"
#include "modules/qc.hpp"
#include "support/module.hpp"
#include "support/native_exports.hpp"
#include "support/parallel.hpp"
#include "support/scalars.hpp"

namespace tamul::doublets_module {

using namespace tamul::py;
using tamul::qc::check_indptr;
using tamul::qc::check_length;
namespace kd = tamul::kern::doublets;

namespace {

// Bound at import, constant afterwards.
KernelEntries kernel;
// Filled in exec_doublets from the kernel exports and passed to select_genes to maintain its heap
// of candidate genes.
kd::HeapOps heap_ops;
// Filled in exec_doublets from the kernel's seeding and random-number exports. It is used by
// simulated_max_nnz and simulate_doublets, which therefore draw the same parents from the same
// seed.
kd::RandomOps random_ops;
// How compute_cxds gathers bits on this processor (probed at import).
kd::BitForm bit_form = kd::BitForm::portable;

using IndexVariants = Variants<V<int32_t, int32_t>, V<int64_t, int64_t>>;

// Thin alias of thousands, used to format counts in error messages.
std::string count(uint64_t n) { return thousands(n); }

// Refuses a square gene-pair matrix smaller than num_genes x num_genes.
template <class T>
void check_pair_matrix(const char* name, const View<T, 2>& m, uint64_t num_genes) {
    // With fewer than two genes there is no pair, so the matrix's shape is not checked at all.
    if (num_genes >= 2 && (m.rows() < num_genes || m.cols() < num_genes))
        raise(PyExc_ValueError, "%s has shape (%s, %s), smaller than the %s x %s kept genes", name,
              count(m.rows()).c_str(), count(m.cols()).c_str(), count(num_genes).c_str(),
              count(num_genes).c_str());
}

// Checks a pattern's pointers over its whole length and its stored column indices against
// `limit` before anything is written; returns the number of rows. The index scan is split
// among up to min(num_threads, rows) workers, no more than the runtime runs at once.
template <class I>
uint32_t check_pattern(const View<const I>& indices,
                       const View<const I>& indptr,
                       uint64_t limit,
                       const char* limit_name,
                       uint32_t num_threads) {
    // check_indptr validates the pointers over the whole indices array and returns the row count,
    // so indptr[0] and indptr[rows] below can be trusted as bounds.
    uint32_t rows = check_indptr(indptr, indices.size(), "indices", "rows");
    uint64_t begin = static_cast<uint64_t>(indptr[0]);
    uint64_t end = static_cast<uint64_t>(indptr[rows]);
    // The team is clamped both by the rows and by max_threads, so the scan never asks for more
    // workers than the runtime runs at once.
    uint32_t team = std::min(team_clamped(num_threads, rows), max_threads());
    // Each worker scans its static slice of the stored range [begin, end) and reports the first
    // index at or above limit, or no_position when its slice has none.
    uint64_t bad = tamul::qc::run_team(team, [&](uint32_t t, uint32_t n) {
        Range<uint64_t> r = static_split<uint64_t>(end - begin, n, t);
        uint64_t first = kd::first_index_outside(indices.data(), begin + r.begin, begin + r.end,
                                                 limit);
        // first_index_outside returns the slice's end when nothing is outside, which is turned
        // into no_position here.
        return first == begin + r.end ? tamul::qc::no_position : first;
    });
    // The error message names the offending position, and nothing has been written yet.
    if (bad != tamul::qc::no_position)
        tamul::qc::raise_bad_index(indices, bad, limit, limit_name);
    return rows;
}

// Checks the first num_cells + 1 pointers of a CSR matrix whose stored entries lie in arrays of
// `stored` elements (later pointers are not read): they exist, start at 0 or more, never
// decrease and end within the stored arrays. Nothing is read for no cells.
template <class I>
void check_leading_pointers(const View<const I>& indptr, uint64_t num_cells, uint64_t stored) {
    // With no cells, indptr may be empty and is not read at all.
    if (num_cells == 0) return;
    // The size is tested for zero first, so that size() - 1 cannot wrap around for an empty array.
    if (indptr.size() == 0 || indptr.size() - 1 < num_cells)
        raise(PyExc_ValueError, "indptr has %s elements, fewer than num_cells + 1 = %s",
              count(indptr.size()).c_str(), count(num_cells + 1).c_str());
    const I* p = indptr.data();
    // Only the first pointer is tested for a negative value; once no pointer decreases, all the
    // later ones are at least p[0].
    if (p[0] < 0)
        raise(PyExc_ValueError, "indptr[0] is %s: pointers cannot be negative",
              thousands(static_cast<int64_t>(p[0])).c_str());
    // Returns the first position whose pointer is below its predecessor, or no_position, over
    // exactly num_cells + 1 pointers.
    uint64_t bad = kern::qc::first_decrease(p, num_cells + 1);
    if (bad != tamul::qc::no_position)
        raise(PyExc_ValueError, "indptr[%s] = %s is below indptr[%s] = %s: pointers cannot decrease",
              count(bad).c_str(), thousands(static_cast<int64_t>(p[bad])).c_str(),
              count(bad - 1).c_str(), thousands(static_cast<int64_t>(p[bad - 1])).c_str());
    // The cast to unsigned is exact here because p[num_cells] >= p[0] >= 0 was just established.
    if (static_cast<uint64_t>(p[num_cells]) > stored)
        raise(PyExc_ValueError, "indptr[%s] is %s, beyond the %s elements of indices and data",
              count(num_cells).c_str(), thousands(static_cast<int64_t>(p[num_cells])).c_str(),
              count(stored).c_str());
}

// Runs body(begin, end) over `items` items: split by static_split among a team of `team`
// logical workers with the lock released when `parallel`, else at once on the calling thread.
template <class Body>
void run_split(bool parallel, uint32_t team, uint64_t items, Body&& body) {
    // The serial path runs the whole range on the calling thread without releasing the lock or
    // forming a team.
    if (!parallel) {
        body(uint64_t{0}, items);
        return;
    }
    parallel_region(team, [&](Worker& w) {
        // Each worker takes its static share of [0, items). Workers get disjoint ranges, so bodies
        // that write per item do not collide.
        Range<uint64_t> r = w.static_range<uint64_t>(items);
        body(r.begin, r.end);
    });
}

// ---- get_varsels --------------------------------------------------------------------------------

struct GetVarsels {
    // Binds get_varsels, which checks lengths, selects the genes, then fills their counts and
    // rates.
    static constexpr const char* name = "get_varsels";
    static constexpr const char* params[] = {
        "all_detection_counts", "detection_counts", "ps",        "varsels",
        "distances",            "num_cells",        "num_total_genes", "num_genes"};
    static constexpr const char* doc =
        "Choose up to num_genes informative genes: those whose detection rate (count / num_cells, "
        "in float32) lies closest to one half, where a later gene never displaces an equally "
        "distant one, without the genes that no cell or every cell detects.\n\n"
        "all_detection_counts (uint32, writable, at least num_total_genes) holds each gene's "
        "number of detecting cells and is only read. Writes the kept gene numbers in ascending "
        "order to varsels[0:k] (uint32), their counts to detection_counts[0:k] (uint32) and "
        "their rates to ps[0:k] (float32); distances (float32, at least num_genes) is scratch. "
        "Returns k.\n\n"
        "Raises ValueError when num_cells or num_genes is 0, num_genes exceeds num_total_genes, "
        "an array is too short, or every selected gene is detected in no cell or in every "
        "cell.";

    static Ref call(Args a) {
        View<uint32_t> all_detection_counts(a[0]);
        View<uint32_t> detection_counts(a[1]);
        View<float> ps(a[2]);
        View<uint32_t> varsels(a[3]);
        View<float> distances(a[4]);
        uint64_t num_cells = to_uint64(a[5]);
        uint32_t num_total_genes = to_uint32(a[6]);
        uint32_t num_genes = to_uint32(a[7]);

        // Zero cells would make every rate a division by zero, and zero genes leave nothing to
        // select, so both are refused before any output is touched.
        if (num_cells == 0) raise(PyExc_ValueError, "num_cells is 0: there are no cells");
        if (num_genes == 0) raise(PyExc_ValueError, "num_genes is 0: no genes are asked for");
        if (num_genes > num_total_genes)
            raise(PyExc_ValueError, "num_genes (%s) is greater than num_total_genes (%s)",
                  count(num_genes).c_str(), count(num_total_genes).c_str());
        // all_detection_counts is read for every total gene, while the four output arrays need
        // room only for the num_genes that can be kept.
        check_length("all_detection_counts", all_detection_counts.size(), num_total_genes,
                     "genes of num_total_genes");
        const char* wanted = "genes of num_genes";
        check_length("detection_counts", detection_counts.size(), num_genes, wanted);
        check_length("ps", ps.size(), num_genes, wanted);
        check_length("varsels", varsels.size(), num_genes, wanted);
        check_length("distances", distances.size(), num_genes, wanted);

        // select_genes writes the kept gene numbers into varsels, using distances as scratch and
        // heap_ops for its heap. It returns how many genes were kept, which can be fewer than
        // num_genes.
        uint32_t k = kd::select_genes(all_detection_counts.data(), num_total_genes, num_cells,
                                      varsels.data(), distances.data(), num_genes, heap_ops);
        // A k of 0 means every candidate was detected in no cell or in all cells, which leaves no
        // informative gene.
        if (k == 0)
            raise(PyExc_ValueError, "all genes are present in either 0%% or 100%% of cells");
        // Writes the counts and the rates of the k kept genes, in the order that varsels holds.
        kd::fill_rates(all_detection_counts.data(), varsels.data(), k, num_cells,
                       detection_counts.data(), ps.data());
        // Returns k as a Python int; only the first k entries of the outputs are meaningful.
        return check(PyLong_FromUnsignedLong(k));
    }
};

// ---- compute_obs --------------------------------------------------------------------------------

struct ComputeObs {
    // Binds compute_obs, which fills obs for every pair of kept genes from the pattern's rows.
    static constexpr const char* name = "compute_obs";
    static constexpr const char* params[] = {"detection_counts", "indices", "indptr", "obs",
                                             "num_threads"};
    // Both deciders point at the index arrays (parameters 1 and 2), which must share a type from
    // IndexVariants.
    static constexpr Decider deciders[] = {{1, 1}, {2, 1}};
    using variants = IndexVariants;
    static constexpr const char* doc =
        "For every pair of kept genes a < b, count the cells of the pattern (indices, indptr: "
        "int32 or int64, column indices rising within each row) that hold exactly one of the "
        "two, into obs[a, b].\n\n"
        "detection_counts (uint32) gives each kept gene's number of cells in the pattern; its "
        "length is the number of kept genes. obs (uint32, 2-D, at least that many rows and "
        "columns) gets its strict upper triangle written; the rest keeps its values. Uses "
        "min(num_threads, cells, genes) threads; at most one runs serially. Returns None.\n\n"
        "Raises ValueError for malformed pointers, a column index outside the kept genes, or an "
        "obs that is too small.";

    template <class I, class>
    static Ref call(Args a) {
        View<const uint32_t> detection_counts(a[0]);
        View<const I> indices(a[1]);
        View<const I> indptr(a[2]);
        View<uint32_t, 2> obs(a[3]);
        uint32_t num_threads = to_uint32(a[4]);

        // The number of kept genes is taken from the length of detection_counts, and it also
        // bounds the column indices.
        uint64_t num_genes = detection_counts.size();
        check_pair_matrix("obs", obs, num_genes);
        // The pattern's column indices are checked against the number of kept genes before obs is
        // touched, so the kernels can index obs without checks.
        uint32_t num_cells =
            check_pattern(indices, indptr, num_genes, "the number of kept genes", num_threads);

        const uint32_t* counts = detection_counts.data();
        uint32_t* out = obs.data();
        uint64_t stride = obs.cols();
        // Clamped by both the cells and the genes, since the regions split over either cells or
        // gene rows.
        uint32_t team = team_clamped(team_clamped(num_threads, num_cells), num_genes);
        // Co-detections are counted chunk by chunk of cells: through bit sets over the chunk's
        // cells where its rows hold many pairs, else pair by pair. Without memory for the bit
        // sets every chunk is counted pair by pair, to the same result.
        uint64_t chunk_words = kd::codetection_chunk_words(num_genes);
        uint64_t chunk_cells = kd::codetection_chunk_cells(num_genes);
        std::unique_ptr<uint64_t[]> bits;
        // The bit buffer is allocated once, and only when at least one chunk is dense enough to
        // pay for it. With nothrow, a failed allocation leaves bits null and every chunk falls
        // back to pair-by-pair counting.
        for (uint64_t c = 0; c < num_cells && !bits; c += chunk_cells)
            if (kd::codetection_pays(indptr.data(), c, std::min<uint64_t>(num_cells, c + chunk_cells),
                                     num_genes))
                bits.reset(new (std::nothrow) uint64_t[chunk_words]);
        // Runs body(worker, workers) on every worker: in regions with the lock released when
        // the team has more than one thread, else on the calling thread.
        std::exception_ptr failed;
        // Shares one failure slot across all regions: once a region has failed, every later call
        // returns at once, so no half-finished step is built upon.
        auto each_worker = [&](auto&& body) {
            if (failed) return;
            if (team <= 1) {
                body(uint32_t{0}, uint32_t{1});
                return;
            }
            // native_region reports an exception from any worker as an exception_ptr instead of
            // throwing, so it can be rethrown after the lock has been taken back.
            failed = native_region(team, [&](NativeWorker& w) { body(w.index(), w.count()); });
        };
        // The regions run in order: first obs's rows are seeded from detection_counts, then each
        // chunk of cells subtracts its contribution. The seeding must come first, because the
        // subtractions work on its values.
        auto run = [&] {
            each_worker([&](uint32_t worker, uint32_t n) {
                Range<uint64_t> r = static_split<uint64_t>(num_genes, n, worker);
                // With fewer than two genes there is no pair to seed, though every worker still
                // takes part in the region.
                if (num_genes >= 2) kd::pair_sums_rows(counts, num_genes, out, stride, r.begin, r.end);
            });
            for (uint64_t c = 0; c < num_cells; c += chunk_cells) {
                uint64_t c_end = std::min<uint64_t>(num_cells, c + chunk_cells);
                // This chunk has too few pairs for bit sets to pay off, or no bit buffer exists,
                // so it is counted pair by pair.
                if (!bits || !kd::codetection_pays(indptr.data(), c, c_end, num_genes)) {
                    each_worker([&](uint32_t worker, uint32_t n) {
                        kd::subtract_pairs(indices.data(), indptr.data(), c, c_end, out, stride,
                                           worker, n);
                    });
                    continue;
                }
                // Rounds up to whole tiles; for example, with 64-cell tiles a chunk of 130 cells
                // gives (130 + 63) / 64 = 3 tiles, the last one partly filled.
                uint64_t tiles = (c_end - c + kd::codetection_tile_cells - 1) / kd::codetection_tile_cells;
                // The bit sets are filled in one region and read in the next one. The gap between
                // the two regions ensures every tile is complete before any subtraction reads it.
                each_worker([&](uint32_t worker, uint32_t n) {
                    Range<uint64_t> r = static_split<uint64_t>(tiles, n, worker);
                    kd::codetection_fill(indices.data(), indptr.data(), c, c_end, num_genes,
                                         r.begin, r.end, bits.get());
                });
                each_worker([&](uint32_t worker, uint32_t n) {
                    kd::codetection_subtract(bits.get(), c_end - c, num_genes, out, stride, worker, n);
                });
            }
        };
        // A single-thread team runs every step on the calling thread while keeping the lock.
        if (team <= 1) {
            run();
        } else {
            // The lock is released once, around every region; each row of obs has one writer
            // in every region, and each region starts after the previous one has finished.
            ReleaseLock unlocked;
            run();
        }
        // Rethrown only here, after ReleaseLock's scope has ended, so the exception is raised with
        // the lock held.
        if (failed) std::rethrow_exception(failed);
        return none();
    }
};

// ---- compute_S ----------------------------------------------------------------------------------

struct ComputeS {
    // Binds compute_S, which turns obs counts into log binomial upper tails row by row.
    static constexpr const char* name = "compute_S";
    static constexpr const char* params[] = {"obs", "ps", "num_cells", "S", "num_threads"};
    static constexpr const char* doc =
        "For every pair of kept genes a < b, S[a, b] = ln P(X >= obs[a, b]) in float32, X "
        "binomial with num_cells trials and the probability ps[a] (1 - ps[b]) + ps[b] (1 - ps[a]) "
        "that a cell holds exactly one of the two under independence; 0 where obs is 0.\n\n"
        "obs (uint32, 2-D) and ps (float32; its length is the number of kept genes) are read; S "
        "(float32, 2-D, at least kept genes x kept genes) gets its strict upper triangle "
        "written. Outside the domain the exact limits: an obs above num_cells or a probability "
        "of 0 gives -inf, a probability of 1 gives 0, a NaN rate NaN. Uses min(num_threads, "
        "genes) threads; at most one runs serially. Returns None.\n\n"
        "Raises OverflowError when num_cells exceeds 4,294,967,295, ValueError when obs or S is "
        "too small.";

    static Ref call(Args a) {
        View<const uint32_t, 2> obs(a[0]);
        View<const float> ps(a[1]);
        uint64_t num_cells = to_uint64(a[2]);
        View<float, 2> S(a[3]);
        uint32_t num_threads = to_uint32(a[4]);

        // Refused up front because the kernel takes the trial count in 32 bits.
        if (num_cells > UINT32_MAX)
            raise(PyExc_OverflowError, "num_cells is %s, more than the 4,294,967,295 supported",
                  count(num_cells).c_str());
        // The number of kept genes is the length of ps, and both matrices must be at least that
        // square.
        uint64_t num_genes = ps.size();
        check_pair_matrix("obs", obs, num_genes);
        check_pair_matrix("S", S, num_genes);

        // Writes the rows [begin, end) of S's upper triangle. Each row is independent, so a row
        // split needs no synchronisation.
        auto rows = [&](uint64_t begin, uint64_t end) {
            kd::tail_scores_rows(obs.data(), obs.cols(), ps.data(), num_genes, num_cells, S.data(),
                                 S.cols(), begin, end);
        };
        // One worker per gene row at most; with a single worker the rows run serially with the
        // lock kept.
        uint32_t team = team_clamped(num_threads, num_genes);
        run_split(team > 1, team, num_genes, rows);
        return none();
    }
};

// ---- compute_cxds -------------------------------------------------------------------------------

struct ComputeCxds {
    // Binds compute_cxds, which scores each row of a pattern from S.
    static constexpr const char* name = "compute_cxds";
    static constexpr const char* params[] = {"indices", "indptr", "S", "cxds_scores",
                                             "num_threads"};
    // Both deciders name the index arrays (parameters 0 and 1), which must share a type.
    static constexpr Decider deciders[] = {{0, 1}, {1, 1}};
    using variants = IndexVariants;
    static constexpr const char* doc =
        "Score every row of a pattern (indices, indptr: int32 or int64, column indices rising "
        "within each row) by co-expression: cxds_scores[row] = minus the sum of S[a, b] over the "
        "pairs of genes a < b the row holds, subtracted one pair at a time in float32.\n\n"
        "S (float32, 2-D) is read in its strict upper triangle; cxds_scores (float32, at least "
        "one per row) is written. Rows are split among min(num_threads, rows) threads by stored "
        "entries; at most one runs serially. Returns None.\n\n"
        "Raises ValueError for malformed pointers, a column index outside S, or a cxds_scores "
        "that is too short.";

    template <class I, class>
    static Ref call(Args a) {
        View<const I> indices(a[0]);
        View<const I> indptr(a[1]);
        View<const float, 2> S(a[2]);
        View<float> cxds_scores(a[3]);
        uint32_t num_threads = to_uint32(a[4]);

        // Column indices must address both a row and a column of S, so the limit is the smaller of
        // its two dimensions.
        uint64_t limit = std::min(S.rows(), S.cols());
        uint32_t num_cells = check_pattern(indices, indptr, limit, "the size of S", num_threads);
        // There must be one score per row that indptr describes.
        check_length("cxds_scores", cxds_scores.size(), num_cells, "rows of indptr");

        // Each worker takes scratch of its own for scoring tiles of rows in vector lanes;
        // without it (no memory) the worker scores row by row, to the same bits.
        auto score = [&](uint64_t begin, uint64_t end) {
            // bit_form, chosen at import for this processor, tells cxds_range how to gather bits.
            kd::cxds_range(indices.data(), indptr.data(), S.data(), S.cols(), limit,
                           cxds_scores.data(), begin, end, bit_form);
        };
        uint32_t team = team_clamped(num_threads, num_cells);
        // A single worker scores all rows on the calling thread and returns without forming a
        // team.
        if (team <= 1) {
            score(0, num_cells);
            return none();
        }
        // The row-splitting routine comes from the kernel exports, chosen by the index type I.
        auto offset = kernel.get_thread_offset<I>();
        parallel_region(team, [&](Worker& w) {
            // Each worker gets a row range balanced by stored entries rather than by row count, so
            // rows with many genes do not overload one worker.
            abi::RowRange r = offset(indptr.cspan(), w.index(), w.count());
            score(r.first, r.second);
        });
        return none();
    }
};

// ---- get_simulated_doublets_max_nnz / simulate_doublets ---------------------------------------

struct GetSimulatedDoubletsMaxNnz {
    // Binds get_simulated_doublets_max_nnz, which lets the caller size sim_indices before calling
    // simulate_doublets.
    static constexpr const char* name = "get_simulated_doublets_max_nnz";
    static constexpr const char* params[] = {"indptr", "num_cells", "seed"};
    static constexpr Decider deciders[] = {{0, 1}};
    using variants = Variants<V<int32_t>, V<int64_t>>;
    static constexpr const char* doc =
        "Upper bound of the stored entries of the doublets that simulate_doublets makes from "
        "the same indptr (int32 or int64 row pointers), num_cells and seed: the stored entries "
        "of both parents summed over all num_cells doublets. Returns it as an int.\n\n"
        "Raises ValueError when indptr has fewer than num_cells + 1 elements or its first "
        "num_cells + 1 pointers are negative or decrease.";

    template <class I>
    static Ref call(Args a) {
        View<const I> indptr(a[0]);
        uint64_t num_cells = to_uint64(a[1]);
        uint64_t seed = to_uint64(a[2]);
        // Only pointers are read here, so the bound on stored entries is set to the largest uint64
        // and only the pointers' order and sign are checked.
        check_leading_pointers(indptr, num_cells, std::numeric_limits<uint64_t>::max());
        // With the same seed, this draws the same parents as simulate_doublets and sums their
        // stored entries.
        uint64_t max_nnz = kd::simulated_max_nnz(indptr.data(), num_cells, seed, random_ops);
        return check(PyLong_FromUnsignedLongLong(max_nnz));
    }
};

// Binds simulate_doublets, which checks the bound and the output sizes, then writes the binarised
// doublets.
struct SimulateDoublets {
    static constexpr const char* name = "simulate_doublets";
    static constexpr const char* params[] = {"data",       "indices",   "indptr", "sim_indices",
                                             "sim_indptr", "num_cells", "seed"};
    // The deciders name data (0) and indices (1); their types pick an entry of DataIndexVariants.
    static constexpr Decider deciders[] = {{0, 1}, {1, 1}};
    using variants = tamul::qc::DataIndexVariants;
    static constexpr const char* doc =
        "Simulate num_cells doublets, each from two random cells (parents) of the CSR matrix "
        "(data, indices, indptr; column indices ascending within each row): a gene both parents "
        "hold is kept, a gene one parent holds with a value above 1 is kept, any other gene of "
        "one parent is kept on a coin flip. The parents come from seed, the coins from "
        "seed + 1.\n\n"
        "data is int32, uint32, int64, uint64, float32 or float64; indices, indptr, sim_indices "
        "and sim_indptr share int32 or int64. Writes the binarised pattern to "
        "sim_indptr[0:num_cells + 1] and sim_indices[0:nnz]. Returns None.\n\n"
        "Raises ValueError when indptr does not cover num_cells rows of indices and data, or "
        "sim_indptr or sim_indices is shorter than needed (sim_indices needs "
        "get_simulated_doublets_max_nnz elements); OverflowError when that bound does not fit "
        "the index type.";

    template <class D, class I>
    static Ref call(Args a) {
        View<const D> data(a[0]);
        View<const I> indices(a[1]);
        View<const I> indptr(a[2]);
        View<I> sim_indices(a[3]);
        View<I> sim_indptr(a[4]);
        uint64_t num_cells = to_uint64(a[5]);
        uint64_t seed = to_uint64(a[6]);

        // The last pointer may not pass the shorter of indices and data, since both are read at
        // the same positions.
        check_leading_pointers(indptr, num_cells, std::min(indices.size(), data.size()));
        // The size is tested for zero before size() - 1 is formed, so the subtraction cannot wrap
        // around.
        if (sim_indptr.size() == 0 || sim_indptr.size() - 1 < num_cells)
            raise(PyExc_ValueError, "sim_indptr has %s elements, fewer than num_cells + 1 = %s",
                  count(sim_indptr.size()).c_str(), count(num_cells + 1).c_str());
        // Recomputed from the same seed, so the bound matches the parents that simulate_doublets
        // draws below.
        uint64_t max_nnz = kd::simulated_max_nnz(indptr.data(), num_cells, seed, random_ops);
        // The bound must fit the signed index type I, because the last value written to sim_indptr
        // can reach it.
        if (max_nnz > static_cast<uint64_t>(std::numeric_limits<I>::max()))
            raise(PyExc_OverflowError,
                  "the simulated doublets may hold %s stored entries, more than %s-bit indices "
                  "can address",
                  count(max_nnz).c_str(), sizeof(I) == 4 ? "32" : "64");
        // sim_indices must hold the whole bound, since the actual count is known only after
        // simulation.
        check_length("sim_indices", sim_indices.size(), max_nnz,
                     "stored entries the simulated doublets may hold");
        // Writes sim_indptr[0:num_cells + 1] and the indices of the genes kept; entries of
        // sim_indices past the final pointer are not meaningful.
        kd::simulate_doublets(data.data(), indices.data(), indptr.data(), sim_indices.data(),
                              sim_indptr.data(), num_cells, seed, random_ops);
        return none();
    }
};

// ---- call_doublets ------------------------------------------------------------------------------

// No loop runs in parallel on fewer items than this (nor than num_threads): below it a team
// costs more than the loop.
constexpr uint64_t min_parallel_items = 10000;

// Binds call_doublets, which flags each cell from its score, either against a threshold or by
// rank, and can scatter the scores too.
struct CallDoublets {
    static constexpr const char* name = "call_doublets";
    static constexpr const char* params[] = {
        "cxds_scores", "median_cxds_score_sim", "batch_indices",    "doublet_indices",
        "singlets",    "doublet_scores",        "doublet_fraction", "num_threads"};
    static constexpr const char* doc =
        "Call every scored cell a singlet (1) or a doublet (0) in singlets (one-byte elements), "
        "at position batch_indices[i] (uint32) when batch_indices is non-empty, else at i.\n\n"
        "doublet_fraction -1: a cell is a singlet when its cxds_scores value (float32) is below "
        "median_cxds_score_sim. Otherwise the fraction (0 to 1) of the cells with the highest "
        "scores, num_cells x doublet_fraction in float32 truncated, are the doublets (NaN "
        "scores rank lowest), and doublet_indices (uint32, at least one per cell) receives a "
        "permutation of the cells with those doublets first. When batch_indices and "
        "doublet_scores (float32) are both non-empty, doublet_scores[batch_indices[i]] = "
        "cxds_scores[i]. Loops of at least max(num_threads, 10,000) items run in parallel. "
        "Returns None.\n\n"
        "Raises ValueError for a doublet_fraction that is NaN or outside [0, 1] other than -1, "
        "a target position outside singlets or doublet_scores, or a short batch_indices, "
        "singlets or doublet_indices.";

    static Ref call(Args a) {
        View<const float> cxds_scores(a[0]);
        float median = to_float(a[1]);
        View<const uint32_t> batch_indices(a[2]);
        View<uint32_t> doublet_indices(a[3]);
        View<Byte> singlets(a[4]);
        View<float> doublet_scores(a[5]);
        float doublet_fraction = to_float(a[6]);
        uint32_t num_threads = to_uint32(a[7]);

        // Threshold mode is chosen only by an exact -1; any other value must be a fraction.
        bool threshold_mode = doublet_fraction == -1.0f;
        // Written negated so that a NaN fraction, which fails both comparisons, is refused.
        if (!threshold_mode && !(doublet_fraction >= 0.0f && doublet_fraction <= 1.0f))
            raise(PyExc_ValueError, "doublet_fraction must be -1 or between 0 and 1, but is %R",
                  a[6]);
        uint64_t num_cells = cxds_scores.size();
        if (num_cells > UINT32_MAX)
            raise(PyExc_ValueError, "cxds_scores has %s elements, more than the 4,294,967,295 "
                  "cells supported", count(num_cells).c_str());
        // Zero cells returns before any array other than cxds_scores is checked, and nothing is
        // written.
        if (num_cells == 0) return none();

        bool batched = !batch_indices.empty();
        // Scores are copied only in batched form and only when doublet_scores is non-empty.
        bool copy = batched && !doublet_scores.empty();
        uint8_t* flags = reinterpret_cast<uint8_t*>(singlets.data());
        const uint32_t* batch = batched ? batch_indices.data() : nullptr;
        if (batched) {
            check_length("batch_indices", batch_indices.size(), num_cells, "cells of cxds_scores");
            // The indices are unsigned, so checking the largest one against each target's length
            // covers them all; the error names its first occurrence.
            const uint32_t* last = std::max_element(batch, batch + num_cells);
            auto refuse = [&](const char* array, uint64_t size) {
                raise(PyExc_ValueError, "batch_indices[%s] is %s, outside the %s elements of %s",
                      count(static_cast<uint64_t>(last - batch)).c_str(), count(*last).c_str(),
                      count(size).c_str(), array);
            };
            if (*last >= singlets.size()) refuse("singlets", singlets.size());
            if (copy && *last >= doublet_scores.size())
                refuse("doublet_scores", doublet_scores.size());
        } else {
            check_length("singlets", singlets.size(), num_cells, "cells of cxds_scores");
        }
        // With batch null, the targets are the cells' own positions i.
        kd::Targets targets{batch};
        // For example, num_threads 8 gives 10,000, while num_threads 20,000 gives 20,000.
        uint64_t parallel_threshold = std::max<uint64_t>(num_threads, min_parallel_items);

        if (threshold_mode) {
            // Each cell's flag, and its copied score when wanted, is written independently, so
            // cells can be split freely.
            uint32_t team = team_clamped(num_threads, num_cells);
            float* copied = copy ? doublet_scores.data() : nullptr;
            run_split(team > 1 && num_cells >= parallel_threshold, team, num_cells,
                      [&](uint64_t begin, uint64_t end) {
                          kd::flag_by_threshold(cxds_scores.data(), median, targets, flags, copied,
                                                begin, end);
                      });
            return none();
        }

        // doublet_indices is required only in fraction mode, where it holds the ranking.
        check_length("doublet_indices", doublet_indices.size(), num_cells,
                     "cells of cxds_scores");
        // The doublet count is derived from num_cells and the fraction; whatever remains are
        // singlets.
        uint64_t num_doublets = kd::doublet_count(num_cells, doublet_fraction);
        uint64_t num_singlets = num_cells - num_doublets;
        uint32_t* order = doublet_indices.data();
        // Reorders order so that the num_doublets highest-scoring cells come first, followed by
        // the rest.
        kd::select_highest(cxds_scores.data(), order, num_cells, num_doublets);

        // team_clamped is given num_doublets, so with no doublets the team can be 0, which the
        // batched branch handles below.
        uint32_t team = team_clamped(num_threads, num_doublets);
        bool doublets_parallel, singlets_parallel;
        uint32_t singlets_team = team;
        // Unbatched, both passes need a team above one. Batched, they go by num_threads instead,
        // and a zero team for the singlets is replaced by max_threads.
        if (!batched) {
            doublets_parallel = team > 1 && num_doublets >= parallel_threshold;
            singlets_parallel = team > 1 && num_singlets >= parallel_threshold;
        } else {
            doublets_parallel = num_threads > 1 && num_doublets >= parallel_threshold;
            singlets_parallel = num_threads > 1 && num_singlets >= parallel_threshold;
            if (team == 0) singlets_team = max_threads();
        }
        // The doublets, order[0:num_doublets], are flagged 0 at their target positions.
        run_split(doublets_parallel, team, num_doublets, [&](uint64_t begin, uint64_t end) {
            kd::flag_listed(order, targets, 0, flags, begin, end);
        });
        // The remaining cells, which start at order + num_doublets, are flagged 1.
        run_split(singlets_parallel, singlets_team, num_singlets, [&](uint64_t begin, uint64_t end) {
            kd::flag_listed(order + num_doublets, targets, 1, flags, begin, end);
        });
        // Runs after both flagging passes, over all cells in their original order.
        if (copy) {
            uint32_t copy_team = team_clamped(num_threads, num_cells);
            run_split(num_threads > 1 && num_cells >= parallel_threshold, copy_team, num_cells,
                      [&](uint64_t begin, uint64_t end) {
                          kd::copy_scores(cxds_scores.data(), batch, doublet_scores.data(), begin,
                                          end);
                      });
        }
        return none();
    }
};

// Binds the kernel exports, fills the operation tables and probes the processor before any
// function is added, so every bound function sees them ready.
void exec_doublets(PyObject* module) {
    // The row-split variants first (type-naming keys, then numbered ones), then the rest by name.
    bind_exports(kernel_module_path, {Export::get_thread_offset}, kernel);
    bind_exports(kernel_module_path,
                 {Export::srand, Export::rand, Export::randint, Export::max_heap_pop,
                  Export::max_heap_replace_top},
                 kernel);
    // Copies the bound exports into the tables that the kernels take, and these tables are not
    // changed afterwards.
    heap_ops = {kernel.max_heap_replace_top, kernel.max_heap_pop};
    random_ops = {kernel.srand, kernel.rand, kernel.randint};
    kern::cpu::Identity cpu = kern::cpu::identify();
    // Picks how compute_cxds gathers bits from the processor's vendor and family, once, at import.
    bit_form = kd::bit_form_for(cpu.vendor, cpu.family);
    add_function<GetVarsels>(module);
    add_function<ComputeObs>(module);
    add_function<ComputeS>(module);
    add_function<ComputeCxds>(module);
    add_function<GetSimulatedDoubletsMaxNnz>(module);
    add_function<SimulateDoublets>(module);
    add_function<CallDoublets>(module);
}

}  // namespace

}  // namespace tamul::doublets_module

TAMUL_DEFINE_MODULE(doublets, tamul::doublets_module::exec_doublets,
                    "Doublet detection by gene co-expression against simulated doublets.")
