// The animation's two periodic ticks: the drop tick (the description's
// Timer1) and the frame tick (its Timer2), served on one thread from a
// millisecond clock that the caller supplies (the window's tick count, a
// virtual clock, a test's fake).
//
// A timer keeps its phase: its ticks fall on start + n * interval. A tick
// served late merges with any others missed meanwhile; none is made up. A
// disabled timer never ticks. When both ticks fall due at the same moment
// the drop tick comes first, so the frame shows the drops.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "animation/window_description.h"

namespace ondel {

enum class Tick { Drop, Frame };

class TickSchedule {
public:
    using Millis = uint64_t;

    // Starts the description's enabled timers at `start`: each first ticks one
    // interval later. Throws std::invalid_argument for an enabled timer whose
    // interval is not positive.
    TickSchedule(const WindowDescription& description, Millis start);

    // When the next tick falls due; nothing when no timer is enabled.
    std::optional<Millis> NextDue() const;

    // The earliest tick due at `now`, if any; its timer is then rescheduled
    // to its first tick after `now`.
    std::optional<Tick> PopDue(Millis now);

private:
    struct Timer {
        bool enabled = false;
        Millis interval = 0;
        Millis due = 0;
    };
    std::array<Timer, 2> timers_;  // indexed by Tick: drop, then frame
};

}  // namespace ondel
