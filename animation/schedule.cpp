#include "animation/schedule.h"

#include <stdexcept>
#include <string>

namespace ondel {

TickSchedule::TickSchedule(const WindowDescription& description, Millis start) {
    for (size_t i = 0; i < timers_.size(); ++i) {
        const TimerDescription& t = description.Timers[i];
        if (!t.Enabled) continue;
        if (t.Interval <= 0)
            throw std::invalid_argument("Timer" + std::to_string(i + 1) + ": interval " + std::to_string(t.Interval) +
                                        " ms is not positive");
        const auto interval = static_cast<Millis>(t.Interval);
        timers_[i] = {true, interval, start + interval};
    }
}

std::optional<TickSchedule::Millis> TickSchedule::NextDue() const {
    std::optional<Millis> next;
    for (const Timer& t : timers_) {
        if (t.enabled && (!next || t.due < *next)) next = t.due;
    }
    return next;
}

std::optional<Tick> TickSchedule::PopDue(Millis now) {
    // The drop tick comes first in the array, so it wins a tie.
    Timer* earliest = nullptr;
    for (Timer& t : timers_) {
        if (t.enabled && t.due <= now && (earliest == nullptr || t.due < earliest->due)) earliest = &t;
    }
    if (earliest == nullptr) return std::nullopt;
    // Skip every tick missed up to now: the next one lies strictly after it.
    const Millis missed = (now - earliest->due) / earliest->interval;
    earliest->due += (missed + 1) * earliest->interval;
    return static_cast<Tick>(earliest - timers_.data());
}

}  // namespace ondel
