#include "shell/message_loop.h"

#include <limits>
#include <optional>

#include "animation/schedule.h"

namespace ondel {

void RunWindow(WindowSystem& ws, Form& form, const WindowDescription& description) {
    // The timers run from the window's creation, but nothing is served
    // before Form_Load has returned: early ticks wait and merge.
    TickSchedule ticks(description, ws.Now());
    form.Form_Load();
    ws.Show();

    while (ws.HasWindow()) {
        const uint64_t deadline = ticks.NextDue().value_or(std::numeric_limits<uint64_t>::max());
        if (ws.WaitEvent(deadline) == FormEvent::DblClick) {
            form.Form_DblClick();
            continue;  // serve every waiting event before the next tick
        }
        if (!ws.HasWindow()) continue;
        if (const std::optional<Tick> due = ticks.PopDue(ws.Now())) {
            if (*due == Tick::Drop) {
                form.Timer1_Timer();
            } else {
                form.Timer2_Timer();
            }
        }
    }
}

}  // namespace ondel
