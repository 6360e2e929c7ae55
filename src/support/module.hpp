#pragma once
// Multi-phase module start-up shared by every module.
//
// Creation refuses a second interpreter and returns the module object that already exists in
// this process; execution refuses a second module object, warns when the running interpreter is
// not the one the module was built for, enters the module in sys.modules and then runs the
// module's own steps (binding native entry points, importing what it uses, creating its
// function objects in its declared order). A failure adds the traceback entry
// "init tamul.<level>.<module>" and forgets the module object, so that a later import starts
// again from creation.
//
// Usage, at the end of src/modules/<module>.cpp:
//   static void exec_auxkit(PyObject* module) { ... }   // throws ErrorAlreadySet on failure
//   TAMUL_DEFINE_MODULE(auxkit, exec_auxkit)

#include <string>

#include "support/errors.hpp"
#include "support/function.hpp"
#include "support/python.hpp"

namespace tamul::py {

struct ModuleRecord {
    const char* short_name;  // "auxkit"
    const char* full_name;   // "tamul.x86_64_v2.auxkit"
    void (*exec)(PyObject* module);
    int64_t interpreter_id = -1;
    PyObject* module = nullptr;  // strong; set once execution starts
};

PyObject* module_create(ModuleRecord& record, PyObject* spec);
int module_exec(ModuleRecord& record, PyObject* module);

// module.<name> = import(<module_name>) / module.<name> = import(<module_name>).<attribute>
void import_global(PyObject* module, const char* name, const char* module_name);
void import_global_from(PyObject* module,
                        const char* name,
                        const char* module_name,
                        const char* attribute);

// The module's docstring: TAMUL_DEFINE_MODULE's optional third argument, a one-line text.
constexpr const char* tamul_module_doc() { return nullptr; }
constexpr const char* tamul_module_doc(const char* doc) { return doc; }

}  // namespace tamul::py

// TAMUL_DEFINE_MODULE(ident, exec_fn[, "one-line docstring"])
#define TAMUL_DEFINE_MODULE(ident, exec_fn, ...)                                                 \
    void tamul::py::add_function_traceback(const char* function) noexcept {                     \
        std::string qualified = std::string(TAMUL_MODULE_PATH ".") + function;                  \
        ::tamul::py::add_traceback(qualified.c_str(), "tamul/" TAMUL_LEVEL "/" TAMUL_MODULE, 0); \
    }                                                                                            \
    static ::tamul::py::ModuleRecord tamul_module_record{#ident, TAMUL_MODULE_PATH, exec_fn};   \
    static PyObject* tamul_module_create(PyObject* spec, PyModuleDef*) {                         \
        return ::tamul::py::module_create(tamul_module_record, spec);                            \
    }                                                                                            \
    static int tamul_module_exec(PyObject* m) {                                                  \
        return ::tamul::py::module_exec(tamul_module_record, m);                                 \
    }                                                                                            \
    static PyModuleDef_Slot tamul_module_slots[] = {                                             \
        {Py_mod_create, reinterpret_cast<void*>(&tamul_module_create)},                          \
        {Py_mod_exec, reinterpret_cast<void*>(&tamul_module_exec)},                              \
        {0, nullptr}};                                                                           \
    static PyModuleDef tamul_module_def = {PyModuleDef_HEAD_INIT, #ident,                        \
                                           ::tamul::py::tamul_module_doc(__VA_ARGS__), 0, nullptr,              \
                                           tamul_module_slots, nullptr, nullptr, nullptr};       \
    PyMODINIT_FUNC PyInit_##ident(void) { return PyModuleDef_Init(&tamul_module_def); }
