#pragma once
// Simulated doublets: random pairs of cells (parents) merged into binarised rows. A gene both
// parents hold is kept; a gene one parent holds with a value above 1 is kept; any other gene of
// one parent is kept on a coin flip from a second stream.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <new>

#include "kernels/common/native_abi.hpp"

namespace tamul::kern::doublets {

// The generator entries of auxkit's native exports.
struct RandomOps {
    abi::srand_fn srand = nullptr;
    abi::rand_fn rand = nullptr;
    abi::randint_fn randint = nullptr;
};

// Upper bound of the simulated stored entries: the stored entries of both parents summed over
// all doublets, from the parent draws that simulate_doublets makes with the same seed.
// Requires: indptr holds num_cells + 1 non-decreasing pointers.
template <class I>
uint64_t simulated_max_nnz(const I* indptr,  // in
                           uint64_t num_cells,
                           uint64_t seed,
                           RandomOps random) {
    uint64_t state = random.srand(seed);
    uint32_t bound = static_cast<uint32_t>(num_cells);
    uint64_t max_nnz = 0;
    for (uint64_t d = 0; d < num_cells; ++d) {
        uint32_t cell_i = random.randint(bound, &state);
        uint32_t cell_j = random.randint(bound, &state);
        max_nnz += static_cast<uint64_t>(indptr[cell_i + 1] - indptr[cell_i]) +
                   static_cast<uint64_t>(indptr[cell_j + 1] - indptr[cell_j]);
    }
    return max_nnz;
}

namespace detail {

// Asks for the cache line at p. GCC drops loops of __builtin_prefetch alone, so the
// instruction is spelled out.
inline void prefetch(const void* p) {
#if defined(__x86_64__)
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
    __builtin_prefetch(p);
#endif
}

// Largest table of every cell's bit sets that simulate_doublets makes, unless the matrix it
// reads is larger still.
inline constexpr uint64_t bitset_table_bytes = uint64_t{256} << 20;

// Doublets whose parents are drawn ahead of the one being made.
inline constexpr uint64_t parents_ahead = 8;

// Genes up to which simulate_doublets uses bit sets.
inline constexpr uint64_t bitset_genes = 16384;

// deposit_bytes[m][b]: the bits of b, lowest first, placed at the set bits of m, lowest first.
// 64 KiB, of which a word of coins reads 8 entries.
inline constexpr auto deposit_bytes = [] {
    std::array<std::array<uint8_t, 256>, 256> t{};
    for (unsigned m = 0; m < 256; ++m)
        for (unsigned b = 0; b < 256; ++b) {
            unsigned out = 0, next = 0;
            for (unsigned i = 0; i < 8; ++i)
                if (m >> i & 1) out |= (b >> next++ & 1) << i;
            t[m][b] = static_cast<uint8_t>(out);
        }
    return t;
}();

// The bits of `bits`, lowest first, placed at the set positions of `mask`, lowest first: what
// BMI2's pdep does, a byte of the mask at a time, each byte taking the bits after those of the
// bytes below it. Among the rest of a doublet's work this is as fast as pdep where pdep is
// fast, and far faster where it runs in microcode (AMD's processors before family 0x19).
inline uint64_t deposit(uint64_t bits, uint64_t mask) {
    uint64_t out = 0;
#pragma GCC unroll 8
    for (unsigned k = 0; k < 8; ++k) {
        unsigned used = k ? static_cast<unsigned>(std::popcount(mask << (64 - 8 * k))) : 0;
        uint64_t m = (mask >> (8 * k)) & 255;
        uint64_t b = (bits >> used) & 255;
        out |= static_cast<uint64_t>(deposit_bytes[m][b]) << (8 * k);
    }
    return out;
}

// The coin stream: the lowest bit of each rand output, in draw order, drawn 64 at a time.
// Coins drawn ahead and never used only advance this call's own copy of the stream.
struct CoinBits {
    uint64_t bits = 0;  // the next `left` coins, the next one lowest
    unsigned left = 0;

    // The next n (at most 64) coins, the first one lowest.
    uint64_t take(unsigned n, uint64_t* state, abi::rand_fn rand) {
        if (n == 0) return 0;
        uint64_t out = 0;
        unsigned have = 0;
        if (n > left) {
            out = bits;
            have = left;
            uint64_t drawn = 0;
            for (unsigned b = 0; b < 64; ++b)
                drawn |= static_cast<uint64_t>(rand(state) & 1u) << b;
            bits = drawn;
            left = 64;
        }
        unsigned rest = n - have;
        uint64_t part = rest == 64 ? bits : bits & ((uint64_t{1} << rest) - 1);
        out |= have == 0 ? part : part << have;
        bits = rest == 64 ? 0 : bits >> rest;
        left -= rest;
        return out;
    }
};

}  // namespace detail

// Writes sim_indptr[0, num_cells] and sim_indices[0, nnz).
// The merge of two canonical rows lists their genes in ascending order, and a coin goes to each
// gene of one parent only whose value is at most 1, in that order. So each doublet whose
// parents are canonical rows of genes below detail::bitset_genes is made through bit sets over
// the genes instead (held, and held with a value above 1, per parent): the genes both hold and
// those one holds above 1 are kept, the coin genes get the next coins in ascending gene order,
// and the kept genes are written in ascending order. Same output, without a branch on the data.
// Any other doublet is merged entry by entry from the same streams. The bit sets of every cell
// are made once, in one pass over the matrix, so that a doublet reads a few words per parent
// rather than two rows at random places; without memory for them every doublet is merged.
// Requires: indptr holds num_cells + 1 non-decreasing pointers from 0 or more into data and
// indices; sim_indptr holds num_cells + 1 elements and sim_indices at least
// simulated_max_nnz(indptr, num_cells, seed) elements, a count that I can represent.
template <class D, class I>
void simulate_doublets(const D* data,     // in
                       const I* indices,  // in
                       const I* indptr,   // in
                       I* sim_indices,    // out
                       I* sim_indptr,     // out
                       uint64_t num_cells,
                       uint64_t seed,
                       RandomOps random) {
    uint64_t state = random.srand(seed);
    uint64_t coinflip_state = random.srand(seed + 1);
    detail::CoinBits coins;
    uint32_t bound = static_cast<uint32_t>(num_cells);
    uint64_t nnz = 0;
    sim_indptr[0] = 0;

    // Sets a row's bits in held and above (held with a value above 1), gathered a word at a
    // time in registers; false when the row is not a strictly rising run of genes below `limit`.
    auto mark = [&](uint64_t cell, uint64_t* held, uint64_t* above, uint64_t limit) {
        I p = indptr[cell], end = indptr[cell + 1];
        if (p == end) return true;
        uint64_t g = static_cast<uint64_t>(indices[p]);
        if (g >= limit) return false;
        uint64_t word = g / 64, h = 0, a = 0, previous = g;
        bool rising = true;
        for (;;) {
            uint64_t bit = uint64_t{1} << (g % 64);
            h |= bit;
            a |= data[p] > static_cast<D>(1) ? bit : 0;
            if (++p == end) break;
            g = static_cast<uint64_t>(indices[p]);
            if (g >= limit) return false;
            rising &= g > previous;
            previous = g;
            if (g / 64 != word) {
                held[word] |= h;
                above[word] |= a;
                h = a = 0;
                word = g / 64;
            }
        }
        held[word] |= h;
        above[word] |= a;
        return rising;
    };
    // A doublet merged entry by entry, as the rows stand.
    auto merge = [&](uint32_t cell_i, uint32_t cell_j) {
        auto single_parent = [&](I gene, D value) {
            if (value > static_cast<D>(1) || coins.take(1, &coinflip_state, random.rand))
                sim_indices[nnz++] = gene;
        };
        I i = indptr[cell_i], i_end = indptr[cell_i + 1];
        I j = indptr[cell_j], j_end = indptr[cell_j + 1];
        while (i < i_end && j < j_end) {
            if (indices[i] == indices[j]) {
                sim_indices[nnz++] = indices[i];
                ++i;
                ++j;
            } else if (indices[i] < indices[j]) {
                single_parent(indices[i], data[i]);
                ++i;
            } else {
                single_parent(indices[j], data[j]);
                ++j;
            }
        }
        for (; i < i_end; ++i) single_parent(indices[i], data[i]);
        for (; j < j_end; ++j) single_parent(indices[j], data[j]);
    };
    // A doublet from its parents' bit sets of `words` words.
    auto combine = [&](const uint64_t* h_i, const uint64_t* a_i, const uint64_t* h_j,
                       const uint64_t* a_j, uint64_t words) {
        for (uint64_t w = 0; w < words; ++w) {
            uint64_t both = h_i[w] & h_j[w];
            uint64_t sure = both | (a_i[w] & ~h_j[w]) | (a_j[w] & ~h_i[w]);
            uint64_t coin_genes = (h_i[w] | h_j[w]) & ~sure;
            uint64_t flips = coins.take(static_cast<unsigned>(std::popcount(coin_genes)),
                                        &coinflip_state, random.rand);
            uint64_t kept = sure | detail::deposit(flips, coin_genes);
            for (; kept; kept &= kept - 1)
                sim_indices[nnz++] =
                    static_cast<I>(w * 64 + static_cast<uint64_t>(std::countr_zero(kept)));
        }
    };

    // The parents are drawn a few doublets ahead, and what they are read from is fetched
    // while earlier doublets are made.
    constexpr uint64_t ahead = detail::parents_ahead;
    uint32_t ahead_i[ahead], ahead_j[ahead];
    auto for_each_doublet = [&](auto&& fetch, auto&& make) {
        auto draw = [&](uint64_t d) {
            uint32_t ci = random.randint(bound, &state);
            uint32_t cj = random.randint(bound, &state);
            ahead_i[d % ahead] = ci;
            ahead_j[d % ahead] = cj;
            fetch(ci);
            fetch(cj);
        };
        for (uint64_t d = 0; d < num_cells && d < ahead; ++d) draw(d);
        for (uint64_t d = 0; d < num_cells; ++d) {
            uint32_t cell_i = ahead_i[d % ahead];
            uint32_t cell_j = ahead_j[d % ahead];
            if (d + ahead < num_cells) draw(d + ahead);
            make(cell_i, cell_j);
            sim_indptr[d + 1] = static_cast<I>(nnz);
        }
    };

    // The bit sets of every cell, when they fit, with words per cell up to the highest last gene
    // of a row (the highest gene of canonical rows; a row with a gene beyond is merged).
    I highest = 0;
    for (uint64_t cell = 0; cell < num_cells; ++cell)
        if (indptr[cell + 1] > indptr[cell]) highest = std::max(highest, indices[indptr[cell + 1] - 1]);
    uint64_t words = static_cast<uint64_t>(highest) / 64 + 1;
    std::unique_ptr<uint64_t[]> table;
    std::unique_ptr<bool[]> canonical;
    uint64_t stored = num_cells ? static_cast<uint64_t>(indptr[num_cells] - indptr[0]) : 0;
    uint64_t table_bytes = std::max(detail::bitset_table_bytes, stored * (sizeof(I) + sizeof(D)));
    if (num_cells > 0 && static_cast<uint64_t>(highest) < detail::bitset_genes &&
        num_cells <= table_bytes / (2 * words * sizeof(uint64_t))) {
        table.reset(new (std::nothrow) uint64_t[num_cells * 2 * words]());
        canonical.reset(new (std::nothrow) bool[num_cells]);
    }
    if (table && canonical) {
        for (uint64_t cell = 0; cell < num_cells; ++cell) {
            uint64_t* held = table.get() + cell * 2 * words;
            canonical[cell] = mark(cell, held, held + words, words * 64);
        }
        for_each_doublet(
            [&](uint32_t cell) {
                const uint64_t* held = table.get() + cell * 2 * words;
                for (uint64_t w = 0; w < 2 * words; w += 8) detail::prefetch(held + w);
            },
            [&](uint32_t cell_i, uint32_t cell_j) {
                if (!canonical[cell_i] || !canonical[cell_j]) {
                    merge(cell_i, cell_j);
                    return;
                }
                const uint64_t* bits_i = table.get() + cell_i * 2 * words;
                const uint64_t* bits_j = table.get() + cell_j * 2 * words;
                combine(bits_i, bits_i + words, bits_j, bits_j + words, words);
            });
        return;
    }

    // Otherwise every doublet is merged.
    for_each_doublet(
        [&](uint32_t cell) {
            // Rows of random cells are rarely in cache.
            uint64_t p = static_cast<uint64_t>(indptr[cell]);
            uint64_t end = static_cast<uint64_t>(indptr[cell + 1]);
            constexpr uint64_t line = 64;
            for (uint64_t q = p; q < end; q += line / sizeof(I)) detail::prefetch(indices + q);
            for (uint64_t q = p; q < end; q += line / sizeof(D)) detail::prefetch(data + q);
        },
        merge);
}

}  // namespace tamul::kern::doublets
