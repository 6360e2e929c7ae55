#pragma once
// The two forms of the doublet kernels that gather scattered bits: through BMI2's pext, where
// the level has it and the processor runs it fast, or without it everywhere else. Both give the
// same bits; only the time differs.

#include <cstdint>

#if defined(__BMI2__)
#include <immintrin.h>
#endif

#include "kernels/common/cpu.hpp"

namespace tamul::kern::doublets {

enum class BitForm : uint8_t { portable, bmi2 };

// Whether this build's level has the BMI2 form at all.
#if defined(__BMI2__)
inline constexpr bool bmi2_form_built = true;
#else
inline constexpr bool bmi2_form_built = false;
#endif

// The form for a processor of this vendor and family: BMI2 only where it is built and fast.
inline BitForm bit_form_for(cpu::Vendor vendor, uint32_t family) {
    return bmi2_form_built && cpu::fast_bit_gather(vendor, family) ? BitForm::bmi2
                                                                   : BitForm::portable;
}

}  // namespace tamul::kern::doublets
