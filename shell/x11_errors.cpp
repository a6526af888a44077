/*
 * Chains an Xlib error handler in front of the one already set: BadWindow from an X_SendEvent
 * request is dropped, and every other error goes to the saved handler.
 */
#include "x11_errors.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>

namespace ondel {
namespace {

XErrorHandler previous = nullptr;

int IgnoreSendToDestroyedWindow(Display* display, XErrorEvent* error) {
    if (error->error_code == BadWindow && error->request_code == X_SendEvent) return 0;
    return previous != nullptr ? previous(display, error) : 0;
}

}  // namespace

void IgnoreSendsToDestroyedWindows() {
    // Once a handler is saved, later calls do nothing, so this handler never becomes its own
    // predecessor.
    if (previous == nullptr) previous = XSetErrorHandler(IgnoreSendToDestroyedWindow);
}

}  // namespace ondel
