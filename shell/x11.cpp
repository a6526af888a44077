#include "x11.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/XInput2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ondel {
namespace {

// The program's own X window while it stands (see WatchWindow).
std::atomic<XID> watched{None};

int OnXError(Display* display, XErrorEvent* error) {
    if (error->error_code == BadWindow && error->request_code == X_SendEvent) return 0;
    // Which request meets the vanished window first (a map, a property, a
    // shared-memory draw) is chance; the cause is what the user needs to know.
    if ((error->error_code == BadWindow || error->error_code == BadDrawable) && error->resourceid != None &&
        error->resourceid == watched.load()) {
        std::fputs("ondel: the window was destroyed by another program\n", stderr);
        std::exit(1);
    }
    // Xlib's default handler would print a paragraph and exit with 1; one
    // line of our own instead. No protocol request may be made here.
    char what[160] = "";
    XGetErrorText(display, error->error_code, what, sizeof what);
    char request[80];
    std::snprintf(request, sizeof request, "%d", error->request_code);
    char name[64] = "";
    if (error->request_code < 128)  // a core request: Xlib knows its name
        XGetErrorDatabaseText(display, "XRequest", request, "", name, sizeof name);
    if (name[0] == '\0')
        std::snprintf(request, sizeof request, "request %d.%d", error->request_code, error->minor_code);
    std::fprintf(stderr, "ondel: X error: %s in %s on resource 0x%lx\n", what,
                 name[0] != '\0' ? name : request, error->resourceid);
    std::exit(1);
}

[[noreturn]] int OnXConnectionLost(Display* display) {
    std::fprintf(stderr, "ondel: lost the connection to the X server %s\n", DisplayString(display));
    std::exit(1);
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

// The X connection and window behind an SDL window, if it is on X11.
bool X11Window(SDL_Window* window, Display*& display, Window& x11) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
    display = info.info.x11.display;
    x11 = info.info.x11.window;
    return true;
}

// Clears what this connection selects through XInput 2 on `window`, for
// every device it selects anything for.
void DeselectXInput(Display* display, Window window) {
    int count = 0;
    XIEventMask* masks = XIGetSelectedEvents(display, window, &count);
    if (masks == nullptr) return;
    for (int i = 0; i < count; ++i) {
        std::memset(masks[i].mask, 0, static_cast<size_t>(masks[i].mask_len));
        XISelectEvents(display, window, &masks[i], 1);
    }
    XFree(masks);
}

}  // namespace

void InstallXErrorHandlers() {
    XSetErrorHandler(OnXError);
    XSetIOErrorHandler(OnXConnectionLost);
}

void WatchWindow(SDL_Window* window) {
    Display* display;
    Window x11 = None;
    if (window != nullptr && !X11Window(window, display, x11)) return;
    watched.store(x11);
}

void SetFrameControls(SDL_Window* window, bool framed, bool minButton, bool maxButton) {
    Display* display;
    Window x11;
    if (!X11Window(window, display, x11)) return;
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
    const Atom atom = XInternAtom(display, "_MOTIF_WM_HINTS", False);
    XChangeProperty(display, x11, atom, atom, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&hints), 5);
    XFlush(display);
}

void SelectUsedInput(SDL_Window* window) {
    Display* display;
    Window x11;
    if (!X11Window(window, display, x11)) return;
    // SDL asks for much more on the window: pointer motion and crossings,
    // keys, the keyboard's state on entry, focus and property changes. Each
    // crossing cost it three waits on the server (it releases a keyboard
    // grab on leaving), so that a pointer sweeping over the window kept it
    // from ever returning to the program.
    XSelectInput(display, x11, ExposureMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask);
    // On the screen's root window, SDL watches its properties.
    XSelectInput(display, DefaultRootWindow(display), NoEventMask);
    // Through XInput 2 SDL asks for the pointer's motion and touches over the
    // window, and for the raw motion, buttons and touches of every device
    // over the whole screen, and for changes of the devices.
    int opcode, event, error;
    if (XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) {
        DeselectXInput(display, x11);
        DeselectXInput(display, DefaultRootWindow(display));
    }
    XFlush(display);
}

bool PointerPosition(SDL_Window* window, int& x, int& y) {
    Display* display;
    Window x11;
    if (!X11Window(window, display, x11)) return false;
    Window root, child;
    int rootX, rootY;
    unsigned mask;
    return XQueryPointer(display, x11, &root, &child, &rootX, &rootY, &x, &y, &mask) == True;
}

}  // namespace ondel
