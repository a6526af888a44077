// Ondel's ripple engine: pure computation over integer buffers, no window.
//
//   state.h    RippleState, BITMAPINFOHEADER, DropSpec, RoundToLong,
//              InitRippleState, LoadSourceImage
//   frame.h    FrameView: a caller's frame, stepped over without a copy
//   step.h     StepFrame, over the state's buffers or outside frames,
//              StepKernels (the kernels it picks from) and the reference
//              pass they all equal
//   stepper.h  FrameStepper: the same step on several threads
//   drops.h    RandomSource, InitDrops, ApplyDrop, DropBurst, and DropRule,
//              the choice between the design's stamp and a steady one
//   random.h   SystemRandom, the program's seeded RandomSource
#pragma once

#include "ondel/drops.h"
#include "ondel/frame.h"
#include "ondel/random.h"
#include "ondel/state.h"
#include "ondel/step.h"
#include "ondel/stepper.h"
