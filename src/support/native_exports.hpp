#pragma once
// The table of native entry points that auxkit publishes as `native_exports`, and the binding
// of its entries by other modules at import. Exporter and importers share this one table of
// names, signature texts and key formats.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>

#include "kernels/common/native_abi.hpp"
#include "support/python.hpp"

namespace tamul::py {

// In the order auxkit inserts them.
enum class Export : int {
    norm,
    random_normal,
    random_uniform,
    get_thread_offset,
    srand,
    rand,
    randint,
    bin_count_nogil,
    get_thread_offsets,
    sgemm,
    sgemv,
    partial_distances,
    max_heap_pop,
    max_heap_sort,
    min_heap_pop,
    min_heap_sort,
    max_heap_replace_top,
    min_heap_replace_top,
    count
};

struct ExportInfo {
    const char* name;
    const char* signature;  // capsule name; importer and exporter compare it character for character
    int num_variants;       // 0: one entry under the plain name
    const char* variant_types[4];
};

inline constexpr int num_exports = static_cast<int>(Export::count);

inline constexpr ExportInfo export_table[num_exports] = {
    {"norm", "float (tamul::Span<const float>)", 0, {}},
    {"random_normal", "float (uint64_t *)", 0, {}},
    {"random_uniform", "float (uint64_t *)", 0, {}},
    {"get_thread_offset", "tamul::abi::RowRange (tamul::Span<const index>, uint32_t, uint32_t)", 2,
     {"int32", "int64"}},
    {"srand", "uint64_t (uint64_t)", 0, {}},
    {"rand", "uint32_t (uint64_t *)", 0, {}},
    {"randint", "uint32_t (uint32_t, uint64_t *)", 0, {}},
    {"bin_count_nogil", "void (tamul::Span<const integer>, tamul::Span<uint32_t>, uint32_t)", 4,
     {"int32", "uint32", "int64", "uint64"}},
    {"get_thread_offsets", "void (tamul::Span<const index>, uint32_t *, uint32_t)", 2,
     {"int32", "int64"}},
    {"sgemm",
     "void (char, char, int, int, int, float, const float *, int, const float *, int, float, "
     "float *, int)",
     0, {}},
    {"sgemv", "void (char, int, int, float, const float *, int, const float *, int, float, float *, int)",
     0, {}},
    {"partial_distances",
     "void (const float *, const float *, const float *, float *, uint32_t, uint32_t, uint32_t, "
     "uint32_t)",
     0, {}},
    {"max_heap_pop", "void (uint32_t *, float *, uint32_t)", 0, {}},
    {"max_heap_sort", "void (uint32_t *, float *, uint32_t)", 0, {}},
    {"min_heap_pop", "void (uint32_t *, float *, uint32_t)", 0, {}},
    {"min_heap_sort", "void (uint32_t *, float *, uint32_t)", 0, {}},
    {"max_heap_replace_top", "void (uint32_t *, float *, uint32_t, float, uint32_t)", 0, {}},
    {"min_heap_replace_top", "void (uint32_t *, float *, uint32_t, float, uint32_t)", 0, {}},
};

// Keys of a variant: "get_thread_offset[int32]" names the element types, "get_thread_offset[0]"
// numbers the variant. Exports without variants use their plain name.
std::string export_type_key(Export e, int variant);
std::string export_number_key(Export e, int variant);

// Every entry point of the table, typed. An importer fills the ones it binds.
struct KernelEntries {
    abi::norm_fn norm = nullptr;
    abi::random_normal_fn random_normal = nullptr;
    abi::random_uniform_fn random_uniform = nullptr;
    abi::get_thread_offset_fn<int32_t> get_thread_offset_int32 = nullptr;
    abi::get_thread_offset_fn<int64_t> get_thread_offset_int64 = nullptr;
    abi::srand_fn srand = nullptr;
    abi::rand_fn rand = nullptr;
    abi::randint_fn randint = nullptr;
    abi::bin_count_nogil_fn<int32_t> bin_count_nogil_int32 = nullptr;
    abi::bin_count_nogil_fn<uint32_t> bin_count_nogil_uint32 = nullptr;
    abi::bin_count_nogil_fn<int64_t> bin_count_nogil_int64 = nullptr;
    abi::bin_count_nogil_fn<uint64_t> bin_count_nogil_uint64 = nullptr;
    abi::get_thread_offsets_fn<int32_t> get_thread_offsets_int32 = nullptr;
    abi::get_thread_offsets_fn<int64_t> get_thread_offsets_int64 = nullptr;
    abi::sgemm_fn sgemm = nullptr;
    abi::sgemv_fn sgemv = nullptr;
    abi::partial_distances_fn partial_distances = nullptr;
    abi::heap_pop_fn max_heap_pop = nullptr;
    abi::heap_sort_fn max_heap_sort = nullptr;
    abi::heap_pop_fn min_heap_pop = nullptr;
    abi::heap_sort_fn min_heap_sort = nullptr;
    abi::heap_replace_top_fn max_heap_replace_top = nullptr;
    abi::heap_replace_top_fn min_heap_replace_top = nullptr;

    template <class I>
    abi::get_thread_offset_fn<I> get_thread_offset() const {
        if constexpr (sizeof(I) == 4) return get_thread_offset_int32;
        else return get_thread_offset_int64;
    }
    template <class T>
    abi::bin_count_nogil_fn<T> bin_count_nogil() const {
        if constexpr (std::is_same_v<T, int32_t>) return bin_count_nogil_int32;
        else if constexpr (std::is_same_v<T, uint32_t>) return bin_count_nogil_uint32;
        else if constexpr (std::is_same_v<T, int64_t>) return bin_count_nogil_int64;
        else return bin_count_nogil_uint64;
    }
};

// Address of the slot for (export, variant) in `entries`.
void** entry_slot(KernelEntries& entries, Export e, int variant);

// Exporter: sets module.native_exports (reusing an existing dict) and inserts one capsule per
// key, in table order, from the filled `entries`.
void publish_exports(PyObject* module, KernelEntries& entries);

// Importer: binds `wanted` from the kernel module `kernel_module` (full import path) into
// `entries`: plain exports by name; exports with variants in two passes, type-naming keys
// first, numbered keys for the slots still empty. Missing key: ImportError; a different
// signature text: TypeError. Throws ErrorAlreadySet.
void bind_exports(const char* kernel_module, std::initializer_list<Export> wanted, KernelEntries& entries);

// Validates one capsule of a table and returns its pointer (shared with SciPy's BLAS binding).
// Returns nullptr without error when `required` is false and the key is missing.
void* bind_capsule(PyObject* table,
                   const char* module_name,
                   const std::string& key,
                   const char* signature,
                   bool required);

// The kernel module of this level: "tamul.<level>.auxkit".
inline constexpr const char* kernel_module_path = "tamul." TAMUL_LEVEL ".auxkit";

}  // namespace tamul::py
