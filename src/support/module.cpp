/*
 * Implements the create and exec slots that TAMUL_DEFINE_MODULE installs, both working on one
 * static ModuleRecord per module. Creation ties the record to the first interpreter that creates
 * it. For an existing_object record that has already been executed, creation hands back the
 * recorded object; otherwise it builds a new module from the spec's name and copies the spec
 * attributes onto it. Execution records the module before running its steps and forgets it again
 * on failure, so a later import can retry. The import helpers bind another module, or one of its
 * attributes, as a global of the module.
 */
#include "support/module.hpp"

#include <cstdio>

namespace tamul::py {

namespace {

// Copies spec.<from> to module.<to> when present (and, unless `allow_none`, not None).
void copy_spec_attribute(PyObject* spec, PyObject* module, const char* from, const char* to,
                         bool allow_none) {
    // A missing attribute raises AttributeError, and only that case counts as absent; any other
    // error propagates with its exception still pending.
    Ref value = Ref::steal(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw ErrorAlreadySet{};
        PyErr_Clear();
        return;
    }
    // With allow_none false, a None submodule_search_locations leaves __path__ unset, so a module
    // that is not a package gets no __path__.
    if (!allow_none && value.get() == Py_None) return;
    check_status(PyObject_SetAttrString(module, to, value.get()));
}

// The traceback entry "init tamul.<level>.<module>" of a failed execution step.
void add_init_traceback(const ModuleRecord& record) noexcept {
    char entry[128];
    // snprintf truncates at 127 characters plus the terminator, so a very long name shortens the
    // entry instead of overflowing the buffer.
    std::snprintf(entry, sizeof entry, "init %s", record.full_name);
    add_traceback(entry, record.full_name, 0);
}

}  // namespace

PyObject* module_create(ModuleRecord& record, PyObject* spec) {
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    // -1 means no creation has happened yet. The first creation stores the interpreter id, and a
    // creation from any other id fails with ImportError.
    if (record.interpreter_id == -1) {
        record.interpreter_id = id;
    } else if (record.interpreter_id != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (record.module && record.create_again == CreateAgain::existing_object) {
        // The caller gets a new strong reference, while the record keeps its own.
        return Py_NewRef(record.module);
    }
    try {
        Ref name = check(PyObject_GetAttrString(spec, "name"));
        Ref module = check(PyModule_NewObject(name.get()));
        copy_spec_attribute(spec, module.get(), "loader", "__loader__", true);
        copy_spec_attribute(spec, module.get(), "origin", "__file__", true);
        copy_spec_attribute(spec, module.get(), "parent", "__package__", true);
        copy_spec_attribute(spec, module.get(), "submodule_search_locations", "__path__", false);
        return module.release();
    } catch (const ErrorAlreadySet&) {
        return nullptr;
    }
}

int module_exec(ModuleRecord& record, PyObject* module) {
    if (record.module) {
        // Executing the object the record already holds (the existing_object path) succeeds
        // without running the steps again.
        if (record.module == module) return 0;
        // The first module object stays recorded: the function objects and bound entry points
        // were made for it and live as long as the process.
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     record.short_name);
        add_init_traceback(record);
        return -1;
    }
    // The module is recorded before the steps run; the failure path below drops this reference
    // again.
    record.module = Py_NewRef(module);
    try {
        // Py_Version keeps the major version in the top byte and the minor in the next, e.g.
        // 0x030C00F0 gives major 3 and minor 12.
        int major = (Py_Version >> 24) & 0xff, minor = (Py_Version >> 16) & 0xff;
        if (major != PY_MAJOR_VERSION || minor != PY_MINOR_VERSION) {
            // PyErr_WarnFormat returns -1 when a warnings filter turns the warning into an
            // exception, and check_status then throws, failing the execution.
            check_status(PyErr_WarnFormat(
                PyExc_RuntimeWarning, 1,
                "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                PY_MAJOR_VERSION, PY_MINOR_VERSION, record.full_name, "does not match", major,
                minor));
        }
        PyObject* modules = PyImport_GetModuleDict();  // borrowed
        Ref module_name = check(PyModule_GetNameObject(module));
        // PyDict_Contains returns -1 on error, which check_status turns into a throw. An entry
        // under the module's own name is left untouched; otherwise the module is entered under
        // record.full_name.
        int present = PyDict_Contains(modules, module_name.get());
        check_status(present);
        if (!present) check_status(PyDict_SetItemString(modules, record.full_name, module));
        record.exec(module);
        return 0;
    } catch (...) {
        // Any C++ exception becomes the pending Python exception, so the slot can report failure
        // by returning -1.
        set_error_from(std::current_exception());
    }
    add_init_traceback(record);
    // This clears the recorded module and drops its reference, so the next import takes the
    // fresh-creation path again.
    Py_CLEAR(record.module);
    return -1;
}

void import_global(PyObject* module, const char* name, const char* module_name) {
    Ref imported = check(PyImport_ImportModule(module_name));
    check_status(PyObject_SetAttrString(module, name, imported.get()));
}

void import_global_from(PyObject* module,
                        const char* name,
                        const char* module_name,
                        const char* attribute) {
    Ref imported = check(PyImport_ImportModule(module_name));
    Ref value = check(PyObject_GetAttrString(imported.get(), attribute));
    check_status(PyObject_SetAttrString(module, name, value.get()));
}

}  // namespace tamul::py
