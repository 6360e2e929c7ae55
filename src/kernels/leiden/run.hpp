#pragma once
// One Leiden run: modularity with a resolution parameter, optimised level by level. Each level
// moves single nodes greedily between communities (a first pass in random order, then a FIFO
// queue of revisits), refines every community into well-connected pieces, and aggregates the
// pieces into the nodes of the next level. The run ends when a level's first pass moves
// nothing; it leaves every cell's community identifier (a cell index, not contiguous) in the
// caller's output row.
//
// The run is sequential and shares nothing writable with other runs, so several runs may work
// on one read-only graph at once. What the caller supplies (the check for interruption and the
// progress lines) comes in as a Hooks object:
//   bool stop();                                     asked at the poll points; true ends the run
//   void move_line(uint32_t iteration, uint32_t num_nodes);
//   void refinement_line(uint32_t iteration);
//   void aggregation_line(uint32_t iteration);
// A hook may throw; every work array is owned, so nothing leaks.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "kernels/common/native_abi.hpp"

namespace tamul::kern::leiden {

// auxkit's generator, bound at import.
struct Entries {
    abi::srand_fn srand = nullptr;
    abi::randint_fn randint = nullptr;
};

// A pass asks its hooks whether to stop when its node counter's low 17 bits are all ones.
inline constexpr uint64_t poll_mask = 0x1ffff;

template <class I>
struct Graph {
    const float* data;
    const I* indices;
    const I* indptr;  // num_cells + 1 entries
};

enum class RunStatus : uint8_t {
    completed,    // the output row holds every cell's community identifier
    no_move,      // the first pass of the first level moved no node
    interrupted,  // the hooks asked the run to stop
};

template <class T>
std::unique_ptr<T[]> uninitialised(uint64_t n) {
    return std::make_unique_for_overwrite<T[]>(n);
}
template <class T>
std::unique_ptr<T[]> zeroed(uint64_t n) {
    return std::make_unique<T[]>(n);
}

// Work arrays of one run, each sized once from num_cells (the aggregated graphs when first
// written). After a completed run, community_sizes, original_to_contiguous and
// contiguous_sizes give the final labelling num_cells entries of scratch each.
template <class I>
class Workspace {
public:
    explicit Workspace(uint32_t num_cells)
        : num_cells(num_cells),
          queue_mask(static_cast<uint32_t>(std::bit_ceil(uint64_t{num_cells} + 1) - 1)),
          communities(uninitialised<uint32_t>(num_cells)),
          weighted_degrees(uninitialised<double>(num_cells)),
          community_weights(uninitialised<double>(num_cells)),
          node_order(uninitialised<uint32_t>(num_cells)),
          queue(uninitialised<uint32_t>(uint64_t{queue_mask} + 1)),
          bitset(zeroed<uint64_t>((uint64_t{num_cells} + 63) / 64)),
          accumulator(zeroed<double>(num_cells)),
          refined_community_weights(uninitialised<double>(num_cells)),
          refined_sizes(uninitialised<uint32_t>(num_cells)) {}

    uint32_t* community_sizes() { return node_order.get(); }
    uint32_t* original_to_contiguous() { return queue.get(); }
    uint32_t* contiguous_sizes() { return refined_second.get(); }

    const uint32_t num_cells;
    const uint32_t queue_mask;  // queue size (a power of two above num_cells) minus 1
    std::unique_ptr<uint32_t[]> communities;
    std::unique_ptr<double[]> weighted_degrees;
    std::unique_ptr<double[]> community_weights;
    std::unique_ptr<uint32_t[]> node_order;  // also contiguous_to_original, community_nodes
    std::unique_ptr<uint32_t[]> queue;       // also original_to_contiguous, touched list
    std::unique_ptr<uint64_t[]> bitset;      // queued nodes; touched marks in the aggregation
    std::unique_ptr<double[]> accumulator;   // zero between uses
    std::unique_ptr<double[]> refined_community_weights;
    // Members per refined community: "alone" is a count of 1, not a comparison of weights,
    // which zero or tiny node weights would fool.
    std::unique_ptr<uint32_t[]> refined_sizes;
    std::unique_ptr<uint32_t[]> refined_second;  // refined communities from level 1 on
    std::unique_ptr<uint32_t[]> community_node_indptr;
    // The aggregated graphs, alternating by level parity. Entries hold `capacity` elements and
    // grow on demand up to `bound`, which no graph written into the set can exceed.
    std::unique_ptr<float[]> data_buffer[2];
    std::unique_ptr<I[]> indices_buffer[2];
    std::unique_ptr<I[]> indptr_buffer[2];
    uint64_t capacity[2] = {0, 0};
    uint64_t bound[2] = {0, 0};
};

template <class I, class Hooks>
class Run {
public:
    Run(const Entries& entries, Workspace<I>& ws, Graph<I> graph, Hooks& hooks)
        : entries_(entries), ws_(ws), hooks_(hooks), graph_(graph) {}

    // Requires: the graph passed check_graph for num_cells = ws.num_cells; out holds num_cells
    // entries. From the first refinement on, `out` is working state: it maps every cell to
    // its node of the next level.
    RunStatus run(float resolution, uint64_t seed, uint32_t* out) {
        const uint32_t n = ws_.num_cells;
        uint64_t state = entries_.srand(seed);
        double total_weighted_degree = 0.0;
        for (uint32_t i = 0; i < n; ++i) {
            double k = row_sum(graph_, i);
            ws_.weighted_degrees[i] = k;
            ws_.community_weights[i] = k;
            ws_.communities[i] = i;
            total_weighted_degree += k;
        }
        scaled_resolution_ = static_cast<double>(resolution) / total_weighted_degree;
        uint32_t num_nodes = n;
        iteration_ = 0;
        refined_ = out;
        while (num_nodes > 0) {
            hooks_.move_line(iteration_, num_nodes);
            shuffle(num_nodes, state);
            bool any_moved = false;
            if (!move_phase(num_nodes, any_moved)) return RunStatus::interrupted;
            if (!any_moved) break;
            hooks_.refinement_line(iteration_);
            uint32_t num_refined = 0;
            if (!refine(num_nodes, num_refined)) return RunStatus::interrupted;
            aggregate(num_nodes, num_refined, out);
            num_nodes = num_refined;
            ++iteration_;
        }
        if (iteration_ == 0) return RunStatus::no_move;
        const uint32_t* communities = ws_.communities.get();
        for (uint32_t i = 0; i < n; ++i) out[i] = communities[out[i]];
        return RunStatus::completed;
    }

private:
    static double row_sum(const Graph<I>& g, uint32_t i) {
        uint64_t start = static_cast<uint64_t>(g.indptr[i]);
        uint64_t end = static_cast<uint64_t>(g.indptr[i + 1]);
        // Four lanes: independent additions, combined pairwise.
        double lane[4] = {0.0, 0.0, 0.0, 0.0};
        uint64_t j = start;
        for (; j + 4 <= end; j += 4)
            for (int l = 0; l < 4; ++l) lane[l] += static_cast<double>(g.data[j + l]);
        for (; j < end; ++j) lane[0] += static_cast<double>(g.data[j]);
        return (lane[0] + lane[2]) + (lane[1] + lane[3]);
    }

    // Inside-out shuffle: exactly num_nodes draws, no initial content needed.
    void shuffle(uint32_t num_nodes, uint64_t& state) {
        uint32_t* order = ws_.node_order.get();
        for (uint32_t i = 0; i < num_nodes; ++i) {
            uint32_t j = entries_.randint(i + 1, &state);
            order[i] = order[j];
            order[j] = i;
        }
    }

    // The row of node i; from level 1 on without the self-loop the aggregation put first.
    void row_of(uint32_t i, uint64_t& start, uint64_t& end) const {
        start = static_cast<uint64_t>(graph_.indptr[i]);
        end = static_cast<uint64_t>(graph_.indptr[i + 1]);
        if (iteration_ > 0 && start < end && static_cast<uint64_t>(graph_.indices[start]) == i)
            ++start;
    }

    bool test_bit(uint32_t v) const { return (ws_.bitset[v >> 6] >> (v & 63)) & 1u; }
    void set_bit(uint32_t v) { ws_.bitset[v >> 6] |= uint64_t{1} << (v & 63); }
    void clear_bit(uint32_t v) { ws_.bitset[v >> 6] &= ~(uint64_t{1} << (v & 63)); }

    // Moves node i to the neighbouring community of largest gain, if strictly better than
    // staying; queues its neighbours outside the new community. Returns whether it moved.
    bool evaluate(uint32_t i) {
        const I* indices = graph_.indices;
        const float* data = graph_.data;
        uint32_t* communities = ws_.communities.get();
        double* community_weights = ws_.community_weights.get();
        double* acc = ws_.accumulator.get();
        uint64_t start, end;
        row_of(i, start, end);
        const uint32_t community = communities[i];
        const double weighted_degree = ws_.weighted_degrees[i];
        const double community_weight = community_weights[community];
        for (uint64_t j = start; j < end; ++j) {
            if (j + 16 < end)
                __builtin_prefetch(&communities[static_cast<uint64_t>(indices[j + 16])]);
            acc[communities[static_cast<uint64_t>(indices[j])]] += static_cast<double>(data[j]);
        }
        const double sk = scaled_resolution_ * weighted_degree;
        // Staying, with the node's own weight taken out of its community: one rounding.
        const double base_delta = std::fma(weighted_degree - community_weight, sk, acc[community]);
        acc[community] = 0.0;
        if (start == end) return false;
        double best_delta = base_delta;
        uint32_t new_community = community;
        for (uint64_t j = start; j < end; ++j) {
            uint32_t other = communities[static_cast<uint64_t>(indices[j])];
            double w = acc[other];
            if (w > 0.0) {
                acc[other] = 0.0;
                double delta = std::fma(-sk, community_weights[other], w);
                if (delta > best_delta) {
                    best_delta = delta;
                    new_community = other;
                }
            }
        }
        if (!(best_delta > base_delta)) return false;
        community_weights[new_community] += weighted_degree;
        communities[i] = new_community;
        community_weights[community] -= weighted_degree;
        uint32_t* queue = ws_.queue.get();
        for (uint64_t j = start; j < end; ++j) {
            uint32_t v = static_cast<uint32_t>(indices[j]);
            if (communities[v] != new_community && !test_bit(v)) {
                set_bit(v);
                queue[queue_tail_ & ws_.queue_mask] = v;
                ++queue_tail_;
            }
        }
        return true;
    }

    // Returns false when the hooks stopped the run.
    bool move_phase(uint32_t num_nodes, bool& any_moved) {
        queue_head_ = 0;
        queue_tail_ = 0;
        const uint32_t* order = ws_.node_order.get();
        const I* indptr = graph_.indptr;
        for (uint64_t p = 0; p < num_nodes; ++p) {
            if (p + 24 < num_nodes) __builtin_prefetch(&indptr[order[p + 24]]);
            if (p + 16 < num_nodes) {
                uint32_t ahead = order[p + 16];
                __builtin_prefetch(&ws_.communities[ahead]);
                __builtin_prefetch(&graph_.indices[static_cast<uint64_t>(indptr[ahead])]);
                __builtin_prefetch(&graph_.data[static_cast<uint64_t>(indptr[ahead])]);
            }
            if (p + 8 < num_nodes) __builtin_prefetch(&ws_.weighted_degrees[order[p + 8]]);
            if (evaluate(order[p])) any_moved = true;
            if ((p & poll_mask) == poll_mask && hooks_.stop()) return false;
        }
        if (!any_moved) return true;
        const uint32_t* queue = ws_.queue.get();
        uint64_t taken = 0;
        while (queue_head_ != queue_tail_) {
            uint32_t v = queue[queue_head_ & ws_.queue_mask];
            ++queue_head_;
            clear_bit(v);
            evaluate(v);
            ++taken;
            if ((taken & poll_mask) == poll_mask && hooks_.stop()) return false;
        }
        return true;
    }

    // Splits every community into refined communities by merging single nodes, within their
    // community only, and numbers them in increasing order of founder. Returns false when the
    // hooks stopped the run.
    bool refine(uint32_t num_nodes, uint32_t& num_refined) {
        const I* indices = graph_.indices;
        const float* data = graph_.data;
        const uint32_t* communities = ws_.communities.get();
        const double* weighted_degrees = ws_.weighted_degrees.get();
        uint32_t* refined = refined_;
        double* refined_weights = ws_.refined_community_weights.get();
        uint32_t* refined_sizes = ws_.refined_sizes.get();
        uint32_t* original_to_contiguous = ws_.queue.get();
        uint32_t* contiguous_to_original = ws_.node_order.get();
        double* acc = ws_.accumulator.get();
        for (uint32_t i = 0; i < num_nodes; ++i) {
            refined[i] = i;
            refined_weights[i] = weighted_degrees[i];
            refined_sizes[i] = 1;
        }
        uint32_t count = 0;
        for (uint32_t i = 0; i < num_nodes; ++i) {
            const uint32_t r = refined[i];
            if (refined_sizes[r] != 1) {
                // Joined by an earlier node: it stays and founds its refined community.
                original_to_contiguous[r] = count;
                contiguous_to_original[count] = r;
                ++count;
                continue;
            }
            const uint32_t community = communities[i];
            uint64_t start, end;
            row_of(i, start, end);
            for (uint64_t j = start; j < end; ++j) {
                if (j + 16 < end) __builtin_prefetch(&refined[static_cast<uint64_t>(indices[j + 16])]);
                acc[refined[static_cast<uint64_t>(indices[j])]] += static_cast<double>(data[j]);
            }
            acc[r] = 0.0;
            const double weighted_degree = weighted_degrees[i];
            const double sk = scaled_resolution_ * weighted_degree;
            double best_delta = 0.0;
            uint32_t new_community = r;
            for (uint64_t j = start; j < end; ++j) {
                uint32_t v = static_cast<uint32_t>(indices[j]);
                uint32_t other = refined[v];
                double w = acc[other];
                if (w > 0.0) {
                    acc[other] = 0.0;
                    if (communities[v] == community) {
                        double delta = std::fma(-sk, refined_weights[other], w);
                        if (delta > best_delta) {
                            best_delta = delta;
                            new_community = other;
                        }
                    }
                }
            }
            if (best_delta > 0.0) {
                refined_weights[new_community] += weighted_degree;
                refined[i] = new_community;
                ++refined_sizes[new_community];
                refined_sizes[r] = 0;
            } else {
                original_to_contiguous[r] = count;
                contiguous_to_original[count] = r;
                ++count;
            }
            if ((i & poll_mask) == poll_mask && hooks_.stop()) return false;
        }
        num_refined = count;
        return true;
    }

    // Turns each refined community into a node of the next level and writes the next graph.
    void aggregate(uint32_t num_nodes, uint32_t num_refined, uint32_t* out) {
        const uint32_t n = ws_.num_cells;
        uint32_t* refined = refined_;
        const uint32_t* original_to_contiguous = ws_.queue.get();
        const uint32_t* contiguous_to_original = ws_.node_order.get();
        uint32_t* communities = ws_.communities.get();
        double* weighted_degrees = ws_.weighted_degrees.get();
        const double* refined_weights = ws_.refined_community_weights.get();
        if (iteration_ == 0) ws_.community_node_indptr = uninitialised<uint32_t>(uint64_t{num_refined} + 1);
        uint32_t* block_indptr = ws_.community_node_indptr.get();
        for (uint32_t c = 0; c < num_refined; ++c) block_indptr[c] = 0;
        for (uint32_t i = 0; i < num_nodes; ++i) {
            uint32_t c = original_to_contiguous[refined[i]];
            refined[i] = c;
            ++block_indptr[c];
        }
        // In place: the original of c is never below c.
        for (uint32_t c = 0; c < num_refined; ++c) {
            uint32_t o = contiguous_to_original[c];
            communities[c] = communities[o];
            weighted_degrees[c] = refined_weights[o];
        }
        hooks_.aggregation_line(iteration_);
        if (iteration_ > 0)
            for (uint32_t cell = 0; cell < n; ++cell) out[cell] = refined[out[cell]];
        uint32_t sum = 0;
        for (uint32_t c = 0; c < num_refined; ++c) {
            sum += block_indptr[c];
            block_indptr[c] = sum;
        }
        block_indptr[num_refined] = sum;
        uint32_t* community_nodes = ws_.node_order.get();
        for (uint32_t i = num_nodes; i-- > 0;) community_nodes[--block_indptr[refined[i]]] = i;

        const int set = static_cast<int>(iteration_ & 1);
        if (iteration_ < 2) {
            // Rows hold at most one entry per refined community, and never more entries than
            // the graph they come from; node and edge counts only shrink from level to level,
            // so this bounds every later graph written into the same set. The entries start
            // smaller and grow: aggregated graphs are usually far below the bound, and a run
            // per resolution holds its own sets.
            uint64_t num_edges = static_cast<uint64_t>(graph_.indptr[num_nodes]);
            uint64_t square = uint64_t{num_refined} * num_refined;
            ws_.bound[set] = square < num_edges ? square : num_edges;
            ws_.capacity[set] = std::min(ws_.bound[set], num_edges / 16 + 1024);
            ws_.data_buffer[set] = uninitialised<float>(ws_.capacity[set]);
            ws_.indices_buffer[set] = uninitialised<I>(ws_.capacity[set]);
            ws_.indptr_buffer[set] = uninitialised<I>(uint64_t{num_refined} + 1);
        }
        float* next_data = ws_.data_buffer[set].get();
        I* next_indices = ws_.indices_buffer[set].get();
        I* next_indptr = ws_.indptr_buffer[set].get();
        const I* indptr = graph_.indptr;
        const I* indices = graph_.indices;
        const float* data = graph_.data;
        double* acc = ws_.accumulator.get();
        uint32_t* touched = ws_.queue.get();
        next_indptr[0] = 0;
        uint64_t written = 0;
        for (uint32_t c = 0; c < num_refined; ++c) {
            uint32_t num_touched = 0;
            for (uint32_t b = block_indptr[c]; b < block_indptr[c + 1]; ++b) {
                uint32_t u = community_nodes[b];
                uint64_t start = static_cast<uint64_t>(indptr[u]);
                uint64_t end = static_cast<uint64_t>(indptr[u + 1]);
                if (iteration_ > 0 && start < end && static_cast<uint64_t>(indices[start]) == u) {
                    if (!test_bit(c)) {
                        set_bit(c);
                        touched[num_touched++] = c;
                    }
                    acc[c] += 2.0 * static_cast<double>(data[start]);
                    ++start;
                }
                for (uint64_t j = start; j < end; ++j) {
                    if (j + 16 < end) __builtin_prefetch(&refined[static_cast<uint64_t>(indices[j + 16])]);
                    uint32_t d = refined[static_cast<uint64_t>(indices[j])];
                    if (!test_bit(d)) {
                        set_bit(d);
                        touched[num_touched++] = d;
                    }
                    acc[d] += static_cast<double>(data[j]);
                }
            }
            // The row takes at most one entry per touched refined community.
            if (written + num_touched > ws_.capacity[set]) {
                grow(set, written, written + num_touched);
                next_data = ws_.data_buffer[set].get();
                next_indices = ws_.indices_buffer[set].get();
            }
            double self_loop = 0.5 * acc[c];
            if (self_loop != 0.0) {
                next_indices[written] = static_cast<I>(c);
                next_data[written] = static_cast<float>(self_loop);
                ++written;
            }
            acc[c] = 0.0;
            for (uint32_t t = 0; t < num_touched; ++t) {
                uint32_t d = touched[t];
                clear_bit(d);
                if (d == c) continue;
                next_indices[written] = static_cast<I>(d);
                next_data[written] = static_cast<float>(acc[d]);
                acc[d] = 0.0;
                ++written;
            }
            next_indptr[c + 1] = static_cast<I>(written);
        }
        if (iteration_ == 0) {
            ws_.refined_second = uninitialised<uint32_t>(n);
            refined_ = ws_.refined_second.get();
        }
        graph_ = Graph<I>{next_data, next_indices, next_indptr};
    }

    // Doubles the entries of buffer set `set` (at least to `needed`, at most to its bound),
    // keeping the first `used`.
    void grow(int set, uint64_t used, uint64_t needed) {
        uint64_t capacity = std::max(needed, std::min(ws_.bound[set], 2 * ws_.capacity[set]));
        if (capacity > ws_.bound[set]) throw std::logic_error("aggregated graph past its bound");
        auto data = uninitialised<float>(capacity);
        auto indices = uninitialised<I>(capacity);
        std::copy_n(ws_.data_buffer[set].get(), used, data.get());
        std::copy_n(ws_.indices_buffer[set].get(), used, indices.get());
        ws_.data_buffer[set] = std::move(data);
        ws_.indices_buffer[set] = std::move(indices);
        ws_.capacity[set] = capacity;
    }

    const Entries& entries_;
    Workspace<I>& ws_;
    Hooks& hooks_;
    Graph<I> graph_;  // the graph of the current level
    double scaled_resolution_ = 0.0;
    uint32_t iteration_ = 0;
    uint32_t* refined_ = nullptr;
    uint32_t queue_head_ = 0;
    uint32_t queue_tail_ = 0;
};

}  // namespace tamul::kern::leiden
