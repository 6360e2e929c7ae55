// csr_sample_values: values of a CSR matrix at coordinate pairs.

#include "modules/csrkit.hpp"
#include "modules/csrkit_select.hpp"

namespace tamul::csrkit {

namespace {

struct SampleValues {
    static constexpr const char* name = "csr_sample_values";
    static constexpr const char* params[] = {"n_row", "Ap", "Aj", "Ax",         "n_samples",
                                             "Bi",    "Bj", "Bx", "num_threads"};
    // Ap (index type), Ax (values), Bi and Bj (coordinate types).
    static constexpr py::Decider deciders[] = {{1, 1}, {3, 1}, {5, 1}, {6, 1}};
    using variants = Product<IndexTypes, ValueTypes, SelectionTypes, SelectionTypes>;

    template <class I, class V, class R, class C>
    static py::Ref call(py::Args a) {
        return sample_call<kern::csr::SampleMode::scan, I, V, R, C>(a);
    }
};

}  // namespace

void add_csr_sample_values(PyObject* module) { py::add_function<SampleValues>(module); }

}  // namespace tamul::csrkit
