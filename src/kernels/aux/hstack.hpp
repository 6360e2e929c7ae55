#pragma once
// Horizontal stacking of CSR matrices that share their rows: output row i is row i of matrix 0,
// then row i of matrix 1, and so on, with the column indices of matrix j shifted by its column
// offset.

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace tamul::kern::hstack {

// The matrices, as per-matrix element addresses. Borrowed.
template <class W, class I>
struct Matrices {
    const W* const* data;
    const I* const* indices;
    const I* const* indptr;
    const I* offsets;  // offsets[j] is matrix j's column offset; offsets[0] is never read
    uint64_t num_arrays;
};

// First row i in [begin, end) with indptr[i + 1] < indptr[i], or end.
template <class I>
inline uint64_t first_decrease(const I* indptr,  // in: at least end + 1 entries
                               uint64_t begin,
                               uint64_t end) {
    bool bad = false;
    for (uint64_t i = begin; i < end; ++i) bad |= indptr[i + 1] < indptr[i];
    if (!bad) return end;
    for (uint64_t i = begin; i < end; ++i)
        if (indptr[i + 1] < indptr[i]) return i;
    return end;
}

// Length of output row i: the sum of the matrices' row lengths.
// Requires: every matrix's indptr non-decreasing with at least i + 2 entries.
template <class W, class I>
inline I row_length(const Matrices<W, I>& m, uint64_t i) {
    using U = std::make_unsigned_t<I>;
    U n = 0;
    for (uint64_t j = 0; j < m.num_arrays; ++j)
        n += static_cast<U>(m.indptr[j][i + 1]) - static_cast<U>(m.indptr[j][i]);
    return static_cast<I>(n);
}

// Writes output row i at output_offset: each matrix's entries of row i in matrix order, column
// indices of matrix j >= 1 shifted by the low 32 bits of offsets[j] (wrapping in I's width).
// Requires: the output has room for the row from output_offset on.
template <class W, class I>
inline void copy_row(const Matrices<W, I>& m,
                     uint64_t i,
                     W* data,     // out
                     I* indices,  // out
                     uint64_t output_offset) {
    using U = std::make_unsigned_t<I>;
    for (uint64_t j = 0; j < m.num_arrays; ++j) {
        uint64_t start = static_cast<uint64_t>(m.indptr[j][i]);
        uint64_t nnz = static_cast<uint64_t>(m.indptr[j][i + 1] - m.indptr[j][i]);
        if (nnz == 0) continue;
        std::memcpy(data + output_offset, m.data[j] + start, nnz * sizeof(W));
        const I* source = m.indices[j] + start;
        I* target = indices + output_offset;
        if (j == 0) {
            std::memcpy(target, source, nnz * sizeof(I));
        } else {
            U offset = static_cast<U>(static_cast<uint32_t>(m.offsets[j]));
            for (uint64_t k = 0; k < nnz; ++k)
                target[k] = static_cast<I>(static_cast<U>(source[k]) + offset);
        }
        output_offset += nnz;
    }
}

}  // namespace tamul::kern::hstack
