// Pictures scaled through libswscale, for laying a picture out at a size
// not its own (animation/settings.h's fits).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace ondel {

// `pixels`, w x h of 0x??RRGGBB, scaled to W x H, the rows in the same
// order: averaged over the area of each pixel when shrinking, bicubic when
// growing. Throws std::bad_alloc when libswscale cannot set up.
std::vector<int32_t> ScalePixels(std::span<const int32_t> pixels, int32_t w, int32_t h, int32_t W, int32_t H);

}  // namespace ondel
