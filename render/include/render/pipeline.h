// A run written out while it runs: its frames come from a FrameSource, each
// at its time, StreamRipples steps them on a thread of its own, the writer
// encodes them on its threads and writes them in order on the caller's. A
// source that decodes its frames (a video) does so on one more thread,
// ahead of the step; a still picture is one source for every frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "animation/stream.h"
#include "render/output.h"

namespace ondel {

// What a run steps over, frame by frame.
class FrameSource {
public:
    virtual ~FrameSource() = default;

    // Whether each frame is decoded into a buffer of its own, on a thread of
    // its own; else every frame is Picture().
    virtual bool Decodes() const = 0;

    // The one picture of every frame, for a source that decodes none:
    // W x H pixels, bottom row first.
    virtual std::span<const int32_t> Picture() const { return {}; }

    // The next frame's time in microseconds and, for a source that decodes,
    // its pixels into `pixels` (W x H, bottom row first); false after the
    // last frame.
    virtual bool Next(std::span<int32_t> pixels, int64_t& micros) = 0;
};

// A still picture as a stream: its one picture, W x H pixels bottom row
// first, as every frame, the frames a frame tick of the window's apart from
// 0, so that the water keeps the window's own schedule.
class StillFrames final : public FrameSource {
public:
    StillFrames(std::vector<int32_t> picture, int64_t frames);

    bool Decodes() const override { return false; }
    std::span<const int32_t> Picture() const override { return picture_; }
    bool Next(std::span<int32_t> pixels, int64_t& micros) override;

    // The window's frame tick, in the frames' microseconds.
    static int64_t FrameMicros();

private:
    const std::vector<int32_t> picture_;
    const int64_t frames_;
    int64_t next_ = 0;
};

// How many frames may wait between the source and the writer: one being
// stepped, one for each encoding thread, one being written and one to spare,
// and one being decoded when the source decodes; but fewer when frames are
// so large that the slots of `slotBytes` each would hold more than
// kQueueBytes (never fewer than 2).
inline constexpr int64_t kQueueBytes = int64_t{512} << 20;
int QueueSlots(int encodeThreads, int64_t slotBytes, bool decoding);

struct RunStats {
    int64_t Frames = 0;
    // Spent in StreamRipples::Step, all frames together: each frame's drops
    // and its step.
    std::chrono::nanoseconds StepTime{0};
    WaterChoice Water;  // the scale, drop rule and light the stream chose
};

// Runs `source`'s frames through StreamRipples of `settings`: each frame is
// stepped at its time into a free slot of a short queue on a thread of its
// own, then `writer` encodes it on its EncodeThreads() and writes it on the
// calling thread, in order; a decoding source fills the slots on one more
// thread. The slots and their buffers are made once and reused. `written`,
// if given, is called on the calling thread after each frame is written.
// Whatever the source, the step or the writer throws stops every thread and
// is thrown here, Finish not called; std::invalid_argument for a size the
// engine does not take or a picture not of that size.
RunStats RenderFrames(FrameSource& source, const StreamSettings& settings, FrameWriter& writer,
                      const std::function<void(int64_t frame)>& written = {});

}  // namespace ondel
