// embed: two-dimensional layouts of cells. UMAP membership weights and layout optimisation
// (embed_umap.cpp); PaCMAP and LocalMAP with their pair sampling (embed_pacmap.cpp).

#include "modules/embed_pacmap.hpp"
#include "modules/embed_umap.hpp"
#include "support/module.hpp"
#include "support/native_exports.hpp"

namespace tamul::embed_module {

namespace {

using namespace tamul::py;

// Bound at import and constant afterwards; the functions of both halves call through it for
// the life of the process.
KernelEntries kernel_entries;

void exec_embed(PyObject* module) {
    bind_exports(kernel_module_path,
                 {Export::random_normal, Export::random_uniform, Export::srand, Export::randint,
                  Export::max_heap_sort, Export::max_heap_replace_top},
                 kernel_entries);
    // Creation order: sample_mid_near_pairs, pacmap, localmap, umap_fuzzy_weights, umap_optimize.
    add_pacmap_functions(module, kernel_entries);
    add_umap_functions(module, kernel_entries);
}

}  // namespace

}  // namespace tamul::embed_module

TAMUL_DEFINE_MODULE(embed, tamul::embed_module::exec_embed,
                    "Two-dimensional embeddings of cells: UMAP, PaCMAP and LocalMAP.")
