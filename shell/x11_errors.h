// A guard against one harmless X error at teardown; kept apart so that no
// other file sees Xlib's macros.
#pragma once

namespace ondel {

// SDL ends its own event wait by sending an event to the window over a
// second X connection. When a double-click or a close request has destroyed
// the window in between, the server answers that moot request with
// BadWindow, which Xlib's default handler turns into exit status 1. This
// installs a handler that ignores exactly that error and hands every other
// to the handler that was in place (SDL's). Call once SDL runs on X11.
void IgnoreSendsToDestroyedWindows();

}  // namespace ondel
