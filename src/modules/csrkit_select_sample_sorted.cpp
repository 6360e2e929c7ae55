// csr_sample_values_sorted: values of a CSR matrix at coordinate pairs.

#include "modules/csrkit.hpp"
#include "modules/csrkit_select.hpp"

namespace tamul::csrkit {

namespace {

struct SampleValuesSorted : SampleFunction<kern::csr::SampleMode::sorted, ValueTypes> {
    static constexpr const char* name = "csr_sample_values_sorted";
};

}  // namespace

void add_csr_sample_values_sorted(PyObject* module) {
    py::add_function<SampleValuesSorted>(module);
}

}  // namespace tamul::csrkit
