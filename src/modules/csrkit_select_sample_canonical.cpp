// csr_sample_values_canonical: values of a CSR matrix at coordinate pairs.

#include "modules/csrkit.hpp"
#include "modules/csrkit_select.hpp"

namespace tamul::csrkit {

namespace {

struct SampleValuesCanonical : SampleFunction<kern::csr::SampleMode::canonical, WordTypes> {
    static constexpr const char* name = "csr_sample_values_canonical";
};

}  // namespace

void add_csr_sample_values_canonical(PyObject* module) {
    py::add_function<SampleValuesCanonical>(module);
}

}  // namespace tamul::csrkit
