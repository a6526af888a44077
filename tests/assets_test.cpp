// Byte facts of the built-in files, checked on the bytes compiled into the program.
#include <SDL.h>
#include <SDL_image.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "animation/assets.h"
#include "animation/background.h"
#include "sdl_image_decode.h"

namespace ondel {
namespace {

uint32_t BigEndian16(std::span<const unsigned char> b, size_t at) { return uint32_t{b[at]} << 8 | b[at + 1]; }
uint32_t LittleEndian16(std::span<const unsigned char> b, size_t at) { return b[at] | uint32_t{b[at + 1]} << 8; }
uint32_t LittleEndian32(std::span<const unsigned char> b, size_t at) {
    return LittleEndian16(b, at) | LittleEndian16(b, at + 2) << 16;
}

TEST(Assets, BackgroundIsBaseline420JpegWithJfif101At96Dpi) {
    const auto jpeg = kBackgroundJpeg.Bytes();
    ASSERT_GT(jpeg.size(), 1000u);
    ASSERT_EQ(BigEndian16(jpeg, 0), 0xFFD8u);  // start of image
    // JFIF header first: APP0 "JFIF\0", version 1.01, dots per inch, 96 x 96.
    ASSERT_EQ(BigEndian16(jpeg, 2), 0xFFE0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&jpeg[6]), 5), std::string("JFIF\0", 5));
    EXPECT_EQ(jpeg[11], 1);
    EXPECT_EQ(jpeg[12], 1);
    EXPECT_EQ(jpeg[13], 1);
    EXPECT_EQ(BigEndian16(jpeg, 14), 96u);
    EXPECT_EQ(BigEndian16(jpeg, 16), 96u);

    // Walk the segments up to the first scan; only the baseline frame type may appear.
    int frames = 0;
    size_t at = 2;
    while (at + 4 <= jpeg.size() && BigEndian16(jpeg, at) != 0xFFDA) {
        const uint32_t marker = BigEndian16(jpeg, at);
        const uint32_t length = BigEndian16(jpeg, at + 2);
        const bool frame = marker >= 0xFFC0 && marker <= 0xFFCF && marker != 0xFFC4 &&
                           marker != 0xFFC8 && marker != 0xFFCC;
        if (frame) {
            ++frames;
            EXPECT_EQ(marker, 0xFFC0u) << "not a baseline frame";
            EXPECT_EQ(jpeg[at + 4], 8) << "sample precision";
            EXPECT_EQ(BigEndian16(jpeg, at + 5), 405u);
            EXPECT_EQ(BigEndian16(jpeg, at + 7), 540u);
            ASSERT_EQ(jpeg[at + 9], 3) << "components";
            EXPECT_EQ(jpeg[at + 11], 0x22) << "luminance sampled 2 x 2";
            EXPECT_EQ(jpeg[at + 14], 0x11);
            EXPECT_EQ(jpeg[at + 17], 0x11);
        }
        at += 2 + length;
    }
    EXPECT_EQ(frames, 1);
    // One scan: entropy-coded data stuffs every 0xFF, so a second FFDA would be a marker.
    int scans = 0;
    for (size_t i = 0; i + 1 < jpeg.size(); ++i) scans += jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA;
    EXPECT_EQ(scans, 1);
    EXPECT_EQ(BigEndian16(jpeg, jpeg.size() - 2), 0xFFD9u);  // end of image
}

TEST(Assets, IconIsOne32x32EightBitImageWithFullPaletteAndMask) {
    const auto ico = kIconIco.Bytes();
    constexpr size_t kImage = 40 + 256 * 4 + 32 * 32 + 32 * 4;  // header, colours, pixels, mask
    ASSERT_EQ(ico.size(), 6 + 16 + kImage);
    EXPECT_EQ(LittleEndian16(ico, 0), 0u);
    EXPECT_EQ(LittleEndian16(ico, 2), 1u);  // an icon, not a cursor
    EXPECT_EQ(LittleEndian16(ico, 4), 1u);  // one image
    EXPECT_EQ(ico[6], 32);
    EXPECT_EQ(ico[7], 32);
    EXPECT_EQ(ico[8], 0);  // 256 colours
    EXPECT_EQ(LittleEndian16(ico, 12), 8u);
    EXPECT_EQ(LittleEndian32(ico, 14), kImage);
    EXPECT_EQ(LittleEndian32(ico, 18), 22u);
    // The image itself: a bitmap header whose height covers image and mask.
    EXPECT_EQ(LittleEndian32(ico, 22), 40u);
    EXPECT_EQ(LittleEndian32(ico, 26), 32u);
    EXPECT_EQ(LittleEndian32(ico, 30), 64u);
    EXPECT_EQ(LittleEndian16(ico, 34), 1u);
    EXPECT_EQ(LittleEndian16(ico, 36), 8u);
    EXPECT_EQ(LittleEndian32(ico, 38), 0u);  // uncompressed
    const uint32_t used = LittleEndian32(ico, 54);
    EXPECT_TRUE(used == 0 || used == 256) << used;
    // The mask marks some pixels transparent and leaves others opaque.
    int transparent = 0;
    for (size_t i = ico.size() - 128; i < ico.size(); ++i) transparent += std::popcount(ico[i]);
    EXPECT_GT(transparent, 0);
    EXPECT_LT(transparent, 32 * 32);

    const Picture decoded = testing::DecodeWithSdlImage(ico);
    EXPECT_EQ(decoded.Width, 32);
    EXPECT_EQ(decoded.Height, 32);
}

// A picture with its transparency, top row first, each pixel 0xAARRGGBB.
struct Rgba {
    int Size = 0;  // width and height
    std::vector<uint32_t> Pixels;
};

Rgba DecodeRgba(SDL_RWops* file) {
    std::unique_ptr<SDL_Surface, decltype(&SDL_FreeSurface)> decoded(IMG_Load_RW(file, 1), SDL_FreeSurface);
    if (!decoded) {
        ADD_FAILURE() << IMG_GetError();
        return {};
    }
    std::unique_ptr<SDL_Surface, decltype(&SDL_FreeSurface)> argb(
        SDL_ConvertSurfaceFormat(decoded.get(), SDL_PIXELFORMAT_ARGB8888, 0), SDL_FreeSurface);
    EXPECT_EQ(argb->w, argb->h);
    Rgba p{argb->w, std::vector<uint32_t>(static_cast<size_t>(argb->w * argb->h))};
    for (int row = 0; row < argb->h; ++row)
        std::memcpy(&p.Pixels[static_cast<size_t>(row * argb->w)],
                    static_cast<const unsigned char*>(argb->pixels) + row * argb->pitch,
                    static_cast<size_t>(argb->w) * 4);
    return p;
}

Rgba InstalledIcon(int size) {
    const std::string path = std::string(ONDEL_ASSETS_DIR) + "/icon-" + std::to_string(size) + ".png";
    SDL_RWops* file = SDL_RWFromFile(path.c_str(), "rb");
    if (file == nullptr) {
        ADD_FAILURE() << path << ": " << SDL_GetError();
        return {};
    }
    return DecodeRgba(file);
}

bool Opaque(uint32_t argb) { return argb >> 24 >= 0x80; }

// The icon theme's 32 px icon is the built-in icon, pixel for pixel.
TEST(Assets, ThemeIconAt32PixelsIsTheBuiltInIcon) {
    const Rgba builtIn = DecodeRgba(SDL_RWFromConstMem(kIconIco.Data, static_cast<int>(kIconIco.Size)));
    const Rgba theme = InstalledIcon(32);
    ASSERT_EQ(builtIn.Size, 32);
    ASSERT_EQ(theme.Size, 32);
    for (size_t i = 0; i < builtIn.Pixels.size(); ++i) {
        ASSERT_EQ(theme.Pixels[i] >> 24, builtIn.Pixels[i] >> 24) << "alpha at " << i;
        if (Opaque(builtIn.Pixels[i])) {
            EXPECT_EQ(theme.Pixels[i], builtIn.Pixels[i]) << i;
        }
    }
}

// The larger sizes are the same drop: scaled down to 32 px, their shape
// covers the built-in icon's, all but a few pixels along the edge.
TEST(Assets, LargerThemeIconsAreTheSameDrawing) {
    const Rgba builtIn = DecodeRgba(SDL_RWFromConstMem(kIconIco.Data, static_cast<int>(kIconIco.Size)));
    ASSERT_EQ(builtIn.Size, 32);
    int opaque = 0;
    for (uint32_t p : builtIn.Pixels) opaque += Opaque(p);
    for (int size : {48, 64, 128, 256}) {
        SCOPED_TRACE(size);
        const Rgba icon = InstalledIcon(size);
        ASSERT_EQ(icon.Size, size);
        int differ = 0;
        for (int row = 0; row < 32; ++row) {
            for (int col = 0; col < 32; ++col) {
                // Mean alpha of the pixels that cover this 32 px pixel.
                uint32_t sum = 0, n = 0;
                for (int y = row * size / 32; y < (row + 1) * size / 32; ++y) {
                    for (int x = col * size / 32; x < (col + 1) * size / 32; ++x, ++n)
                        sum += icon.Pixels[static_cast<size_t>(y * size + x)] >> 24;
                }
                differ += (sum / n >= 0x80) != Opaque(builtIn.Pixels[static_cast<size_t>(row * 32 + col)]);
            }
        }
        EXPECT_LE(differ, opaque / 10);
    }
}

}  // namespace
}  // namespace ondel
