/*
 * Sets up a RippleState: checks the picture size and water scale, allocates the two height pages,
 * the optional pixel buffers and, above scale 1, a row buffer, then records the sizes and a 32-bit
 * bottom-up BITMAPINFOHEADER. RippleStateBytes adds up the bytes of those same buffers, with field
 * sides rounded up. LoadSourceImage copies a picture into SrcPixels, so it works only after
 * InitRippleState with PixelBuffers::Owned. RoundToLong rounds a double to 32 bits or throws.
 */
#include "ondel/state.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "step_kernels.h"

namespace ondel {

// Example: 2.5 rounds to 2 and 3.5 to 4, while 2147483647.6 rounds to 2147483648 and throws.
int32_t RoundToLong(double v) {
    const double r = std::nearbyint(v);  // default rounding: nearest, ties to even
    if (!(r >= -2147483648.0 && r <= 2147483647.0)) {  // also catches NaN
        throw std::range_error("RoundToLong: " + std::to_string(v) + " does not fit 32 bits");
    }
    return static_cast<int32_t>(r);
}

int64_t RippleStateBytes(int64_t W, int64_t H, PixelBuffers pixels, int32_t scale) {
    constexpr auto kEntry = int64_t{sizeof(int32_t)};
    // Field sides round up: a 101-pixel width at scale 4 takes (101 + 3) / 4 = 26 cells.
    const int64_t fieldW = (W + scale - 1) / scale, fieldH = (H + scale - 1) / scale;
    int64_t bytes = 2 * fieldW * fieldH * kEntry;  // the two pages of heights
    if (scale > 1) bytes += static_cast<int64_t>(kernels::WaterRowsSize(static_cast<int32_t>(W), static_cast<int32_t>(fieldW))) * kEntry;
    if (pixels == PixelBuffers::Owned) bytes += 2 * W * H * kEntry;
    return bytes;
}

void InitRippleState(RippleState& s, int32_t W, int32_t H, PixelBuffers pixels) {
    InitRippleState(s, W, H, pixels, 1);
}

void InitRippleState(RippleState& s, int32_t W, int32_t H, PixelBuffers pixels, int32_t scale) {
    if (!ValidRippleSize(W, H)) {
        throw std::invalid_argument("InitRippleState: size " + std::to_string(W) + "x" +
                                    std::to_string(H) +
                                    " must be at least 1x1 and below 2^29 pixels");
    }
    if (scale < 1 || scale > kMaxWaterScale) {
        throw std::invalid_argument("InitRippleState: water scale " + std::to_string(scale) + " is not 1 to " +
                                    std::to_string(kMaxWaterScale));
    }
    const int32_t fieldW = FieldCells(W, scale), fieldH = FieldCells(H, scale);
    const int64_t cells = int64_t{fieldW} * fieldH;
    // Allocate first, so a failed allocation leaves the state untouched.
    const size_t pixelCount = pixels == PixelBuffers::Owned ? static_cast<size_t>(int64_t{W} * H) : 0;
    std::vector<int32_t> src(pixelCount, 0);
    std::vector<int32_t> out(pixelCount, 0);
    std::vector<int32_t> heights(static_cast<size_t>(2 * cells), 0);
    std::vector<int32_t> rows(scale > 1 ? kernels::WaterRowsSize(W, fieldW) : 0);

    // From here on only moves and plain stores follow, so the state changes either wholly or not
    // at all.
    s.ImgWidth = W;
    s.ImgHeight = H;
    s.WaterScale = scale;
    s.FieldWidth = fieldW;
    s.FieldHeight = fieldH;
    // Heights interleaves the two pages row by row, so cell (x, y) of page p sits at x * ColStride
    // + 2 * y + p, and each column spans 2 * fieldH entries.
    s.ColStride = 2 * fieldH;
    s.BmpHeader = BITMAPINFOHEADER{};
    s.BmpHeader.biSize = sizeof(BITMAPINFOHEADER);
    s.BmpHeader.biWidth = W;
    s.BmpHeader.biHeight = H;  // positive: rows run bottom-up
    s.BmpHeader.biPlanes = 1;
    s.BmpHeader.biBitCount = 32;
    s.BmpHeader.biCompression = BI_RGB;
    s.SrcPixels = std::move(src);
    s.OutPixels = std::move(out);
    s.Heights = std::move(heights);
    s.WaterRows = std::move(rows);
}

void LoadSourceImage(RippleState& s, std::span<const int32_t> picture) {
    const int64_t cells = int64_t{s.ImgWidth} * s.ImgHeight;
    // Both checks are needed: a state set up with PixelBuffers::None has an empty SrcPixels, so
    // even a correctly sized picture is refused there.
    if (static_cast<int64_t>(picture.size()) != cells || s.SrcPixels.size() != picture.size()) {
        throw std::invalid_argument("LoadSourceImage: picture has " +
                                    std::to_string(picture.size()) + " pixels, expected " +
                                    std::to_string(s.ImgWidth) + "x" +
                                    std::to_string(s.ImgHeight));
    }
    std::copy(picture.begin(), picture.end(), s.SrcPixels.begin());
}

}  // namespace ondel
