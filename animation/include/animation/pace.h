// The pace of moving pictures: one frame step per frame, and the window's
// drop ticks (every 45 ms) measured in the stream's own time, the frames'
// timestamps, so that the water keeps the window's pace whatever the frame
// rate and however fast the frames are worked through.
//
// The drop clock starts one frame tick (50 ms) before the first frame, as
// the window's timers start at its load, one frame tick before its first
// frame: a still picture fed as frames 50 ms apart gets exactly the window's
// drops. The drop ticks due up to a frame's time fall before its step, so
// the drop comes first when both fall due together.
//
// A frame more than kMaxGap after the one before it (a seek, a pause, a
// stretch of dropped frames), or before it, restarts the clock as for a
// first frame instead of firing every tick of the gap at once: no frame
// gets more than 12 drop ticks.
#pragma once

#include <array>
#include <cstdint>

#include "animation/window_description.h"

namespace ondel {

// The window's two ticks in microseconds of a stream's time: a frame every
// 50 ms (Timer2), a drop burst every 45 ms (Timer1). A still picture's
// frames follow each other a frame tick apart.
inline constexpr int64_t kFrameTickMicros = int64_t{kFrmOndelTimers[1].Interval} * 1000;
inline constexpr int64_t kDropTickMicros = int64_t{kFrmOndelTimers[0].Interval} * 1000;

// How far a frame that comes without a time lies after the one before it
// (the first such frame of a stream lies at 0): its own duration where the
// stream gives it one, else one period of the stream's frame rate where it
// has one, else one frame tick. Values of 0 or less are unknown. Every
// surface that takes frames from outside times them by this one rule.
constexpr int64_t UntimedFrameStep(int64_t duration, int64_t ratePeriod) {
    if (duration > 0) return duration;
    return ratePeriod > 0 ? ratePeriod : kFrameTickMicros;
}

class StreamPace {
public:
    using Micros = int64_t;  // stream time, in microseconds
    static constexpr Micros kMaxGap = 500'000;

    // The drop tick (Timer1) and the frame tick (Timer2) of a window's timers.
    explicit StreamPace(const std::array<TimerDescription, 2>& timers = kFrmOndelTimers);

    // The drop ticks that fall due up to the frame at `timestamp`, to be
    // served before its step.
    int DropTicksBefore(Micros timestamp);

    // The next frame starts the clock afresh, as the first frame does.
    void Restart() { started_ = false; }

private:
    Micros dropInterval_, frameInterval_;
    bool started_ = false;
    Micros origin_ = 0;  // where the clock starts
    int64_t ticks_ = 0;  // drop ticks since then
    Micros last_ = 0;    // the latest frame's time
};

}  // namespace ondel
