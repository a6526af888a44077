// Periodic timers served on one thread from a millisecond clock that the
// caller supplies (the window's tick count, a virtual clock, a test's fake).
// A timer keeps its phase: ticks fall on start + n * interval. A tick that
// is served late merges with any others missed meanwhile; none is made up.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace ondel {

class TimerScheduler {
public:
    using Millis = uint64_t;

    // Adds a timer whose first tick is due one interval after `now` and
    // returns its id: 0 for the first timer added, then 1, and so on.
    int Add(uint32_t intervalMs, Millis now);

    // The earliest timer due at `now`, if any; it is then rescheduled to its
    // first tick after `now`. Timers due at the same moment come out in the
    // order they were added.
    std::optional<int> PopDue(Millis now);

    // When the next tick falls due; requires at least one timer.
    Millis NextDue() const;

private:
    struct Timer {
        Millis interval;
        Millis due;
    };
    std::vector<Timer> timers_;
};

}  // namespace ondel
