#pragma once
// UMAP functions of the embed module; embed.cpp's start-up calls this.
#include "support/native_exports.hpp"
#include "support/python.hpp"

namespace tamul::embed_module {
// Creates umap_fuzzy_weights and umap_optimize, in this order, and stores them in the module.
// `entries` holds the auxkit entry points embed binds at start-up; it lives as long as the
// process and umap_optimize calls through it.
void add_umap_functions(PyObject* module, const tamul::py::KernelEntries& entries);
}  // namespace tamul::embed_module
