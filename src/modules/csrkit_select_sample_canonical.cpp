// csr_sample_values_canonical: values of a CSR matrix at coordinate pairs.

#include "modules/csrkit.hpp"
#include "modules/csrkit_select.hpp"

namespace tamul::csrkit {

namespace {

// Uses WordTypes rather than ValueTypes: with strictly increasing columns a position holds at most
// one entry, whose value is copied as a word and never added. The binary search relies on that
// ordering.
struct SampleValuesCanonical : SampleFunction<kern::csr::SampleMode::canonical, WordTypes> {
    static constexpr const char* name = "csr_sample_values_canonical";
    static constexpr const char* doc =
        "As csr_sample_values, for matrices whose rows hold strictly increasing columns: finds"
            " the column by binary search and copies its single stored value bit for bit (0 when "
            "none). Returns None.";
};

}  // namespace

void add_csr_sample_values_canonical(PyObject* module) {
    py::add_function<SampleValuesCanonical>(module);
}

}  // namespace tamul::csrkit
