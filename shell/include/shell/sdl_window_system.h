// The window system on SDL2 (X11, Wayland, or SDL's dummy driver when
// SDL_VIDEODRIVER asks for it).
//
// Provides: the window created hidden from a WindowDescription (caption,
// fixed client size reported in its scale unit, frame style, minimise and
// maximise buttons (on X11, through the window manager's hints), taskbar
// button, placement, icon), its persistent image holding RenderBackground of
// the client size with the description's picture and colour, shown with
// that image and repainted from it on every expose; a device context whose
// every drawing call presents at once (on X11 through memory shared with the
// server, without waiting for it: a drawing is left out, returning 0, while
// the server still reads the two before it; elsewhere through SDL's window
// surface); GetDIBits from the persistent image and SetDIBitsToDevice to the
// window for 32-bit bottom-up BI_RGB bitmaps; a millisecond tick count since
// boot; the caption; unload, also on a close request or SIGINT/SIGTERM;
// events waited for up to a deadline on one thread, a left double-click (two
// left presses within 500 ms and 32 pixels) reported to the form. Events the
// program does not serve are not queued, and on X11 the server does not even
// send them.
//
// Leaves out: other bitmap formats, colour tables, top-down bitmaps and
// transfers in bands (startScan must be 0 and lines the bitmap's height);
// more than one window; resizing; every event but the above.
//
// Any failing SDL call (and no display to open a window on) throws
// std::runtime_error with SDL's message, or a reason of its own where SDL
// gives none. X errors end the process (see shell/x11.h). Only one instance
// may exist at once.
#pragma once

#include <memory>

#include "animation/window_description.h"
#include "shell/window_system.h"

namespace ondel {

class SdlWindowSystem final : public WindowSystem {
public:
    explicit SdlWindowSystem(const WindowDescription& description);
    ~SdlWindowSystem() override;
    SdlWindowSystem(const SdlWindowSystem&) = delete;
    SdlWindowSystem& operator=(const SdlWindowSystem&) = delete;

    float ClientWidth() override;
    float ClientHeight() override;
    HDC hDC() override;
    std::unique_ptr<PersistentImage> Image() override;
    int GetDIBits(HDC dc, HBITMAP bitmap, uint32_t startScan, uint32_t lines, void* bits,
                  const BITMAPINFOHEADER* header, uint32_t usage) override;
    int SetDIBitsToDevice(HDC dc, int32_t xDest, int32_t yDest, uint32_t width, uint32_t height,
                          int32_t xSrc, int32_t ySrc, uint32_t startScan, uint32_t lines,
                          const void* bits, const BITMAPINFOHEADER* header,
                          uint32_t usage) override;
    uint32_t GetTickCount() override;
    void SetCaption(const char* text) override;
    void Unload() override;

    void Show() override;
    bool HasWindow() const override;
    uint64_t Now() override;
    FormEvent WaitEvent(uint64_t deadline) override;

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace ondel
