/*
 * Checks how the ripple state is set up: RoundToLong's rounding to int32 and its range errors, and
 * InitRippleState's sizes, stride, bitmap header and all-or-nothing size check. It also checks
 * LoadSourceImage, which takes only a picture of exactly width times height pixels. Heights are
 * laid out column by column with the two pages of each cell side by side, so cell (x, y) on page p
 * sits at x * ColStride + 2 * y + p. Re-initialising clears the buffers but keeps the page indices
 * and drops.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "ondel/ripple.h"

namespace ondel {
namespace {

// Halves go to the even neighbour (0.5 to 0, 2.5 to 2, -1.5 to -2). A value that rounds to an
// int32 end is still taken: -2147483648.5 goes to the even -2147483648.
TEST(RoundToLong, RoundsToNearestWithHalvesToEven) {
    const struct { double in; int32_t out; } cases[] = {
        {0.0, 0}, {0.49, 0}, {0.5, 0}, {1.5, 2}, {2.5, 2}, {-0.5, 0}, {-1.5, -2},
        {-2.51, -3}, {1.41, 1}, {4.7, 5}, {2147483647.0, 2147483647},
        {2147483647.4, 2147483647}, {-2147483648.0, std::numeric_limits<int32_t>::min()},
        {-2147483648.5, std::numeric_limits<int32_t>::min()},
    };
    for (const auto& c : cases) EXPECT_EQ(RoundToLong(c.in), c.out) << c.in;
}

TEST(RoundToLong, RejectsValuesOutside32Bits) {
    // 2147483647.5 is refused because rounding half to even would give 2147483648; NaN and
    // infinity also throw std::range_error.
    for (double v : {2147483647.5, 2147483648.0, -2147483649.0, 1e300,
                     std::numeric_limits<double>::infinity(), std::nan("")}) {
        EXPECT_THROW(RoundToLong(v), std::range_error) << v;
    }
}

TEST(InitRippleState, RecordsSizeStrideAndBuffers) {
    RippleState s;
    InitRippleState(s, 5, 4);
    EXPECT_EQ(s.ImgWidth, 5);
    EXPECT_EQ(s.ImgHeight, 4);
    // ColStride is twice the height, 8 for height 4, because each column holds both pages of its 4
    // cells.
    EXPECT_EQ(s.ColStride, 8);
    EXPECT_EQ(s.SrcPixels, std::vector<int32_t>(20, 0));
    EXPECT_EQ(s.OutPixels, std::vector<int32_t>(20, 0));
    // Heights holds width * ColStride entries, 5 * 8 = 40, while each pixel buffer holds 5 * 4 =
    // 20.
    EXPECT_EQ(s.Heights, std::vector<int32_t>(40, 0));
    EXPECT_EQ(s.CurPage, 0);
    EXPECT_EQ(s.NextPage, 0);

    // Cell (2, 1) sits at 2 * (2 * 4 + 1) + page; (4, 3) on page 1 is the last entry.
    EXPECT_EQ(2 * s.ColStride + 2 * 1 + 0, 18);
    EXPECT_EQ(4 * s.ColStride + 2 * 3 + 1, static_cast<int32_t>(s.Heights.size()) - 1);

    InitRippleState(s, 1, 1);
    EXPECT_EQ(s.ColStride, 2);
    EXPECT_EQ(s.SrcPixels.size(), 1u);
    EXPECT_EQ(s.OutPixels.size(), 1u);
    EXPECT_EQ(s.Heights.size(), 2u);

    // Water alone, for steps over outside frames: no pixel buffers.
    InitRippleState(s, 5, 4, PixelBuffers::None);
    // With PixelBuffers::None the stride, header and heights are still set; only SrcPixels and
    // OutPixels stay empty.
    EXPECT_EQ(s.ColStride, 8);
    EXPECT_EQ(s.BmpHeader.biWidth, 5);
    EXPECT_TRUE(s.SrcPixels.empty());
    EXPECT_TRUE(s.OutPixels.empty());
    EXPECT_EQ(s.Heights, std::vector<int32_t>(40, 0));
}

TEST(InitRippleState, FillsBottomUp32BitHeader) {
    RippleState s;
    InitRippleState(s, 538, 402);
    const BITMAPINFOHEADER& b = s.BmpHeader;
    EXPECT_EQ(b.biSize, 40u);
    EXPECT_EQ(b.biWidth, 538);
    EXPECT_EQ(b.biHeight, 402);  // positive: bottom row first
    EXPECT_EQ(b.biPlanes, 1);
    EXPECT_EQ(b.biBitCount, 32);
    EXPECT_EQ(b.biCompression, BI_RGB);
    // A biSizeImage of 0 is allowed for uncompressed BI_RGB bitmaps.
    EXPECT_EQ(b.biSizeImage, 0u);
    EXPECT_EQ(b.biXPelsPerMeter, 0);
    EXPECT_EQ(b.biYPelsPerMeter, 0);
    EXPECT_EQ(b.biClrUsed, 0u);
    EXPECT_EQ(b.biClrImportant, 0u);
}

TEST(InitRippleState, ResetsBuffersButKeepsPagesAndDrops) {
    RippleState s;
    InitRippleState(s, 4, 4);
    s.Heights.assign(s.Heights.size(), 9);
    s.OutPixels.assign(s.OutPixels.size(), 9);
    s.CurPage = s.NextPage = 1;
    s.Drops[3] = {1, 2, 4, 100};
    // Shrinking to 3x2 zeroes and resizes the heights (3 * 4 = 12) and the pixels (6), but page 1
    // and Drops[3] stay as they were set.
    InitRippleState(s, 3, 2);
    EXPECT_EQ(s.Heights, std::vector<int32_t>(12, 0));
    EXPECT_EQ(s.OutPixels, std::vector<int32_t>(6, 0));
    EXPECT_EQ(s.CurPage, 1);
    EXPECT_EQ(s.Drops[3].Amplitude, 100);
}

TEST(InitRippleState, RejectsBadSizesAndLeavesStateAlone) {
    // Non-positive sides and large sizes such as 32768x16384 or 65536x65536 are refused, and the
    // message must name both sides.
    const struct { int32_t w, h; } bad[] = {
        {0, 5}, {5, 0}, {-1, 5}, {5, -7}, {std::numeric_limits<int32_t>::min(), 1},
        {1 << 15, 1 << 14}, {1 << 29, 1}, {1, 1 << 29}, {65536, 65536},
    };
    RippleState s;
    InitRippleState(s, 3, 2);
    for (const auto& b : bad) {
        try {
            InitRippleState(s, b.w, b.h);
            ADD_FAILURE() << b.w << "x" << b.h << " accepted";
        } catch (const std::invalid_argument& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(std::to_string(b.w)), std::string::npos) << what;
            EXPECT_NE(what.find(std::to_string(b.h)), std::string::npos) << what;
        }
        // A refused size leaves the earlier 3x2 state untouched, its stride and heights included.
        EXPECT_EQ(s.ImgWidth, 3);
        EXPECT_EQ(s.ImgHeight, 2);
        EXPECT_EQ(s.ColStride, 4);
        EXPECT_EQ(s.Heights.size(), 12u);
    }
}

TEST(LoadSourceImage, StoresPictureBottomRowFirst) {
    RippleState s;
    InitRippleState(s, 3, 2);
    const std::vector<int32_t> picture = {1, 2, 3, 4, 5, 6};
    LoadSourceImage(s, picture);
    // The picture is stored as given, its first entry in the bottom row, while the output pixels
    // and heights stay zero.
    EXPECT_EQ(s.SrcPixels, picture);
    EXPECT_EQ(s.OutPixels, std::vector<int32_t>(6, 0));
    EXPECT_EQ(s.Heights, std::vector<int32_t>(12, 0));
}

TEST(LoadSourceImage, RejectsWrongSizeAndChangesNothing) {
    RippleState s;
    InitRippleState(s, 3, 2);
    LoadSourceImage(s, std::vector<int32_t>{1, 2, 3, 4, 5, 6});
    // An empty picture, one a pixel short, one a pixel over, and one the size of the heights (12)
    // all throw, and the loaded picture stays as it was.
    for (size_t n : {0u, 5u, 7u, 12u}) {
        EXPECT_THROW(LoadSourceImage(s, std::vector<int32_t>(n, 42)), std::invalid_argument) << n;
        EXPECT_EQ(s.SrcPixels, (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
    }
}

}  // namespace
}  // namespace ondel
