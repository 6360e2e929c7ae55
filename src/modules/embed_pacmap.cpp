#include "modules/embed_pacmap.hpp"

namespace tamul::embed_module {
void add_pacmap_functions(PyObject*, const tamul::py::KernelEntries&) {}
}  // namespace tamul::embed_module
