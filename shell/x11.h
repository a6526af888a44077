// What the window needs from Xlib directly, where SDL offers nothing; kept
// apart so that no other file sees Xlib's macros.
#pragma once

struct SDL_Window;

namespace ondel {

// SDL ends its own event wait by sending an event to the window over a
// second X connection. When a double-click or a close request has destroyed
// the window in between, the server answers that moot request with
// BadWindow, which Xlib's default handler turns into exit status 1; the
// answer can arrive as late as SDL's own shutdown. This installs a handler
// that ignores exactly that error and hands every other to the handler that
// was in place. Call it before SDL starts: SDL's handler then forwards to it
// while SDL runs, and SDL puts it back when it shuts down, so it stays in
// force for the life of the process.
void IgnoreSendsToDestroyedWindows();

// Tells the window manager which controls the window's frame offers, through
// the Motif hints that X window managers read: a frame with a title and a
// close button (no window-menu icon, no resizing), plus the minimise and
// maximise buttons when asked for; or no frame at all. Does nothing when the
// window is not on X11.
void SetFrameControls(SDL_Window* window, bool framed, bool minButton, bool maxButton);

}  // namespace ondel
