#pragma once
// float32(pow(double(d), e)) for float32 d, several lanes at a time, equal bit for bit to
// static_cast<float>(std::pow(static_cast<double>(d), e)) of the mathematics library.
//
// The double result of pow is rounded once more, to float, so its last bits rarely matter: a
// lane computes its own approximation of d^e in double (relative error below 2^-42, tables and
// polynomials below), and when every value within a relative 2^-36 of it rounds to the same
// float, so does the library's result, whose error is far smaller (below one double ulp). The
// other lanes (about one in two thousand, and every lane outside the range the bound covers)
// call std::pow itself.

#include <cmath>
#include <cstdint>
#include <cstring>

namespace tamul::kern::embed {

// Tables of the approximation: log2 on [1, 2) in 128 intervals around centres c_i, exp2 on
// [-1/2, 1/2] at steps of 1/64.
struct PowTables {
    static constexpr int log_bits = 7;
    static constexpr int exp_steps = 64;
    double inverse_centre[1 << log_bits];  // 1 / c_i, rounded
    double log2_centre[1 << log_bits];     // -log2 of the rounded 1 / c_i
    double exp2_step[exp_steps + 1];       // 2^(j / 64) for j = -32 .. 32

    PowTables() {
        for (int i = 0; i < (1 << log_bits); ++i) {
            inverse_centre[i] = 1.0 / (1.0 + (i + 0.5) / (1 << log_bits));
            log2_centre[i] = -std::log2(inverse_centre[i]);
        }
        for (int j = -exp_steps / 2; j <= exp_steps / 2; ++j)
            exp2_step[j + exp_steps / 2] = std::exp2(static_cast<double>(j) / exp_steps);
    }
};

inline const PowTables& pow_tables() {
    static const PowTables tables;
    return tables;
}

// Exponents of magnitude up to this keep the approximation's error bound; with larger ones
// every lane calls std::pow.
inline constexpr double pow_lanes_max_exponent = 8.0;

// Vector lanes: GCC vector extensions as wide as the level's registers hold floats (each lane's
// operations are the scalar ones, so the width changes no result).
#ifdef __AVX__
inline constexpr uint32_t lanes = 8;
#else
inline constexpr uint32_t lanes = 4;
#endif
using FloatLanes = float __attribute__((vector_size(4 * lanes)));
using DoubleLanes = double __attribute__((vector_size(8 * lanes)));
using UintLanes = uint32_t __attribute__((vector_size(4 * lanes)));
using MaskLanes = int32_t __attribute__((vector_size(4 * lanes)));

// Computes out[g] = static_cast<float>(std::pow(static_cast<double>(d[g]), e)) for the lanes g
// below `count` whose d[g] > 0; other lanes are left as they are.
// Requires: count <= lanes.
inline void pow_to_float_lanes(const float* d, double e, uint32_t count, float* out) {
    using LongLanes = int64_t __attribute__((vector_size(8 * lanes)));
    const PowTables& tables = pow_tables();
    auto library = [&](uint32_t g) {
        out[g] = static_cast<float>(std::pow(static_cast<double>(d[g]), e));
    };
    if (!(std::fabs(e) <= pow_lanes_max_exponent)) {
        for (uint32_t g = 0; g < count; ++g)
            if (d[g] > 0.0f) library(g);
        return;
    }
    FloatLanes x{};
    std::memcpy(&x, d, count * sizeof(float));
    UintLanes bits;
    std::memcpy(&bits, &x, sizeof bits);
    // d = 2^(field - 127) * m, m in [1, 2): positive normal numbers only (field 1 .. 254 with
    // the sign bit clear).
    UintLanes field = bits >> 23;
    UintLanes index = (bits >> (23 - PowTables::log_bits)) & ((1u << PowTables::log_bits) - 1);
    UintLanes mantissa_bits = (bits & 0x7FFFFFu) | 0x3F800000u;
    FloatLanes mantissa;
    std::memcpy(&mantissa, &mantissa_bits, sizeof mantissa);
    DoubleLanes inverse, log_centre;
    for (uint32_t g = 0; g < lanes; ++g) {
        inverse[g] = tables.inverse_centre[index[g]];
        log_centre[g] = tables.log2_centre[index[g]];
    }
    DoubleLanes exponent = __builtin_convertvector(
        __builtin_convertvector(field, MaskLanes) - 127, DoubleLanes);
    // log2(d) = exponent + log2(c_i) + log2(1 + r), r = m / c_i - 1, |r| < 2^-8; the series of
    // ln(1 + r) to r^6 leaves an error below 2^-50.
    DoubleLanes r = __builtin_convertvector(mantissa, DoubleLanes) * inverse - 1.0;
    constexpr double inv_ln2 = 1.4426950408889634;
    DoubleLanes series =
        r * (1.0 + r * (-1.0 / 2 + r * (1.0 / 3 + r * (-1.0 / 4 + r * (1.0 / 5 + r * (-1.0 / 6))))));
    DoubleLanes y = e * ((exponent + log_centre) + series * inv_ln2);
    // 2^y = 2^n * 2^(j / 64) * 2^s with n whole, |s| <= 1/128: the series of exp(s ln 2) to the
    // fifth power leaves an error below 2^-54.
    constexpr double round_shift = 6755399441055744.0;  // 1.5 * 2^52: adds round to whole numbers
    DoubleLanes n = (y + round_shift) - round_shift;
    DoubleLanes f = y - n;
    DoubleLanes j = (f * PowTables::exp_steps + round_shift) - round_shift;
    DoubleLanes t = (f - j * (1.0 / PowTables::exp_steps)) * 0.6931471805599453;
    DoubleLanes p =
        1.0 + t * (1.0 + t * (1.0 / 2 + t * (1.0 / 6 + t * (1.0 / 24 + t * (1.0 / 120)))));
    // |y| < 120 keeps 2^y, and the float it rounds to, normal; other lanes scale by 1.
    LongLanes in_range = (y < 120.0) & (y > -120.0);
    LongLanes scale_bits = ((__builtin_convertvector(n, LongLanes) + 1023) << 52) & in_range;
    DoubleLanes scale;
    std::memcpy(&scale, &scale_bits, sizeof scale);
    DoubleLanes step;
    for (uint32_t g = 0; g < lanes; ++g)
        step[g] = tables.exp2_step[static_cast<int32_t>(j[g]) + PowTables::exp_steps / 2];
    DoubleLanes result = step * p * scale;
    constexpr double margin = 1.0 / (uint64_t{1} << 36);
    FloatLanes low = __builtin_convertvector(result * (1.0 - margin), FloatLanes);
    FloatLanes high = __builtin_convertvector(result * (1.0 + margin), FloatLanes);
    MaskLanes settled = (low == high) & __builtin_convertvector(in_range, MaskLanes) &
                        (field >= 1u) & (field <= 254u);
    for (uint32_t g = 0; g < count; ++g) {
        if (!(d[g] > 0.0f)) continue;
        if (settled[g]) out[g] = low[g];
        else library(g);
    }
}

}  // namespace tamul::kern::embed
