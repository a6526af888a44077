// Water over moving pictures: the one core that every surface taking frames
// from outside shares (ondel-render's video input, the GStreamer element,
// the web page). Each frame's source pixels are read from the caller's
// frame and the refracted frame is written into another of the caller's,
// without a copy; the drops come from the window's rain on the stream's own
// clock (pace.h), from the picture's motion (motion.h), or both, and from a
// pointer where a surface has one.
//
// With the same settings and seed, the same frames and timestamps give the
// same output on every surface, bit for bit.
#pragma once

#include <cstdint>
#include <optional>

#include "animation/motion.h"
#include "animation/pace.h"
#include "animation/water.h"
#include "ondel/ripple.h"

namespace ondel {

// Where a moving picture's drops come from.
enum class DropsFrom {
    Rain,    // the window's drop bursts, every 45 ms of the stream's time
    Motion,  // where the picture changes from one frame to the next
    Both,
};

struct StreamSettings {
    int32_t Width = 0;
    int32_t Height = 0;
    std::optional<uint64_t> Seed;  // else from the clock: Seed() tells it
    unsigned Threads = 0;          // frame-step threads: 0 one per processor, 1 the caller's alone
    std::optional<DropRule> Rule;  // else AutoDropRule(Width, Height)
    DropsFrom From = DropsFrom::Rain;
    int Colorless = 3;                  // the byte of a pixel that carries no colour (motion.h)
    std::optional<int32_t> WaterScale = std::nullopt;  // else AutoWaterScale(Width, Height) (water.h)
    std::optional<bool> Light = std::nullopt;          // else AutoLight of the scale
};

// What a surface that hosts the water in another program's pipeline (the
// GStreamer element, the frei0r plugin) steps it on unless told: one thread
// per processor but one, at least one, so that the rest of the pipeline (a
// live source, a decoder, an encoder, a sink) keeps a processor to itself.
// On two processors one per processor fell behind a 1080p60 live source now
// and then when other work ran, where one thread kept up
// (doc/performance.md). The frames are the same for every count.
unsigned PipelineThreads();

// Whether the frames a stream steps between are still to come or already
// held, where the water is set up again while frames flow.
enum class StreamFrames { ToCome, Held };

// The memory a stream of W x H frames needs while it steps, for a surface's
// CheckMemory (memory.h): the water's heights at its scale (the one asked
// for, else the automatic one), with no pixels of its own, and the two
// frames each step reads and writes, which must be there while it steps,
// unless they are held already. The rest (the motion's blocks, the band
// edges of the threads) is a few bytes a row. W x H a size the water takes
// (WaterSizeProblem).
int64_t StreamMemoryNeed(int32_t W, int32_t H, std::optional<int32_t> scale = std::nullopt,
                         StreamFrames frames = StreamFrames::ToCome);

class StreamRipples {
public:
    // Sets the water up as the window's load does, without a picture: the
    // size, the water's scale and light, the seed and the drop table for
    // its field. Throws std::invalid_argument for a size the water does not
    // take at its scale, with WaterSizeProblem's sentence (settings.h), a
    // byte other than 0 to 3 or a scale out of range.
    explicit StreamRipples(const StreamSettings& settings);

    StreamRipples(const StreamRipples&) = delete;
    StreamRipples& operator=(const StreamRipples&) = delete;

    uint64_t Seed() const { return seed_; }
    DropRule Rule() const { return choice_.Rule; }
    int32_t WaterScale() const { return choice_.Scale; }
    bool Light() const { return choice_.Light; }
    const RippleState& Water() const { return water_; }

    // One frame of the stream at `timestamp` (microseconds of the stream's
    // clock): the rain's drop ticks due by then, the drops where the picture
    // moved since the previous frame, then one step from `source` into
    // `frame` (StepFrame's checks apply: the size, different memory).
    // Allocates nothing.
    void Step(const ConstFrameView& source, const FrameView& frame, StreamPace::Micros timestamp);

    // A drop at (x, y) of the picture, y counted from the top as a pointer
    // gives it: the table's prepared drops in turn, each stamped by the rule
    // on the cell under that pixel. A place outside the picture is ignored.
    void DropAt(int32_t x, int32_t yFromTop);

    // Still water, the drop clock and the motion afresh, the drop table as
    // at the start: what follows is what a new start with the same seed
    // gives (after a flush or a seek).
    void Restart();

private:
    // A drop on the cell under pixel (x, y), row 0 at the bottom.
    void DropAtPixel(int32_t x, int32_t y);

    const StreamSettings settings_;
    const WaterChoice choice_;
    RippleState water_;
    SystemRandom random_;
    uint64_t seed_ = 0;
    StreamPace pace_;
    MotionDrops motion_;
    std::optional<FrameStepper> stepper_;
    size_t nextDrop_ = 0;  // the prepared drop a point drop takes next
};

}  // namespace ondel
