/*
 * Binds vectorcall arguments to parameter slots and chooses element-type variants for the wrappers
 * declared in the header. bind_arguments fills one slot per parameter and raises the interpreter's
 * TypeError texts; choose_variant uses find_argument to peek at deciding arguments without binding
 * them, probes their buffers and keeps the one variant that fits. intern_params must run at
 * start-up before any call, because keyword lookup first compares against the interned names by
 * pointer. The detail helpers build the docstring text and the per-variant dict keys.
 */
#include "support/function.hpp"

namespace tamul::py {

namespace {

// Index of keyword `key` among the parameters, by identity first; -1 when unknown.
int keyword_index(const ParamTable& table, PyObject* key) {
    // Pointer comparison catches interned keyword strings cheaply; an equal string held in another
    // object is found by the text comparison below.
    for (int i = 0; i < table.num_params; ++i)
        if (table.interned[i] == key) return i;
    for (int i = 0; i < table.num_params; ++i) {
        int eq = PyUnicode_CompareWithASCIIString(key, table.names[i]);
        if (eq == 0) return i;
    }
    return -1;
}

void positional_count_error(const ParamTable& table, bool too_many, Py_ssize_t given) {
    bool all_required = table.num_required >= table.num_positional;
    const char* how;
    Py_ssize_t expected;
    // With 3 positional and 1 required, too many gives "at most 3" and too few gives "at least 1";
    // when every positional parameter is required, too many gives "exactly".
    if (table.num_positional == table.num_required || (too_many && all_required)) {
        how = "exactly";
        expected = table.num_positional;
    } else if (too_many) {
        how = "at most";
        expected = table.num_positional;
    } else {
        how = "at least";
        expected = table.num_required;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 table.function, how, expected, expected == 1 ? "" : "s", given);
}

}  // namespace

void intern_params(ParamTable& table) {
    for (int i = 0; i < table.num_params; ++i) {
        if (table.interned[i]) continue;
        PyObject* s = PyUnicode_InternFromString(table.names[i]);
        if (!s) throw ErrorAlreadySet{};
        table.interned[i] = s;  // kept for the life of the process
    }
}

bool bind_arguments(const ParamTable& table,
                    PyObject* const* args,
                    Py_ssize_t nargsf,
                    PyObject* kwnames,
                    PyObject** out) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs > table.num_positional) {
        positional_count_error(table, true, nargs);
        return false;
    }
    // Positional slots are filled before keywords so that a keyword naming one of them is caught
    // as a second value.
    for (int i = 0; i < table.num_params; ++i) out[i] = i < nargs ? args[i] : nullptr;
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", table.function);
                return false;
            }
            int idx = keyword_index(table, key);
            if (idx < 0) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                             table.function, key);
                return false;
            }
            if (out[idx]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                             table.function, key);
                return false;
            }
            // In vectorcall the keyword values follow the positional ones, in kwnames order.
            out[idx] = args[nargs + k];
        }
    }
    for (int i = 0; i < table.num_required; ++i) {
        if (out[i]) continue;
        if (i < table.num_positional) {
            // The count reported as given is the index of the first missing parameter: f(a) with b
            // missing says 1 given.
            positional_count_error(table, false, i);
        } else {
            PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %s", table.function,
                         table.names[i]);
        }
        return false;
    }
    return true;
}

PyObject* find_argument(const ParamTable& table,
                        int index,
                        PyObject* const* args,
                        Py_ssize_t nargsf,
                        PyObject* kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (index < nargs) return args[index];
    if (!kwnames) return nullptr;
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        // Identity comes first, as in keyword_index; the text pass below also checks that the key
        // is a string, since nothing has validated kwnames yet.
        if (key == table.interned[index]) return args[nargs + k];
    }
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, table.names[index]) == 0)
            return args[nargs + k];
    }
    return nullptr;
}

int choose_variant(const ParamTable& table,
                   DispatchRule rule,
                   const Decider* deciders,
                   int num_deciders,
                   const Dtype* signatures,
                   int num_variants,
                   PyObject* const* args,
                   Py_ssize_t nargsf,
                   PyObject* kwnames) {
    // The element type each deciding argument shows; Dtype::none where it tells nothing.
    Dtype shown[16];
    // shown is a fixed array of 16, so larger decider counts are refused before any slot is
    // written.
    if (num_deciders > 16) {
        PyErr_SetString(PyExc_SystemError, "too many deciding parameters");
        return -1;
    }
    for (int d = 0; d < num_deciders; ++d) {
        PyObject* arg = find_argument(table, deciders[d].param, args, nargsf, kwnames);
        // A deciding argument left out fails here, before binding, with a count message about all
        // parameters.
        if (!arg) {
            Py_ssize_t n = table.num_params;
            PyErr_Format(PyExc_TypeError, "Expected at least %zd argument%.1s, got %zd", n,
                         n == 1 ? "" : "s", PyVectorcall_NARGS(nargsf));
            return -1;
        }
        shown[d] = Dtype::none;
        if (arg == Py_None) {
            // None fits the parameter's first element type, or leaves its place open.
            if (rule == DispatchRule::all_must_fit) shown[d] = signatures[d];
            continue;
        }
        Dtype dt;
        int ndim;
        // A non-buffer or a wrong dimension count stays none; an int8 array where every variant
        // wants int32 or int64 also stays none.
        if (!probe_array(arg, &dt, &ndim) || ndim != deciders[d].ndim) continue;
        // An element type that no variant takes here counts as unknown, like a non-array.
        for (int v = 0; v < num_variants; ++v)
            if (dtype_accepts(signatures[v * num_deciders + d], dt)) shown[d] = dt;
    }
    int found = -1, matches = 0;
    for (int v = 0; v < num_variants; ++v) {
        const Dtype* sig = signatures + v * num_deciders;
        bool any_known = false, ok = true;
        for (int d = 0; d < num_deciders && ok; ++d) {
            if (shown[d] == Dtype::none) continue;
            any_known = true;
            ok = dtype_accepts(sig[d], shown[d]);
        }
        if (rule == DispatchRule::all_must_fit)
            for (int d = 0; d < num_deciders; ++d) ok = ok && shown[d] != Dtype::none;
        // any_known stops a call whose places are all open from matching every variant; the first
        // match is kept while counting goes on to spot ambiguity.
        if (ok && any_known) {
            if (matches++ == 0) found = v;
        }
    }
    if (matches == 0) {
        PyErr_SetString(PyExc_TypeError, "No matching signature found");
        return -1;
    }
    if (matches > 1) {
        PyErr_SetString(PyExc_TypeError, "Function call with ambiguous argument types");
        return -1;
    }
    return found;
}

namespace detail {

void add_method(PyObject* module, PyMethodDef* def, PyObject* self) {
    Ref module_name = check(PyModule_GetNameObject(module));
    // The module's name becomes the function's __module__.
    Ref fn = check(PyCMethod_New(def, self, module_name.get(), nullptr));
    check_status(PyObject_SetAttrString(module, def->ml_name, fn.get()));
}

std::string make_docstring(const char* name,
                           const char* const* names,
                           int num_params,
                           int num_positional,
                           int num_required,
                           const char* signature,
                           const char* body) {
    std::string text = name;
    // A given signature replaces the whole parenthesised list, so it must include its own
    // parentheses.
    if (signature) {
        text += signature;
    } else {
        text += '(';
        for (int i = 0; i < num_params; ++i) {
            if (i) text += ", ";
            // The '*' goes before the first keyword-only name: params a, b, c with 2 positional
            // and 1 required give "(a, b=None, *, c=None)".
            if (i == num_positional) text += "*, ";
            text += names[i];
            if (i >= num_required) text += "=None";
        }
        text += ')';
    }
    text += "\n--\n\n";
    if (body) text += body;
    return text;
}

// For an int32 decider and a float64 decider the key is "int|double".
std::string variant_key(const Dtype* sig, int arity) {
    std::string key;
    for (int i = 0; i < arity; ++i) {
        if (i) key += '|';
        key += dtype_key_name(sig[i]);
    }
    return key;
}

}  // namespace detail

}  // namespace tamul::py
