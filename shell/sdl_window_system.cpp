#include "shell/sdl_window_system.h"

#include <SDL.h>
#include <SDL_image.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "animation/background.h"
#include "x11.h"

namespace ondel {

// Where a drawing lands: rows of 32-bit pixels, top row first.
struct Canvas {
    void* pixels = nullptr;
    int pitch = 0;  // bytes from one row to the next
    int w = 0, h = 0;
    Uint32 format = 0;
};

// The device context: the window, and how frames reach it. On X11, through
// shared memory of the program's own, put without waiting for the server;
// elsewhere (and where the server cannot share memory) through SDL's window
// surface, which on X11 waits for the server after every frame.
struct DeviceContext {
    SDL_Window* window = nullptr;
    SharedFrames* shared = nullptr;
    SDL_Surface* surface = nullptr;

    // The canvas for the next drawing; false when the server still reads
    // the frames put before (the drawing is then left out).
    bool Begin(Canvas& c);
    // Shows the rectangle drawn on the canvas; false when that failed.
    bool Present(const SDL_Rect& drawn);
};

// A 32-bit bitmap, bottom row first.
struct Bitmap {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<int32_t> pixels;
};

struct SdlWindowSystem::State {
    bool sdlUp = false;
    SDL_Window* window = nullptr;
    std::unique_ptr<SharedFrames> shared;  // on X11 with shared memory
    DeviceContext dc;
    Bitmap background;  // the persistent image
    float scale = 1;    // the description's scale units per pixel
    // Whether an expose means the window lost its picture. A Wayland
    // compositor keeps the last frame itself, and SDL reports an expose
    // there whenever the frame around the window is redrawn (as the caption
    // changes): repainting then would only flash the plain picture.
    bool repaintOnExpose = true;
    // The last left press that a second one could make a double-click of.
    struct Press {
        bool valid = false;
        Uint32 time = 0;
        int x = 0, y = 0;
    } lastPress;

    // Whether a left-button press pairs with the previous one into a
    // double-click: within the double-click time and radius of it.
    bool IsDoubleClick(const SDL_MouseButtonEvent& press);

    // The device context, up to date.
    DeviceContext& Dc();
    // Paints the whole client area from the persistent image.
    void PaintBackground();
    // Also undoes a construction that failed half-way.
    ~State() {
        WatchWindow(nullptr);
        shared.reset();
        if (window != nullptr) SDL_DestroyWindow(window);
        if (sdlUp) SDL_Quit();
    }
};

namespace {

// `what` failed, for SDL's reason, or for `otherwise` when SDL gives none.
[[noreturn]] void Fail(const char* what, const char* otherwise) {
    const char* reason = SDL_GetError();
    throw std::runtime_error(std::string(what) + ": " + (reason[0] != '\0' ? reason : otherwise));
}

constexpr const char* kNoSurface = "the video driver offers no window surface";

// SDL's own double-click time and radius.
constexpr Uint32 kDoubleClickMillis = 500;
constexpr int kDoubleClickRadius = 32;

// Past the deadline of its wait, the most events WaitEvent serves before it
// returns, so that a flood of them cannot hold back the due ticks.
constexpr int kEventsPastDeadline = 32;

// Whether SDL queues an event: only those that WaitEvent serves (and SDL's
// own mark of the end of a poll). The rest are dropped as they come, so that
// however many of them a window manager or another program causes, SDL's
// queue holds none of them.
int SDLCALL Served(void*, SDL_Event* e) {
    switch (e->type) {
        case SDL_QUIT:
        case SDL_MOUSEBUTTONDOWN:
        case SDL_POLLSENTINEL:
            return 1;
        case SDL_WINDOWEVENT:
            return e->window.event == SDL_WINDOWEVENT_EXPOSED || e->window.event == SDL_WINDOWEVENT_CLOSE;
        default:
            return 0;
    }
}

// Asks SDL not to make the events that the program has no use for (and not
// to offer drag and drop or an input method), and to drop as they come any
// other events but those served: a flood of input or of window events then
// costs little and leaves nothing behind in SDL's queue.
void IgnoreUnusedEvents() {
    static constexpr Uint32 kUnused[] = {
        SDL_DISPLAYEVENT,   SDL_LOCALECHANGED,  SDL_KEYDOWN,         SDL_KEYUP,
        SDL_TEXTEDITING,    SDL_TEXTEDITING_EXT, SDL_TEXTINPUT,      SDL_KEYMAPCHANGED,
        SDL_MOUSEMOTION,    SDL_MOUSEBUTTONUP,  SDL_MOUSEWHEEL,      SDL_FINGERDOWN,
        SDL_FINGERUP,       SDL_FINGERMOTION,   SDL_DOLLARGESTURE,   SDL_DOLLARRECORD,
        SDL_MULTIGESTURE,   SDL_CLIPBOARDUPDATE, SDL_DROPFILE,       SDL_DROPTEXT,
        SDL_DROPBEGIN,      SDL_DROPCOMPLETE,   SDL_AUDIODEVICEADDED, SDL_AUDIODEVICEREMOVED,
        SDL_SENSORUPDATE,   SDL_RENDER_TARGETS_RESET, SDL_RENDER_DEVICE_RESET,
    };
    for (const Uint32 type : kUnused) SDL_EventState(type, SDL_IGNORE);
    SDL_StopTextInput();  // no input method either
    SDL_SetEventFilter(Served, nullptr);
}

// The description's twips: at the 96 pixels per inch it is made for.
constexpr float kTwipsPerPixel = 15;

// Pixels as the bitmaps hold them: blue in the lowest byte, top byte unused.
constexpr Uint32 kBitmapFormat = SDL_PIXELFORMAT_RGB888;

bool IsBottomUp32(const BITMAPINFOHEADER& h) {
    return h.biSize >= sizeof(BITMAPINFOHEADER) && h.biWidth > 0 && h.biHeight > 0 &&
           h.biPlanes == 1 && h.biBitCount == 32 && h.biCompression == BI_RGB;
}

// Draws the part of a bottom-up bitmap whose lower-left corner is (xSrc,
// ySrc), width x height, with its top-left corner at (xDest, yDest) of the
// canvas, clipped to both. Returns the rectangle of the canvas drawn.
SDL_Rect Draw(const Canvas& canvas, const int32_t* bits, int64_t bmpW, int64_t bmpH, int64_t xDest,
              int64_t yDest, int64_t width, int64_t height, int64_t xSrc, int64_t ySrc) {
    const int64_t cLo = std::max({int64_t{0}, xSrc, xSrc - xDest});
    const int64_t cHi = std::min({bmpW, xSrc + width, int64_t{canvas.w} + xSrc - xDest});
    SDL_Rect drawn{static_cast<int>(xDest + cLo - xSrc), 0, static_cast<int>(cHi - cLo), 0};
    if (cLo >= cHi) return {};
    for (int64_t i = 0; i < height; ++i) {
        const int64_t r = ySrc + height - 1 - i;  // bitmap row, counted from the bottom
        const int64_t y = yDest + i;              // canvas row, counted from the top
        if (r < 0 || r >= bmpH || y < 0 || y >= canvas.h) continue;
        const int32_t* src = bits + r * bmpW + cLo;
        auto* dst = static_cast<Uint8*>(canvas.pixels) + y * canvas.pitch +
                    drawn.x * static_cast<int>(SDL_BYTESPERPIXEL(canvas.format));
        // A plain row copy when the formats agree, as they do on 24-bit X.
        SDL_ConvertPixels(drawn.w, 1, kBitmapFormat, src, drawn.w * 4, canvas.format, dst, canvas.pitch);
        if (drawn.h++ == 0) drawn.y = static_cast<int>(y);  // the rows drawn are consecutive
    }
    return drawn.h > 0 ? drawn : SDL_Rect{};
}

// Whether the Wayland client library could find a compositor at all: with
// neither a socket nor a runtime directory to look in, it would only print
// a complaint of its own.
bool WaylandReachable() {
    if (std::getenv("WAYLAND_SOCKET") != nullptr || std::getenv("XDG_RUNTIME_DIR") != nullptr) return true;
    const char* name = std::getenv("WAYLAND_DISPLAY");
    return name != nullptr && name[0] == '/';
}

// The video drivers SDL would try, less those that show nothing. SDL 2.26
// falls back to its offscreen driver when no display is reachable; a window
// nobody can see must fail instead, unless SDL_VIDEODRIVER names a driver.
std::string VisibleDrivers() {
    std::string list;
    for (int i = 0; i < SDL_GetNumVideoDrivers(); ++i) {
        const std::string name = SDL_GetVideoDriver(i);
        if (name == "dummy" || name == "offscreen") continue;
        if (name == "wayland" && !WaylandReachable()) continue;
        if (!list.empty()) list += ',';
        list += name;
    }
    return list;
}

}  // namespace

bool DeviceContext::Begin(Canvas& c) {
    if (shared != nullptr) {
        uint32_t* pixels = shared->Next();
        if (pixels == nullptr) return false;
        c = {pixels, shared->Pitch(), shared->Width(), shared->Height(), kBitmapFormat};
    } else {
        c = {surface->pixels, surface->pitch, surface->w, surface->h, surface->format->format};
    }
    return true;
}

bool DeviceContext::Present(const SDL_Rect& drawn) {
    if (drawn.w <= 0 || drawn.h <= 0) return true;
    if (shared == nullptr) return SDL_UpdateWindowSurfaceRects(window, &drawn, 1) == 0;
    shared->Put(drawn.x, drawn.y, drawn.w, drawn.h);
    return true;
}

namespace {

class SdlImage final : public PersistentImage {
public:
    explicit SdlImage(Bitmap* bitmap) : bitmap_(bitmap) {}
    HBITMAP Handle() const override { return bitmap_; }

private:
    Bitmap* bitmap_;
};

}  // namespace

SdlWindowSystem::SdlWindowSystem(const WindowDescription& description) : s_(std::make_unique<State>()) {
    // Clicks on an unfocused window count, so its double-click is whole.
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    if (SDL_GetHint(SDL_HINT_VIDEODRIVER) == nullptr)
        SDL_SetHint(SDL_HINT_VIDEODRIVER, VisibleDrivers().c_str());
    InstallXErrorHandlers();
    SDL_ClearError();
    if (SDL_Init(SDL_INIT_VIDEO) != 0) Fail("cannot open a window", "no video driver could start");
    s_->sdlUp = true;
    // How SDL's window surface reaches the screen where the program's own
    // shared memory is not to be had: on X11 through SDL's (a GL-backed
    // surface would recreate the window on first use and cost far more per
    // frame); elsewhere (Wayland) there is no such surface, and SDL backs it
    // with a texture.
    const bool onX11 = std::strcmp(SDL_GetCurrentVideoDriver(), "x11") == 0;
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, onX11 ? "0" : "1");
    s_->repaintOnExpose = std::strcmp(SDL_GetCurrentVideoDriver(), "wayland") != 0;
    IgnoreUnusedEvents();

    s_->scale = description.ScaleUnit == ScaleMode::Twip ? kTwipsPerPixel : 1.0f;
    Uint32 flags = SDL_WINDOW_HIDDEN;
    if (description.BorderStyle == FrameStyle::Borderless) flags |= SDL_WINDOW_BORDERLESS;
    if (!description.ShowInTaskbar) flags |= SDL_WINDOW_SKIP_TASKBAR;
    const int position = description.StartPosition == Placement::CenterScreen ? SDL_WINDOWPOS_CENTERED : 0;
    const std::string caption(description.InitialCaption);
    s_->window = SDL_CreateWindow(caption.c_str(), position, position, description.ClientWidth,
                                  description.ClientHeight, flags);
    if (s_->window == nullptr) Fail("cannot open a window", "the video driver made none");
    SetFrameControls(s_->window, description.BorderStyle != FrameStyle::Borderless, description.MinButton,
                     description.MaxButton);
    SelectUsedInput(s_->window);
    WatchWindow(s_->window);
    s_->shared = SharedFrames::Create(s_->window);

    SDL_Surface* icon = IMG_Load_RW(
        SDL_RWFromConstMem(description.Icon->Data, static_cast<int>(description.Icon->Size)), 1);
    if (icon == nullptr) Fail("cannot decode the icon", "unknown format");
    SDL_SetWindowIcon(s_->window, icon);
    SDL_FreeSurface(icon);

    int pw = 0, ph = 0;
    SDL_GetWindowSizeInPixels(s_->window, &pw, &ph);
    s_->background = {pw, ph, RenderBackground(pw, ph, description)};

    // Taken while hidden, so the window is mapped with its surface in place.
    s_->Dc();
}

SdlWindowSystem::~SdlWindowSystem() = default;

float SdlWindowSystem::ClientWidth() {
    int w = 0;
    SDL_GetWindowSizeInPixels(s_->window, &w, nullptr);
    return static_cast<float>(w) * s_->scale;
}

float SdlWindowSystem::ClientHeight() {
    int h = 0;
    SDL_GetWindowSizeInPixels(s_->window, nullptr, &h);
    return static_cast<float>(h) * s_->scale;
}

HDC SdlWindowSystem::hDC() {
    if (s_->window == nullptr) throw std::runtime_error("the window is gone");
    return &s_->Dc();
}

DeviceContext& SdlWindowSystem::State::Dc() {
    dc = {window, shared.get(), nullptr};
    if (shared == nullptr) {
        // Cached by SDL; a new surface only after the window changed size.
        SDL_ClearError();
        dc.surface = SDL_GetWindowSurface(window);
        if (dc.surface == nullptr) Fail("cannot draw into the window", kNoSurface);
    }
    return dc;
}

std::unique_ptr<PersistentImage> SdlWindowSystem::Image() {
    if (s_->window == nullptr) throw std::runtime_error("the window is gone");
    return std::make_unique<SdlImage>(&s_->background);
}

int SdlWindowSystem::GetDIBits(HDC dc, HBITMAP bitmap, uint32_t startScan, uint32_t lines,
                               void* bits, const BITMAPINFOHEADER* header, uint32_t usage) {
    if (dc == nullptr || bitmap == nullptr || bits == nullptr || header == nullptr ||
        usage != DIB_RGB_COLORS || !IsBottomUp32(*header) || header->biWidth != bitmap->width ||
        header->biHeight != bitmap->height || startScan >= static_cast<uint32_t>(bitmap->height))
        return 0;
    const uint32_t rows = std::min(lines, static_cast<uint32_t>(bitmap->height) - startScan);
    const size_t rowPixels = static_cast<size_t>(bitmap->width);
    std::memcpy(bits, bitmap->pixels.data() + startScan * rowPixels, rows * rowPixels * 4);
    return static_cast<int>(rows);
}

int SdlWindowSystem::SetDIBitsToDevice(HDC dc, int32_t xDest, int32_t yDest, uint32_t width,
                                       uint32_t height, int32_t xSrc, int32_t ySrc,
                                       uint32_t startScan, uint32_t lines, const void* bits,
                                       const BITMAPINFOHEADER* header, uint32_t usage) {
    if (dc == nullptr || bits == nullptr || header == nullptr || usage != DIB_RGB_COLORS ||
        !IsBottomUp32(*header) || startScan != 0 || lines != static_cast<uint32_t>(header->biHeight))
        return 0;
    Canvas canvas;
    if (!dc->Begin(canvas)) return 0;
    const SDL_Rect drawn = Draw(canvas, static_cast<const int32_t*>(bits), header->biWidth, header->biHeight,
                                xDest, yDest, width, height, xSrc, ySrc);
    return dc->Present(drawn) ? drawn.h : 0;
}

uint64_t SdlWindowSystem::Now() {
    // The monotonic clock counts from boot on Linux.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

uint32_t SdlWindowSystem::GetTickCount() { return static_cast<uint32_t>(Now()); }

void SdlWindowSystem::SetCaption(const char* text) {
    if (s_->window == nullptr) throw std::runtime_error("the window is gone");
    if (!ondel::SetCaption(s_->window, text)) SDL_SetWindowTitle(s_->window, text);
}

void SdlWindowSystem::Unload() {
    if (s_->window == nullptr) throw std::runtime_error("the window is gone");
    WatchWindow(nullptr);
    s_->shared.reset();
    SDL_DestroyWindow(s_->window);
    s_->window = nullptr;
    s_->dc = {};
}

void SdlWindowSystem::State::PaintBackground() {
    Canvas canvas;
    if (!Dc().Begin(canvas)) return;  // the server is behind; the next frame covers the window
    const Bitmap& bg = background;
    const SDL_Rect drawn = Draw(canvas, bg.pixels.data(), bg.width, bg.height, 0, 0, bg.width, bg.height, 0, 0);
    if (!dc.Present(drawn)) Fail("cannot draw into the window", "the video driver refused");
}

bool SdlWindowSystem::State::IsDoubleClick(const SDL_MouseButtonEvent& press) {
    // SDL counts clicks itself, but on X11 it no longer sees the pointer
    // move (the program asks for no motion), so it would pair two clicks far
    // apart: the X server says where the pointer is instead.
    int x = press.x, y = press.y;
    PointerPosition(window, x, y);
    const bool pairs = lastPress.valid && press.timestamp - lastPress.time <= kDoubleClickMillis &&
                       std::abs(x - lastPress.x) <= kDoubleClickRadius &&
                       std::abs(y - lastPress.y) <= kDoubleClickRadius;
    lastPress = {!pairs, press.timestamp, x, y};
    return pairs;
}

void SdlWindowSystem::Show() {
    if (s_->window == nullptr) throw std::runtime_error("the window is gone");
    SDL_ShowWindow(s_->window);
    s_->PaintBackground();  // the first painting, as on every expose
}

bool SdlWindowSystem::HasWindow() const { return s_->window != nullptr; }

FormEvent SdlWindowSystem::WaitEvent(uint64_t deadline) {
    SDL_Event e;
    int servedLate = 0;  // events served once the deadline had passed
    while (s_->window != nullptr) {
        const uint64_t now = Now();
        if (now >= deadline && servedLate++ == kEventsPastDeadline) return FormEvent::None;
        const int got = now >= deadline
                            ? SDL_PollEvent(&e)
                            : SDL_WaitEventTimeout(&e, static_cast<int>(std::min<uint64_t>(deadline - now, INT_MAX)));
        if (got == 0) {
            if (Now() >= deadline) return FormEvent::None;
            continue;
        }
        switch (e.type) {
            case SDL_MOUSEBUTTONDOWN:
                if (e.button.button != SDL_BUTTON_LEFT) {
                    s_->lastPress.valid = false;  // another button in between
                } else if (s_->IsDoubleClick(e.button)) {
                    return FormEvent::DblClick;
                }
                break;
            case SDL_WINDOWEVENT:
                if (e.window.event == SDL_WINDOWEVENT_EXPOSED) {
                    if (s_->repaintOnExpose) s_->PaintBackground();
                } else if (e.window.event == SDL_WINDOWEVENT_CLOSE) {
                    Unload();
                }
                break;
            case SDL_QUIT:  // SIGINT or SIGTERM
                Unload();
                break;
            default:
                break;
        }
    }
    return FormEvent::None;
}

}  // namespace ondel
