#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "ondel/ripple.h"
#include "fixtures.h"

namespace ondel {
namespace {

using testing::H;
using testing::IndexedState;
using testing::OutAt;
using testing::SrcAt;

TEST(StepFrame, StillFieldShowsSourceUnchanged) {
    RippleState s = IndexedState(17, 9);
    s.OutPixels.assign(s.OutPixels.size(), -1);
    StepFrame(s);
    EXPECT_EQ(s.OutPixels, s.SrcPixels);
    EXPECT_EQ(s.Heights, std::vector<int32_t>(s.Heights.size(), 0));
    EXPECT_EQ(s.CurPage, 1);
    EXPECT_EQ(s.NextPage, 1);
}

TEST(StepFrame, WithoutInteriorCopiesAndSwapsOnly) {
    const struct { int32_t w, h; } sizes[] = {{1, 1}, {2, 7}, {7, 2}, {1, 9}, {9, 1}, {2, 2}};
    for (const auto& z : sizes) {
        RippleState s = IndexedState(z.w, z.h);
        for (size_t i = 0; i < s.Heights.size(); ++i) s.Heights[i] = static_cast<int32_t>(i * 977);
        const std::vector<int32_t> heights = s.Heights;
        StepFrame(s);
        EXPECT_EQ(s.OutPixels, s.SrcPixels) << z.w << "x" << z.h;
        EXPECT_EQ(s.Heights, heights) << z.w << "x" << z.h;
        EXPECT_EQ(s.CurPage, 1);
        StepFrame(s);
        EXPECT_EQ(s.CurPage, 0);
    }
}

TEST(StepFrame, ToleratesAStateThatWasNeverSetUp) {
    RippleState s;
    StepFrame(s);
    EXPECT_EQ(s.CurPage, 1);
    EXPECT_TRUE(s.OutPixels.empty());
}

TEST(StepFrame, OneDisturbedCellSpreadsAndDisplacesTwoPixels) {
    RippleState s = IndexedState(16, 14);
    const int32_t cx = 4, cy = 5;
    H(s, cx, cy, 0) = 400;
    StepFrame(s);

    for (int32_t c = 0; c < s.ImgWidth; ++c) {
        for (int32_t r = 0; r < s.ImgHeight; ++r) {
            const bool neighbour = std::abs(c - cx) <= 1 && std::abs(r - cy) <= 1 && (c != cx || r != cy);
            EXPECT_EQ(H(s, c, r, 1), neighbour ? 97 : 0) << c << "," << r;
        }
    }
    for (int32_t c = 0; c < s.ImgWidth; ++c) {
        for (int32_t r = 0; r < s.ImgHeight; ++r) {
            int32_t expected = SrcAt(s, c, r);
            if (c == cx && r == cy) expected = SrcAt(s, cx + 6, cy + 6);  // 97 / 16 = 6
            if (c == cx + 1 && r == cy + 1) expected = SrcAt(s, cx + 7, cy + 7);
            EXPECT_EQ(OutAt(s, c, r), expected) << c << "," << r;
        }
    }

    StepFrame(s);  // the centre swings back: (8 * 97) / 4 - 400, damped
    EXPECT_EQ(H(s, cx, cy, 0), -200);
    EXPECT_EQ(s.CurPage, 0);
}

// A 3 x 3 field has the single interior cell (1, 1); every neighbour is a
// border cell, so the new height and the offsets can be set up exactly.
TEST(StepFrame, PropagatesDampsAndTruncatesTowardZero) {
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    const struct { int32_t a, b, old, expected; } cases[] = {
        // a and b are two neighbours on the current page; the rest are 0.
        {-5, 0, 0, -1},       // -5 / 4 truncates to -1, not -2
        {132, 0, 0, 32},      // 33 damps to 32
        {-132, 0, 0, -32},    // -33 damps to -32
        {1600, 0, 0, 388},    // 400 damps to 388
        {124, 0, 0, 31},      // below 32: not damped
        {-124, 0, 0, -31},
        {800, 800, 100, 291}, // 400 - 100 = 300, damped by 9
        {0, 0, 50, -49},      // a lone older height turns over
        {kMax, kMax, 0, 0},   // the sum wraps to -2; -2 / 4 = 0
        {4, 0, kMin, -2080374784},  // 1 - kMin wraps to kMin + 1, then damps
    };
    for (const auto& c : cases) {
        RippleState s = IndexedState(3, 3);
        H(s, 2, 2, 0) = c.a;
        H(s, 0, 1, 0) = c.b;
        H(s, 1, 1, 1) = c.old;
        StepFrame(s);
        EXPECT_EQ(H(s, 1, 1, 1), c.expected) << c.a << " " << c.b << " " << c.old;
    }
}

TEST(StepFrame, DisplacesOnlyWhenBothOffsetsAreNonZero) {
    const struct { int32_t left, right, below, above, tx, ty; } cases[] = {
        {16, 0, 16, 0, 2, 2},        // 1, 1: take from right and above
        {0, 16, 0, 16, 0, 0},        // -1, -1
        {15, 0, 16, 0, 1, 1},        // ox truncates to 0: no displacement
        {16, 0, -15, 0, 1, 1},       // oy truncates to 0
        {0, 15, 0, 17, 1, 1},        // ox = 0 (-15 / 16)
        {0, 17, 0, 17, 0, 0},        // -17 / 16 = -1
        {1600, 0, 0, 1600, 2, 0},    // 100 and -100: clamped to the border
        {-99999, 0, 99999, 0, 0, 2},
        {std::numeric_limits<int32_t>::max(), -2, 16, 0, 0, 2},  // the difference wraps negative
    };
    for (const auto& c : cases) {
        RippleState s = IndexedState(3, 3);
        // Page 1 is written by the first step; its border cells are never rewritten.
        H(s, 0, 1, 1) = c.left;
        H(s, 2, 1, 1) = c.right;
        H(s, 1, 0, 1) = c.below;
        H(s, 1, 2, 1) = c.above;
        StepFrame(s);
        EXPECT_EQ(OutAt(s, 1, 1), SrcAt(s, c.tx, c.ty))
            << c.left << " " << c.right << " " << c.below << " " << c.above;
    }
}

// In the column-major walk a cell's left and lower neighbours already hold
// their new heights, the right and upper ones still the older level.
TEST(StepFrame, SlopesMixNewLeftLowerWithOldRightUpper) {
    RippleState s = IndexedState(4, 4);
    for (int32_t c = 1; c <= 2; ++c)
        for (int32_t r = 1; r <= 2; ++r) H(s, c, r, 1) = -20;  // each turns into +20
    StepFrame(s);
    for (int32_t c = 1; c <= 2; ++c) {
        for (int32_t r = 1; r <= 2; ++r) {
            EXPECT_EQ(H(s, c, r, 1), 20);
            EXPECT_EQ(OutAt(s, c, r), SrcAt(s, c + 1, r + 1)) << c << "," << r;
        }
    }
}

TEST(StepFrame, WritesOnlyInteriorOfNextPageAndAlternates) {
    for (int32_t start : {0, 1}) {
        RippleState s = IndexedState(9, 7);
        std::mt19937 gen(7);
        std::uniform_int_distribution<int32_t> dist(-3000, 3000);
        for (int32_t& v : s.Heights) v = dist(gen);
        s.CurPage = start;
        const std::vector<int32_t> before = s.Heights;
        StepFrame(s);
        EXPECT_EQ(s.CurPage, 1 - start);
        EXPECT_EQ(s.NextPage, 1 - start);
        for (int32_t c = 0; c < 9; ++c) {
            for (int32_t r = 0; r < 7; ++r) {
                const bool border = c == 0 || c == 8 || r == 0 || r == 6;
                const size_t i = testing::Cell(s, c, r, start);
                EXPECT_EQ(s.Heights[i], before[i]) << "old current page changed";
                const size_t n = testing::Cell(s, c, r, 1 - start);
                if (border) {
                    EXPECT_EQ(s.Heights[n], before[n]) << "border changed";
                }
            }
        }
        for (int32_t c = 0; c < 9; ++c) {
            EXPECT_EQ(OutAt(s, c, 0), SrcAt(s, c, 0));
            EXPECT_EQ(OutAt(s, c, 6), SrcAt(s, c, 6));
        }
        for (int32_t r = 0; r < 7; ++r) {
            EXPECT_EQ(OutAt(s, 0, r), SrcAt(s, 0, r));
            EXPECT_EQ(OutAt(s, 8, r), SrcAt(s, 8, r));
        }
    }
}

// Water at scale 2: an 8 x 6 picture over a field of 4 x 3 cells, still but
// for border cell (0, 1), 64 high on the page the step makes new (no step
// rewrites a border cell). Its slopes, left - right and below - above, are
// 64 at cells (0, 1) and (1, 1) across, -64 at (0, 0) and +64 at (0, 2) up;
// pixels lie between cell centres at weights of 8 and 24 (a quarter and
// three quarters of 32); an offset is 2 * N / 2^14.
TEST(StepFrame, WaterAtScaleTwoBendsThePictureBetweenCells) {
    RippleState s = IndexedState(8, 6, 2);
    ASSERT_EQ(s.FieldWidth, 4);
    ASSERT_EQ(s.FieldHeight, 3);
    ASSERT_EQ(s.Heights.size(), 24u);
    H(s, 0, 1, 1) = 64;
    StepFrameReference(s);
    EXPECT_EQ(s.CurPage, 1);
    const struct { int32_t x, y, fromX, fromY; const char* why; } pixels[] = {
        // NX = 64 * (24 * 24 + 8 * 24), offset 6; NY = -64 * 24 * 8, offset -1.5, truncated.
        {1, 2, 7, 1, "between four cells"},
        // NX = 64 * 8 * 24, offset 1.5 -> 1; NY = 0.
        {4, 2, 5, 2, "a quarter of a cell's slope"},
        // NX = 64 * 32 * 24, offset 6; NY = 64 * 32 * 8, offset 2.
        {0, 3, 6, 5, "before the first column's centre"},
        // NY = -64 * 32 * 32, offset -8, clamped to row 0.
        {0, 0, 0, 0, "clamped to the picture"},
        {7, 5, 7, 5, "far from the slopes"},
    };
    for (const auto& p : pixels) EXPECT_EQ(OutAt(s, p.x, p.y), SrcAt(s, p.fromX, p.fromY)) << p.why;
    RippleState fast = IndexedState(8, 6, 2);
    H(fast, 0, 1, 1) = 64;
    StepFrame(fast);
    EXPECT_EQ(fast.OutPixels, s.OutPixels);
}

// The light on the same water, over a picture of one colour: each byte but
// the colourless one changes by (NY - NX) / 2^11, clamped to 0 .. 255.
TEST(StepFrame, LightOnTheWaterFollowsTheSlopes) {
    RippleState s = IndexedState(8, 6, 2);
    s.SrcPixels.assign(s.SrcPixels.size(), 0x7F640AC8);
    s.Light = {true, 3};
    H(s, 0, 1, 1) = 64;
    StepFrameReference(s);
    const struct { int32_t x, y; uint32_t pixel; const char* why; } pixels[] = {
        {1, 2, 0x7F4600AA, "-30: NY - NX = -12288 - 49152; byte 1 clamped to 0"},
        {4, 2, 0x7F5E04C2, "-6: NY - NX = -12288"},
        {0, 3, 0x7F5400B8, "-16: NY - NX = 16384 - 49152"},
        {7, 5, 0x7F640AC8, "no slope, no light"},
    };
    for (const auto& p : pixels) EXPECT_EQ(static_cast<uint32_t>(OutAt(s, p.x, p.y)), p.pixel) << p.why;
    // Another step with byte 0 without colour: it keeps its value where the
    // others change.
    s.Light = {true, 0};
    StepFrameReference(s);
    bool lit = false;
    for (const int32_t pixel : s.OutPixels) {
        ASSERT_EQ(static_cast<uint32_t>(pixel) & 0xFF, 0xC8u);
        lit |= pixel != 0x7F640AC8;
    }
    EXPECT_TRUE(lit);
}

TEST(InitRippleState, WaterScaleSizesTheFieldInCells) {
    const struct { int32_t w, h, scale, fieldW, fieldH; } cases[] = {
        {538, 402, 1, 538, 402}, {1920, 1080, 2, 960, 540}, {1921, 1081, 2, 961, 541},
        {3840, 2160, 7, 549, 309}, {5, 3, 16, 1, 1}, {1, 1, 2, 1, 1},
    };
    for (const auto& c : cases) {
        RippleState s;
        InitRippleState(s, c.w, c.h, PixelBuffers::None, c.scale);
        EXPECT_EQ(s.WaterScale, c.scale);
        EXPECT_EQ(s.FieldWidth, c.fieldW) << c.w << "x" << c.h << " at " << c.scale;
        EXPECT_EQ(s.FieldHeight, c.fieldH) << c.w << "x" << c.h << " at " << c.scale;
        EXPECT_EQ(s.ColStride, 2 * c.fieldH);
        EXPECT_EQ(s.Heights.size(), 2 * static_cast<size_t>(c.fieldW) * static_cast<size_t>(c.fieldH));
        EXPECT_EQ(s.BmpHeader.biWidth, c.w);
    }
    RippleState s;
    InitRippleState(s, 20, 10);
    for (int32_t scale : {0, -1, kMaxWaterScale + 1}) {
        EXPECT_THROW(InitRippleState(s, 40, 30, PixelBuffers::Owned, scale), std::invalid_argument) << scale;
        EXPECT_EQ(s.ImgWidth, 20);
        EXPECT_EQ(s.WaterScale, 1);
    }
}

}  // namespace
}  // namespace ondel
