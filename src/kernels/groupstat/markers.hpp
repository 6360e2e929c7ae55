#pragma once
// Marker statistics per cell type and gene: detection rates, fold changes against all other
// cells, threshold candidates, and the Pareto front of the candidates in (rate, fold change).
//
// All arithmetic is single precision in a fixed order, because threshold comparisons at exact
// values follow it: the rate is the count times the rounded reciprocal of the cell type's size
// (not a quotient), and the fold change divides the rounded product rate x background cells by
// the background count. Infinity and NaN are meaningful results (a gene seen only in its own
// cell type, or nowhere) and are compared with IEEE semantics.

#include <cstdint>

namespace tamul::kern::groupstat {

// Inputs of the detection statistics: rows are cell types, columns genes.
struct DetectionCounts {
    const uint32_t* detection_count;  // in: num_cell_types x num_genes
    const uint32_t* total_detection_count;  // in: num_genes (fold changes only)
    const uint32_t* num_cells_per_cell_type;  // in: num_cell_types
    uint32_t total_num_cells;
    uint64_t num_genes;
};

enum class MarkerOutputs { rate, rate_and_fold_change, candidates };

// Writes rows [first, end) of the outputs the form names. Candidates are flagged 1 when both
// values reach their thresholds (inclusive; NaN never passes), 0 otherwise.
// Requires: every output has num_genes columns and at least `end` rows.
template <MarkerOutputs form>
void detection_rows(const DetectionCounts& in,
                    uint64_t first,
                    uint64_t end,
                    float* detection_rate,  // out
                    float* fold_change,  // out (fold-change forms)
                    uint8_t* is_pareto,  // out (candidates)
                    float min_detection_rate,
                    float min_fold_change) {
    const uint64_t n = in.num_genes;
    for (uint64_t row = first; row < end; ++row) {
        const uint32_t num_cells = in.num_cells_per_cell_type[row];
        const float reciprocal = 1.0f / static_cast<float>(num_cells);
        const uint32_t* count = in.detection_count + row * n;
        float* rate = detection_rate + row * n;
        if constexpr (form == MarkerOutputs::rate) {
            for (uint64_t g = 0; g < n; ++g)
                rate[g] = static_cast<float>(count[g]) * reciprocal;
        } else {
            // Unsigned differences: the caller's totals are at least their parts.
            const float background_num_cells = static_cast<float>(in.total_num_cells - num_cells);
            float* fold = fold_change + row * n;
            uint8_t* flag = form == MarkerOutputs::candidates ? is_pareto + row * n : nullptr;
            for (uint64_t g = 0; g < n; ++g) {
                float r = static_cast<float>(count[g]) * reciprocal;
                float background_count =
                    static_cast<float>(in.total_detection_count[g] - count[g]);
                float scaled = r * background_num_cells;
                float f = scaled / background_count;
                rate[g] = r;
                fold[g] = f;
                if constexpr (form == MarkerOutputs::candidates)
                    flag[g] = static_cast<uint8_t>((r >= min_detection_rate) & (f >= min_fold_change));
            }
        }
    }
}

// Serial Pareto sweep of one row: genes in ascending order; a flagged gene is removed by the
// first gene still flagged at that moment that it beats on neither value. Removals made earlier
// in the sweep take part in later decisions.
inline void pareto_row_serial(const float* rate,  // in
                              const float* fold,  // in
                              uint8_t* flags,  // inout
                              uint64_t n) {
    for (uint64_t gene = 0; gene < n; ++gene) {
        if (!flags[gene]) continue;
        const float r = rate[gene], f = fold[gene];
        for (uint64_t other = 0; other < n; ++other) {
            if (other == gene || !flags[other]) continue;
            if (!(r > rate[other]) && !(f > fold[other])) {
                flags[gene] = 0;
                break;
            }
        }
    }
}

// Parallel-form decision of one row: a flagged gene is removed when any gene of the row,
// flagged or not, dominates it (not below on both values, and either a different pair or a
// higher index). Decisions read no flag but the gene's own, so rows may be processed in any
// order and a row's result does not depend on the order of its genes' decisions.
inline void pareto_row_independent(const float* rate,  // in
                                   const float* fold,  // in
                                   uint8_t* flags,  // inout
                                   uint64_t n) {
    for (uint64_t gene = 0; gene < n; ++gene) {
        if (!flags[gene]) continue;
        const float r = rate[gene], f = fold[gene];
        for (uint64_t other = 0; other < n; ++other) {
            if (other == gene) continue;
            const float ro = rate[other], fo = fold[other];
            if (ro >= r && fo >= f && (ro != r || fo != f || other > gene)) {
                flags[gene] = 0;
                break;
            }
        }
    }
}

}  // namespace tamul::kern::groupstat
