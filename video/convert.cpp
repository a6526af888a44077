/*
 * Turns a decoded frame into the engine's pixels in two stages. A cached swscale context, made
 * again only when the frame's colour space, range, pixel format or size differs from the last,
 * converts the frame to BGR0 at the unrotated size into padded rows of scaled_. Those rows are
 * then copied out bottom row first, either whole or pixel by pixel when turned or mirrored.
 */
#include "convert.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <string_view>

#include "video/input.h"

namespace ondel {

FrameConverter::FrameConverter(int rotation, bool mirrored, int32_t W, int32_t H)
    : rotation_(rotation), mirrored_(mirrored), outW_(W), outH_(H) {}

FrameConverter::~FrameConverter() { sws_freeContext(scaler_); }

void FrameConverter::ScaleTo(int32_t W, int32_t H) {
    outW_ = W;
    outH_ = H;
}

void FrameConverter::Convert(const AVFrame& frame, std::span<int32_t> pixels, const std::string& pixelFormat) {
    const auto fmt = static_cast<AVPixelFormat>(frame.format);
    const bool turned = rotation_ % 180 != 0;
    // For a shown size of 1080x1920 at rotation 90, the frame is scaled to 1920x1080 and turned
    // afterwards.
    const int32_t w = turned ? outH_ : outW_, h = turned ? outW_ : outH_;  // before the rotation
    if (frame.colorspace != colorspace_ || frame.color_range != range_ || frame.format != format_ ||
        frame.width != width_ || frame.height != height_) {
        scaler_ = sws_getCachedContext(scaler_, frame.width, frame.height, fmt, w, h, AV_PIX_FMT_BGR0, SWS_BILINEAR,
                                       nullptr, nullptr, nullptr);
        if (scaler_ == nullptr) throw VideoError("cannot convert its frames' colours (" + pixelFormat + ")");
        // Unmarked colours as players take them: BT.709 from 720 rows up, else BT.601.
        int space = frame.colorspace;
        // The value goes to sws_getCoefficients, which takes swscale's SWS_CS_ numbering.
        if (space == AVCOL_SPC_UNSPECIFIED || space == AVCOL_SPC_RGB) space = frame.height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
        // Constant-luminance BT.2020 is converted with the non-constant coefficients.
        if (space == AVCOL_SPC_BT2020_CL) space = AVCOL_SPC_BT2020_NCL;
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(fmt);
        // Full range when the frame is marked so, when its format is RGB, or when it is unmarked
        // and its format is one of the yuvj ones.
        const bool full = frame.color_range == AVCOL_RANGE_JPEG ||
                          (desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_RGB)) ||
                          (frame.color_range == AVCOL_RANGE_UNSPECIFIED && desc != nullptr &&
                           std::string_view(desc->name).starts_with("yuvj"));
        int* inv = nullptr;
        int srcRange = 0, *table = nullptr, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
        // Read first so that the destination table, brightness, contrast and saturation are passed
        // back unchanged.
        sws_getColorspaceDetails(scaler_, &inv, &srcRange, &table, &dstRange, &brightness, &contrast, &saturation);
        // Only YUV input gets a matrix: the source coefficients and range, with the output at full
        // range (1).
        if (desc != nullptr && !(desc->flags & AV_PIX_FMT_FLAG_RGB))
            sws_setColorspaceDetails(scaler_, sws_getCoefficients(space), full ? 1 : 0, table, 1, brightness,
                                     contrast, saturation);
        colorspace_ = frame.colorspace;
        range_ = frame.color_range;
        format_ = frame.format;
        width_ = frame.width;
        height_ = frame.height;
    }
    // swscale's vector code writes past the end of a row (up to 16 bytes
    // at some widths): into rows of their own, padded, then copied out.
    const auto rowInts = static_cast<size_t>((w + 15) / 16 * 16);
    // One row more than h, so a write past the last row stays inside the buffer; w = 1000 gives
    // rows of 1008 ints.
    scaled_.resize(rowInts * (static_cast<size_t>(h) + 1));
    uint8_t* dst[4] = {reinterpret_cast<uint8_t*>(scaled_.data())};
    const int strides[4] = {static_cast<int>(4 * rowInts)};
    sws_scale(scaler_, frame.data, frame.linesize, 0, frame.height, dst, strides);
    const auto stored = [&](size_t sx, size_t sy) { return scaled_[sy * rowInts + sx]; };
    if (rotation_ == 0 && !mirrored_) {
        // Bottom row first.
        const auto W = static_cast<size_t>(w), H = static_cast<size_t>(h);
        for (size_t y = 0; y < H; ++y)
            std::memcpy(pixels.data() + (H - 1 - y) * W, scaled_.data() + y * rowInts, 4 * W);
        return;
    }
    // Shown pixel (x, y), y from the top, comes from stored (sx, sy).
    const auto W = static_cast<size_t>(outW_);
    for (int32_t y = 0; y < outH_; ++y) {
        // Shown row y lands at row outH_ - 1 - y, which stores the picture bottom row first.
        int32_t* row = pixels.data() + static_cast<size_t>(outH_ - 1 - y) * W;
        for (int32_t x = 0; x < outW_; ++x) {
            int32_t sx = x, sy = y;
            switch (rotation_) {
                // Clockwise: with a stored 4x2 picture, shown (0,0) comes from stored (0,1), its
                // bottom-left.
                case 90: sx = y, sy = h - 1 - x; break;
                case 180: sx = w - 1 - x, sy = h - 1 - y; break;
                case 270: sx = w - 1 - y, sy = x; break;
                default: break;
            }
            // Applied to the stored x, so the frame is mirrored before it is turned.
            if (mirrored_) sx = w - 1 - sx;
            row[x] = stored(static_cast<size_t>(sx), static_cast<size_t>(sy));
        }
    }
}

}  // namespace ondel
