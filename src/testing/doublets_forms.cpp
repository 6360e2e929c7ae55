// Test-only module: the forms of the doublet kernels that gather bits, each callable by name
// whatever this processor is, and what the processor probe answers. `doublets` itself runs the
// one form its import chose; tests and benchmarks reach the other one here.

#include <cstdint>
#include <string>

#include "kernels/common/cpu.hpp"
#include "kernels/doublets/bits.hpp"
#include "kernels/doublets/cxds.hpp"
#include "modules/qc.hpp"
#include "support/module.hpp"
#include "support/native_exports.hpp"
#include "support/parallel.hpp"
#include "support/scalars.hpp"

namespace tamul::doublets_forms {

using namespace tamul::py;
namespace kd = tamul::kern::doublets;
namespace cpu = tamul::kern::cpu;
using tamul::qc::check_indptr;
using tamul::qc::check_length;

namespace {

KernelEntries kernel;

const char* name_of(kd::BitForm form) { return form == kd::BitForm::bmi2 ? "bmi2" : "portable"; }

std::string text_of(PyObject* obj) {
    Py_ssize_t size;
    const char* s = PyUnicode_AsUTF8AndSize(obj, &size);
    if (!s) throw ErrorAlreadySet{};
    return std::string(s, static_cast<size_t>(size));
}

// A form by name; one this level does not build is refused, so a test never believes it ran a
// form it did not.
kd::BitForm form_named(PyObject* obj) {
    std::string name = text_of(obj);
    if (name == "portable") return kd::BitForm::portable;
    if (name == "bmi2" && kd::bmi2_form_built) return kd::BitForm::bmi2;
    raise(PyExc_ValueError, "form '%s' is not built at level " TAMUL_LEVEL, name.c_str());
}

// Checks a pattern's pointers and its stored indices against `limit`; returns its row count.
template <class I>
uint32_t checked_rows(const View<const I>& indices, const View<const I>& indptr, uint64_t limit) {
    uint32_t rows = check_indptr(indptr, indices.size(), "indices", "rows");
    uint64_t end = static_cast<uint64_t>(indptr[rows]);
    uint64_t bad = kd::first_index_outside(indices.data(), static_cast<uint64_t>(indptr[0]), end,
                                           limit);
    if (bad != end) tamul::qc::raise_bad_index(indices, bad, limit, "the limit");
    return rows;
}

// form_for(vendor_id, family) -> the form doublets runs at this level on such a processor.
struct FormFor {
    static constexpr const char* name = "form_for";
    static constexpr const char* params[] = {"vendor_id", "family"};
    static Ref call(Args a) {
        std::string vendor_id = text_of(a[0]);
        uint32_t family = to_uint32(a[1]);
        kd::BitForm form = kd::bit_form_for(cpu::vendor_of(vendor_id.c_str()), family);
        return check(PyUnicode_FromString(name_of(form)));
    }
};

// compute_cxds(indices, indptr, S, cxds_scores, num_threads, form): doublets.compute_cxds in the
// named form.
struct ComputeCxds {
    static constexpr const char* name = "compute_cxds";
    static constexpr const char* params[] = {"indices", "indptr",      "S",
                                             "cxds_scores", "num_threads", "form"};
    static constexpr Decider deciders[] = {{0, 1}, {1, 1}};
    using variants = Variants<V<int32_t, int32_t>, V<int64_t, int64_t>>;

    template <class I, class>
    static Ref call(Args a) {
        View<const I> indices(a[0]), indptr(a[1]);
        View<const float, 2> S(a[2]);
        View<float> cxds_scores(a[3]);
        uint32_t num_threads = to_uint32(a[4]);
        kd::BitForm form = form_named(a[5]);
        uint64_t genes = std::min(S.rows(), S.cols());
        uint32_t rows = checked_rows(indices, indptr, genes);
        check_length("cxds_scores", cxds_scores.size(), rows, "rows of indptr");
        uint32_t team = std::max<uint32_t>(team_clamped(num_threads, rows), 1);
        parallel_region(team, [&](Worker& w) {
            abi::RowRange r = tamul::qc::range_of(kernel, indptr, rows, w.index(), team);
            kd::cxds_range(indices.data(), indptr.data(), S.data(), S.cols(), genes,
                           cxds_scores.data(), r.first, r.second, form);
        });
        return none();
    }
};

void exec_doublets_forms(PyObject* module) {
    bind_exports(kernel_module_path, {Export::get_thread_offset}, kernel);
    add_function<FormFor>(module);
    // CPU: (vendor_id, family, model) of this processor; FORM: the form doublets runs here;
    // FORMS: the forms this level builds.
    cpu::Identity id = cpu::identify();
    const char* form = name_of(kd::bit_form_for(id.vendor, id.family));
    Ref cpu_info = check(Py_BuildValue("(sII)", id.vendor_id, id.family, id.model));
    Ref forms = check(kd::bmi2_form_built ? Py_BuildValue("(ss)", "portable", "bmi2")
                                          : Py_BuildValue("(s)", "portable"));
    if (PyModule_AddObjectRef(module, "CPU", cpu_info.get()) < 0 ||
        PyModule_AddStringConstant(module, "FORM", form) < 0 ||
        PyModule_AddObjectRef(module, "FORMS", forms.get()) < 0)
        throw ErrorAlreadySet{};
    add_function<ComputeCxds>(module);
}

}  // namespace

}  // namespace tamul::doublets_forms

TAMUL_DEFINE_MODULE(_doublets_forms,
                    tamul::doublets_forms::exec_doublets_forms,
                    "Test-only: each form of the doublet kernels that gather bits.")
