#include "x11.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>

namespace ondel {
namespace {

XErrorHandler previous = nullptr;

int IgnoreSendToDestroyedWindow(Display* display, XErrorEvent* error) {
    if (error->error_code == BadWindow && error->request_code == X_SendEvent) return 0;
    return previous != nullptr ? previous(display, error) : 0;
}

// The Motif window manager hints: five longs, of which the flags say that
// the functions and decorations are given.
struct MotifHints {
    unsigned long flags, functions, decorations;
    long inputMode;
    unsigned long status;
};
constexpr unsigned long kHintFunctions = 1, kHintDecorations = 2;
constexpr unsigned long kFuncMinimize = 8, kFuncMaximize = 16, kFuncMove = 4, kFuncClose = 32;
constexpr unsigned long kDecorBorder = 2, kDecorTitle = 8, kDecorMinimize = 32, kDecorMaximize = 64;

}  // namespace

void IgnoreSendsToDestroyedWindows() {
    if (previous == nullptr) previous = XSetErrorHandler(IgnoreSendToDestroyedWindow);
}

void SetFrameControls(SDL_Window* window, bool framed, bool minButton, bool maxButton) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return;
    MotifHints hints{kHintFunctions | kHintDecorations, kFuncMove | kFuncClose, 0, 0, 0};
    if (framed) hints.decorations = kDecorBorder | kDecorTitle;
    if (minButton) {
        hints.functions |= kFuncMinimize;
        if (framed) hints.decorations |= kDecorMinimize;
    }
    if (maxButton) {
        hints.functions |= kFuncMaximize;
        if (framed) hints.decorations |= kDecorMaximize;
    }
    Display* display = info.info.x11.display;
    const Atom atom = XInternAtom(display, "_MOTIF_WM_HINTS", False);
    XChangeProperty(display, info.info.x11.window, atom, atom, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&hints), 5);
    XFlush(display);
}

}  // namespace ondel
