#pragma once
// Shared-nearest-neighbour graph with Jaccard weights, from a neighbour matrix.
//
// For a cell i with neighbour list N(i), the shared count s(i, j) is the number of members the
// closed neighbourhoods N(i) + {i} and N(j) + {j} have in common (with repeated entries counted
// by multiplicity). Row i's candidates are every j once per unit of s(i, j): the rows that list
// i, the cells i lists, and for each cell x that i lists the other rows that list x. A row adds
// them up in a table of counts per cell and notes the cells it reaches; a counting pass stores
// each row's number of cells whose count reaches the threshold, and once these are offsets, a
// filling pass visits the same cells in increasing order and writes them with their weights
// s / (2(k + 1) - s). Rows with too many candidates for the table's counts sort their list
// instead, which turns it into runs, one per cell, whose lengths are the shared counts.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <utility>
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

// The same index built by row blocks, each counted and placed by a worker of its own: block b
// counts the entries naming each cell in its own array, the offsets give each block its first
// position within each cell's list (blocks in row order, so a list still holds its rows in
// increasing order), and every block then places its rows. Positions are 32-bit numbers, so
// this takes fewer than 2^32 entries.

// Adds 1 to counts[c] for each entry c of rows [begin, end), in row-major order; returns false
// at the first entry that is not below num_cells.
inline bool count_block(const uint32_t* neighbors,  // in: rows x k
                        uint64_t num_cells, uint64_t k, uint64_t begin, uint64_t end,
                        uint32_t* counts) {  // inout: num_cells
    for (uint64_t e = begin * k; e < end * k; ++e) {
        const uint32_t c = neighbors[e];
        if (c >= num_cells) return false;
        ++counts[c];
    }
    return true;
}

// Turns the counts of num_blocks blocks (block b's at counts + b x num_cells) into each block's
// first position in the list of each cell, and fills indptr (num_cells + 1) with the lists'
// bounds.
// Requires: the counts add up to less than 2^32.
inline void block_offsets(uint32_t* counts, uint64_t num_blocks, uint64_t num_cells,
                          uint64_t* indptr) {  // out
    uint32_t position = 0;
    for (uint64_t c = 0; c < num_cells; ++c) {
        indptr[c] = position;
        for (uint64_t b = 0; b < num_blocks; ++b) {
            const uint32_t count = counts[b * num_cells + c];
            counts[b * num_cells + c] = position;
            position += count;
        }
    }
    indptr[num_cells] = position;
}

// Places rows [begin, end): row i at indices[offsets[c]++] for each entry c.
// Requires: offsets as block_offsets left them for this block.
inline void place_block(const uint32_t* neighbors, uint64_t k, uint64_t begin, uint64_t end,
                        uint32_t* offsets,    // inout: num_cells
                        uint32_t* indices) {  // out
    for (uint64_t i = begin; i < end; ++i)
        for (uint64_t j = 0; j < k; ++j)
            indices[offsets[neighbors[i * k + j]]++] = static_cast<uint32_t>(i);
}

// Rows of the queue ahead of the one being read whose entries are fetched into cache.
inline constexpr uint64_t order_ahead = 8;

// The order in which the passes visit the rows (the result does not depend on it): breadth
// first through the neighbour matrix, from cell 0 and then from each cell not yet reached. A
// row's neighbours come soon after it, and rows close in this order share most of their
// candidates, so the reverse lists and the counts they touch are still in cache.
// Requires: every entry of rows [0, num_cells) below num_cells.
inline void locality_order(const uint32_t* neighbors,  // in: num_cells x k
                           uint64_t num_cells, uint64_t k,
                           uint32_t* order) {  // out: num_cells
    std::vector<uint64_t> reached((num_cells + 63) / 64);
    auto reach = [&](uint64_t c) {
        const uint64_t bit = uint64_t{1} << (c & 63);
        const bool fresh = !(reached[c >> 6] & bit);
        reached[c >> 6] |= bit;
        return fresh;
    };
    uint64_t tail = 0;
    for (uint64_t start = 0; start < num_cells; ++start) {
        if (!reach(start)) continue;
        uint64_t head = tail;
        order[tail++] = static_cast<uint32_t>(start);
        for (; head < tail; ++head) {
            // The queue runs far ahead of its head: fetch the rows a few places on.
            if (head + order_ahead < tail)
                __builtin_prefetch(neighbors + order[head + order_ahead] * k);
            const uint32_t* row = neighbors + order[head] * k;
            for (uint64_t col = 0; col < k; ++col)
                if (reach(row[col])) order[tail++] = row[col];
        }
    }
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

// Rows whose candidate lists are longer than this count their shared neighbours in a 16-bit
// table; longer lists (only hubs listed by thousands of rows, or heavily repeated entries) are
// sorted instead, as no count can then overflow.
inline constexpr uint64_t tally_limit = UINT16_MAX;

// Rows ahead of the current one whose reverse lists are fetched into cache, and rows ahead whose
// reverse-list offsets are: the lists are scattered over the index, and a row reads k + 1 of
// them, so without this the gather waits on memory for most of its time.
inline constexpr uint64_t lists_ahead = 2;
inline constexpr uint64_t offsets_ahead = 4;

// One worker's scratch for both passes.
//
// `shared` holds the running shared count of every cell for the row at hand and is all zeros
// between rows; `touched` lists the cells whose count left zero, in the order they did.
// The filling pass visits them in increasing order through `marks`, a three-level bitmap (a bit
// per cell, per word of cells and per word of words) that is also all zeros between rows, so
// a row costs its candidates and never the number of cells. Rows beyond `tally_limit`
// candidates use the sorted list of `candidates` instead.
struct Scratch {
    std::vector<uint16_t> shared;
    std::vector<uint32_t> touched;
    std::vector<uint64_t> marks[3];
    Candidates candidates;

    Scratch(uint64_t num_cells, uint64_t reserve) : shared(num_cells), candidates(0) {
        touched.reserve(std::min(reserve, tally_limit));
        uint64_t words = num_cells;
        for (auto& level : marks) {
            words = (words + 63) / 64;
            level.assign(words, 0);
        }
    }
};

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

    // Number of candidates of row i: its reverse neighbours, k, and the reverse neighbours of
    // each entry (row i itself included).
    uint64_t candidate_count(uint64_t i) const {
        const uint64_t* rp = reverse->indptr.data();
        const uint32_t* row = neighbors + i * k;
        uint64_t count = rp[i + 1] - rp[i] + k;
        for (uint64_t col = 0; col < k; ++col) count += rp[row[col] + 1] - rp[row[col]];
        return count;
    }

    // Fetches into cache what row i will read: with `lists`, its reverse lists (their offsets
    // must have arrived already for this to pay), otherwise those lists' offsets.
    // Always inlined, as is what calls it: a function that only prefetches counts as free of
    // effects, and the compiler drops its calls.
    [[gnu::always_inline]] void prefetch(uint64_t i, bool lists) const {
        const uint64_t* rp = reverse->indptr.data();
        const uint32_t* ri = reverse->indices.data();
        const uint32_t* row = neighbors + i * k;
        if (!lists) {
            __builtin_prefetch(rp + i);
            for (uint64_t col = 0; col < k; ++col) __builtin_prefetch(rp + row[col]);
            return;
        }
        constexpr uint64_t line = 64 / sizeof(uint32_t);
        for (uint64_t col = 0; col <= k; ++col) {
            const uint64_t x = col < k ? row[col] : i;
            const uint64_t first = rp[x];
            const uint64_t last = rp[x + 1];
            for (uint64_t e = first; e < last; e += line) __builtin_prefetch(ri + e);
            if (last > first) __builtin_prefetch(ri + last - 1);
        }
    }

    // Asks for the offsets and lists of the rows order[begin, end) that the first steps of a
    // pass read before prefetch_ahead reaches them.
    [[gnu::always_inline]] void prefetch_first(const uint32_t* order, uint64_t begin,
                                               uint64_t end) const {
        for (uint64_t q = begin; q < std::min(begin + offsets_ahead, end); ++q)
            prefetch(order[q], false);
        for (uint64_t q = begin; q < std::min(begin + lists_ahead, end); ++q)
            prefetch(order[q], true);
    }

    // Prefetches, at position q of order[.., end), what the rows ahead need by now.
    [[gnu::always_inline]] void prefetch_ahead(const uint32_t* order, uint64_t q,
                                               uint64_t end) const {
        if (q + offsets_ahead < end) prefetch(order[q + offsets_ahead], false);
        if (q + lists_ahead < end) prefetch(order[q + lists_ahead], true);
    }

    // Fills `c` with row i's sorted candidate list: the rows that list i; then, for each entry x
    // of row i in column order, x and the rows other than i that list x.
    void gather(uint64_t i, Candidates& c) const {
        const uint64_t* rp = reverse->indptr.data();
        const uint32_t* ri = reverse->indices.data();
        const uint32_t* row = neighbors + i * k;
        c.grow(candidate_count(i));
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

    // Counts row i's candidates (at most tally_limit of them) in w.shared and lists the cells
    // reached in w.touched; returns how many. Every candidate is counted, the row's own cell
    // from the reverse lists of its entries too; its count is then set to what it is: twice the
    // times the row lists it (0, and so no candidate, when it does not).
    uint64_t tally(uint64_t i, uint64_t count, Scratch& w) const {
        const uint64_t* rp = reverse->indptr.data();
        const uint32_t* ri = reverse->indices.data();
        const uint32_t* row = neighbors + i * k;
        if (w.touched.size() < count) w.touched.resize(count);
        uint16_t* shared = w.shared.data();
        uint32_t* touched = w.touched.data();
        uint64_t num_touched = 0;
        auto add = [&](uint32_t r) {
            const uint16_t s = shared[r];
            touched[num_touched] = r;
            num_touched += s == 0;
            shared[r] = static_cast<uint16_t>(s + 1);
        };
        for (uint64_t e = rp[i]; e < rp[i + 1]; ++e) add(ri[e]);
        uint16_t own = 0;
        for (uint64_t col = 0; col < k; ++col) {
            const uint32_t x = row[col];
            own += x == i;
            add(x);
            for (uint64_t e = rp[x]; e < rp[x + 1]; ++e) add(ri[e]);
        }
        shared[i] = static_cast<uint16_t>(2 * own);
        return num_touched;
    }

    // Smallest count that makes an edge: every candidate has one of at least 1.
    uint32_t threshold() const { return min_shared_neighbors ? min_shared_neighbors : 1; }

    // Number of edges of row i.
    uint64_t count_row(uint64_t i, Scratch& w) const {
        const uint64_t count = candidate_count(i);
        uint64_t kept = 0;
        if (count > tally_limit) {
            gather(i, w.candidates);
            for_each_kept(w.candidates, [&](uint32_t, uint64_t) { ++kept; });
            return kept;
        }
        const uint64_t num_touched = tally(i, count, w);
        const uint32_t least = threshold();
        uint16_t* shared = w.shared.data();
        const uint32_t* touched = w.touched.data();
        for (uint64_t t = 0; t < num_touched; ++t) {
            const uint32_t j = touched[t];
            kept += shared[j] >= least;
            shared[j] = 0;
        }
        return kept;
    }

    // Calls f(j, s) for each edge of row i, in increasing j.
    template <class F>
    void for_each_edge(uint64_t i, Scratch& w, F&& f) const {
        const uint64_t count = candidate_count(i);
        if (count > tally_limit) {
            gather(i, w.candidates);
            for_each_kept(w.candidates, f);
            return;
        }
        const uint64_t num_touched = tally(i, count, w);
        uint64_t* bits = w.marks[0].data();
        uint64_t* words = w.marks[1].data();
        uint64_t* groups = w.marks[2].data();
        const uint32_t* touched = w.touched.data();
        for (uint64_t t = 0; t < num_touched; ++t) {
            const uint32_t j = touched[t];
            bits[j >> 6] |= uint64_t{1} << (j & 63);
            words[j >> 12] |= uint64_t{1} << ((j >> 6) & 63);
            groups[j >> 18] |= uint64_t{1} << ((j >> 12) & 63);
        }
        const uint32_t least = threshold();
        uint16_t* shared = w.shared.data();
        const uint64_t num_groups = w.marks[2].size();
        for (uint64_t a = 0; a < num_groups; ++a) {
            for (uint64_t in_a = groups[a]; in_a; in_a &= in_a - 1) {
                const uint64_t b = a * 64 + static_cast<uint64_t>(std::countr_zero(in_a));
                for (uint64_t in_b = words[b]; in_b; in_b &= in_b - 1) {
                    const uint64_t c = b * 64 + static_cast<uint64_t>(std::countr_zero(in_b));
                    for (uint64_t in_c = bits[c]; in_c; in_c &= in_c - 1) {
                        const auto j = static_cast<uint32_t>(
                            c * 64 + static_cast<uint64_t>(std::countr_zero(in_c)));
                        const uint32_t s = shared[j];
                        shared[j] = 0;
                        if (s >= least) f(j, uint64_t{s});
                    }
                    bits[c] = 0;
                }
                words[b] = 0;
            }
            groups[a] = 0;
        }
    }
};

// Counting pass over the rows order[begin, end): the number of kept candidates of row i goes
// to indptr[row_of(i) + 1].
// Requires: the mapped form's map entries distinct and below the length of indptr minus 1;
// w made for g's number of cells; order's entries distinct cells.
inline void count_rows(const Graph& g, const uint32_t* order, uint64_t begin, uint64_t end,
                       Scratch& w,        // scratch
                       int64_t* indptr) { // out
    g.prefetch_first(order, begin, end);
    for (uint64_t q = begin; q < end; ++q) {
        g.prefetch_ahead(order, q, end);
        const uint64_t i = order[q];
        indptr[g.row_of(i) + 1] = static_cast<int64_t>(g.count_row(i, w));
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

// Filling pass over the rows order[begin, end): the kept candidates of row i, in increasing
// cell order, from indptr[row_of(i)] on.
// Requires: indptr holds the offsets of the counting pass of the same graph; w made for g's
// number of cells; order's entries distinct cells.
inline void fill_rows(const Graph& g, const uint32_t* order, uint64_t begin, uint64_t end,
                      Scratch& w,              // scratch
                      const int64_t* indptr,   // in
                      uint32_t* indices,       // out
                      float* data) {           // out
    const uint64_t twice = 2 * (g.k + 1);
    g.prefetch_first(order, begin, end);
    for (uint64_t q = begin; q < end; ++q) {
        g.prefetch_ahead(order, q, end);
        const uint64_t i = order[q];
        uint64_t pos = static_cast<uint64_t>(indptr[g.row_of(i)]);
        g.for_each_edge(i, w, [&](uint32_t j, uint64_t s) {
            indices[pos] = g.column_of(j);
            data[pos] = jaccard_weight(s, twice);
            ++pos;
        });
    }
}

}  // namespace tamul::kern::snn
