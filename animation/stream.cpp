/*
 * Drives ripples over a video stream. The constructor refuses a bad scale or size, picks scale,
 * drop rule and light, and loads the water with a seed it keeps. Each Step adds rain drops for the
 * ticks the timestamp brings and drops where motion shows, as settings.From asks, then steps the
 * water, on workers when Threads is not 1.
 */
#include "animation/stream.h"

#include <algorithm>
#include <stdexcept>

#include "animation/load.h"
#include "animation/settings.h"
#include "ondel/stepper.h"

namespace ondel {

// Leaves one processor free, but always at least one thread.
unsigned PipelineThreads() { return std::max(1u, ProcessorCount() - 1); }

int64_t StreamMemoryNeed(int32_t W, int32_t H, std::optional<int32_t> scale, StreamFrames frames) {
    const int64_t water = RippleStateBytes(W, H, PixelBuffers::None, scale.value_or(AutoWaterScale(W, H)));
    // Frames not held add two 4-byte-per-pixel frames to the water's own bytes.
    return frames == StreamFrames::Held ? water : water + 2 * (4 * int64_t{W} * H);
}
namespace {

// The settings, once the water is known to take their scale and size:
// refused before anything is made for it, in the words every surface uses.
const StreamSettings& Checked(const StreamSettings& settings) {
    if (const std::optional<int32_t> scale = settings.WaterScale;
        scale && (*scale < kMinWaterScale || *scale > kMaxWaterScale))
        throw std::invalid_argument(WaterScaleError("the water scale", std::to_string(*scale)));
    if (const std::string problem = WaterSizeProblem(settings.Width, settings.Height, settings.WaterScale);
        !problem.empty())
        throw std::invalid_argument(problem);
    return settings;
}

}  // namespace

StreamRipples::StreamRipples(const StreamSettings& settings)
    : settings_(Checked(settings)),
      choice_(ChooseWater(settings.Width, settings.Height, settings.WaterScale, settings.Rule, settings.Light)),
      motion_(settings.Width, settings.Height, settings.Colorless, choice_.Scale) {
    seed_ = LoadWater(water_, random_, settings.Width, settings.Height, settings.Seed, choice_.Scale);
    water_.Light = {choice_.Light, settings.Colorless};
    // With Threads set to 1 Step uses the single-threaded StepFrame.
    if (settings.Threads != 1) stepper_.emplace(settings.Threads);
}

void StreamRipples::Step(const ConstFrameView& source, const FrameView& frame, StreamPace::Micros timestamp) {
    const DropsFrom from = settings_.From;
    if (from != DropsFrom::Motion) {
        // pace_ may return zero ticks, or several after a longer gap between frames.
        for (int tick = pace_.DropTicksBefore(timestamp); tick > 0; --tick) DropBurst(water_, random_, choice_.Rule);
    }
    if (from != DropsFrom::Rain) {
        // Motion cells are pixel positions counted from the bottom row, as DropAtPixel takes them.
        for (const MotionDrops::Cell& cell : motion_.Find(source)) DropAtPixel(cell.X, cell.Y);
    }
    if (stepper_) {
        stepper_->Step(water_, source, frame);
    } else {
        StepFrame(water_, source, frame);
    }
}

void StreamRipples::DropAt(int32_t x, int32_t yFromTop) {
    if (x < 0 || x >= water_.ImgWidth || yFromTop < 0 || yFromTop >= water_.ImgHeight) return;
    // Positions off the picture are ignored; the row is flipped to count from the bottom.
    DropAtPixel(x, water_.ImgHeight - 1 - yFromTop);
}

void StreamRipples::DropAtPixel(int32_t x, int32_t y) {
    // Takes the drops in turn, wrapping at the end, and scales the pixel to its water cell.
    ApplyDropAt(water_, water_.Drops[nextDrop_], x / water_.WaterScale, y / water_.WaterScale, choice_.Rule);
    nextDrop_ = (nextDrop_ + 1) % water_.Drops.size();
}

void StreamRipples::Restart() {
    // Reloads with the kept seed, so the water starts over as it first did.
    LoadWater(water_, random_, settings_.Width, settings_.Height, seed_, choice_.Scale);
    pace_.Restart();
    motion_.Restart();
    nextDrop_ = 0;
}

}  // namespace ondel
