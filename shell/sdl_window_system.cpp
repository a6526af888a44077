#include "shell/sdl_window_system.h"

#include <SDL.h>
#include <SDL_image.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "animation/background.h"
#include "x11.h"

namespace ondel {

// The device context: the window surface, the window to present it on.
struct DeviceContext {
    SDL_Window* window = nullptr;
    SDL_Surface* surface = nullptr;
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
    DeviceContext dc;
    Bitmap background;  // the persistent image
    float scale = 1;    // the description's scale units per pixel

    // Paints the whole client area from the persistent image.
    void PaintBackground();
    // Also undoes a construction that failed half-way.
    ~State() {
        if (window != nullptr) SDL_DestroyWindow(window);
        if (sdlUp) SDL_Quit();
    }
};

namespace {

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what + SDL_GetError()); }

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
// surface, clipped to both. Returns the rows drawn.
int Draw(SDL_Surface* surface, const int32_t* bits, int64_t bmpW, int64_t bmpH, int64_t xDest,
         int64_t yDest, int64_t width, int64_t height, int64_t xSrc, int64_t ySrc) {
    const int64_t cLo = std::max({int64_t{0}, xSrc, xSrc - xDest});
    const int64_t cHi = std::min({bmpW, xSrc + width, int64_t{surface->w} + xSrc - xDest});
    if (cLo >= cHi) return 0;
    int rows = 0;
    for (int64_t i = 0; i < height; ++i) {
        const int64_t r = ySrc + height - 1 - i;  // bitmap row, counted from the bottom
        const int64_t y = yDest + i;              // surface row, counted from the top
        if (r < 0 || r >= bmpH || y < 0 || y >= surface->h) continue;
        const int32_t* src = bits + r * bmpW + cLo;
        auto* dst = static_cast<Uint8*>(surface->pixels) + y * surface->pitch +
                    (xDest + cLo - xSrc) * surface->format->BytesPerPixel;
        // A plain row copy when the formats agree, as they do on 24-bit X.
        SDL_ConvertPixels(static_cast<int>(cHi - cLo), 1, kBitmapFormat, src,
                          static_cast<int>((cHi - cLo) * 4), surface->format->format, dst,
                          surface->pitch);
        ++rows;
    }
    return rows;
}

// The video drivers SDL would try, less those that show nothing. SDL 2.26
// falls back to its offscreen driver when no display is reachable; a window
// nobody can see must fail instead, unless SDL_VIDEODRIVER names a driver.
std::string VisibleDrivers() {
    std::string list;
    for (int i = 0; i < SDL_GetNumVideoDrivers(); ++i) {
        const std::string name = SDL_GetVideoDriver(i);
        if (name == "dummy" || name == "offscreen") continue;
        if (!list.empty()) list += ',';
        list += name;
    }
    return list;
}

class SdlImage final : public PersistentImage {
public:
    explicit SdlImage(Bitmap* bitmap) : bitmap_(bitmap) {}
    HBITMAP Handle() const override { return bitmap_; }

private:
    Bitmap* bitmap_;
};

}  // namespace

SdlWindowSystem::SdlWindowSystem(const WindowDescription& description) : s_(std::make_unique<State>()) {
    // The window surface draws through shared memory: GL-backed, it would
    // recreate the window on first use and cost far more per frame.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    // Clicks on an unfocused window count, so its double-click is whole.
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    if (SDL_GetHint(SDL_HINT_VIDEODRIVER) == nullptr)
        SDL_SetHint(SDL_HINT_VIDEODRIVER, VisibleDrivers().c_str());
    IgnoreSendsToDestroyedWindows();
    if (SDL_Init(SDL_INIT_VIDEO) != 0) Fail("cannot open a window: ");
    s_->sdlUp = true;

    s_->scale = description.ScaleUnit == ScaleMode::Twip ? kTwipsPerPixel : 1.0f;
    Uint32 flags = SDL_WINDOW_HIDDEN;
    if (description.BorderStyle == FrameStyle::Borderless) flags |= SDL_WINDOW_BORDERLESS;
    if (!description.ShowInTaskbar) flags |= SDL_WINDOW_SKIP_TASKBAR;
    const int position = description.StartPosition == Placement::CenterScreen ? SDL_WINDOWPOS_CENTERED : 0;
    const std::string caption(description.InitialCaption);
    s_->window = SDL_CreateWindow(caption.c_str(), position, position, description.ClientWidth,
                                  description.ClientHeight, flags);
    if (s_->window == nullptr) Fail("cannot open a window: ");
    SetFrameControls(s_->window, description.BorderStyle != FrameStyle::Borderless, description.MinButton,
                     description.MaxButton);

    SDL_Surface* icon = IMG_Load_RW(
        SDL_RWFromConstMem(description.Icon->Data, static_cast<int>(description.Icon->Size)), 1);
    if (icon == nullptr) Fail("cannot decode the icon: ");
    SDL_SetWindowIcon(s_->window, icon);
    SDL_FreeSurface(icon);

    int pw = 0, ph = 0;
    SDL_GetWindowSizeInPixels(s_->window, &pw, &ph);
    s_->background = {pw, ph, RenderBackground(pw, ph, description)};

    // Taken while hidden, so the window is mapped with its surface in place.
    hDC();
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
    // Cached by SDL; a new surface only after the window changed size.
    SDL_Surface* surface = SDL_GetWindowSurface(s_->window);
    if (surface == nullptr) Fail("cannot draw into the window: ");
    s_->dc = {s_->window, surface};
    return &s_->dc;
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
    const int rows = Draw(dc->surface, static_cast<const int32_t*>(bits), header->biWidth,
                          header->biHeight, xDest, yDest, width, height, xSrc, ySrc);
    if (SDL_UpdateWindowSurface(dc->window) != 0) return 0;
    return rows;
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
    SDL_SetWindowTitle(s_->window, text);
}

void SdlWindowSystem::Unload() {
    if (s_->window == nullptr) throw std::runtime_error("the window is gone");
    SDL_DestroyWindow(s_->window);
    s_->window = nullptr;
    s_->dc = {};
}

void SdlWindowSystem::State::PaintBackground() {
    SDL_Surface* surface = SDL_GetWindowSurface(window);
    if (surface == nullptr) Fail("cannot draw into the window: ");
    const Bitmap& bg = background;
    Draw(surface, bg.pixels.data(), bg.width, bg.height, 0, 0, bg.width, bg.height, 0, 0);
    if (SDL_UpdateWindowSurface(window) != 0) Fail("cannot draw into the window: ");
}

void SdlWindowSystem::Show() {
    if (s_->window == nullptr) throw std::runtime_error("the window is gone");
    SDL_ShowWindow(s_->window);
    s_->PaintBackground();  // the first painting, as on every expose
}

bool SdlWindowSystem::HasWindow() const { return s_->window != nullptr; }

FormEvent SdlWindowSystem::WaitEvent(uint64_t deadline) {
    SDL_Event e;
    while (s_->window != nullptr) {
        const uint64_t now = Now();
        const int got = now >= deadline
                            ? SDL_PollEvent(&e)
                            : SDL_WaitEventTimeout(&e, static_cast<int>(std::min<uint64_t>(deadline - now, INT_MAX)));
        if (got == 0) {
            if (Now() >= deadline) return FormEvent::None;
            continue;
        }
        switch (e.type) {
            case SDL_MOUSEBUTTONDOWN:
                if (e.button.button == SDL_BUTTON_LEFT && e.button.clicks == 2) return FormEvent::DblClick;
                break;
            case SDL_WINDOWEVENT:
                if (e.window.event == SDL_WINDOWEVENT_EXPOSED) {
                    s_->PaintBackground();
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
