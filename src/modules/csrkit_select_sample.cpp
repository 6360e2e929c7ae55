// csr_sample_values: values of a CSR matrix at coordinate pairs.

#include "modules/csrkit.hpp"
#include "modules/csrkit_select.hpp"

namespace tamul::csrkit {

namespace {

struct SampleValues : SampleFunction<kern::csr::SampleMode::scan, ValueTypes> {
    static constexpr const char* name = "csr_sample_values";
};

}  // namespace

void add_csr_sample_values(PyObject* module) { py::add_function<SampleValues>(module); }

}  // namespace tamul::csrkit
