#pragma once
// PaCMAP and LocalMAP functions of the embed module; embed.cpp's start-up calls this.
#include "support/python.hpp"

namespace tamul::embed_module {
// Adds the PaCMAP and LocalMAP function objects to the module being started.
void add_pacmap_functions(PyObject* module);
}  // namespace tamul::embed_module
