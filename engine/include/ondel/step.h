// The frame step: propagate and damp the height field by one time level and
// build a frame of the source picture refracted by the new surface, either
// from SrcPixels into OutPixels or from one caller's frame into another.
#pragma once

#include <span>

#include "ondel/frame.h"
#include "ondel/state.h"

namespace ondel {

// One implementation of the frame step. Every kernel leaves Heights,
// OutPixels, CurPage and NextPage exactly as StepFrameReference does, and
// steps over outside frames exactly as it steps over the state's buffers.
struct StepKernel {
    const char* name;
    void (*step)(RippleState&);
    void (*stepFrames)(RippleState&, const ConstFrameView& source, const FrameView& frame);
};

// The kernels this processor can run, from the slowest to the fastest: first
// the reference ("scalar"), then "portable", then on x86-64 "sse2" and,
// where the processor supports them, "avx2" and "avx512"; in WebAssembly
// built with SIMD, "wasm_simd128".
std::span<const StepKernel> StepKernels();

// Advances the simulation one step with the fastest kernel, the last of
// StepKernels(). Requires a completed set-up.
void StepFrame(RippleState& s);

// The same step over outside frames: reads the source picture from `source`
// and writes the refracted frame into `frame` instead of SrcPixels and
// OutPixels, which it does not touch (a state set up with
// PixelBuffers::None has none). The frame equals what StepFrame writes into
// OutPixels after LoadSourceImage of the same picture, row for row in each
// frame's own order; Heights, CurPage and NextPage change as they do there.
// Requires a completed set-up. Allocates nothing.
//
// Both frames must have the state's size, and they must not share memory:
// the step reads displaced source pixels while it writes, so a frame written
// over its own source would read pixels already moved. Throws
// std::invalid_argument for any of these, or for a misaligned frame, before
// anything changes.
void StepFrame(RippleState& s, const ConstFrameView& source, const FrameView& frame);

// The plain single pass, kept as the reference every faster kernel must
// equal bit for bit.
void StepFrameReference(RippleState& s);
void StepFrameReference(RippleState& s, const ConstFrameView& source, const FrameView& frame);

}  // namespace ondel
