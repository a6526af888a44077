/*
 * Resizes a w by h frame of 0RGB32 pixels to W by H with libswscale, using area averaging when the
 * target has fewer pixels and bicubic otherwise, and returns the result in a new vector.
 */
#include "video/scale.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <new>

namespace ondel {

std::vector<int32_t> ScalePixels(std::span<const int32_t> pixels, int32_t w, int32_t h, int32_t W, int32_t H) {
    // The pixel counts are compared in 64 bits, so a size such as 50000 by 50000 cannot overflow
    // int.
    const int flags = (int64_t{W} * H < int64_t{w} * h ? SWS_AREA : SWS_BICUBIC) | SWS_ACCURATE_RND;
    SwsContext* scaler =
        sws_getContext(w, h, AV_PIX_FMT_0RGB32, W, H, AV_PIX_FMT_0RGB32, flags, nullptr, nullptr, nullptr);
    if (scaler == nullptr) throw std::bad_alloc();
    std::vector<int32_t> out(static_cast<size_t>(W) * static_cast<size_t>(H));
    const auto* source = reinterpret_cast<const uint8_t*>(pixels.data());
    const int sourceStride = 4 * w;
    auto* target = reinterpret_cast<uint8_t*>(out.data());
    const int targetStride = 4 * W;
    sws_scale(scaler, &source, &sourceStride, 0, h, &target, &targetStride);
    sws_freeContext(scaler);
    return out;
}

}  // namespace ondel
