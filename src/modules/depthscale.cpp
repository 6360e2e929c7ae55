// depthscale: depth scales of pseudobulk samples, each sample's library size times its
// trimmed-mean-of-M-values normalisation factor against a reference sample, the factors
// normalised to geometric mean 1.

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "kernels/depthscale/tmm.hpp"
#include "support/errors.hpp"
#include "support/function.hpp"
#include "support/module.hpp"
#include "support/parallel.hpp"
#include "support/scalars.hpp"
#include "support/views.hpp"

namespace tamul::depthscale {

using namespace tamul::py;
namespace kd = tamul::kern::depthscale;

namespace {

// Element type of X by element type of library_size.
using DepthscaleVariants = Variants<V<int32_t, int64_t>,
                                    V<int32_t, uint64_t>,
                                    V<int32_t, float>,
                                    V<int32_t, double>,
                                    V<uint32_t, int64_t>,
                                    V<uint32_t, uint64_t>,
                                    V<uint32_t, float>,
                                    V<uint32_t, double>,
                                    V<int64_t, int64_t>,
                                    V<int64_t, uint64_t>,
                                    V<int64_t, float>,
                                    V<int64_t, double>,
                                    V<uint64_t, int64_t>,
                                    V<uint64_t, uint64_t>,
                                    V<uint64_t, float>,
                                    V<uint64_t, double>,
                                    V<float, int64_t>,
                                    V<float, uint64_t>,
                                    V<float, float>,
                                    V<float, double>,
                                    V<double, int64_t>,
                                    V<double, uint64_t>,
                                    V<double, float>,
                                    V<double, double>>;

// True for a positive value, and for floating types also finite, so NaN and +inf fail; integer
// types only need to be above zero, which for unsigned types means non-zero.
template <class L>
bool positive_finite(L v) {
    if constexpr (std::is_floating_point_v<L>) return v > 0 && std::isfinite(v);
    else return v > 0;
}

// Raises ValueError unless trim lies in [0, 1], quoting the caller's own object `given` through %R
// so that the message shows the value as passed rather than after conversion to float.
void check_trim(const char* name, float trim, PyObject* given) {
    // Written as a negated conjunction so that a NaN trim, for which both comparisons are false,
    // is refused along with out-of-range values.
    if (!(trim >= 0.0f && trim <= 1.0f))
        raise(PyExc_ValueError, "%s must lie in [0, 1], but is %R", name, given);
}

// Binds calc_depthscale: checks every argument, prepares the reference sample once, computes one
// factor per sample (in parallel blocks when a team is formed), then rescales all factors
// together.
struct CalcDepthscale {
    static constexpr const char* name = "calc_depthscale";
    static constexpr const char* params[] = {"X",          "logratio_trim", "sum_trim",
                                             "A_cutoff",   "ref_sample",    "depthscale",
                                             "library_size", "num_threads"};
    // The two deciders point at parameter 0 (X) and parameter 6 (library_size), whose element
    // types select the template pair from DepthscaleVariants.
    static constexpr Decider deciders[] = {{0, 2}, {6, 1}};
    using variants = DepthscaleVariants;
    static constexpr const char* doc =
        "Depth scale of every pseudobulk sample: its library size times its trimmed mean of "
        "M-values against the reference sample, with precision weights. X (samples x genes; "
        "int32, uint32, int64, uint64, float32 or float64; may be read-only) holds the counts; "
        "library_size (writable, int64, uint64, float32 or float64, at least one positive "
        "finite entry per sample) the library sizes. Per sample, a gene is used when both its "
        "count and the reference's are non-zero and its average log expression (A) and log "
        "ratio (M) are finite with A above A_cutoff; the used genes' log ratios are trimmed by "
        "logratio_trim and their A values by sum_trim at each end (by rank, ties averaged), and "
        "the rest averaged with weights 1 / (1/count + 1/ref_count - 1/library_size - "
        "1/ref_library_size) into log2 of the factor. A sample without a log ratio of at least "
        "1e-6 in magnitude, or with no gene left, gets 1. The factors are rescaled to geometric "
        "mean 1, multiplied by the library sizes and written to depthscale[0:num_samples] "
        "(float32). Samples are divided among the smaller of num_threads and the number of "
        "samples (serial with the lock held at most 1). Returns None. Raises ValueError when X "
        "has no rows or columns, ref_sample is not a sample, depthscale or library_size is "
        "shorter than the samples, a library size is not positive and finite, or a trim lies "
        "outside [0, 1]; MemoryError when scratch cannot be had (in the parallel form after "
        "the other threads finished, depthscale then holding unscaled factors).";

    // X is the element type of the count matrix and L that of library_size, one pair per entry of
    // DepthscaleVariants.
    template <class X, class L>
    static Ref call(Args a) {
        View<const X, 2> counts(a[0]);
        float logratio_trim = to_float(a[1]);
        float sum_trim = to_float(a[2]);
        float A_cutoff = to_float(a[3]);
        uint32_t ref_sample = to_uint32(a[4]);
        View<float> depthscale(a[5]);
        View<L> library_size(a[6]);
        uint32_t num_threads = to_uint32(a[7]);

        // Every check below runs before any output is written, so a refused call leaves depthscale
        // untouched.
        uint64_t num_samples = counts.rows(), num_genes = counts.cols();
        if (num_samples == 0) raise(PyExc_ValueError, "X has no rows (samples)");
        if (num_genes == 0) raise(PyExc_ValueError, "X has no columns (genes)");
        // Both dimensions must fit uint32 because the kernels and the casts at `samples` and
        // `genes` work in 32-bit counts.
        if (num_samples > UINT32_MAX || num_genes > UINT32_MAX)
            raise(PyExc_ValueError,
                  "X has shape (%s, %s): at most 4,294,967,295 samples and genes are supported",
                  thousands(num_samples).c_str(), thousands(num_genes).c_str());
        if (ref_sample >= num_samples)
            raise(PyExc_ValueError, "ref_sample is %s, not one of the %s samples (rows of X)",
                  thousands(static_cast<uint64_t>(ref_sample)).c_str(),
                  thousands(num_samples).c_str());
        if (depthscale.size() < num_samples)
            raise(PyExc_ValueError, "depthscale has %s elements, fewer than the %s samples",
                  thousands(depthscale.size()).c_str(), thousands(num_samples).c_str());
        if (library_size.size() < num_samples)
            raise(PyExc_ValueError, "library_size has %s elements, fewer than the %s samples",
                  thousands(library_size.size()).c_str(), thousands(num_samples).c_str());
        // Each library size is checked before anything is computed, because the factors and the
        // final rescale divide by or multiply with these values.
        for (uint64_t s = 0; s < num_samples; ++s)
            if (!positive_finite(library_size[s])) {
                // Builds a Python int or float of the library size's own kind so that %R prints
                // the offending value as the caller stored it, for example 0 or nan.
                Ref value = check(std::is_floating_point_v<L>
                                      ? PyFloat_FromDouble(static_cast<double>(library_size[s]))
                                      : std::is_signed_v<L>
                                      ? PyLong_FromLongLong(static_cast<long long>(library_size[s]))
                                      : PyLong_FromUnsignedLongLong(
                                            static_cast<unsigned long long>(library_size[s])));
                raise(PyExc_ValueError, "library_size[%s] is %R: library sizes must be positive and finite",
                      thousands(s).c_str(), value.get());
            }
        // The trims are checked after the library sizes, so an input with both faults reports the
        // library size first.
        check_trim("logratio_trim", logratio_trim, a[1]);
        check_trim("sum_trim", sum_trim, a[2]);

        // These narrowing casts cannot lose bits because the shape was bounded by UINT32_MAX
        // above.
        const uint32_t samples = static_cast<uint32_t>(num_samples);
        const uint32_t genes = static_cast<uint32_t>(num_genes);
        std::vector<float> inverse_relative_library_size(samples);
        std::vector<float> log_normalized_ref(genes);
        // The row offset is formed in 64 bits, because ref_sample times genes can exceed the
        // uint32 range on large matrices.
        const X* ref_row = counts.data() + static_cast<uint64_t>(ref_sample) * genes;
        // Fills one buffer entry per sample and one per gene from the reference row and the
        // library sizes. It returns the value kept as inverse_ref_library_size, and all of this is
        // read-only while the samples are processed.
        float inverse_ref_library_size = kd::prepare_reference(
            ref_row, genes, library_size.data(), samples, ref_sample,
            inverse_relative_library_size.data(), log_normalized_ref.data());

        kd::Reference<X> ref{ref_row, log_normalized_ref.data(), inverse_ref_library_size, genes};
        kd::TrimParams trim{logratio_trim, sum_trim, A_cutoff};
        // Computes the factors of samples [first, end) into depthscale. Blocks touch disjoint
        // samples, so workers share no written memory.
        auto block = [&](uint32_t first, uint32_t end) {
            kd::sample_factors(ref, counts.data(), library_size.data(),
                               inverse_relative_library_size.data(), trim, first, end,
                               depthscale.data());
        };
        // team_clamped bounds the team by the number of samples, so no worker gets an empty block
        // merely because num_threads is large.
        uint32_t team = team_clamped(num_threads, samples);
        if (team <= 1) {
            block(0, samples);
        } else {
            // Each worker takes its scratch at its start; one that cannot stops only itself,
            // and the failure is raised after the others finished their blocks.
            parallel_region(team, [&](Worker& w) {
                // sample_block gives this worker its contiguous slice of the samples from its
                // index and the team size.
                auto [first, end] = kd::sample_block(samples, w.index(), w.count());
                block(first, end);
            });
        }
        // The rescale needs every sample's factor, since it normalises them to geometric mean 1,
        // so it runs only after all blocks have finished.
        kd::rescale(depthscale.data(), library_size.data(), samples);
        return none();
    }
};

void exec_depthscale(PyObject* module) { add_function<CalcDepthscale>(module); }

}  // namespace

}  // namespace tamul::depthscale

TAMUL_DEFINE_MODULE(depthscale, tamul::depthscale::exec_depthscale,
                    "Depth scales of pseudobulk samples: library sizes times trimmed-mean "
                    "normalisation factors.")
