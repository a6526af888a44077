// The window's background image: the background colour with the picture
// laid over it at the top-left corner, unscaled.
#pragma once

#include <cstdint>
#include <vector>

#include "animation/window_description.h"
#include "picture/picture.h"

namespace ondel {

// The W x H background image, bottom row first as the engine's pixel buffers:
// backColor everywhere, the picture over it from the top-left corner, cut off
// where it does not fit. Requires W, H >= 1.
std::vector<int32_t> ComposeBackground(const Picture& picture, int32_t W, int32_t H,
                                       uint32_t backColor);

// The background image of a window: ComposeBackground of the description's
// picture, decoded anew, and its background colour.
std::vector<int32_t> RenderBackground(int32_t W, int32_t H, const WindowDescription& description = kFrmOndel);

}  // namespace ondel
