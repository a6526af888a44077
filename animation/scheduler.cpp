/*
 * Keeps repeating timers, each with an interval and a next due time. PopDue hands out the index of
 * the earliest due timer and moves it past now, and NextDue tells a caller when to wake.
 */
#include "animation/scheduler.h"

#include <algorithm>
#include <stdexcept>

namespace ondel {

int TimerScheduler::Add(uint32_t intervalMs, Millis now) {
    if (intervalMs == 0) throw std::invalid_argument("TimerScheduler: interval must be positive");
    timers_.push_back({intervalMs, now + intervalMs});
    return static_cast<int>(timers_.size()) - 1;
}

std::optional<int> TimerScheduler::PopDue(Millis now) {
    // min_element keeps the first of equal times, so a tie goes to the lower index.
    auto earliest = std::min_element(timers_.begin(), timers_.end(),
                                     [](const Timer& a, const Timer& b) { return a.due < b.due; });
    if (earliest == timers_.end() || earliest->due > now) return std::nullopt;
    // Skip every tick missed up to now: the next one lies strictly after it.
    const Millis missed = (now - earliest->due) / earliest->interval;
    earliest->due += (missed + 1) * earliest->interval;
    return static_cast<int>(earliest - timers_.begin());
}

TimerScheduler::Millis TimerScheduler::NextDue() const {
    if (timers_.empty()) throw std::logic_error("TimerScheduler: no timers");
    return std::min_element(timers_.begin(), timers_.end(),
                            [](const Timer& a, const Timer& b) { return a.due < b.due; })
        ->due;
}

}  // namespace ondel
