// csr_sample_values: values of a CSR matrix at coordinate pairs.

#include "modules/csrkit.hpp"
#include "modules/csrkit_select.hpp"

namespace tamul::csrkit {

namespace {

// Picks the scan mode over the whole row and ValueTypes, since repeated entries at one position
// are added into one sum. The SampleFunction base carries the parameters and the call that
// add_function registers.
struct SampleValues : SampleFunction<kern::csr::SampleMode::scan, ValueTypes> {
    static constexpr const char* name = "csr_sample_values";
    static constexpr const char* doc =
        "Reads a CSR matrix at (row, column) pairs and writes, per pair, the sum of all stored"
            " values at that position (0 when none) into the caller's array, scanning the whole "
            "row; coordinates must be non-negative and in range. Returns None. Raises ValueError "
            "for arrays that do not fit.";
};

}  // namespace

void add_csr_sample_values(PyObject* module) { py::add_function<SampleValues>(module); }

}  // namespace tamul::csrkit
