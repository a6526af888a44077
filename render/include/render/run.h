// Headless runs of the ripple animation: a background image, a seed and a
// frame count in, frames out through a callback. The run follows the
// window's own timer schedule on a virtual clock, so it is fully determined
// by its inputs and takes no longer than the computation itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "ondel/ripple.h"

namespace ondel {

struct RunSettings {
    int32_t Width = 0;
    int32_t Height = 0;
    std::vector<int32_t> Background;  // Width x Height pixels, bottom row first
    uint64_t Seed = 0;
    int64_t Frames = 0;
    unsigned Threads = 0;  // frame-step threads, 0 for one per processor
    DropRule Drops = DropRule::Design;  // how each drop meets the water
    // The frame step, if not a FrameStepper of Threads threads; a test may
    // force one particular kernel.
    std::function<void(RippleState&)> Step{};
};

struct RunStats {
    int64_t Frames = 0;
    std::chrono::nanoseconds StepTime{0};  // spent inside the frame step, all frames together
};

// Receives frame 1, 2, ... right after its frame tick: OutPixels is the frame.
// The sink may take the frame away by swapping OutPixels with another buffer
// of the same size: every step overwrites all of OutPixels.
using FrameSink = std::function<void(int64_t frame, RippleState& state)>;

// Sets up the engine as the window's load does (size, source image, seed,
// drop table), then serves the drop tick every 45 ms and the frame tick every
// 50 ms of virtual time, drop tick first when both fall due together, until
// `Frames` frames are out. Throws std::invalid_argument for a size the
// engine does not take or a background of the wrong size; whatever the sink
// throws ends the run.
RunStats RunAnimation(const RunSettings& settings, const FrameSink& sink);

}  // namespace ondel
