// The frame step: propagate and damp the height field by one time level and
// build OutPixels as SrcPixels refracted by the new surface.
#pragma once

#include <span>

#include "ondel/state.h"

namespace ondel {

// One implementation of the frame step. Every kernel leaves Heights,
// OutPixels, CurPage and NextPage exactly as StepFrameReference does.
struct StepKernel {
    const char* name;
    void (*step)(RippleState&);
};

// The kernels this processor can run, from the slowest to the fastest: first
// the reference ("scalar"), then "portable", then on x86-64 "sse2" and,
// where the processor supports them, "avx2" and "avx512".
std::span<const StepKernel> StepKernels();

// Advances the simulation one step with the fastest kernel, the last of
// StepKernels(). Requires a completed set-up.
void StepFrame(RippleState& s);

// The plain single pass, kept as the reference every faster kernel must
// equal bit for bit.
void StepFrameReference(RippleState& s);

}  // namespace ondel
