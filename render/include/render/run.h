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
    // The frame step, if not a FrameStepper of Threads threads; a test may
    // force one particular kernel.
    std::function<void(RippleState&)> Step{};
};

struct RunStats {
    int64_t Frames = 0;
    std::chrono::nanoseconds StepTime{0};  // spent inside the frame step, all frames together
};

// Receives frame 1, 2, ... right after its frame tick: OutPixels is the frame.
using FrameSink = std::function<void(int64_t frame, const RippleState& state)>;

// Sets up the engine as the window's load does (size, source image, seed,
// drop table), then serves the drop tick every 45 ms and the frame tick every
// 50 ms of virtual time, drop tick first when both fall due together, until
// `Frames` frames are out. Throws std::invalid_argument for a size the
// engine does not take or a background of the wrong size; whatever the sink
// throws ends the run.
RunStats RunAnimation(const RunSettings& settings, const FrameSink& sink);

// 64-bit FNV-1a over the pixels as bytes: pixel after pixel in buffer order
// (bottom row first), each pixel's four bytes lowest first (blue, green, red,
// top byte). The same on every machine, whatever its byte order.
uint64_t HashPixels(std::span<const int32_t> pixels);

// The --hash line of a frame: its number, a space, the hash of its pixels in
// 16 lowercase hex digits, and a newline.
std::string HashLine(int64_t frame, std::span<const int32_t> pixels);

// The frame in OutPixels as rows top row first, each pixel the four bytes
// blue, green, red, 255 (opaque alpha). `out` holds 4 * W * H bytes.
void FrameToBgra(const RippleState& s, std::span<unsigned char> out);

}  // namespace ondel
