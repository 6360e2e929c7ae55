#pragma once
// PCG32, single stream: a 64-bit linear congruential state with the XSH-RR output function.
// The caller owns the state; streams are usually keyed by item (item i from seed + i).

#include <cmath>
#include <cstdint>

namespace tamul::kern::random {

inline constexpr uint64_t multiplier = 6364136223846793005ULL;
inline constexpr uint64_t increment = 1442695040888963407ULL;
// One step from 0, plus the seed, then one more step: seed * M + (I * M + I).
inline constexpr uint64_t seeding_addend = 0x1A08EE1184BA6D32ULL;
static_assert(increment * multiplier + increment == seeding_addend);

inline uint64_t srand(uint64_t seed) { return seed * multiplier + seeding_addend; }

inline uint32_t rand(uint64_t* state) {
    uint64_t old = *state;
    *state = old * multiplier + increment;
    uint32_t x = static_cast<uint32_t>(((old >> 18) ^ old) >> 27);
    uint32_t r = static_cast<uint32_t>(old >> 59);
    return (x >> r) | (x << ((32 - r) & 31));
}

// Uniform on [0, bound) by multiply-shift with rejection; 0 when bound is 0 (one step taken).
inline uint32_t randint(uint32_t bound, uint64_t* state) {
    uint64_t m = static_cast<uint64_t>(rand(state)) * bound;
    uint32_t low = static_cast<uint32_t>(m);
    if (low < bound) {
        uint32_t threshold = static_cast<uint32_t>(-bound) % bound;
        while (low < threshold) {
            m = static_cast<uint64_t>(rand(state)) * bound;
            low = static_cast<uint32_t>(m);
        }
    }
    return static_cast<uint32_t>(m >> 32);
}

// [0, 1]: the draw rounded to float32, times 2^-32 (exact); 1.0 for draws >= 2^32 - 128.
inline float random_uniform(uint64_t* state) {
    return static_cast<float>(rand(state)) * 0x1p-32f;
}

// Standard normal, the cosine branch of Box-Muller, one value per call.
inline float random_normal(uint64_t* state) {
    float u1;
    do {
        u1 = random_uniform(state);
    } while (u1 == 0.0f);
    float u2 = random_uniform(state);
    float radius = static_cast<float>(std::sqrt(-2.0 * static_cast<double>(std::log(u1))));
    float angle = static_cast<float>(static_cast<double>(u2) * 6.283185307179586);
    return radius * std::cos(angle);
}

}  // namespace tamul::kern::random
