#pragma once
// PaCMAP and LocalMAP functions of the embed module; embed.cpp's start-up calls this.
#include "support/native_exports.hpp"
#include "support/python.hpp"

namespace tamul::embed_module {
// Creates sample_mid_near_pairs, pacmap and localmap, in this order, and stores them in the
// module. `entries` holds the auxkit entry points embed binds at start-up; it lives as long as
// the process and the functions call through it.
void add_pacmap_functions(PyObject* module, const tamul::py::KernelEntries& entries);
}  // namespace tamul::embed_module
