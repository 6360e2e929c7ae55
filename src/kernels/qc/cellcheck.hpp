#pragma once
// Per-cell quality control over a cells-by-genes count matrix: totals, stored entries and
// mitochondrial sums per cell (unsigned 32-bit, wrapping), the mitochondrial mask, and the
// MALAT1 presence masks. Each routine works a range of rows (CSR) or columns (CSC) that its
// caller chose, so one routine serves the serial form (all rows) and each worker of a region.
//
// Stored indices used as positions are checked where they are used: a routine that meets one
// out of range stops and returns the entry's position (no_position when all were valid), and
// its caller refuses the call.

#include <cstdint>
#include <type_traits>

#include "kernels/qc/counts.hpp"

namespace tamul::kern::qc {

// The three arrays of a CSR or CSC matrix. Rows (columns) are [indptr[k], indptr[k + 1]).
template <class D, class I>
struct Compressed {
    const D* data;
    const I* indices;
    const I* indptr;
};

// A stored index as an unsigned position (a negative index becomes too large for any array).
template <class I>
inline uint64_t position_of(I index) {
    return static_cast<uint64_t>(static_cast<int64_t>(index));
}

// The mitochondrial genes of a call: a byte per gene (non-zero = mitochondrial) and the
// ascending list of their numbers, for searching sorted rows.
struct GeneSet {
    const uint8_t* flags;
    uint64_t size;  // number of genes
    const uint64_t* list;
    uint64_t list_size;
};

// Writes the numbers of the set flags, ascending; returns how many there are. With list
// nullptr only counts.
inline uint64_t list_gene_flags(const uint8_t* flags, uint64_t n, uint64_t* list) {
    uint64_t count = 0;
    for (uint64_t g = 0; g < n; ++g) {
        if (!flags[g]) continue;
        if (list) list[count] = g;
        ++count;
    }
    return count;
}

// Searching a sorted row for each listed gene beats looking up every entry when the row holds
// many entries per listed gene (a search costs a few dozen cycles, a lookup a few).
inline constexpr uint64_t entries_per_search = 32;

// Sum (modulo 2^32) of the converted counts of a run of floats, in a loop the compiler
// vectorises. Returns false, with no meaningful sum, when a value is not in [0, 2^31): NaN,
// negative or large values then take count32's general conversion.
template <class F>
inline bool plain_float_sum(const F* d, uint64_t n, uint32_t* sum) {
    constexpr F half = F(2147483648.0);
    uint32_t t = 0;
    int plain = 1;
    for (uint64_t k = 0; k < n; ++k) {
        F x = d[k];
        plain &= (x >= F(0)) & (x < half);
        F y = x > F(0) ? x : F(0);
        y = y < half ? y : F(0);  // keeps the conversion below defined
        t += static_cast<uint32_t>(static_cast<int32_t>(y));
    }
    *sum = t;
    return plain != 0;
}

// Whether a run of indices never decreases. Blocks are tested branch-free (vectorised), so an
// unsorted run is usually told apart within its first block.
template <class I>
inline bool ascending(const I* x, uint64_t n) {
    constexpr uint64_t block = 64;
    for (uint64_t b = 1; b < n; b += block) {
        uint64_t e = b + block < n ? b + block : n;
        int ok = 1;
        for (uint64_t k = b; k < e; ++k)
            ok &= x[k - 1] <= x[k];
        if (!ok) return false;
    }
    return true;
}

// Sums of row r: row_sum over every stored count, mt_sum over those of mitochondrial genes.
// Returns the position of the first entry whose column is not below mt_genes.size, or
// no_position. The sums are the same whichever of the ways below finds the mitochondrial
// entries: exact modular sums of the same terms.
template <class D, class I>
inline uint64_t row_sums(const Compressed<D, I>& m,
                         const GeneSet& mt_genes,  // in
                         uint64_t r,
                         uint32_t* row_sum,
                         uint32_t* mt_sum) {
    const D* data = m.data;
    const I* indices = m.indices;
    const uint64_t num_genes = mt_genes.size;
    uint64_t begin = static_cast<uint64_t>(m.indptr[r]);
    uint64_t end = static_cast<uint64_t>(m.indptr[r + 1]);
    uint64_t n = end - begin;
    uint32_t total = 0, mt = 0;
    if (n != 0 && mt_genes.list_size * entries_per_search <= n && ascending(indices + begin, n) &&
        indices[begin] >= 0 && position_of(indices[end - 1]) < num_genes) {
        // A sorted row whose indices all lie in [0, num_genes). The total in a vectorised
        // pass (float conversion is costly, hence its own plain pass), then a search per
        // listed gene, converting only the mitochondrial counts.
        if constexpr (std::is_floating_point_v<D>) {
            if (!plain_float_sum(data + begin, n, &total)) {
                total = 0;
                for (uint64_t j = begin; j < end; ++j)
                    total += count32(data[j]);
            }
        } else {
            for (uint64_t j = begin; j < end; ++j)
                total += count32(data[j]);
        }
        const I* p = indices + begin;
        const I* stop = indices + end;
        for (uint64_t k = 0; k < mt_genes.list_size && p != stop; ++k) {
            int64_t gene = static_cast<int64_t>(mt_genes.list[k]);
            // First position not below gene (the row ascends; genes are listed ascending).
            uint64_t count = static_cast<uint64_t>(stop - p);
            while (count > 0) {
                uint64_t step = count / 2;
                if (static_cast<int64_t>(p[step]) < gene) {
                    p += step + 1;
                    count -= step + 1;
                } else {
                    count = step;
                }
            }
            for (; p != stop && static_cast<int64_t>(*p) == gene; ++p)
                mt += count32(data[p - indices]);
        }
    } else {
        // One pass over the entries, with a lookup per entry.
        const uint8_t* flags = mt_genes.flags;
        for (uint64_t j = begin; j < end; ++j) {
            uint64_t gene = position_of(indices[j]);
            if (gene >= num_genes) return j;
            uint32_t v = count32(data[j]);
            total += v;
            mt += v & (0u - static_cast<uint32_t>(flags[gene] != 0));
        }
    }
    *row_sum = total;
    *mt_sum = mt;
    return no_position;
}

// Metrics of rows [first, end). Stops at the first row with a bad column index and returns
// that entry's position (rows before it are written).
// Requires: indptr valid over [first, end], outputs at least `end` long.
template <class D, class I>
inline uint64_t metrics_csr_rows(const Compressed<D, I>& m,
                                 const GeneSet& mt_genes,  // in
                                 uint32_t first,
                                 uint32_t end,
                                 uint32_t* num_counts,          // out
                                 uint32_t* num_genes_per_cell,  // out
                                 float* mito_fraction) {        // out
    for (uint64_t r = first; r < end; ++r) {
        uint32_t total = 0, mt = 0;
        uint64_t bad = row_sums(m, mt_genes, r, &total, &mt);
        if (bad != no_position) return bad;
        num_counts[r] = total;
        uint64_t entries =
            static_cast<uint64_t>(m.indptr[r + 1]) - static_cast<uint64_t>(m.indptr[r]);
        num_genes_per_cell[r] = static_cast<uint32_t>(entries);
        mito_fraction[r] = qc::mito_fraction(mt, total);
    }
    return no_position;
}

// Mitochondrial mask of rows [first, end); as metrics_csr_rows.
template <class D, class I>
inline uint64_t mito_mask_csr_rows(const Compressed<D, I>& m,
                                   const GeneSet& mt_genes,  // in
                                   float max_mito_fraction,
                                   uint32_t first,
                                   uint32_t end,
                                   uint8_t* mito_mask) {  // out
    for (uint64_t r = first; r < end; ++r) {
        uint32_t total = 0, mt = 0;
        uint64_t bad = row_sums(m, mt_genes, r, &total, &mt);
        if (bad != no_position) return bad;
        mito_mask[r] = mito_pass(mt, total, max_mito_fraction);
    }
    return no_position;
}

// Sums of one cell, kept together so that adding an entry touches one place.
struct CellSums {
    uint32_t row_sum = 0;
    uint32_t mt_sum = 0;
    uint32_t entries = 0;
};

// Adds the counts of columns [first, end) into per-cell sums (entries only when
// count_entries). Returns the position of the first entry whose row is not below num_cells
// (adding stops there), or no_position.
// Requires: indptr valid over [first, end], mt_genes at least `end` long, sums num_cells long.
template <bool count_entries, class D, class I>
inline uint64_t add_csc_columns(const Compressed<D, I>& m,
                                const uint8_t* mt_genes,  // in
                                uint32_t first,
                                uint32_t end,
                                uint64_t num_cells,
                                CellSums* sums)  // inout: num_cells
{
    for (uint64_t g = first; g < end; ++g) {
        uint64_t begin = static_cast<uint64_t>(m.indptr[g]);
        uint64_t stop = static_cast<uint64_t>(m.indptr[g + 1]);
        uint32_t mitochondrial = mt_genes[g] != 0 ? ~0u : 0u;
        for (uint64_t j = begin; j < stop; ++j) {
            uint64_t cell = position_of(m.indices[j]);
            if (cell >= num_cells) return j;
            uint32_t v = count32(m.data[j]);
            CellSums& s = sums[cell];
            s.row_sum += v;
            s.mt_sum += v & mitochondrial;
            if constexpr (count_entries) s.entries += 1;
        }
    }
    return no_position;
}

// Sums of cell c over the per-thread tables, added in table order (modulo 2^32).
inline CellSums table_total(const CellSums* const* tables, uint32_t num_tables, uint64_t c) {
    CellSums t;
    for (uint32_t k = 0; k < num_tables; ++k) {
        t.row_sum += tables[k][c].row_sum;
        t.mt_sum += tables[k][c].mt_sum;
        t.entries += tables[k][c].entries;
    }
    return t;
}

// Writes the metrics of cells [first, end) from the per-thread tables.
inline void metrics_from_tables(const CellSums* const* tables,
                                uint32_t num_tables,
                                uint64_t first,
                                uint64_t end,
                                uint32_t* num_counts,          // out
                                uint32_t* num_genes_per_cell,  // out
                                float* mito_fraction) {        // out
    for (uint64_t c = first; c < end; ++c) {
        CellSums t = table_total(tables, num_tables, c);
        num_counts[c] = t.row_sum;
        num_genes_per_cell[c] = t.entries;
        mito_fraction[c] = qc::mito_fraction(t.mt_sum, t.row_sum);
    }
}

// Writes the mask of cells [first, end) from the per-thread tables.
inline void mito_mask_from_tables(const CellSums* const* tables,
                                  uint32_t num_tables,
                                  float max_mito_fraction,
                                  uint64_t first,
                                  uint64_t end,
                                  uint8_t* mito_mask) {  // out
    for (uint64_t c = first; c < end; ++c) {
        CellSums t = table_total(tables, num_tables, c);
        mito_mask[c] = mito_pass(t.mt_sum, t.row_sum, max_mito_fraction);
    }
}

// ---- MALAT1 masks ------------------------------------------------------------------------------

// Binary search (lower bound) in each row of [first, end); on an unsorted row the result is
// what the halving gives. Requires: indptr valid over [first, end].
template <class I>
inline void malat1_search_rows(const I* indices,
                               const I* indptr,
                               I malat1_index,
                               uint32_t first,
                               uint32_t end,
                               uint8_t* mask) {
    for (uint64_t row = first; row < end; ++row) {
        I start = indptr[row];
        I stop = indptr[row + 1];
        I p = start;
        I n = stop - start;
        while (n > 0) {
            I h = n / 2;
            if (indices[p + h] < malat1_index) {
                p = p + h + 1;
                n = n - h - 1;
            } else {
                n = h;
            }
        }
        mask[row] = (p != stop && indices[p] == malat1_index) ? 1 : 0;
    }
}

// Linear scan of each row of [first, end), stopping at the first hit.
template <class I>
inline void malat1_scan_rows(const I* indices,
                             const I* indptr,
                             I malat1_index,
                             uint32_t first,
                             uint32_t end,
                             uint8_t* mask) {
    for (uint64_t row = first; row < end; ++row) {
        uint8_t found = 0;
        for (I j = indptr[row], stop = indptr[row + 1]; j < stop; ++j) {
            if (indices[j] == malat1_index) {
                found = 1;
                break;
            }
        }
        mask[row] = found;
    }
}

// What the checking scan learns of the rows' order: canonical when every row is strictly
// increasing, sorted when no row decreases. Neighbours in different rows are never compared.
struct RowOrder {
    bool canonical = true;
    bool sorted = true;
};

// Scan of every entry of rows [first, end), also finding the order of the rows.
template <class I>
inline RowOrder malat1_check_rows(const I* indices,
                                  const I* indptr,
                                  I malat1_index,
                                  uint32_t first,
                                  uint32_t end,
                                  uint8_t* mask) {
    bool strictly = true, nondecreasing = true;
    for (uint64_t row = first; row < end; ++row) {
        I start = indptr[row];
        I stop = indptr[row + 1];
        uint8_t found = 0;
        if (start < stop) {
            found = indices[start] == malat1_index;
            for (I j = start + 1; j < stop; ++j) {
                I prev = indices[j - 1];
                I next = indices[j];
                strictly &= prev < next;
                nondecreasing &= prev <= next;
                found |= next == malat1_index;
            }
        }
        mask[row] = found;
    }
    return {strictly, nondecreasing};
}

}  // namespace tamul::kern::qc
