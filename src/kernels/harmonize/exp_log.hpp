#pragma once
// exp and log of single-precision values, four at a time, worked in double precision and rounded
// to float once at the end. The single-precision exponential and the logarithm are within 1e-10
// of the exact value before that rounding, so their results are the correctly rounded floats
// except where the exact value lies that close to a halfway point, and then one unit in the last
// place away (checked over all 2^32 inputs: 1,285 such inputs of exp, 2,408 of log). The scalar
// library functions, called once per element, took a third of Harmony's time.
//
// Every element goes through the same instructions whatever its position: a count that does not
// end on a whole vector has its last values padded to one. So a value's result never depends on
// where it sits in a row, on the row's length or on the thread that computes it.

#include <cstdint>
#include <cstring>
#include <limits>

#include <immintrin.h>

// Where the level has no AVX, a 32-byte vector passed or returned by value would go through
// memory under an ABI that GCC warns about; the helpers below take and give such vectors by
// reference only, and are always inlined.
#define TAMUL_LANES_INLINE inline __attribute__((always_inline))

namespace tamul::kern::harmonize::lanes {

using f32x4 = float __attribute__((vector_size(16)));
using f64x4 = double __attribute__((vector_size(32)));
using i64x4 = int64_t __attribute__((vector_size(32)));

// out = a * b + c: fused where the level has FMA (spelled out, so that the compiler's contraction
// cannot make two copies of a routine differ), a product and a sum otherwise.
TAMUL_LANES_INLINE void mul_add(f64x4& out, const f64x4& a, const f64x4& b, const f64x4& c) {
#ifdef __FMA__
    out = f64x4(_mm256_fmadd_pd(__m256d(a), __m256d(b), __m256d(c)));
#else
    out = a * b + c;
#endif
}

TAMUL_LANES_INLINE void widen(f64x4& out, f32x4 v) {
#ifdef __AVX__
    out = f64x4(_mm256_cvtps_pd(__m128(v)));
#else
    out = __builtin_convertvector(v, f64x4);
#endif
}

// Rounded to the nearest float.
TAMUL_LANES_INLINE f32x4 narrow(const f64x4& v) {
#ifdef __AVX__
    return f32x4(_mm256_cvtpd_ps(__m256d(v)));
#else
    return __builtin_convertvector(v, f32x4);
#endif
}

// (2^r)'s Taylor coefficients (ln 2)^i / i!. On |r| <= 1/2 the polynomial of degree 9 is within
// 1e-11 of 2^r, enough for a single-precision result; that of degree 13 is within the rounding
// error of double precision.
inline constexpr int single_degree = 9;
inline constexpr int double_degree = 13;
struct ExpCoefficients {
    double c[double_degree + 1];
    constexpr ExpCoefficients() : c{} {
        constexpr double ln2 = 0.693147180559945309417232121458176568;
        c[0] = 1.0;
        for (int i = 1; i <= double_degree; ++i) c[i] = c[i - 1] * ln2 / i;
    }
};
inline constexpr ExpCoefficients exp_coefficients{};

// e^((v - shift) * scale) rounded to float, the difference and the product in double, the
// exponential to `degree` (single_degree or double_degree). Arguments beyond [-160, 130] give
// the same floats as those bounds (0 and +inf); NaN gives NaN.
template <int degree>
TAMUL_LANES_INLINE f32x4 exp_lanes(f32x4 v, double shift, double scale) {
    f64x4 x;
    widen(x, v);
    x = (x - shift) * scale;
    const f64x4 low = f64x4{} - 160.0, high = f64x4{} + 130.0;
    x = x < low ? low : x;
    x = x > high ? high : x;
    // x = (n + r) ln 2 with n an integer and |r| <= 1/2 (and a little more where x log2(e)
    // rounds). Adding 1.5 * 2^52 rounds to an integer, held in the low bits.
    const f64x4 log2e = f64x4{} + 1.44269504088896340735992468100189214;
    const f64x4 magic = f64x4{} + 0x1.8p52;
    f64x4 shifted, r;
    mul_add(shifted, x, log2e, magic);
    const f64x4 n = shifted - magic;
    mul_add(r, x, log2e, -n);
    const i64x4 whole = i64x4(shifted) - i64x4(magic);
    const f64x4 two_to_n = f64x4((whole + 1023) << 52);
    const double* c = exp_coefficients.c;
    f64x4 p = f64x4{} + c[degree];
    for (int i = degree - 1; i >= 0; --i) mul_add(p, p, r, f64x4{} + c[i]);
    return narrow(p * two_to_n);
}

// ln v rounded to float: -inf for zeros, NaN for negative values and NaN, +inf for +inf;
// subnormal values are exact in double and need no special step.
TAMUL_LANES_INLINE f32x4 log_lanes(f32x4 v) {
    f64x4 x;
    widen(x, v);
    const i64x4 bits = i64x4(x);
    // x = 2^e m with m in [sqrt(1/2), sqrt(2)). The biased exponent field is turned into a
    // double by placing it in the low bits of 2^52 (there is no vector conversion from 64-bit
    // integers below AVX-512).
    f64x4 m = f64x4((bits & 0x000FFFFFFFFFFFFFll) | 0x3FF0000000000000ll);
    const i64x4 high = m > (f64x4{} + 1.41421356237309504880168872420969808);
    m = high ? m * 0.5 : m;
    const i64x4 field = ((bits >> 52) & 0x7FF) | 0x4330000000000000ll;
    f64x4 e = f64x4(field) - (0x1p52 + 1023.0);
    e = high ? e + 1.0 : e;
    // ln m = 2 atanh(s), s = (m - 1) / (m + 1), |s| <= 0.172: 2 (s + s^3/3 + ... + s^11/11),
    // whose truncation error is below 1e-10 of the sum. m has float's 24 significant bits, so
    // m - 1 and m + 1 are exact.
    const f64x4 s = (m - 1.0) / (m + 1.0);
    const f64x4 z = s * s;
    f64x4 q = f64x4{} + 2.0 / 11;
    for (int j = 9; j >= 1; j -= 2) mul_add(q, q, z, f64x4{} + 2.0 / j);
    f64x4 result;
    mul_add(result, e, f64x4{} + 0.693147180559945309417232121458176568, s * q);
    constexpr double inf = std::numeric_limits<double>::infinity();
    const f64x4 zero = f64x4{};
    result = x == zero ? zero - inf : result;
    result = x == zero + inf ? zero + inf : result;
    result = x < zero || x != x ? zero + std::numeric_limits<double>::quiet_NaN() : result;
    return narrow(result);
}

inline f32x4 load4(const float* p) {
    f32x4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store4(float* p, f32x4 v) { std::memcpy(p, &v, sizeof v); }

// Applies f (four floats to four floats) to in[0 .. n), writing out[0 .. n); in and out may be
// the same array. The last n % 4 values go through f padded with ones.
template <class F>
inline void map4(const float* in, float* out, uint64_t n, F f) {
    uint64_t i = 0;
    // Two vectors a step: their chains of dependent operations overlap.
    for (; i + 8 <= n; i += 8) {
        const f32x4 lo = f(load4(in + i));
        const f32x4 hi = f(load4(in + i + 4));
        store4(out + i, lo);
        store4(out + i + 4, hi);
    }
    for (; i + 4 <= n; i += 4) store4(out + i, f(load4(in + i)));
    if (i < n) {
        float pad[4] = {1.0f, 1.0f, 1.0f, 1.0f};
        std::memcpy(pad, in + i, (n - i) * sizeof(float));
        store4(pad, f(load4(pad)));
        std::memcpy(out + i, pad, (n - i) * sizeof(float));
    }
}

// out[i] = e^in[i] for float inputs.
inline void exp_floats(const float* in, float* out, uint64_t n) {
    map4(in, out, n, [](f32x4 v) { return exp_lanes<single_degree>(v, 0.0, 1.0); });
}

// out[i] = e^((in[i] - shift) * scale), the difference, the product and the exponential in
// double precision, then rounded to float.
inline void exp_shifted_floats(const float* in, float* out, uint64_t n, double shift,
                               double scale) {
    map4(in, out, n, [shift, scale](f32x4 v) {
        return exp_lanes<double_degree>(v, shift, scale);
    });
}

// out[i] = ln in[i].
inline void log_floats(const float* in, float* out, uint64_t n) {
    map4(in, out, n, [](f32x4 v) { return log_lanes(v); });
}

}  // namespace tamul::kern::harmonize::lanes

#undef TAMUL_LANES_INLINE
