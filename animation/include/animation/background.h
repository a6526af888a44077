// Decoding of pictures and the window's background image: the background
// colour with the picture laid over it at the top-left corner, unscaled.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "animation/window_description.h"

namespace ondel {

// A decoded picture, top row first, each pixel 0x00RRGGBB (blue lowest).
struct Picture {
    int32_t Width = 0;
    int32_t Height = 0;
    std::vector<int32_t> Pixels;
};

// Decodes any file format SDL2_image reads (JPEG, PNG, BMP, ICO, ...).
// Throws std::runtime_error with the decoder's reason on failure.
Picture DecodePicture(std::span<const unsigned char> file);

// The W x H background image, bottom row first as the engine's pixel buffers:
// backColor everywhere, the picture over it from the top-left corner, cut off
// where it does not fit. Requires W, H >= 1.
std::vector<int32_t> ComposeBackground(const Picture& picture, int32_t W, int32_t H,
                                       uint32_t backColor);

// The background image of a window: ComposeBackground of the description's
// picture, decoded anew, and its background colour.
std::vector<int32_t> RenderBackground(int32_t W, int32_t H, const WindowDescription& description = kFrmOndel);

}  // namespace ondel
