// What the main window needs from the window system, and what the window
// system calls back: the operations are the classic desktop ones by name and
// meaning (client size, device context, persistent image, GetDIBits,
// SetDIBitsToDevice, GetTickCount, caption, unload) plus the few the message
// loop needs. The program runs on SdlWindowSystem; tests drive the handlers
// through fakes.
#pragma once

#include <cstdint>
#include <memory>

#include "ondel/ripple.h"

namespace ondel {

// Opaque handles; each window system defines the structs behind them.
struct DeviceContext;
struct Bitmap;
using HDC = DeviceContext*;
using HBITMAP = Bitmap*;

// The bitmap's colours are plain RGB values, not palette indices.
inline constexpr uint32_t DIB_RGB_COLORS = 0;

// The window's image as the window system paints it; held only while
// needed, released when destroyed.
class PersistentImage {
public:
    virtual ~PersistentImage() = default;
    virtual HBITMAP Handle() const = 0;
};

// Events the window system delivers to the program's handlers. Everything
// else (painting, close requests, single clicks, keys) it handles itself.
enum class FormEvent { None, DblClick };

class WindowSystem {
public:
    virtual ~WindowSystem() = default;

    // Client area in the window's scale unit (pixels).
    virtual float ClientWidth() = 0;
    virtual float ClientHeight() = 0;

    // A context drawing straight onto the client area.
    virtual HDC hDC() = 0;
    virtual std::unique_ptr<PersistentImage> Image() = 0;

    // Copies scan lines [startScan, startScan + lines) of `bitmap` into
    // `bits`, laid out as `header` says; returns the lines copied.
    virtual int GetDIBits(HDC dc, HBITMAP bitmap, uint32_t startScan, uint32_t lines, void* bits,
                          const BITMAPINFOHEADER* header, uint32_t usage) = 0;
    // Draws a width x height part of the bitmap `bits` (described by
    // `header`, its lower-left corner at xSrc, ySrc) with its top-left
    // corner at xDest, yDest of the client area; returns the lines drawn.
    virtual int SetDIBitsToDevice(HDC dc, int32_t xDest, int32_t yDest, uint32_t width,
                                  uint32_t height, int32_t xSrc, int32_t ySrc, uint32_t startScan,
                                  uint32_t lines, const void* bits, const BITMAPINFOHEADER* header,
                                  uint32_t usage) = 0;

    // Milliseconds since the system started, wrapping at 2^32.
    virtual uint32_t GetTickCount() = 0;
    virtual void SetCaption(const char* text) = 0;
    // Destroys the window and its timers.
    virtual void Unload() = 0;

    // For the message loop: the first showing, whether the window still
    // exists, the timers' clock (milliseconds, never wrapping), and a wait
    // for the next event for the handlers, at most until `deadline` on that
    // clock (FormEvent::None when it passes first). Past the deadline it
    // serves only a bounded number of waiting events, so that a flood of
    // them cannot hold back a due tick.
    virtual void Show() = 0;
    virtual bool HasWindow() const = 0;
    virtual uint64_t Now() = 0;
    virtual FormEvent WaitEvent(uint64_t deadline) = 0;
};

// The handlers a form binds to its events.
class Form {
public:
    virtual ~Form() = default;
    virtual void Form_Load() = 0;
    virtual void Form_DblClick() = 0;
    virtual void Timer1_Timer() = 0;
    virtual void Timer2_Timer() = 0;
};

}  // namespace ondel
