#pragma once
// Who made the running processor and which family and model it is, from cpuid, and what that
// says about instructions whose speed differs from one processor to another that runs the same
// level. A module asks once, at import, and hands the answer to its kernels as an argument.

#include <cpuid.h>

#include <cstdint>
#include <cstring>

namespace tamul::kern::cpu {

enum class Vendor : uint8_t { intel, amd, hygon, other };

struct Identity {
    char vendor_id[13] = {};  // cpuid leaf 0's text, e.g. "AuthenticAMD"
    Vendor vendor = Vendor::other;
    uint32_t family = 0;  // the display family: base family plus extended family
    uint32_t model = 0;   // the display model: with the extended model for families 6 and 15
};

inline Vendor vendor_of(const char* vendor_id) {
    if (std::strcmp(vendor_id, "GenuineIntel") == 0) return Vendor::intel;
    if (std::strcmp(vendor_id, "AuthenticAMD") == 0) return Vendor::amd;
    if (std::strcmp(vendor_id, "HygonGenuine") == 0) return Vendor::hygon;
    return Vendor::other;
}

// The identity of the processor this runs on; family and model 0 where cpuid has no leaf 1.
inline Identity identify() {
    Identity id;
    unsigned max_leaf = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(0, &max_leaf, &ebx, &ecx, &edx)) return id;
    std::memcpy(id.vendor_id, &ebx, 4);
    std::memcpy(id.vendor_id + 4, &edx, 4);
    std::memcpy(id.vendor_id + 8, &ecx, 4);
    id.vendor = vendor_of(id.vendor_id);
    unsigned eax = 0;
    if (max_leaf < 1 || !__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return id;
    uint32_t base_family = (eax >> 8) & 0xf;
    uint32_t base_model = (eax >> 4) & 0xf;
    id.family = base_family == 0xf ? base_family + ((eax >> 20) & 0xff) : base_family;
    id.model = base_family == 0x6 || base_family == 0xf ? base_model | (((eax >> 16) & 0xf) << 4)
                                                        : base_model;
    return id;
}

// Whether pext and pdep are single instructions of a few cycles on this processor: so on Intel's
// since they brought them, and on AMD's and Hygon's from family 0x19. Families 0x15 to 0x18 run
// them in microcode, at tens to hundreds of cycles each, growing with the bits of the mask, far
// slower than a few shifts and masks. Other makers' are not assumed fast.
inline bool fast_bit_gather(Vendor vendor, uint32_t family) {
    switch (vendor) {
        case Vendor::intel: return true;
        case Vendor::amd:
        case Vendor::hygon: return family >= 0x19;
        default: return false;
    }
}

}  // namespace tamul::kern::cpu
