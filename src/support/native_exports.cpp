/*
 * Publishes a kernel's native function pointers as PyCapsules in its module's native_exports
 * mapping, and binds them back into a KernelEntries struct in importing modules. export_table
 * gives each Export a name, a capsule signature and a variant count; entry_slot maps an (Export,
 * variant) pair to its field in KernelEntries. A variant export is stored under two keys, one by
 * type name and one by index. A binder first looks each variant up by type key, and only for slots
 * still unbound falls back to the index key in a second pass. The capsule name carries the
 * signature, and it must match exactly.
 */
#include "support/native_exports.hpp"

#include <cstring>
#include <type_traits>

#include "support/errors.hpp"

namespace tamul::py {

std::string export_type_key(Export e, int variant) {
    const ExportInfo& info = export_table[static_cast<int>(e)];
    if (info.num_variants == 0) return info.name;
    // The variant must be below num_variants; nothing here checks it. If variant_types[1] were
    // "int64", variant 1 would give name[int64].
    return std::string(info.name) + "[" + info.variant_types[variant] + "]";
}

std::string export_number_key(Export e, int variant) {
    const ExportInfo& info = export_table[static_cast<int>(e)];
    if (info.num_variants == 0) return info.name;
    // The index key spells out the number, e.g. variant 2 gives name[2].
    return std::string(info.name) + "[" + std::to_string(variant) + "]";
}

void** entry_slot(KernelEntries& k, Export e, int variant) {
    // This returns the field's address as void**, so callers read and write every entry as a plain
    // void*.
    auto slot = [](auto& member) { return reinterpret_cast<void**>(&member); };
    switch (e) {
        case Export::norm: return slot(k.norm);
        case Export::random_normal: return slot(k.random_normal);
        case Export::random_uniform: return slot(k.random_uniform);
        case Export::get_thread_offset:
            // Variant 0 selects the int32 field, and any other variant selects the int64 field.
            return variant == 0 ? slot(k.get_thread_offset_int32) : slot(k.get_thread_offset_int64);
        case Export::srand: return slot(k.srand);
        case Export::rand: return slot(k.rand);
        case Export::randint: return slot(k.randint);
        case Export::bin_count_nogil:
            switch (variant) {
                case 0: return slot(k.bin_count_nogil_int32);
                case 1: return slot(k.bin_count_nogil_uint32);
                case 2: return slot(k.bin_count_nogil_int64);
                // The default covers variant 3 and any larger value.
                default: return slot(k.bin_count_nogil_uint64);
            }
        case Export::get_thread_offsets:
            return variant == 0 ? slot(k.get_thread_offsets_int32) : slot(k.get_thread_offsets_int64);
        case Export::sgemm: return slot(k.sgemm);
        case Export::sgemv: return slot(k.sgemv);
        case Export::partial_distances: return slot(k.partial_distances);
        case Export::max_heap_pop: return slot(k.max_heap_pop);
        case Export::max_heap_sort: return slot(k.max_heap_sort);
        case Export::min_heap_pop: return slot(k.min_heap_pop);
        case Export::min_heap_sort: return slot(k.min_heap_sort);
        case Export::max_heap_replace_top: return slot(k.max_heap_replace_top);
        case Export::min_heap_replace_top: return slot(k.min_heap_replace_top);
        // count, like any value outside the listed cases, yields nullptr.
        case Export::count: break;
    }
    return nullptr;
}

void publish_exports(PyObject* module, KernelEntries& entries) {
    // An existing native_exports attribute is reused and added to; only an AttributeError leads to
    // a new dict being created and attached.
    Ref table = Ref::steal(PyObject_GetAttrString(module, "native_exports"));
    if (!table) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw ErrorAlreadySet{};
        PyErr_Clear();
        table = check(PyDict_New());
        check_status(PyObject_SetAttrString(module, "native_exports", table.get()));
    }
    for (int i = 0; i < num_exports; ++i) {
        Export e = static_cast<Export>(i);
        const ExportInfo& info = export_table[i];
        // An export without variants is published as a single entry at variant 0.
        int variants = info.num_variants ? info.num_variants : 1;
        for (int v = 0; v < variants; ++v) {
            void* entry = *entry_slot(entries, e, v);
            // PyCapsule_New refuses a null pointer, so an entry left unset makes publishing fail.
            // The capsule has no destructor and does not own the function.
            Ref capsule = check(PyCapsule_New(entry, info.signature, nullptr));
            Ref type_key = check(PyUnicode_FromString(export_type_key(e, v).c_str()));
            check_status(PyObject_SetItem(table.get(), type_key.get(), capsule.get()));
            // The same capsule object is stored under both the type key and the index key.
            if (info.num_variants) {
                Ref key = check(PyUnicode_FromString(export_number_key(e, v).c_str()));
                check_status(PyObject_SetItem(table.get(), key.get(), capsule.get()));
            }
        }
    }
}

void* bind_capsule(PyObject* table,
                   const char* module_name,
                   const std::string& key,
                   const char* signature,
                   bool required) {
    Ref key_obj = check(PyUnicode_FromString(key.c_str()));
    // PyObject_GetItem accepts any mapping; only KeyError is taken to mean the key is absent.
    Ref capsule = Ref::steal(PyObject_GetItem(table, key_obj.get()));
    if (!capsule) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw ErrorAlreadySet{};
        PyErr_Clear();
        // An optional lookup returns nullptr with no error pending, leaving the slot unbound.
        if (!required) return nullptr;
        raise(PyExc_ImportError, "%.200s does not export expected C function %.200s", module_name,
              key.c_str());
    }
    // An object that is not exactly a capsule is reported with "no capsule" in place of the
    // signature it has.
    const char* found = PyCapsule_CheckExact(capsule.get()) ? PyCapsule_GetName(capsule.get()) : nullptr;
    if (!found || std::strcmp(found, signature) != 0) {
        raise(PyExc_TypeError,
              "C function %.200s.%.200s has wrong signature (expected %.500s, got %.500s)",
              module_name, key.c_str(), signature, found ? found : "no capsule");
    }
    // The pointer is fetched under the name just compared, which already equals the signature.
    void* pointer = PyCapsule_GetPointer(capsule.get(), found);
    if (!pointer) throw ErrorAlreadySet{};
    return pointer;
}

namespace {

// The kernel module is imported, and its native_exports attribute is returned as a new reference.
Ref exports_of(const char* kernel_module) {
    Ref module = check(PyImport_ImportModule(kernel_module));
    return check(PyObject_GetAttrString(module.get(), "native_exports"));
}

}  // namespace

void bind_exports(const char* kernel_module, std::initializer_list<Export> wanted, KernelEntries& entries) {
    // Only a wanted export with variants can leave slots unbound, so only then is the second pass
    // needed.
    bool any_variants = false;
    {
        // The scope releases the first table reference before the table is fetched again below.
        Ref table = exports_of(kernel_module);
        for (Export e : wanted) {
            const ExportInfo& info = export_table[static_cast<int>(e)];
            if (info.num_variants) {
                any_variants = true;
                // Variants are looked up by type key without being required, so an absent one
                // leaves its slot null; an export without variants must exist under its bare name.
                for (int v = 0; v < info.num_variants; ++v)
                    *entry_slot(entries, e, v) = bind_capsule(
                        table.get(), kernel_module, export_type_key(e, v), info.signature, false);
            } else {
                *entry_slot(entries, e, 0) =
                    bind_capsule(table.get(), kernel_module, info.name, info.signature, true);
            }
        }
    }
    if (!any_variants) return;
    // Every variant slot still null is bound by its index key, and this time it is required, so a
    // variant missing under both keys raises ImportError.
    Ref table = exports_of(kernel_module);  // second pass, the kernel module imported afresh
    for (Export e : wanted) {
        const ExportInfo& info = export_table[static_cast<int>(e)];
        for (int v = 0; v < info.num_variants; ++v) {
            void** slot = entry_slot(entries, e, v);
            // Slots bound by type key in the first pass are kept.
            if (*slot) continue;
            *slot = bind_capsule(table.get(), kernel_module, export_number_key(e, v), info.signature,
                                 true);
        }
    }
}

}  // namespace tamul::py
