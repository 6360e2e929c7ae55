// cast: element-wise conversion between the six numeric value types.

#include <cstdint>

#include "kernels/csr/cast.hpp"
#include "modules/csrkit_common.hpp"
#include "support/function.hpp"
#include "support/parallel.hpp"
#include "support/scalars.hpp"
#include "support/views.hpp"

namespace tamul::csrkit {

using namespace tamul::py;
namespace csr = tamul::kern::csr;

namespace {

struct Cast {
    static constexpr const char* name = "cast";
    static constexpr const char* doc =
        "Converts every element of `input` into the element type of `output` (allocated by the"
            " caller at the same length), with C's conversions. Returns None. Raises ValueError "
            "for a short output, TypeError for element types no variant takes.";
    static constexpr const char* params[] = {"input", "output", "num_threads"};
    static constexpr Decider deciders[] = {{0, 1}, {1, 1}};
    using variants = Product<ValueTypes, ValueTypes>;

    template <class From, class To>
    static Ref call(Args a) {
        View<const From> input(a[0]);
        View<To> output(a[1]);
        uint32_t num_threads = to_uint32(a[2]);
        uint64_t n = input.size();
        require_length("output", output.size(), n);
        // Maximum rule: exactly 1 converts on the calling thread with the lock held; anything
        // else runs a team of num_threads (0: the runtime's maximum), not capped at n.
        if (num_threads == 1) {
            csr::cast_range(input.data(), output.data(), 0, n);
            return none();
        }
        if (n == 0) return none();
        parallel_region(team_maximum(num_threads), [&](Worker& w) {
            Range<uint64_t> r = w.static_range<uint64_t>(n);
            csr::cast_range(input.data(), output.data(), r.begin, r.end);
        });
        return none();
    }
};

}  // namespace

void add_cast(PyObject* module) { add_function<Cast>(module); }

}  // namespace tamul::csrkit
