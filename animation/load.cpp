/*
 * Sets up a RippleState for a run: both loaders size the state, then share SeedAndPrepareDrops,
 * which seeds the generator and fills the drop table from it and returns the seed used.
 */
#include "animation/load.h"

namespace ondel {
namespace {

uint64_t SeedAndPrepareDrops(RippleState& s, SystemRandom& random, std::optional<uint64_t> seed) {
    if (seed) {
        random.SeedRandom(*seed);
    } else {
        // Without a given seed the generator chooses one, which is returned so the run can be
        // repeated.
        seed = random.SeedRandom();
    }
    InitDrops(s, random);
    return *seed;
}

}  // namespace

uint64_t LoadRipples(RippleState& s, SystemRandom& random, int32_t W, int32_t H,
                     const std::function<void(RippleState&)>& takeIn, std::optional<uint64_t> seed) {
    InitRippleState(s, W, H);
    takeIn(s);
    return SeedAndPrepareDrops(s, random, seed);
}

uint64_t LoadWater(RippleState& s, SystemRandom& random, int32_t W, int32_t H, std::optional<uint64_t> seed,
                   int32_t scale) {
    InitRippleState(s, W, H, PixelBuffers::None, scale);
    return SeedAndPrepareDrops(s, random, seed);
}

}  // namespace ondel
