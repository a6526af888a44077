// What the window needs from Xlib directly, where SDL offers nothing or
// waits on the server where it need not; kept apart so that no other file
// sees Xlib's macros.
#pragma once

#include <cstdint>
#include <memory>

struct SDL_Window;

namespace ondel {

// Installs the process's X error handlers, to stay for the life of the
// process. Call it before SDL starts: SDL's own handler then forwards to
// them while SDL runs, and SDL puts them back when it shuts down.
//
// - One error is harmless and ignored: SDL ends its own event wait by
//   sending an event to the window over a second X connection, and when a
//   double-click or a close request has destroyed the window in between, the
//   server answers that moot request with BadWindow. The answer can arrive
//   as late as SDL's shutdown, after the program has ended normally.
// - An error about the window named by WatchWindow means that another
//   program destroyed it: status 1 and "ondel: the window was destroyed by
//   another program".
// - Any other X error ends the program with status 1 and one line on
//   standard error, "ondel: X error: ...".
// - A lost connection to the X server ends it with status 1 and
//   "ondel: lost the connection to the X server ...".
void InstallXErrorHandlers();

// The window whose destruction by another program the error handler names;
// nullptr, once the program destroys it itself. Does nothing when the window
// is not on X11.
void WatchWindow(SDL_Window* window);

// Tells the window manager which controls the window's frame offers, before
// the window is first shown: through the Motif hints, a frame with a title
// and a close button (no window-menu icon, no resizing), plus the minimise
// and maximise buttons when asked for; or no frame at all. Openbox reads
// the Motif hints only for the frame's parts, not for its buttons: a window
// there that asks for neither button is declared a toolbar, the one kind of
// framed window that openbox gives neither. Does nothing when the window is
// not on X11.
void SetFrameControls(SDL_Window* window, bool framed, bool minButton, bool maxButton);

// Asks the X server to send the window's connection only what the program
// serves: exposures, button presses and releases, and the window's own map,
// move and destruction. No pointer motion or crossings, keys, focus or
// property changes, and nothing through XInput 2, on the window or the
// screen. A flood of input then costs the program nothing, and SDL no longer
// knows where the pointer is (see PointerPosition). Does nothing when the
// window is not on X11.
void SelectUsedInput(SDL_Window* window);

// Where the pointer is, in pixels from the window's top-left corner, as the
// X server says. False when the window is not on X11.
bool PointerPosition(SDL_Window* window, int& x, int& y);

// Sets the caption as SDL would (WM_NAME and _NET_WM_NAME), without its
// conversions through the locale, and sends it at once. False, doing
// nothing, when the window is not on X11 or the text is not plain ASCII.
bool SetCaption(SDL_Window* window, const char* text);

// Frames put into the window through memory shared with the X server, without
// waiting for it. Each put asks the server to report when it has read the
// frame, and there are two buffers: a frame is written into the one the
// server is done with, and when it still reads both, the frame is not drawn
// (the server is that far behind; the next frame tries again).
class SharedFrames {
public:
    // Null when the window is not on X11, the server cannot share memory
    // with this process (one on another machine, or without MIT-SHM), or its
    // pixels are not 32-bit with blue in the lowest byte.
    static std::unique_ptr<SharedFrames> Create(SDL_Window* window);
    ~SharedFrames();
    SharedFrames(const SharedFrames&) = delete;
    SharedFrames& operator=(const SharedFrames&) = delete;

    int Width() const;
    int Height() const;
    // Bytes from one row to the next.
    int Pitch() const;
    // Where to write the next frame, top row first; null while the server
    // still reads both buffers.
    uint32_t* Next();
    // Sends a rectangle of the buffer Next() gave, where the frame was
    // written, to the same place of the window, and returns without waiting.
    void Put(int x, int y, int w, int h);

private:
    struct Impl;
    explicit SharedFrames(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace ondel
