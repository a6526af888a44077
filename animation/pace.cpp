/*
 * Turns stream timestamps in microseconds into the number of drop ticks that fell due since the
 * previous frame, keeping its count from an origin that restarts after a jump back or a long gap.
 */
#include "animation/pace.h"

#include <algorithm>
#include <stdexcept>

namespace ondel {

StreamPace::StreamPace(const std::array<TimerDescription, 2>& timers)
    : dropInterval_(Micros{timers[0].Interval} * 1000), frameInterval_(Micros{timers[1].Interval} * 1000) {
    if (dropInterval_ <= 0 || frameInterval_ <= 0) throw std::invalid_argument("StreamPace: a timer's interval is not positive");
}

int StreamPace::DropTicksBefore(Micros timestamp) {
    // Far beyond any stream's length, and safe from overflow below.
    constexpr Micros kFar = Micros{1} << 62;
    timestamp = std::clamp(timestamp, -kFar, kFar);
    if (!started_ || timestamp < last_ || timestamp - last_ > kMaxGap) {
        // Starting one frame interval back gives the first frame its share: a 50 ms frame with 45
        // ms drops gets 1 tick.
        origin_ = timestamp - frameInterval_;
        ticks_ = 0;
        started_ = true;
    }
    last_ = timestamp;
    const int64_t due = (timestamp - origin_) / dropInterval_;
    const auto fresh = static_cast<int>(due - ticks_);
    ticks_ = due;
    return fresh;
}

}  // namespace ondel
