// A decoded frame as the engine's pixels: its colours converted to 8-bit
// BGR0 as players take them, scaled to the size asked, turned and mirrored
// as its display matrix says, bottom row first. Private to video/.
#pragma once

extern "C" {
struct AVFrame;
struct SwsContext;
}

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ondel {

class FrameConverter {
public:
    // Frames turned clockwise by `rotation` (0, 90, 180 or 270) after
    // being mirrored, if `mirrored`, and scaled to W x H as shown.
    FrameConverter(int rotation, bool mirrored, int32_t W, int32_t H);
    ~FrameConverter();
    FrameConverter(const FrameConverter&) = delete;
    FrameConverter& operator=(const FrameConverter&) = delete;

    void ScaleTo(int32_t W, int32_t H);
    int32_t Width() const { return outW_; }
    int32_t Height() const { return outH_; }

    // The frame into `pixels`, Width() x Height() of them, each 0x??RRGGBB.
    // Throws VideoError when its pixel format (named `pixelFormat` in the
    // message) cannot be converted.
    void Convert(const AVFrame& frame, std::span<int32_t> pixels, const std::string& pixelFormat);

private:
    const int rotation_;
    const bool mirrored_;
    int32_t outW_, outH_;  // as shown, after the rotation
    SwsContext* scaler_ = nullptr;
    // What the scaler was made for: made again when a frame differs.
    int colorspace_ = -1, range_ = -1, format_ = -1, width_ = 0, height_ = 0;
    std::vector<int32_t> scaled_;  // a frame as scaled, before its rotation, in padded rows
};

}  // namespace ondel
