#include "x11.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

// While it stands, the errors of this connection's requests are caught
// instead of ending the process: for the few requests that may fail without
// anything being wrong (a window manager's window that is gone, shared
// memory the server cannot reach). Each check waits for the server.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display) : display_(display) {
        XSync(display_, False);  // earlier requests' errors go where they belong
        caught = false;
        previous_ = XSetErrorHandler(Catch);
    }
    ~ErrorTrap() {
        XSync(display_, False);
        XSetErrorHandler(previous_);
    }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    bool Caught() {
        XSync(display_, False);
        return caught;
    }

private:
    static int Catch(Display*, XErrorEvent*) {
        caught = true;
        return 0;
    }
    static inline bool caught = false;
    Display* display_;
    int (*previous_)(Display*, XErrorEvent*);
};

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

// The name the running window manager gives itself (EWMH's
// _NET_SUPPORTING_WM_CHECK window and its _NET_WM_NAME); empty when none
// says, or when the window named is gone with the manager that made it.
std::string WindowManagerName(Display* display) {
    ErrorTrap trap(display);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    Window check = None;
    if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False),
                           0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
        if (type == XA_WINDOW && format == 32 && count == 1) check = *reinterpret_cast<const Window*>(data);
        XFree(data);
    }
    if (check == None) return {};
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    std::string name;
    data = nullptr;
    if (XGetWindowProperty(display, check, XInternAtom(display, "_NET_WM_NAME", False), 0, 64, False, utf8, &type,
                           &format, &count, &after, &data) == Success && data != nullptr) {
        if (type == utf8 && format == 8) name.assign(reinterpret_cast<const char*>(data), count);
        XFree(data);
    }
    return trap.Caught() ? std::string() : name;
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
    // Openbox (3.6) lets Motif hints take away a frame's parts but never its
    // minimise button, and draws a maximise button wherever it draws that
    // one. It offers neither to a toolbar, which it otherwise treats as a
    // normal window when it stands alone: same frame, placement and focus.
    if (framed && !minButton && !maxButton && WindowManagerName(display) == "Openbox") {
        const Atom toolbar = XInternAtom(display, "_NET_WM_WINDOW_TYPE_TOOLBAR", False);
        XChangeProperty(display, x11, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&toolbar), 1);
    }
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

bool SetCaption(SDL_Window* window, const char* text) {
    Display* display;
    Window x11;
    if (!X11Window(window, display, x11)) return false;
    const size_t length = std::strlen(text);
    for (size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
    // Plain ASCII is the same in Latin-1 (WM_NAME) and UTF-8. Xlib keeps the
    // atoms it has interned: no wait on the server.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    const int n = static_cast<int>(length);
    XChangeProperty(display, x11, XA_WM_NAME, XA_STRING, 8, PropModeReplace, bytes, n);
    XChangeProperty(display, x11, XInternAtom(display, "_NET_WM_NAME", False),
                    XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace, bytes, n);
    XFlush(display);
    return true;
}

struct SharedFrames::Impl {
    Display* display = nullptr;
    Window window = None;
    GC gc = nullptr;
    XShmSegmentInfo segment{};
    bool attached = false;
    int completion = 0;       // the type of the server's report that it has read a put
    XImage* image = nullptr;  // its data points at the buffer being put
    size_t bufferBytes = 0;
    // The request that put each buffer, or 0: the server is done with the
    // buffer once it has processed that request.
    unsigned long putBy[2] = {0, 0};
    int next = 0;

    Impl() { segment.shmid = -1; }
    ~Impl() {
        if (image != nullptr) {
            image->data = nullptr;  // the segment's, not Xlib's to free
            XDestroyImage(image);
        }
        if (attached) XShmDetach(display, &segment);
        if (gc != nullptr) XFreeGC(display, gc);
        if (segment.shmaddr != nullptr) shmdt(segment.shmaddr);
        if (segment.shmid >= 0) shmctl(segment.shmid, IPC_RMID, nullptr);
        if (display != nullptr) XFlush(display);
    }
    char* Buffer(int i) const { return segment.shmaddr + static_cast<size_t>(i) * bufferBytes; }
    bool Done(int i) const { return putBy[i] == 0 || LastKnownRequestProcessed(display) >= putBy[i]; }
};

SharedFrames::SharedFrames(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SharedFrames::~SharedFrames() = default;

std::unique_ptr<SharedFrames> SharedFrames::Create(SDL_Window* window) {
    auto f = std::make_unique<Impl>();
    if (!X11Window(window, f->display, f->window)) return nullptr;
    Display* d = f->display;
    XWindowAttributes a;
    if (!XShmQueryExtension(d) || !XGetWindowAttributes(d, f->window, &a)) return nullptr;
    f->completion = XShmGetEventBase(d) + ShmCompletion;
    if (a.visual->red_mask != 0xFF0000 || a.visual->green_mask != 0xFF00 || a.visual->blue_mask != 0xFF)
        return nullptr;
    f->image = XShmCreateImage(d, a.visual, static_cast<unsigned>(a.depth), ZPixmap, nullptr, &f->segment,
                               static_cast<unsigned>(a.width), static_cast<unsigned>(a.height));
    if (f->image == nullptr || f->image->bits_per_pixel != 32 ||
        (f->image->byte_order == LSBFirst) != (std::endian::native == std::endian::little))
        return nullptr;
    f->bufferBytes = static_cast<size_t>(f->image->bytes_per_line) * static_cast<size_t>(a.height);
    f->segment.shmid = shmget(IPC_PRIVATE, 2 * f->bufferBytes, IPC_CREAT | 0600);
    if (f->segment.shmid < 0) return nullptr;
    void* address = shmat(f->segment.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) return nullptr;
    f->segment.shmaddr = static_cast<char*>(address);
    f->segment.readOnly = True;
    {
        ErrorTrap trap(d);  // a server on another machine refuses
        XShmAttach(d, &f->segment);
        f->attached = !trap.Caught();
    }
    if (!f->attached) return nullptr;
    // Attached on both sides: the segment goes once both let it go.
    shmctl(f->segment.shmid, IPC_RMID, nullptr);
    f->segment.shmid = -1;
    XGCValues values{};
    values.graphics_exposures = False;
    f->gc = XCreateGC(d, f->window, GCGraphicsExposures, &values);
    return std::unique_ptr<SharedFrames>(new SharedFrames(std::move(f)));
}

int SharedFrames::Width() const { return impl_->image->width; }
int SharedFrames::Height() const { return impl_->image->height; }
int SharedFrames::Pitch() const { return impl_->image->bytes_per_line; }

uint32_t* SharedFrames::Next() {
    Impl& f = *impl_;
    // The server's reports that came so far, read without waiting (and
    // taken out of the event queue, where nothing else wants them): reading
    // them tells Xlib which requests the server has processed.
    XEvent report;
    while (XCheckTypedEvent(f.display, f.completion, &report)) {
    }
    if (!f.Done(f.next)) return nullptr;
    return reinterpret_cast<uint32_t*>(f.Buffer(f.next));
}

void SharedFrames::Put(int x, int y, int w, int h) {
    Impl& f = *impl_;
    f.image->data = f.Buffer(f.next);
    f.putBy[f.next] = NextRequest(f.display);
    XShmPutImage(f.display, f.window, f.gc, f.image, x, y, x, y, static_cast<unsigned>(w),
                 static_cast<unsigned>(h), True);
    XFlush(f.display);
    f.next ^= 1;
}

}  // namespace ondel
