// The ripple state: sizes, the two pixel buffers, the two-page height field,
// the page indices, the prepared drops and the bitmap header, plus the set-up.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace ondel {

// Windows' <wingdi.h> and its look-alikes define BI_RGB as a macro (0 too).
// It is set aside while this constant is declared and restored after, so
// these headers compile before or after such a header; where the macro is
// defined, code names the value as BI_RGB (the macro), not ondel::BI_RGB.
// Their global BITMAPINFOHEADER is a type, which the one below hides only
// inside this namespace: users of both qualify it.
#pragma push_macro("BI_RGB")
#undef BI_RGB
inline constexpr uint32_t BI_RGB = 0;
#pragma pop_macro("BI_RGB")

// Header of a device-independent bitmap, laid out field for field as the
// classic 40-byte structure. It describes both pixel buffers as 32-bit,
// bottom-up, uncompressed.
struct BITMAPINFOHEADER {
    uint32_t biSize = 0;
    int32_t biWidth = 0;
    int32_t biHeight = 0;
    uint16_t biPlanes = 0;
    uint16_t biBitCount = 0;
    uint32_t biCompression = 0;
    uint32_t biSizeImage = 0;
    int32_t biXPelsPerMeter = 0;
    int32_t biYPelsPerMeter = 0;
    uint32_t biClrUsed = 0;
    uint32_t biClrImportant = 0;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);

// One prepared drop: centre column and row, radius in cells, centre height.
struct DropSpec {
    int32_t X = 0;
    int32_t Y = 0;
    int32_t Radius = 0;
    int32_t Amplitude = 0;
};

inline constexpr int kDropCount = 100;

// The most pixels a side of one height cell spans (RippleState::WaterScale).
inline constexpr int32_t kMaxWaterScale = 16;

// A highlight on the water: the three colour bytes of each pixel brightened
// where the surface faces a fixed light (up and to the left), darkened where
// it faces away. Off, the frame only refracts. Drawn at water scale 2 and
// up; at scale 1 the step makes the design's frames, without it.
struct WaterLight {
    bool On = false;
    int32_t Colorless = 3;  // the byte of a pixel that carries no colour (0 to 3), left alone
};

// Pixel (col, row) is SrcPixels/OutPixels[row * W + col], row 0 at the bottom,
// W = ImgWidth. The water is a field of FieldWidth x FieldHeight cells, one
// for each WaterScale x WaterScale pixels: cell (col, row) covers the pixels
// from (WaterScale * col, WaterScale * row) on, those of the last column and
// row cut by the picture's edge. At scale 1 cells and pixels are one.
// Cell (col, row) on page p is Heights[2 * (col * FieldHeight + row) + p]:
// column-major, the two pages interleaved, ColStride = 2 * FieldHeight
// entries between columns.
struct RippleState {
    int32_t ImgWidth = 0;
    int32_t ImgHeight = 0;
    std::vector<int32_t> SrcPixels;
    std::vector<int32_t> OutPixels;
    std::vector<int32_t> Heights;
    int32_t CurPage = 0;
    int32_t NextPage = 0;
    std::array<DropSpec, kDropCount> Drops{};
    int32_t ColStride = 0;
    BITMAPINFOHEADER BmpHeader{};
    int32_t WaterScale = 1;
    int32_t FieldWidth = 0;   // ceil(ImgWidth / WaterScale)
    int32_t FieldHeight = 0;  // ceil(ImgHeight / WaterScale)
    WaterLight Light;
    std::vector<int32_t> WaterRows;  // the step's rows in work at scale 2 and up
};

// The sizes the engine takes: W, H >= 1 and W * H below 2^29, so that the
// byte size of a pixel buffer, 4 * W * H, fits 32 bits.
inline constexpr int64_t kMaxPixels = int64_t{1} << 29;
constexpr bool ValidRippleSize(int64_t W, int64_t H) {
    return W >= 1 && H >= 1 && W < kMaxPixels && H < kMaxPixels && W * H < kMaxPixels;
}

// Rounds to the nearest integer, halves to even. Throws std::range_error for
// NaN or a result outside the 32-bit signed range.
int32_t RoundToLong(double v);

// Whether the state holds pixel buffers of its own. A state that is only
// ever stepped over outside frames (frame.h) needs none.
enum class PixelBuffers { Owned, None };

// The bytes the buffers of a state set up for W x H at a water scale hold:
// Heights, two 4-byte pages a cell of the field, the step's rows in work
// at scale 2 and up, and with PixelBuffers::Owned SrcPixels and OutPixels,
// 4 bytes a pixel each. For memory plans; W x H a size the engine takes.
int64_t RippleStateBytes(int64_t W, int64_t H, PixelBuffers pixels, int32_t scale = 1);

// Records W and H, fills ColStride and BmpHeader, and sizes the three buffers
// afresh, all zero; with PixelBuffers::None only Heights, leaving SrcPixels
// and OutPixels empty. Throws std::invalid_argument, leaving the state as it
// was, unless ValidRippleSize(W, H).
void InitRippleState(RippleState& s, int32_t W, int32_t H, PixelBuffers pixels = PixelBuffers::Owned);

// The same with the water at its own resolution: a field of one cell for
// each `scale` x `scale` pixels, 1 to kMaxWaterScale (1 is the call above).
// Throws std::invalid_argument, leaving the state as it was, for another
// scale.
void InitRippleState(RippleState& s, int32_t W, int32_t H, PixelBuffers pixels, int32_t scale);

// The cells across `pixels` pixels at `scale`: ceil(pixels / scale).
constexpr int32_t FieldCells(int32_t pixels, int32_t scale) { return (pixels + scale - 1) / scale; }

// Copies a W * H picture, bottom row first, into SrcPixels. Throws
// std::invalid_argument, changing nothing, when the size is not W * H.
void LoadSourceImage(RippleState& s, std::span<const int32_t> picture);

}  // namespace ondel
