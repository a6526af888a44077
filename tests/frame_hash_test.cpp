// The hash of --hash, over the engine's pixels and over frames in other row
// and channel orders.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "animation/frame_hash.h"

namespace ondel {
namespace {

TEST(HashPixels, IsFnv1aOverEachPixelsBytesLowestFirst) {
    // Reference values of 64-bit FNV-1a over byte strings.
    EXPECT_EQ(HashPixels({}), 0xcbf29ce484222325u);                                  // ""
    EXPECT_EQ(HashPixels(std::vector<int32_t>{0x64636261}), 0xfc179f83ee0724ddu);    // "abcd"
    EXPECT_EQ(HashPixels(std::vector<int32_t>{0x00636261, 0x00666564}), 0xc9dfe7f32f01fa18u);  // "abc\0def\0"
    EXPECT_EQ(HashPixels(std::vector<int32_t>{-1}), 0x994f76653e2a3951u);            // "\xff\xff\xff\xff"
}

// --hash's: the top byte of each pixel counts as 0, whatever it holds.
TEST(HashColors, IsHashPixelsWithTheTopByteCleared) {
    EXPECT_EQ(HashColors(std::vector<int32_t>{0x64636261}), 0xfc17bb83ee075471u);  // "abc\0"
    const std::vector<int32_t> opaque{-1, static_cast<int32_t>(0xFF102030), 0x7F405060};
    EXPECT_EQ(HashColors(opaque), HashPixels(std::vector<int32_t>{0x00FFFFFF, 0x00102030, 0x00405060}));
}

// A frame of the engine's picture laid out as a surface holds it: its row
// order, the bytes of red, green, blue and the fourth, padding at the end of
// each row. Pixel (x, y), row 0 at the bottom, is engine[y * w + x].
std::vector<unsigned char> LayOut(const std::vector<int32_t>& engine, int32_t w, int32_t h, RowOrder order,
                                  ChannelOrder channels, int fourth, int32_t pad) {
    const int32_t stride = 4 * (w + pad);
    std::vector<unsigned char> bytes(static_cast<size_t>(stride * h), 0x5A);  // padding: junk
    for (int32_t y = 0; y < h; ++y) {
        const int32_t row = order == RowOrder::BottomFirst ? y : h - 1 - y;
        for (int32_t x = 0; x < w; ++x) {
            const auto v = static_cast<uint32_t>(engine[static_cast<size_t>(y * w + x)]);
            unsigned char* p = bytes.data() + row * stride + 4 * x;
            p[channels.Red] = static_cast<unsigned char>(v >> 16);
            p[channels.Green] = static_cast<unsigned char>(v >> 8);
            p[channels.Blue] = static_cast<unsigned char>(v);
            p[fourth] = 0xFF;  // an alpha, which the hash leaves out
        }
    }
    return bytes;
}

TEST(HashFrame, IsHashPixelsOfTheFrameAsTheEngineHoldsIt) {
    const int32_t w = 5, h = 3;
    std::vector<int32_t> engine;
    for (int32_t i = 0; i < w * h; ++i) engine.push_back(static_cast<int32_t>((static_cast<uint32_t>(i) * 2654435761u) & 0xFFFFFFu));
    const uint64_t want = HashPixels(engine);
    const struct {
        const char* name;
        RowOrder order;
        ChannelOrder channels;
        int fourth;
        int32_t pad;
    } layouts[] = {
        {"canvas: RGBA, top row first", RowOrder::TopFirst, kRgba, 3, 0},
        {"RGBA, top row first, padded rows", RowOrder::TopFirst, kRgba, 3, 2},
        {"BGRA, bottom row first", RowOrder::BottomFirst, {2, 1, 0}, 3, 0},
        {"ARGB bytes, bottom row first, padded rows", RowOrder::BottomFirst, {1, 2, 3}, 0, 1},
    };
    for (const auto& l : layouts) {
        const std::vector<unsigned char> bytes = LayOut(engine, w, h, l.order, l.channels, l.fourth, l.pad);
        const ConstFrameView frame(bytes.data(), w, h, 4 * (w + l.pad), l.order);
        EXPECT_EQ(HashFrame(frame, l.channels), want) << l.name;
        // Read in the other row order, the frame is upside down: another hash.
        const RowOrder other = l.order == RowOrder::TopFirst ? RowOrder::BottomFirst : RowOrder::TopFirst;
        EXPECT_NE(HashFrame({bytes.data(), w, h, 4 * (w + l.pad), other}, l.channels), want) << l.name;
    }
}

}  // namespace
}  // namespace ondel
