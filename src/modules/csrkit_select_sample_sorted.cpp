// csr_sample_values_sorted: values of a CSR matrix at coordinate pairs.

#include "modules/csrkit.hpp"
#include "modules/csrkit_select.hpp"

namespace tamul::csrkit {

namespace {

// Keeps ValueTypes, unlike the canonical form, since non-decreasing columns allow a run of equal
// columns whose values are added. The ordering is what lets a binary search find the run.
struct SampleValuesSorted : SampleFunction<kern::csr::SampleMode::sorted, ValueTypes> {
    static constexpr const char* name = "csr_sample_values_sorted";
    static constexpr const char* doc =
        "As csr_sample_values, for matrices whose rows hold non-decreasing columns: finds the "
            "run of the column by binary search and writes its sum (0 when none). Returns None.";
};

}  // namespace

void add_csr_sample_values_sorted(PyObject* module) {
    py::add_function<SampleValuesSorted>(module);
}

}  // namespace tamul::csrkit
