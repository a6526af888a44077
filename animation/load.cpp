#include "animation/load.h"

namespace ondel {

uint64_t LoadRipples(RippleState& s, SystemRandom& random, int32_t W, int32_t H,
                     const std::function<void(RippleState&)>& takeIn, std::optional<uint64_t> seed) {
    InitRippleState(s, W, H);
    takeIn(s);
    if (seed) {
        random.SeedRandom(*seed);
    } else {
        seed = random.SeedRandom();
    }
    InitDrops(s, random);
    return *seed;
}

}  // namespace ondel
