// The engine's set-up for an animation, as the window's load does it and
// ondel-render repeats it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "ondel/ripple.h"

namespace ondel {

// In this order: sizes the state W x H (InitRippleState), lets `takeIn` fill
// s.SrcPixels with the picture, seeds `random` from `seed` or, without one,
// from the clock, and fills the drop table (InitDrops). Returns the seed, so
// a run can be repeated. Throws std::invalid_argument for a size the engine
// does not take, before `takeIn` is called.
uint64_t LoadRipples(RippleState& s, SystemRandom& random, int32_t W, int32_t H,
                     const std::function<void(RippleState&)>& takeIn,
                     std::optional<uint64_t> seed = std::nullopt);

// The same set-up for water that is stepped over outside frames: the state
// without pixel buffers (PixelBuffers::None) and no picture to take in, its
// water at `scale` (state.h), the drops prepared for its field.
uint64_t LoadWater(RippleState& s, SystemRandom& random, int32_t W, int32_t H,
                   std::optional<uint64_t> seed = std::nullopt, int32_t scale = 1);

}  // namespace ondel
