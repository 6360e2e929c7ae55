#pragma once
// Multi-phase module start-up shared by every module.
//
// Creation refuses a second interpreter and makes a module object from the import spec;
// execution refuses a second module object, warns when the running interpreter is not the one
// the module was built for, enters the module in sys.modules and then runs the module's own
// steps (binding native entry points, importing what it uses, creating its function objects in
// its declared order). A failure of those steps adds the traceback entry
// "init tamul.<level>.<module>" and forgets the module object, so that a later import starts
// again from creation.
//
// Once a module has been executed, an import that no longer finds it in sys.modules (after
// `del sys.modules[name]`) creates it again. By default that makes a fresh module object, which
// execution refuses with RuntimeError and the same traceback entry, keeping the first object
// recorded: the entry points the module bound and the function objects it made are
// process-wide, so the first object stays the module. The kernel, which every other module
// imports at its own start-up, passes CreateAgain::existing_object instead: creation then hands
// back the object it already has and executing that object does nothing, so its importers
// still import after such a removal.
//
// Usage, at the end of src/modules/<module>.cpp:
//   static void exec_auxkit(PyObject* module) { ... }   // throws ErrorAlreadySet on failure
//   TAMUL_DEFINE_MODULE(auxkit, exec_auxkit)
//   TAMUL_DEFINE_MODULE(auxkit, exec_auxkit, "one-line docstring")
//   TAMUL_DEFINE_MODULE(auxkit, exec_auxkit, "one-line docstring", CreateAgain::existing_object)

#include <string>

#include "support/errors.hpp"
#include "support/function.hpp"
#include "support/python.hpp"

namespace tamul::py {

// What the creation step makes once the module has been executed in this process.
enum class CreateAgain {
    fresh_object,     // a new module object from the import spec; its execution is refused
    existing_object,  // the module object already executed; its execution does nothing
};

struct ModuleRecord {
    const char* short_name;  // "auxkit"
    const char* full_name;   // "tamul.x86_64_v2.auxkit"
    void (*exec)(PyObject* module);
    CreateAgain create_again = CreateAgain::fresh_object;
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

// TAMUL_DEFINE_MODULE's optional arguments: the module's docstring, a one-line text, then
// what a creation after execution makes.
constexpr const char* tamul_module_doc() { return nullptr; }
constexpr const char* tamul_module_doc(const char* doc) { return doc; }
constexpr const char* tamul_module_doc(const char* doc, CreateAgain) { return doc; }
constexpr CreateAgain tamul_module_create_again() { return CreateAgain::fresh_object; }
constexpr CreateAgain tamul_module_create_again(const char*) { return CreateAgain::fresh_object; }
constexpr CreateAgain tamul_module_create_again(const char*, CreateAgain again) { return again; }

}  // namespace tamul::py

// TAMUL_DEFINE_MODULE(ident, exec_fn[, "one-line docstring"[, CreateAgain::existing_object]])
#define TAMUL_DEFINE_MODULE(ident, exec_fn, ...)                                                 \
    void tamul::py::add_function_traceback(const char* function) noexcept {                     \
        std::string qualified = std::string(TAMUL_MODULE_PATH ".") + function;                  \
        ::tamul::py::add_traceback(qualified.c_str(), "tamul/" TAMUL_LEVEL "/" TAMUL_MODULE, 0); \
    }                                                                                            \
    static ::tamul::py::ModuleRecord tamul_module_record{                                        \
        #ident, TAMUL_MODULE_PATH, exec_fn,                                                      \
        ::tamul::py::tamul_module_create_again(__VA_ARGS__)};                                    \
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
    static PyModuleDef tamul_module_def = {                                                      \
        PyModuleDef_HEAD_INIT, #ident, ::tamul::py::tamul_module_doc(__VA_ARGS__), 0, nullptr,   \
        tamul_module_slots, nullptr, nullptr, nullptr};                                          \
    PyMODINIT_FUNC PyInit_##ident(void) { return PyModuleDef_Init(&tamul_module_def); }
