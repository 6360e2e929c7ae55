#pragma once
// Per-gene statistics for highly-variable-gene selection: exact unsigned 64-bit sums and sums
// of squares (wrapping), entry counts, and sums of clipped counts, over all cells or a subset.
// Each routine works a range of entries, rows, list positions or columns that its caller chose,
// into accumulators its caller owns, so one routine serves the serial form and every worker.
//
// Stored indices (and rows) used as positions are checked where they are used: a routine that
// meets one out of range stops and returns the entry's position (no_position when all were
// valid), and its caller refuses the call before any output is written.

#include <cstdint>

#include "kernels/qc/cellcheck.hpp"
#include "kernels/qc/counts.hpp"

namespace tamul::kern::qc {

// Exact accumulators of one gene's mean and variance: sum and sum of squares of the converted
// values (modulo 2^64) and the number of entries. Kept together so that adding an entry touches
// one place.
struct GeneMoments {
    uint64_t sum = 0;
    uint64_t sum_of_squares = 0;
    uint32_t count = 0;
};

// A gene number: the low 32 bits of the stored index, read as unsigned.
template <class I>
inline uint32_t gene_of(I index) {
    return static_cast<uint32_t>(index);
}

// Adds stored entries [begin, end) (storage order) to the gene accumulators.
// Requires: data and indices at least `end` long; acc num_genes long.
template <class D, class I>
inline uint64_t add_moment_entries(const D* data,
                                   const I* indices,
                                   uint64_t begin,
                                   uint64_t end,
                                   uint32_t num_genes,
                                   GeneMoments* acc) {
    for (uint64_t k = begin; k < end; ++k) {
        uint32_t gene = gene_of(indices[k]);
        if (gene >= num_genes) return k;
        uint64_t v = count64(data[k]);
        GeneMoments& a = acc[gene];
        a.sum += v;
        a.sum_of_squares += v * v;
        a.count += 1;
    }
    return no_position;
}

// Adds every entry of the rows cell_indices[p] for p in [begin, end).
// Requires: every listed row valid in indptr.
template <class D, class I>
inline uint64_t add_moment_rows(const Compressed<D, I>& m,
                                const int64_t* cell_indices,
                                uint64_t begin,
                                uint64_t end,
                                uint32_t num_genes,
                                GeneMoments* acc) {
    for (uint64_t p = begin; p < end; ++p) {
        uint32_t cell = static_cast<uint32_t>(cell_indices[p]);
        uint32_t next = cell + 1;
        uint64_t first = static_cast<uint64_t>(m.indptr[cell]);
        uint64_t stop = static_cast<uint64_t>(m.indptr[next]);
        uint64_t bad = add_moment_entries(m.data, m.indices, first, stop, num_genes, acc);
        if (bad != no_position) return bad;
    }
    return no_position;
}

// Sums of the columns [first, end) of a CSC matrix into sum[g], sum_of_squares[g], count[g];
// with a non-empty cell_mask only the entries of cells whose flag is non-zero (the row index
// taken at its full width). Returns the position of the first entry whose row is not a position
// of cell_mask (nothing of its column is stored), or no_position.
template <class D, class I>
inline uint64_t moment_columns(const Compressed<D, I>& m,
                               const uint8_t* cell_mask,
                               uint64_t mask_size,
                               uint32_t first,
                               uint32_t end,
                               GeneMoments* out) {
    for (uint64_t g = first; g < end; ++g) {
        uint64_t begin = static_cast<uint64_t>(m.indptr[g]);
        uint64_t stop = static_cast<uint64_t>(m.indptr[g + 1]);
        uint64_t s = 0, q = 0;
        uint32_t n = 0;
        if (mask_size == 0) {
            for (uint64_t k = begin; k < stop; ++k) {
                uint64_t v = count64(m.data[k]);
                s += v;
                q += v * v;
            }
            n = static_cast<uint32_t>(stop - begin);
        } else {
            for (uint64_t k = begin; k < stop; ++k) {
                uint64_t cell = position_of(m.indices[k]);
                if (cell >= mask_size) return k;
                if (!cell_mask[cell]) continue;
                uint64_t v = count64(m.data[k]);
                s += v;
                q += v * v;
                n += 1;
            }
        }
        out[g] = {s, q, n};
    }
    return no_position;
}

// ---- Clipped sums ------------------------------------------------------------------------------

// Exact accumulators of one gene's clipped sums: counts above the clip value, and the sum and
// sum of squares of the others (modulo 2^64).
struct GeneClip {
    uint64_t num_out_of_range = 0;
    uint64_t sum = 0;
    uint64_t sum_of_squares = 0;
};

// Adds every entry of row `row` to the gene accumulators by the clipping rule.
template <class D, class I>
inline uint64_t add_clipped_row(const Compressed<D, I>& m,
                                uint64_t row,
                                uint32_t num_genes,
                                const float* clip_val,
                                GeneClip* acc) {
    uint64_t first = static_cast<uint64_t>(m.indptr[row]);
    uint64_t stop = static_cast<uint64_t>(m.indptr[row + 1]);
    for (uint64_t j = first; j < stop; ++j) {
        uint32_t gene = gene_of(m.indices[j]);
        if (gene >= num_genes) return j;
        uint64_t v = count64(m.data[j]);
        GeneClip& a = acc[gene];
        if (above_clip(v, clip_val[gene])) {
            a.num_out_of_range += 1;
        } else {
            a.sum += v;
            a.sum_of_squares += v * v;
        }
    }
    return no_position;
}

// Rows [first, end) of the matrix.
template <class D, class I>
inline uint64_t add_clipped_rows(const Compressed<D, I>& m,
                                 uint64_t first,
                                 uint64_t end,
                                 uint32_t num_genes,
                                 const float* clip_val,
                                 GeneClip* acc) {
    for (uint64_t r = first; r < end; ++r) {
        uint64_t bad = add_clipped_row(m, r, num_genes, clip_val, acc);
        if (bad != no_position) return bad;
    }
    return no_position;
}

// Rows cell_indices[p] for p in [begin, end) (the low 32 bits of each element).
template <class D, class I>
inline uint64_t add_clipped_listed_rows(const Compressed<D, I>& m,
                                        const int64_t* cell_indices,
                                        uint64_t begin,
                                        uint64_t end,
                                        uint32_t num_genes,
                                        const float* clip_val,
                                        GeneClip* acc) {
    for (uint64_t p = begin; p < end; ++p) {
        uint32_t cell = static_cast<uint32_t>(cell_indices[p]);
        uint64_t bad = add_clipped_row(m, cell, num_genes, clip_val, acc);
        if (bad != no_position) return bad;
    }
    return no_position;
}

// Totals of the columns [first, end) of a CSC matrix by the clipping rule against clip_val[g],
// stored (not added) at g; with a non-empty cell_mask only the entries of flagged cells (the
// low 32 bits of the row index). Returns the first entry whose cell is not a position of
// cell_mask, or no_position.
template <class D, class I>
inline uint64_t clipped_columns(const Compressed<D, I>& m,
                                const uint8_t* cell_mask,
                                uint64_t mask_size,
                                const float* clip_val,
                                uint32_t first,
                                uint32_t end,
                                GeneClip* out) {
    for (uint64_t g = first; g < end; ++g) {
        uint64_t begin = static_cast<uint64_t>(m.indptr[g]);
        uint64_t stop = static_cast<uint64_t>(m.indptr[g + 1]);
        float clip = clip_val[g];
        uint64_t n = 0, s = 0, q = 0;
        for (uint64_t j = begin; j < stop; ++j) {
            if (mask_size != 0) {
                uint32_t cell = static_cast<uint32_t>(m.indices[j]);
                if (cell >= mask_size) return j;
                if (!cell_mask[cell]) continue;
            }
            uint64_t v = count64(m.data[j]);
            if (above_clip(v, clip)) {
                n += 1;
            } else {
                s += v;
                q += v * v;
            }
        }
        out[g] = {n, s, q};
    }
    return no_position;
}

}  // namespace tamul::kern::qc
