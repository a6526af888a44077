#include "render/run.h"

#include <optional>
#include <stdexcept>

#include "animation/load.h"
#include "animation/schedule.h"
#include "animation/window_description.h"

namespace ondel {

RunStats RunAnimation(const RunSettings& settings, const FrameSink& sink) {
    RippleState s;
    SystemRandom rng;
    LoadRipples(
        s, rng, settings.Width, settings.Height, [&](RippleState& st) { LoadSourceImage(st, settings.Background); },
        settings.Seed);

    std::optional<FrameStepper> stepper;
    if (!settings.Step) stepper.emplace(settings.Threads);

    TickSchedule ticks(kFrmOndel, 0);
    using Clock = std::chrono::steady_clock;
    RunStats stats;
    while (stats.Frames < settings.Frames) {
        // The clock jumps to the next tick; ticks due together come one by one.
        if (ticks.PopDue(*ticks.NextDue()) == Tick::Drop) {
            DropBurst(s, rng, settings.Drops);
            continue;
        }
        const auto t0 = Clock::now();
        if (stepper) {
            stepper->Step(s);
        } else {
            settings.Step(s);
        }
        stats.StepTime += Clock::now() - t0;
        ++stats.Frames;
        sink(stats.Frames, s);
    }
    return stats;
}

}  // namespace ondel
