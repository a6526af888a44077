// The message loop of one window: load event, first showing, then events and
// the ticks of the window's periodic timers, all on the calling thread, until
// the window is gone.
#pragma once

#include "animation/window_description.h"
#include "shell/window_system.h"

namespace ondel {

// Starts the description's enabled timers (Timers[0] drives Timer1_Timer,
// Timers[1] Timer2_Timer), runs Form_Load, shows the window and serves it.
// Waiting events go before due ticks (as many as the window system serves
// past a deadline); a tick that is late merges with the ticks missed
// meanwhile. Returns once the window no longer exists.
void RunWindow(WindowSystem& ws, Form& form, const WindowDescription& description);

}  // namespace ondel
