// tamul._cpu: which instruction-set levels the running CPU can execute.
//
// Importing a module built for a level the CPU lacks can kill the process in a static
// initialiser, so callers ask here first. This file is compiled for the x86-64 baseline and asks
// the CPU the way the compiler's own dispatch does (cpuid plus the OS's register-state support),
// not by flag names, which virtual machines sometimes hide.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

namespace {

struct PyDecref {
    void operator()(PyObject* object) const { Py_DECREF(object); }
};
using PyOwned = std::unique_ptr<PyObject, PyDecref>;

struct LevelProbe {
    const char* name;
    bool (*supported)();
};

// __builtin_cpu_supports takes only a string literal, hence one function per level.
bool supports_x86_64_v2() { return __builtin_cpu_supports("x86-64-v2") != 0; }
bool supports_x86_64_v3() { return __builtin_cpu_supports("x86-64-v3") != 0; }
bool supports_x86_64_v4() { return __builtin_cpu_supports("x86-64-v4") != 0; }

// Lowest level first, as the build's table of levels.
constexpr LevelProbe level_probes[] = {
    {"x86_64_v2", supports_x86_64_v2},
    {"x86_64_v3", supports_x86_64_v3},
    {"x86_64_v4", supports_x86_64_v4},
};

PyObject* supported_levels(PyObject* /*module*/, PyObject* /*unused*/) {
    __builtin_cpu_init();
    PyOwned levels{PyList_New(0)};
    if (!levels) {
        return nullptr;
    }
    for (const LevelProbe& probe : level_probes) {
        if (!probe.supported()) {
            continue;
        }
        PyOwned name{PyUnicode_FromString(probe.name)};
        if (!name || PyList_Append(levels.get(), name.get()) < 0) {
            return nullptr;
        }
    }
    return levels.release();
}

PyMethodDef cpu_methods[] = {
    {"supported_levels", supported_levels, METH_NOARGS,
     "supported_levels()\n--\n\n"
     "Names of the instruction-set levels (x86_64_v2, x86_64_v3, x86_64_v4) that this CPU and\n"
     "operating system can run, lowest first."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot cpu_slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef cpu_module = {
    PyModuleDef_HEAD_INIT,
    "_cpu",
    "Instruction-set levels the running CPU supports; safe to import on any x86-64 CPU.",
    0,
    cpu_methods,
    cpu_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__cpu() { return PyModuleDef_Init(&cpu_module); }
