// The hash `ondel-render --hash` prints for each frame, for golden tests on
// every surface: 64-bit FNV-1a over the frame's pixels as the engine holds
// them, bottom row first, each pixel's bytes blue, green, red and the top
// byte (0 in the engine's pixels, 0x00RRGGBB).
#pragma once

#include <cstdint>
#include <span>

#include "ondel/frame.h"

namespace ondel {

// Over the engine's own pixels, in buffer order, each pixel's four bytes
// lowest first. The same on every machine, whatever its byte order.
uint64_t HashPixels(std::span<const int32_t> pixels);

// The same over each pixel's blue, green and red and a 0 for its top byte,
// whatever that holds (a video's frames carry 255 there): HashPixels of the
// pixels with the top byte cleared. This is what --hash prints.
uint64_t HashColors(std::span<const int32_t> pixels);

// Where a frame's pixels keep their colours: the byte (0 to 3) of each.
struct ChannelOrder {
    int Red, Green, Blue;
};

inline constexpr ChannelOrder kRgba{0, 1, 2};  // a canvas's pixels

// The same hash of a frame held in another row or channel order (a canvas:
// RGBA, top row first): HashPixels of its pixels as the engine would hold
// them, bottom row first with their top byte 0.
uint64_t HashFrame(const ConstFrameView& frame, ChannelOrder channels);

}  // namespace ondel
