// Frames in memory the caller owns: a video decoder's, a GStreamer buffer's,
// a canvas's. The frame step can read its source pixels from one and write
// the refracted frame into another (step.h, stepper.h), so that moving
// pictures are stepped without a copy into the engine's own buffers.
//
// A pixel is four bytes in any channel order: the step moves whole pixels
// and never looks inside them, so BGRx, RGBA, xRGB and the rest all work and
// come out in the order they went in.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ondel {

// Which row of a frame comes first in memory.
enum class RowOrder {
    TopFirst,     // as video frames and canvases hold them
    BottomFirst,  // as the engine's own buffers, SrcPixels and OutPixels
};

// Width x Height pixels of four bytes; the first row in memory starts at
// Pixels and each next one Stride bytes further on. Pixels must be aligned
// to 4 bytes and Stride a multiple of 4 of at least 4 * Width.
struct FrameView {
    void* Pixels = nullptr;
    int32_t Width = 0;
    int32_t Height = 0;
    ptrdiff_t Stride = 0;
    RowOrder Order = RowOrder::TopFirst;
};

// The same, read only.
struct ConstFrameView {
    const void* Pixels = nullptr;
    int32_t Width = 0;
    int32_t Height = 0;
    ptrdiff_t Stride = 0;
    RowOrder Order = RowOrder::TopFirst;

    ConstFrameView() = default;
    ConstFrameView(const void* pixels, int32_t width, int32_t height, ptrdiff_t stride, RowOrder order)
        : Pixels(pixels), Width(width), Height(height), Stride(stride), Order(order) {}
    ConstFrameView(const FrameView& f)  // NOLINT: a writable frame may always be read
        : ConstFrameView(f.Pixels, f.Width, f.Height, f.Stride, f.Order) {}
};

}  // namespace ondel
