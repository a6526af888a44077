// The frame step: propagate and damp the height field by one time level and
// build OutPixels as SrcPixels refracted by the new surface.
#pragma once

#include "engine/state.h"

namespace ondel {

// Advances the simulation one step. Requires a completed set-up.
void StepFrame(RippleState& s);

// The plain single pass, kept as the reference every faster kernel must
// equal bit for bit.
void StepFrameReference(RippleState& s);

}  // namespace ondel
