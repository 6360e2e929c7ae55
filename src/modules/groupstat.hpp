#pragma once
// Pieces of the groupstat module that live in separate source files, and the argument checks
// the aggregation functions share. Each add_<function> creates the function object(s) of one
// Python-callable function; groupstat.cpp calls them in the module's declared order.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kernels/groupstat/aggregate.hpp"
#include "modules/qc.hpp"
#include "support/native_exports.hpp"
#include "support/parallel.hpp"
#include "support/python.hpp"
#include "support/views.hpp"

namespace tamul::groupstat {

using namespace tamul::py;
namespace kg = tamul::kern::groupstat;

// get_thread_offset of both index types, bound from this level's auxkit at start-up.
extern KernelEntries groupstat_kernel;

// CSR aggregation (groupstat_csr.cpp).
void add_groupby_getnnz_csr(PyObject* module);
void add_groupby_getnnz_csr_for_gene_subset(PyObject* module);
void add_groupby_getnnz_and_total_csr_for_gene_subset(PyObject* module);
void add_groupby_sum_csr(PyObject* module);

// CSC aggregation (groupstat_csc.cpp).
void add_groupby_getnnz_csc(PyObject* module);
void add_groupby_getnnz_csc_for_gene_subset(PyObject* module);
void add_groupby_getnnz_and_total_csc_for_gene_subset(PyObject* module);
void add_groupby_sum_csc(PyObject* module);

// Runs body(worker, team) -> first bad position for every worker of a region of `workers`
// (none for 0), with the lock released, and returns the smallest position reported.
template <class Body>
uint64_t run_region(uint32_t workers, Body&& body) {
    if (workers == 0) return kg::no_position;
    std::vector<uint64_t> first_bad(workers, kg::no_position);
    parallel_region(workers, [&](Worker& w) { first_bad[w.index()] = body(w.index(), w.count()); });
    return *std::min_element(first_bad.begin(), first_bad.end());
}

// Refuses an output whose shape is not `rows` x `cols` of the array it must match.
void check_same_shape(const char* name,
                      uint64_t rows,
                      uint64_t cols,
                      const char* other,
                      uint64_t other_rows,
                      uint64_t other_cols);

// Checks a group_ranges layout against a matrix of num_rows rows: group_ends never decreases,
// ends within group_indices, and every cell listed in a run is a row. Returns num_groups.
uint64_t check_group_ranges(const View<const uint32_t>& group_indices,
                            const View<const uint32_t>& group_ends,
                            uint32_t num_rows);

// Refuses a gene_to_column_map entry that is neither -1 nor a column of `output`.
void check_gene_to_column_map(const View<const int32_t>& gene_map,
                              uint64_t num_columns,
                              const char* output);

// Refuses a column_to_gene_map shorter than the output's columns or naming a gene that is not
// a column of the matrix.
void check_column_to_gene_map(const View<const uint32_t>& gene_map,
                              uint64_t num_columns,
                              const char* output,
                              uint32_t num_matrix_columns);

// Refuses the CSC stored entry at `position` whose cell has no group_map entry or whose group
// is not a row of the output (`rows`, named by `output`).
template <class I>
[[noreturn]] void raise_bad_cell(const View<const I>& indices,
                                 uint64_t position,
                                 const View<const int32_t>& group_map,
                                 bool has_missing,
                                 uint64_t rows,
                                 const char* output) {
    uint64_t cell = kg::as_unsigned(indices[position]);
    if (cell >= group_map.size())
        qc::raise_bad_index(indices, position, group_map.size(), "the length of group_map");
    raise(PyExc_ValueError, "group_map[%s] is %s, %sa row of the %s rows of %s (cell of indices[%s])",
          thousands(cell).c_str(), thousands(static_cast<int64_t>(group_map[cell])).c_str(),
          has_missing ? "neither -1 (no group) nor " : "not ", thousands(rows).c_str(), output,
          thousands(position).c_str());
}

}  // namespace tamul::groupstat
