#pragma once
// Shared-nearest-neighbour graph with Jaccard weights, from a neighbour matrix.
//
// For a cell i with neighbour list N(i), the shared count s(i, j) is the number of members the
// closed neighbourhoods N(i) + {i} and N(j) + {j} have in common (with repeated entries counted
// by multiplicity). Row i's candidate list holds every j once per unit of s(i, j): the rows that
// list i, the cells i lists, and for each cell x that i lists the other rows that list x. Sorted,
// the list turns into runs, one per candidate, whose lengths are the shared counts. A counting
// pass stores each row's number of runs reaching the threshold; once these are offsets, a
// filling pass writes the same runs' cells and weights s / (2(k + 1) - s).

#include <algorithm>
#include <cstdint>
#include <utility>
#include <limits>
#include <vector>

namespace tamul::kern::snn {

// Rows that list each cell, in increasing row order, a row once per time it lists the cell.
struct ReverseIndex {
    std::vector<uint64_t> indptr;   // num_cells + 1
    std::vector<uint32_t> indices;  // num_cells x k
};

// Position (row-major) of the first entry of rows [0, num_cells) that is not below num_cells, or
// UINT64_MAX when every entry is a cell.
inline uint64_t first_entry_out_of_range(const uint32_t* neighbors,  // in: num_cells x k
                                         uint64_t num_cells,
                                         uint64_t k) {
    const uint64_t n = num_cells * k;
    for (uint64_t e = 0; e < n; ++e)
        if (neighbors[e] >= num_cells) return e;
    return std::numeric_limits<uint64_t>::max();
}

// Builds the reverse index by a counting sort over the entries in row-major order.
// Requires: every entry of rows [0, num_cells) below num_cells; num_cells x k >= 1.
inline ReverseIndex reverse_index(const uint32_t* neighbors,  // in: num_cells x k
                                  uint64_t num_cells,
                                  uint64_t k) {
    ReverseIndex r;
    r.indptr.assign(num_cells + 1, 0);
    const uint64_t n = num_cells * k;
    for (uint64_t e = 0; e < n; ++e) ++r.indptr[neighbors[e]];
    uint64_t cumsum = 0;
    for (uint64_t c = 0; c < num_cells; ++c) {
        uint64_t count = r.indptr[c];
        r.indptr[c] = cumsum;
        cumsum += count;
    }
    r.indptr[num_cells] = cumsum;
    r.indices.resize(cumsum);
    for (uint64_t i = 0; i < num_cells; ++i)
        for (uint64_t j = 0; j < k; ++j) {
            uint32_t c = neighbors[i * k + j];
            r.indices[r.indptr[c]++] = static_cast<uint32_t>(i);
        }
    for (uint64_t c = num_cells; c-- > 0;) r.indptr[c + 1] = r.indptr[c];
    r.indptr[0] = 0;
    return r;
}

// One worker's candidate list: `list` holds the row's candidates in its first `size` entries
// (the vectors only grow, so their capacity carries over from row to row and between passes);
// `spare` is the radix sort's second buffer.
struct Candidates {
    std::vector<uint32_t> list;
    std::vector<uint32_t> spare;
    uint64_t size = 0;

    explicit Candidates(uint64_t reserve) {
        list.reserve(reserve);
        spare.reserve(reserve);
    }
    const uint32_t* begin() const { return list.data(); }
    const uint32_t* end() const { return list.data() + size; }
    void grow(uint64_t n) {
        if (list.size() < n) list.resize(n);
    }
};

// Lists shorter than this are sorted by comparisons; longer ones by bytes.
inline constexpr uint64_t radix_threshold = 64;

// Sorts the first n entries of `keys` in ascending order, using `spare` (n entries) as the
// second buffer: least significant digit first, in as few passes of at most 11 bits as numbers
// below `bound` need; a digit that all keys share moves nothing. Each pass counts and moves the
// two halves of its input as two interleaved streams with counters of their own (a digit's
// entries from the first half before those from the second): the lists arrive as sorted runs,
// and a single stream would wait on the same counter from one entry to the next.
inline void sort_cells(uint32_t* keys, uint32_t* spare, uint64_t n, uint64_t bound) {
    if (n < radix_threshold) {
        std::sort(keys, keys + n);
        return;
    }
    uint32_t bits = 1;
    while (bits < 32 && (bound - 1) >> bits) ++bits;
    const uint32_t passes = (bits + 10) / 11;
    const uint32_t width = (bits + passes - 1) / passes;
    const uint32_t mask = (1u << width) - 1;
    const uint32_t buckets = 1u << width;
    const uint64_t half = n / 2;
    uint32_t front[2048];
    uint32_t back[2048];
    uint32_t* from = keys;
    uint32_t* to = spare;
    for (uint32_t p = 0; p < passes; ++p) {
        const uint32_t shift = width * p;
        std::fill_n(front, buckets, 0u);
        std::fill_n(back, buckets, 0u);
        for (uint64_t e = 0; e < half; ++e) {
            ++front[(from[e] >> shift) & mask];
            ++back[(from[half + e] >> shift) & mask];
        }
        if (n % 2) ++back[(from[n - 1] >> shift) & mask];
        const uint32_t first = (from[0] >> shift) & mask;
        if (front[first] + back[first] == n) continue;
        uint32_t total = 0;
        for (uint32_t d = 0; d < buckets; ++d) {
            const uint32_t in_front = front[d];
            const uint32_t in_back = back[d];
            front[d] = total;
            back[d] = total + in_front;
            total += in_front + in_back;
        }
        for (uint64_t e = 0; e < half; ++e) {
            const uint32_t u = from[e];
            const uint32_t v = from[half + e];
            to[front[(u >> shift) & mask]++] = u;
            to[back[(v >> shift) & mask]++] = v;
        }
        if (n % 2) {
            const uint32_t v = from[n - 1];
            to[back[(v >> shift) & mask]++] = v;
        }
        std::swap(from, to);
    }
    if (from != keys) std::copy_n(from, n, keys);
}

// The call's read-only inputs. `map` non-null is the mapped form: cell i owns graph row map[i],
// and an edge to cell j names map[j] (its low 32 bits).
struct Graph {
    const uint32_t* neighbors = nullptr;  // num_cells x k
    uint64_t num_cells = 0;
    uint64_t k = 0;
    const int64_t* map = nullptr;         // num_cells, or null
    const ReverseIndex* reverse = nullptr;
    uint32_t min_shared_neighbors = 0;

    uint64_t row_of(uint64_t i) const { return map ? static_cast<uint64_t>(map[i]) : i; }
    uint32_t column_of(uint32_t j) const {
        return map ? static_cast<uint32_t>(static_cast<uint64_t>(map[j])) : j;
    }

    // Fills `c` with row i's sorted candidate list: the rows that list i; then, for each entry x
    // of row i in column order, x and the rows other than i that list x.
    void gather(uint64_t i, Candidates& c) const {
        const uint64_t* rp = reverse->indptr.data();
        const uint32_t* ri = reverse->indices.data();
        const uint32_t* row = neighbors + i * k;
        uint64_t longest = rp[i + 1] - rp[i] + k;
        for (uint64_t col = 0; col < k; ++col) {
            uint32_t x = row[col];
            longest += rp[x + 1] - rp[x];
            __builtin_prefetch(ri + rp[x]);
        }
        c.grow(longest);
        uint32_t* out = c.list.data();
        out = std::copy(ri + rp[i], ri + rp[i + 1], out);
        for (uint64_t col = 0; col < k; ++col) {
            uint32_t x = row[col];
            *out++ = x;
            for (uint64_t e = rp[x]; e < rp[x + 1]; ++e) {
                uint32_t r = ri[e];
                *out = r;
                out += r != i;
            }
        }
        c.size = static_cast<uint64_t>(out - c.list.data());
        if (c.spare.size() < c.size) c.spare.resize(c.size);
        sort_cells(c.list.data(), c.spare.data(), c.size, num_cells);
    }

    // Calls f(j, s) for each run of the sorted list whose length s reaches the threshold.
    template <class F>
    void for_each_kept(const Candidates& c, F&& f) const {
        const uint32_t* list = c.begin();
        const uint64_t n = c.size;
        uint64_t start = 0;
        while (start < n) {
            uint64_t end = start + 1;
            while (end < n && list[end] == list[start]) ++end;
            uint64_t s = end - start;
            if (s >= min_shared_neighbors) f(list[start], s);
            start = end;
        }
    }
};

// Counting pass over rows [begin, end): the number of kept candidates of row i goes to
// indptr[row_of(i) + 1].
// Requires: the mapped form's map entries distinct and below the length of indptr minus 1.
inline void count_rows(const Graph& g, uint64_t begin, uint64_t end,
                       Candidates& candidates,  // scratch
                       int64_t* indptr) {       // out
    for (uint64_t i = begin; i < end; ++i) {
        g.gather(i, candidates);
        int64_t kept = 0;
        g.for_each_kept(candidates, [&](uint32_t, uint64_t) { ++kept; });
        indptr[g.row_of(i) + 1] = kept;
    }
}

// indptr[0] = 0 and every later entry the sum of the counts up to it; returns the last one.
// Requires: length >= 1.
inline int64_t counts_to_offsets(int64_t* indptr, uint64_t length) {
    indptr[0] = 0;
    for (uint64_t x = 2; x < length; ++x) indptr[x] += indptr[x - 1];
    return indptr[length - 1];
}

// Weight of an edge with shared count s: s / (2(k + 1) - s) in float32. At and above
// s = 2(k + 1) (reachable only through repeated entries) the denominator is 0 or below: +inf.
inline float jaccard_weight(uint64_t s, uint64_t twice_num_neighbors_plus_one) {
    if (s >= twice_num_neighbors_plus_one) return std::numeric_limits<float>::infinity();
    uint32_t difference = static_cast<uint32_t>(twice_num_neighbors_plus_one - s);
    return static_cast<float>(static_cast<uint32_t>(s)) / static_cast<float>(difference);
}

// Filling pass over rows [begin, end): the kept candidates of row i, in increasing cell order,
// from indptr[row_of(i)] on.
// Requires: indptr holds the offsets of the counting pass of the same graph.
inline void fill_rows(const Graph& g, uint64_t begin, uint64_t end,
                      Candidates& candidates,  // scratch
                      const int64_t* indptr,   // in
                      uint32_t* indices,       // out
                      float* data) {           // out
    const uint64_t twice = 2 * (g.k + 1);
    for (uint64_t i = begin; i < end; ++i) {
        g.gather(i, candidates);
        uint64_t pos = static_cast<uint64_t>(indptr[g.row_of(i)]);
        g.for_each_kept(candidates, [&](uint32_t j, uint64_t s) {
            indices[pos] = g.column_of(j);
            data[pos] = jaccard_weight(s, twice);
            ++pos;
        });
    }
}

}  // namespace tamul::kern::snn
