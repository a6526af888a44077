// The program's random source: the standard 64-bit Mersenne Twister, whose
// sequence the language fixes, so a seed gives the same draws everywhere.
#pragma once

#include <cstdint>
#include <random>

#include "ondel/drops.h"

namespace ondel {

class SystemRandom final : public RandomSource {
public:
    SystemRandom() { SeedRandom(); }
    explicit SystemRandom(uint64_t seed) { SeedRandom(seed); }

    // Seeds from the clock and returns the seed, so a run can be repeated.
    uint64_t SeedRandom();
    void SeedRandom(uint64_t seed) { engine_.seed(seed); }

    // 24 random bits times 2^-24: exact as a float, in [0, 1).
    float RandomUnit() override {
        return static_cast<float>(engine_() >> 40) * 0x1p-24f;
    }

private:
    std::mt19937_64 engine_;
};

}  // namespace ondel
