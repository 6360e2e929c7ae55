#pragma once
// Pieces of the auxkit module that live in separate source files. Each add_<function> creates
// the function object(s) of one Python-callable function on the module.

#include <cstdint>

#include "kernels/common/span.hpp"
#include "support/python.hpp"

namespace tamul::auxkit {

// Histograms (auxkit_bins.cpp).
void add_bin_count(PyObject* module);
void add_weighted_bin_count(PyObject* module);
template <class T>
void bin_count_nogil(Span<const T> arr, Span<uint32_t> counts, uint32_t num_threads) noexcept;

}  // namespace tamul::auxkit
