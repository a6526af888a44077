#include "shell/message_loop.h"

#include <limits>
#include <optional>

#include "animation/scheduler.h"

namespace ondel {

void RunWindow(WindowSystem& ws, Form& form, const WindowDescription& description) {
    // The timers run from the window's creation, but nothing is served
    // before Form_Load has returned: early ticks wait and merge.
    TimerScheduler timers;
    std::optional<int> timer1, timer2;
    const uint64_t created = ws.Now();
    if (description.Timers[0].Enabled)
        timer1 = timers.Add(static_cast<uint32_t>(description.Timers[0].Interval), created);
    if (description.Timers[1].Enabled)
        timer2 = timers.Add(static_cast<uint32_t>(description.Timers[1].Interval), created);
    const bool anyTimer = timer1 || timer2;

    form.Form_Load();
    ws.Show();

    while (ws.HasWindow()) {
        const uint64_t deadline = anyTimer ? timers.NextDue() : std::numeric_limits<uint64_t>::max();
        if (ws.WaitEvent(deadline) == FormEvent::DblClick) {
            form.Form_DblClick();
            continue;  // serve every waiting event before the next tick
        }
        if (!ws.HasWindow() || !anyTimer) continue;
        if (const std::optional<int> due = timers.PopDue(ws.Now())) {
            if (due == timer1) form.Timer1_Timer();
            else form.Timer2_Timer();
        }
    }
}

}  // namespace ondel
