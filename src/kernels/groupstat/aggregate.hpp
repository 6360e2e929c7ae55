#pragma once
// Pseudobulk aggregation over groups of cells: sums of stored values and counts (with value
// totals) of stored entries per group and gene, from CSR and CSC count matrices.
//
// Every kernel here writes only the output rows (CSR) or output columns (CSC) it is given, so
// callers divide work by those and need no locks. Each kernel checks the stored indices it meets
// against the bounds it is given and returns the position of the first bad one (no_position
// when all were good); it writes nothing through a bad index.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "kernels/common/span.hpp"

namespace tamul::kern::groupstat {

// Position that no array has: "no bad entry found".
inline constexpr uint64_t no_position = std::numeric_limits<uint64_t>::max();

// A stored value as the unsigned 32-bit amount a pseudobulk sum adds. Integers keep their low
// 32 bits; floats truncate toward zero to a signed 64-bit integer whose low 32 bits are added.
// NaN, infinities and floats outside the signed 64-bit range add 0.
template <class D>
inline uint32_t sum_term(D v) {
    if constexpr (std::is_integral_v<D>) {
        return static_cast<uint32_t>(v);
    } else {
        constexpr D low = D(-9223372036854775808.0);
        constexpr D high = D(9223372036854775808.0);
        if (v >= low && v < high) [[likely]]
            return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(v)));
        return 0;
    }
}

// Unsigned form of an index element, so that a negative index compares as too large.
template <class I>
inline uint64_t as_unsigned(I v) {
    return static_cast<uint64_t>(static_cast<std::make_unsigned_t<I>>(v));
}

// First position p in [0, n) with values[p] >= bound, or no_position.
inline uint64_t first_at_or_above(const uint32_t* values, uint64_t n, uint64_t bound) {
    constexpr uint64_t block = 4096;  // a branch-free test per block keeps the valid case fast
    for (uint64_t b = 0; b < n; b += block) {
        uint64_t e = std::min(b + block, n);
        bool bad = false;
        for (uint64_t p = b; p < e; ++p)
            bad |= values[p] >= bound;
        if (bad)
            for (uint64_t p = b; p < e; ++p)
                if (values[p] >= bound) return p;
    }
    return no_position;
}

// First position p of a column-selecting gene map holding neither -1 nor a column below
// num_columns, or no_position.
inline uint64_t first_bad_column(const int32_t* gene_map, uint64_t n, uint64_t num_columns) {
    for (uint64_t p = 0; p < n; ++p)
        if (gene_map[p] != -1 && (gene_map[p] < 0 || static_cast<uint64_t>(gene_map[p]) >= num_columns))
            return p;
    return no_position;
}

// Start and end of group g's run in group_indices.
// Requires: group_ends never decreases.
inline uint64_t group_start(const uint32_t* group_ends, uint64_t g) {
    return g == 0 ? 0 : group_ends[g - 1];
}

// ---- CSR: groups as runs of cell numbers ---------------------------------------------------------

// A CSR matrix (cells by genes) with its groups of cells.
// Requires: indptr has num_rows + 1 non-decreasing entries ending within indices (and data);
// every group_indices element inside a run is below num_rows.
template <class D, class I>
struct CsrGroups {
    const D* data;  // in; may be null where values are not read
    const I* indices;  // in
    const I* indptr;  // in
    const uint32_t* group_indices;  // in
    const uint32_t* group_ends;  // in
};

// Zeroes rows [first_group, end_group) of result (num_genes columns each) and adds every
// group's converted values into its row. A stored gene index at or above num_genes stops the
// work and is returned.
template <class D, class I>
uint64_t sum_csr_groups(const CsrGroups<D, I>& m,
                        uint64_t first_group,
                        uint64_t end_group,
                        uint32_t* result,  // out
                        uint64_t num_genes) {
    for (uint64_t g = first_group; g < end_group; ++g) {
        uint32_t* row = result + g * num_genes;
        std::fill_n(row, num_genes, 0u);
        for (uint64_t p = group_start(m.group_ends, g); p < m.group_ends[g]; ++p) {
            uint32_t cell = m.group_indices[p];
            for (I k = m.indptr[cell]; k < m.indptr[cell + 1]; ++k) {
                uint64_t gene = as_unsigned(m.indices[k]);
                if (gene >= num_genes) return static_cast<uint64_t>(k);
                row[gene] += sum_term(m.data[k]);
            }
        }
    }
    return no_position;
}

// How a stored gene index finds its output column in the counting functions.
// Full: the gene is the column (bound: the output's column count). Subset: gene_map[gene] is
// the column or -1 (bound: the length of gene_map, whose entries were checked beforehand).
struct GeneColumns {
    const int32_t* gene_map;  // in; null for the full form
    uint64_t bound;
};

// Adds the stored entries of the cells at positions [begin, end) of group_indices to a row of
// counts and, when with_total, to a row of 64-bit float totals, cells in ascending position and
// entries in ascending order. A stored gene index at or above columns.bound stops the work and
// is returned.
template <bool with_total, class D, class I>
uint64_t count_csr_cells(const CsrGroups<D, I>& m,
                         const GeneColumns& columns,
                         uint64_t begin,
                         uint64_t end,
                         uint32_t* nnz_row,  // inout
                         double* total_row) {  // inout (with_total only)
    for (uint64_t p = begin; p < end; ++p) {
        uint32_t cell = m.group_indices[p];
        for (I k = m.indptr[cell]; k < m.indptr[cell + 1]; ++k) {
            uint64_t gene = as_unsigned(m.indices[k]);
            if (gene >= columns.bound) return static_cast<uint64_t>(k);
            uint64_t column = gene;
            if (columns.gene_map) {
                int32_t c = columns.gene_map[gene];
                if (c == -1) continue;
                column = static_cast<uint32_t>(c);
            }
            ++nnz_row[column];
            if constexpr (with_total) total_row[column] += static_cast<double>(m.data[k]);
        }
    }
    return no_position;
}

// Clears rows [first_group, end_group) of nnz (and total) and counts every group's whole run
// into its rows: the serial and group-parallel forms.
template <bool with_total, class D, class I>
uint64_t count_csr_groups(const CsrGroups<D, I>& m,
                          const GeneColumns& columns,
                          uint64_t first_group,
                          uint64_t end_group,
                          uint32_t* nnz,  // out
                          double* total,  // out (with_total only)
                          uint64_t num_columns) {
    for (uint64_t g = first_group; g < end_group; ++g) {
        uint32_t* nnz_row = nnz + g * num_columns;
        double* total_row = nullptr;
        std::fill_n(nnz_row, num_columns, 0u);
        if constexpr (with_total) {
            total_row = total + g * num_columns;
            std::fill_n(total_row, num_columns, 0.0);
        }
        uint64_t bad = count_csr_cells<with_total>(m, columns, group_start(m.group_ends, g),
                                                   m.group_ends[g], nnz_row, total_row);
        if (bad != no_position) return bad;
    }
    return no_position;
}

// Cells of a group of `size` cells taken by each of num_threads workers in the split-group
// form: the ceiling of size / num_threads (64-bit, so that no sum wraps).
inline uint64_t split_chunk(uint64_t size, uint32_t num_threads) {
    return (size + num_threads - 1) / num_threads;
}

// Workers of the split-group form that receive cells: the chunks are consecutive from the
// group's start, so the empty ones are the last. Their scratch rows would hold zeros and add
// nothing (every partial total starts at +0.0, so adding +0.0 cannot change it), which is why
// only these rows are kept and summed.
inline uint64_t split_workers(uint64_t size, uint32_t num_threads) {
    uint64_t chunk = split_chunk(size, num_threads);
    return chunk == 0 ? 0 : (size + chunk - 1) / chunk;
}

// The largest split_workers over all groups: the scratch rows the split-group form needs.
inline uint64_t split_rows(const uint32_t* group_ends, uint64_t num_groups, uint32_t num_threads) {
    uint64_t rows = 0;
    for (uint64_t g = 0; g < num_groups; ++g)
        rows = std::max(rows, split_workers(group_ends[g] - group_start(group_ends, g), num_threads));
    return rows;
}

// The split-group form: every group's cells are divided into num_threads consecutive chunks
// of split_chunk cells, each chunk counted into a scratch row of its own, and the rows are then
// added in chunk order into the group's output row. `run(workers, body)` runs
// body(worker, team) -> first bad position for every worker of a team and returns the smallest
// result. Scratch: thread_nnz (and thread_total) with split_rows(...) rows of num_columns.
template <bool with_total, class D, class I, class Run>
uint64_t count_csr_split(const CsrGroups<D, I>& m,
                         const GeneColumns& columns,
                         uint64_t num_groups,
                         uint32_t num_threads,
                         uint32_t* thread_nnz,  // scratch
                         double* thread_total,  // scratch (with_total only)
                         uint32_t* nnz,  // out
                         double* total,  // out (with_total only)
                         uint64_t num_columns,
                         uint32_t reduction_team,
                         Run&& run) {
    for (uint64_t g = 0; g < num_groups; ++g) {
        uint64_t start = group_start(m.group_ends, g);
        uint64_t end = m.group_ends[g];
        uint64_t chunk = split_chunk(end - start, num_threads);
        uint64_t workers = split_workers(end - start, num_threads);
        uint64_t bad = run(static_cast<uint32_t>(workers), [&](uint32_t t, uint32_t) -> uint64_t {
            uint32_t* nnz_row = thread_nnz + t * num_columns;
            double* total_row = nullptr;
            std::fill_n(nnz_row, num_columns, 0u);
            if constexpr (with_total) {
                total_row = thread_total + t * num_columns;
                std::fill_n(total_row, num_columns, 0.0);
            }
            uint64_t first = std::min(start + t * chunk, end);
            uint64_t last = std::min(first + chunk, end);
            return count_csr_cells<with_total>(m, columns, first, last, nnz_row, total_row);
        });
        if (bad != no_position) return bad;
        run(reduction_team, [&](uint32_t t, uint32_t n) -> uint64_t {
            Range<uint64_t> cols = static_split<uint64_t>(num_columns, n, t);
            uint64_t c0 = cols.begin, c1 = cols.end;
            uint32_t* nnz_row = nnz + g * num_columns;
            for (uint64_t c = c0; c < c1; ++c) {
                uint32_t nnz_total = 0;
                for (uint64_t r = 0; r < workers; ++r)
                    nnz_total += thread_nnz[r * num_columns + c];
                nnz_row[c] = nnz_total;
            }
            if constexpr (with_total) {
                double* total_row = total + g * num_columns;
                for (uint64_t c = c0; c < c1; ++c) {
                    double gene_total = 0.0;
                    for (uint64_t r = 0; r < workers; ++r)
                        gene_total += thread_total[r * num_columns + c];
                    total_row[c] = gene_total;
                }
            }
            return no_position;
        });
    }
    return no_position;
}

// ---- CSC: a group number per cell ----------------------------------------------------------------

// A CSC matrix (genes as columns, cells as row indices) with a group number per cell.
// Requires: indptr has one entry per matrix column plus one, non-decreasing, ending within
// indices (and data).
template <class D, class I>
struct CscGroups {
    const D* data;  // in; may be null where values are not read
    const I* indices;  // in
    const I* indptr;  // in
    const int32_t* group_map;  // in
    uint64_t num_cells;  // length of group_map
    bool has_missing;  // -1 in group_map marks a cell of no group
    uint64_t num_groups;  // rows of the outputs
};

// What a CSC kernel does with one stored entry k of a column, bound for output column `column`.
// Returns false when the entry's cell or its group lies outside the bounds.
template <class D, class I, class Add>
inline bool csc_entries(const CscGroups<D, I>& m, uint64_t gene, uint64_t* bad, Add&& add) {
    for (I k = m.indptr[gene]; k < m.indptr[gene + 1]; ++k) {
        uint64_t cell = as_unsigned(m.indices[k]);
        if (cell >= m.num_cells) {
            *bad = static_cast<uint64_t>(k);
            return false;
        }
        int32_t group = m.group_map[cell];
        if (m.has_missing && group == -1) continue;
        if (static_cast<uint64_t>(static_cast<uint32_t>(group)) >= m.num_groups) {
            *bad = static_cast<uint64_t>(k);
            return false;
        }
        add(static_cast<uint64_t>(static_cast<uint32_t>(group)), k);
    }
    return true;
}

// Adds the converted values of matrix columns [first, end) into the same columns of result
// (groups by genes, num_genes columns). Returns the first stored position whose cell is not in
// group_map or whose group is not a row of result.
template <class D, class I>
uint64_t sum_csc_columns(const CscGroups<D, I>& m,
                         uint64_t first,
                         uint64_t end,
                         uint32_t* result,  // inout
                         uint64_t num_genes) {
    uint64_t bad = no_position;
    for (uint64_t gene = first; gene < end; ++gene)
        if (!csc_entries(m, gene, &bad, [&](uint64_t group, I k) {
                result[group * num_genes + gene] += sum_term(m.data[k]);
            }))
            return bad;
    return no_position;
}

// Counts (and totals, when with_total) into output columns [first, end): output column c reads
// matrix column gene_map[c], or column c itself when gene_map is null. Returns as
// sum_csc_columns does.
// Requires: every gene_map entry used is a matrix column.
template <bool with_total, class D, class I>
uint64_t count_csc_columns(const CscGroups<D, I>& m,
                           const uint32_t* gene_map,
                           uint64_t first,
                           uint64_t end,
                           uint32_t* nnz,  // inout
                           double* total,  // inout (with_total only)
                           uint64_t num_columns) {
    uint64_t bad = no_position;
    for (uint64_t column = first; column < end; ++column) {
        uint64_t gene = gene_map ? gene_map[column] : column;
        if (!csc_entries(m, gene, &bad, [&](uint64_t group, I k) {
                ++nnz[group * num_columns + column];
                if constexpr (with_total)
                    total[group * num_columns + column] += static_cast<double>(m.data[k]);
            }))
            return bad;
    }
    return no_position;
}

// Output columns [first, end) of worker t of a team of n in the subset forms: equal chunks of
// the ceiling of num_columns / n columns (64-bit, so that no sum wraps).
inline std::pair<uint64_t, uint64_t> column_chunk(uint64_t num_columns, uint32_t t, uint32_t n) {
    uint64_t chunk = (num_columns + n - 1) / n;
    uint64_t first = std::min<uint64_t>(static_cast<uint64_t>(t) * chunk, num_columns);
    return {first, std::min(first + chunk, num_columns)};
}

}  // namespace tamul::kern::groupstat
