#pragma once
// Python-callable functions: parameter tables, argument binding with the interpreter's
// messages, element-type variants and their dispatch, and the outer wrapper that turns native
// failures into Python exceptions.
//
// A function is described by a struct:
//
//   struct BinCount {
//       static constexpr const char* name = "bin_count";
//       static constexpr const char* params[] = {"arr", "counts", "num_threads"};
//       // Parameters whose element types choose the variant, with their dimension counts.
//       static constexpr Decider deciders[] = {{0, 1}};
//       using variants = Variants<V<int32_t>, V<uint32_t>, V<int64_t>, V<uint64_t>>;
//       template <class T> static Ref call(Args a);
//   };
//
// A function without variants leaves out `deciders` and `variants` and defines a plain
// `static Ref call(Args a)`. Optional members: `num_positional` (parameters after it are
// keyword-only) and `num_required` (parameters from it on may be left out; `call` then sees
// nullptr and applies its own default), `dispatch` (a DispatchRule; all_must_fit by default),
// `doc` (what the function computes, reads, writes, returns and raises: the docstring's body)
// and `signature` (the text signature in parentheses, when the one made from `params` is not
// the right one to show: by default, parameters from `num_required` on show as `=None` and a
// `*` stands before keyword-only ones). The docstring is "name(signature)\n--\n\n" + doc, the
// interpreter's convention, so `inspect.signature` and `help()` read it.
// Module start-up calls `add_function<F>(module)`.

#include <array>
#include <cstddef>
#include <exception>
#include <string>

#include "support/dtype.hpp"
#include "support/errors.hpp"
#include "support/python.hpp"

namespace tamul::py {

// How arguments of element types that no variant takes are judged when choosing a variant.
enum class DispatchRule {
    // Every deciding argument must fit: an unknown element type, a non-array or a wrong
    // dimension count leaves no variant ("No matching signature found").
    all_must_fit,
    // Such an argument, and None, leaves its place open and the others decide alone: several
    // variants left give "Function call with ambiguous argument types", none (or every place
    // open) "No matching signature found".
    unknown_tells_nothing,
};

struct Decider {
    int param;  // index into params
    int ndim;   // dimension count the parameter takes
};

template <class... Ts>
struct V {};  // one variant: element types of the deciding parameters, in decider order
template <class... Vs>
struct Variants {};

// Bound arguments of one call, in parameter order; borrowed; nullptr for a parameter left out.
struct Args {
    PyObject* const* values;
    PyObject* operator[](int i) const { return values[i]; }
};

inline Ref none() { return Ref::borrow(Py_None); }

// Parameter table as the binding code reads it.
struct ParamTable {
    const char* function;
    const char* const* names;
    PyObject** interned;  // filled at module start-up
    int num_params;
    int num_positional;
    int num_required;
};

// Binds vectorcall arguments to `out` (num_params slots). On failure sets TypeError and
// returns false. Checks, in order: too many positional arguments, then each keyword (not a
// string, unknown, given twice), then the first required parameter left out.
bool bind_arguments(const ParamTable& table,
                    PyObject* const* args,
                    Py_ssize_t nargsf,
                    PyObject* kwnames,
                    PyObject** out);

// Finds the argument of parameter `index` by position or keyword; nullptr if not given.
PyObject* find_argument(const ParamTable& table,
                        int index,
                        PyObject* const* args,
                        Py_ssize_t nargsf,
                        PyObject* kwnames);

// Chooses a variant from the deciding arguments' element types. `signatures` holds, for each
// variant, one Dtype per decider. Returns the variant's number, or -1 with TypeError set.
int choose_variant(const ParamTable& table,
                   DispatchRule rule,
                   const Decider* deciders,
                   int num_deciders,
                   const Dtype* signatures,
                   int num_variants,
                   PyObject* const* args,
                   Py_ssize_t nargsf,
                   PyObject* kwnames);

// Adds the traceback entry of a failure in a function of the module being built:
// "tamul.<level>.<module>.<function>" in file "tamul/<level>/<module>". Defined once per
// module by TAMUL_DEFINE_MODULE.
void add_function_traceback(const char* function) noexcept;

// Runs a function body: ErrorAlreadySet and native failures become a NULL return with the
// Python exception set and a traceback entry naming the function.
template <class Body>
PyObject* invoke(const char* function, Body&& body) noexcept {
    try {
        return body().release();
    } catch (...) {
        set_error_from(std::current_exception());
    }
    add_function_traceback(function);
    return nullptr;
}

// Interns the parameter names of a table (module start-up).
void intern_params(ParamTable& table);

namespace detail {

template <class F>
constexpr int num_params = static_cast<int>(std::size(F::params));

template <class F>
constexpr int positional_of() {
    if constexpr (requires { F::num_positional; }) return F::num_positional;
    else return num_params<F>;
}
template <class F>
constexpr int required_of() {
    if constexpr (requires { F::num_required; }) return F::num_required;
    else return num_params<F>;
}

template <class F>
constexpr DispatchRule rule_of() {
    if constexpr (requires { F::dispatch; }) return F::dispatch;
    else return DispatchRule::all_must_fit;
}

template <class F>
struct Table {
    static inline std::array<PyObject*, num_params<F>> interned{};
    static inline ParamTable table{F::name, F::params, interned.data(), num_params<F>,
                                   positional_of<F>(), required_of<F>()};
};

template <class F, class... Ts>
PyObject* variant_entry(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    std::array<PyObject*, num_params<F>> bound{};
    if (!bind_arguments(Table<F>::table, args, nargsf, kwnames, bound.data())) {
        add_function_traceback(F::name);
        return nullptr;
    }
    return invoke(F::name, [&] {
        if constexpr (sizeof...(Ts) == 0) return F::call(Args{bound.data()});
        else return F::template call<Ts...>(Args{bound.data()});
    });
}

using Entry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

template <class F, class List>
struct VariantSet;
template <class F, class... Vs>
struct VariantSet<F, Variants<Vs...>> {
    template <class VV>
    struct One;
    template <class... Ts>
    struct One<V<Ts...>> {
        static constexpr Entry entry = &variant_entry<F, Ts...>;
        static constexpr std::array<Dtype, sizeof...(Ts)> sig{dtype_of<Ts>()...};
    };
    static constexpr int count = sizeof...(Vs);
    static constexpr int arity = static_cast<int>(std::size(F::deciders));
    static inline const std::array<Entry, count> entries{One<Vs>::entry...};
    static inline const std::array<Dtype, count * arity> signatures = [] {
        std::array<Dtype, count * arity> out{};
        int v = 0;
        ((std::copy(One<Vs>::sig.begin(), One<Vs>::sig.end(), out.begin() + arity * v++)), ...);
        return out;
    }();
    static inline std::array<PyMethodDef, count> defs = [] {
        std::array<PyMethodDef, count> out{};
        for (int i = 0; i < count; ++i)
            out[i] = {F::name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entries[i])),
                      METH_FASTCALL | METH_KEYWORDS, nullptr};
        return out;
    }();
};

template <class F>
PyObject* dispatch_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                         PyObject* kwnames) {
    using Set = VariantSet<F, typename F::variants>;
    int v = choose_variant(Table<F>::table, rule_of<F>(), F::deciders, Set::arity, Set::signatures.data(),
                           Set::count, args, nargsf, kwnames);
    if (v < 0) {
        add_function_traceback(F::name);
        return nullptr;
    }
    return Set::entries[v](self, args, nargsf, kwnames);
}

template <class F>
inline PyMethodDef plain_def{F::name,
                             reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                 &variant_entry<F>)),
                             METH_FASTCALL | METH_KEYWORDS, nullptr};
template <class F>
inline PyMethodDef dispatch_def{F::name,
                                reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                    &dispatch_entry<F>)),
                                METH_FASTCALL | METH_KEYWORDS, nullptr};

// The docstring of a function: "name(p, q, *, r=None)\n--\n\n" followed by its body. `names`
// are its parameters; `num_positional` and `num_required` as in ParamTable; `signature`, when
// not null, replaces the parenthesised list made from them.
std::string make_docstring(const char* name,
                           const char* const* names,
                           int num_params,
                           int num_positional,
                           int num_required,
                           const char* signature,
                           const char* body);

template <class F>
const char* docstring_of() {
    static const std::string text = [] {
        const char* signature = nullptr;
        const char* body = nullptr;
        if constexpr (requires { F::signature; }) signature = F::signature;
        if constexpr (requires { F::doc; }) body = F::doc;
        return make_docstring(F::name, F::params, num_params<F>, positional_of<F>(),
                              required_of<F>(), signature, body);
    }();
    return text.c_str();
}

// Creates a function object for `def` and sets it on the module. `self` becomes __self__.
void add_method(PyObject* module, PyMethodDef* def, PyObject* self);

// Key of a variant in its function's table: the element types' C names joined by '|'.
std::string variant_key(const Dtype* sig, int arity);

}  // namespace detail

// Creates the function object(s) of F and sets them as module attributes. A function with
// variants gets one object per variant, kept in a dict keyed by element types that is the
// dispatching object's __self__, and the dispatching object under the function's name.
template <class F>
void add_function(PyObject* module) {
    intern_params(detail::Table<F>::table);
    const char* doc = detail::docstring_of<F>();
    if constexpr (requires { typename F::variants; }) {
        using Set = detail::VariantSet<F, typename F::variants>;
        for (auto& def : Set::defs) def.ml_doc = doc;
        detail::dispatch_def<F>.ml_doc = doc;
        Ref table = check(PyDict_New());
        Ref module_name = check(PyModule_GetNameObject(module));
        for (int i = 0; i < Set::count; ++i) {
            Ref fn = check(PyCMethod_New(&Set::defs[i], nullptr, module_name.get(), nullptr));
            std::string key = detail::variant_key(Set::signatures.data() + i * Set::arity, Set::arity);
            check_status(PyDict_SetItemString(table.get(), key.c_str(), fn.get()));
        }
        detail::add_method(module, &detail::dispatch_def<F>, table.get());
    } else {
        detail::plain_def<F>.ml_doc = doc;
        detail::add_method(module, &detail::plain_def<F>, nullptr);
    }
}

}  // namespace tamul::py
