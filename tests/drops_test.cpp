/*
 * Tests the stamping of drops into the ripple height field, the filling of the drop table and the
 * random bursts that pick entries from it. Each test builds a state through Field, whose sentinel
 * heights show exactly which cells a call wrote and on which page. From there it checks the
 * half-cosine values, the disc's extent and its clipping at the edges, and the number and order of
 * draws taken. ScriptedRandom supplies chosen draws, so every count and index below can be traced
 * by hand. The last tests compare the Design and Steady rules and pin the size at which
 * AutoDropRule switches between them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "ondel/ripple.h"
#include "fixtures.h"

namespace ondel {
namespace {

using testing::H;
using testing::kAlmostOne;
using testing::ScriptedRandom;

// The amplitudes used here stay within ±400, so a cell that still holds this value was not written
// by a stamp.
constexpr int32_t kUntouched = 12345;

// Sets every entry of Heights, on both pages as H reads them, to the sentinel, and sets CurPage,
// the page that the stamps in these tests write to.
RippleState Field(int32_t w, int32_t h, int32_t page = 0) {
    RippleState s;
    InitRippleState(s, w, h);
    s.Heights.assign(s.Heights.size(), kUntouched);
    s.CurPage = page;
    return s;
}

// Scans the whole vector, so a stray write to the page not under test also counts.
int CountWritten(const RippleState& s) {
    int n = 0;
    for (int32_t v : s.Heights) n += v != kUntouched;
    return n;
}

TEST(ApplyDrop, StampsHalfCosineAtRadiusFour) {
    constexpr int32_t X = kUntouched;
    // Rows from dy = +4 down to dy = -4, columns dx = -4 .. +4.
    const int32_t expected[9][9] = {
        {X, X, -400, -400, -400, -400, -400, X, X},
        {X, -400, -400, -283, -283, -283, -400, -400, X},
        {-400, -400, -283, 0, 0, 0, -283, -400, -400},
        {-400, -283, 0, 283, 283, 283, 0, -283, -400},
        {-400, -283, 0, 283, 400, 283, 0, -283, -400},
        {-400, -283, 0, 283, 283, 283, 0, -283, -400},
        {-400, -400, -283, 0, 0, 0, -283, -400, -400},
        {X, -400, -400, -283, -283, -283, -400, -400, X},
        {X, X, -400, -400, -400, -400, -400, X, X},
    };
    for (int32_t page : {0, 1}) {
        RippleState s = Field(15, 13, page);
        ApplyDrop(s, DropSpec{7, 6, 4, 400});
        for (int row = 0; row < 9; ++row)
            for (int col = 0; col < 9; ++col)
                EXPECT_EQ(H(s, 7 + col - 4, 6 + 4 - row, page), expected[row][col])
                    << "dx " << col - 4 << " dy " << 4 - row;
        // 81 cells of the square less 3 corner cells in each quadrant leaves 69, and with the
        // other page still untouched all 69 lie on this page.
        EXPECT_EQ(CountWritten(s), 69) << "only page " << page << " inside the disc";
    }
}

// Amplitude 100 gives 70.7 → 71 at ring 1, and amplitude 1 gives 0.707 → 1. (7,6) lies at √5 =
// 2.24, so on ring 2, while (9,9) at squared distance 32 lies outside the disc.
TEST(ApplyDrop, RingValuesFollowAmplitude) {
    // d = 0, 1, 2, 3, 4 at radius 4; the ring at d = 2 is 0 and d = 3 mirrors d = 1.
    const struct { int32_t amplitude, d0, d1, d2, d3, d4; } cases[] = {
        {400, 400, 283, 0, -283, -400},
        {100, 100, 71, 0, -71, -100},
        {1, 1, 1, 0, -1, -1},
        {0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        RippleState s = Field(11, 11);
        ApplyDrop(s, DropSpec{5, 5, 4, c.amplitude});
        EXPECT_EQ(H(s, 5, 5, 0), c.d0);
        EXPECT_EQ(H(s, 6, 5, 0), c.d1);
        EXPECT_EQ(H(s, 6, 6, 0), c.d1);
        EXPECT_EQ(H(s, 5, 7, 0), c.d2);
        EXPECT_EQ(H(s, 7, 6, 0), c.d2);
        EXPECT_EQ(H(s, 3, 7, 0), c.d3);
        EXPECT_EQ(H(s, 5, 2, 0), c.d3);
        EXPECT_EQ(H(s, 1, 5, 0), c.d4);
        EXPECT_EQ(H(s, 8, 8, 0), c.d4);
        EXPECT_EQ(H(s, 9, 9, 0), kUntouched);  // a corner of the square
    }
}

// The rounded root is at most r exactly when dx² + dy² < r² + r + 0.25, which for integers is dx²
// + dy² ≤ r² + r. The field is 2r + 3 wide, leaving a margin of one cell on every side.
TEST(ApplyDrop, LargerRadiusCoversCellsWithinRadiusSquaredPlusRadius) {
    for (int32_t r : {5, 8, 12, 40}) {
        const int32_t size = 2 * r + 3;
        RippleState s = Field(size, size);
        ApplyDrop(s, DropSpec{r + 1, r + 1, r, 300});
        int inside = 0;
        for (int32_t dx = -r; dx <= r; ++dx)
            for (int32_t dy = -r; dy <= r; ++dy) {
                const bool in = dx * dx + dy * dy <= r * r + r;
                inside += in;
                EXPECT_EQ(H(s, r + 1 + dx, r + 1 + dy, 0) != kUntouched, in) << dx << "," << dy;
            }
        EXPECT_EQ(CountWritten(s), inside);
        EXPECT_EQ(H(s, r + 1, r + 1, 0), 300);
        // Column 1 is dx = -r, the outer ring, where the cosine is -1.
        EXPECT_EQ(H(s, 1, r + 1, 0), -300);
    }
}

// Each cell from its own distance, as plainly as it can be said: the
// rounded root, the ring's cosine, rounded again.
int32_t PlainStampValue(int64_t dx, int64_t dy, const DropSpec& d) {
    // The offsets are 64-bit, so the squares of the distant centres tested below cannot overflow.
    const int32_t ring = RoundToLong(std::sqrt(static_cast<double>(dx * dx + dy * dy)));
    if (ring > d.Radius) return kUntouched;
    // Ring 0 takes 1.0 directly, so the centre gets the amplitude itself.
    const double c = ring == 0 ? 1.0 : std::cos(ring * (3.1415926 / d.Radius));
    return RoundToLong(c * d.Amplitude);
}

TEST(ApplyDrop, EveryCellHasTheValueOfItsOwnDistance) {
    // Radii either side of the stack's table, amplitudes from 0 to 400, whole
    // discs and discs cut by every edge; under both rules on still water, at
    // a size where the steady rule adds.
    const int32_t W = 620, Hh = 400;
    // The list covers radius 0, centres on corners, a centre past the far corner and a centre
    // outside the field on either side. Radius 900 covers the whole field.
    const DropSpec drops[] = {
        {300, 200, 0, 400},  {300, 200, 1, 399},   {300, 200, 4, 257},  {300, 200, 7, 1},  {300, 200, 12, 400},
        {300, 200, 63, 333}, {300, 200, 64, 200}, {300, 200, 65, 0},   {0, 0, 40, 400},   {W, Hh, 40, 123},
        {3, Hh - 2, 100, 77}, {300, 200, 900, 400}, {-30, 10, 40, 400}, {10, 450, 90, 50},
    };
    for (const DropSpec& d : drops) {
        for (const DropRule rule : {DropRule::Design, DropRule::Steady}) {
            SCOPED_TRACE(::testing::Message() << "drop at " << d.X << "," << d.Y << " radius " << d.Radius
                                              << " amplitude " << d.Amplitude << (rule == DropRule::Steady ? ", steady" : ""));
            RippleState s = Field(W, Hh);
            if (rule == DropRule::Steady) s.Heights.assign(s.Heights.size(), 0);  // adding to 0 is the value
            ApplyDrop(s, d, rule);
            // Cells outside the disc keep their start value: the sentinel under Design, 0 under
            // Steady.
            const int32_t blank = rule == DropRule::Steady ? 0 : kUntouched;
            for (int32_t x = 0; x < W; ++x) {
                for (int32_t y = 0; y < Hh; ++y) {
                    const int32_t plain = PlainStampValue(x - d.X, y - d.Y, d);
                    ASSERT_EQ(H(s, x, y, 0), plain == kUntouched ? blank : plain) << "cell " << x << "," << y;
                    ASSERT_EQ(H(s, x, y, 1), blank);
                }
            }
        }
    }
}

// A centre at (W, Hh) reaches in only through offsets -4..-1 on both axes with a² + b² ≤ 20: 4 + 4
// + 3 + 2 = 13 cells. A centre at (0,0) covers offsets 0..4 on both axes: 5 + 5 + 5 + 4 + 3 = 22
// cells.
TEST(ApplyDrop, CutsTheDiscAtTheImageEdges) {
    const int32_t W = 20, Hh = 16;
    // maxCol -1 means nothing may be written, and written 0 leaves the count unchecked.
    const struct { int32_t x, y; int written, minCol, maxCol, minRow, maxRow; } cases[] = {
        {W, Hh, 13, W - 4, W - 1, Hh - 4, Hh - 1},
        {0, 0, 22, 0, 4, 0, 4},
        {W, 8, 0, W - 4, W - 1, 4, 12},
        {0, 8, 0, 0, 4, 4, 12},
        {10, Hh, 0, 6, 14, Hh - 4, Hh - 1},
        {10, 0, 0, 6, 14, 0, 4},
        {W + 3, 8, 5, W - 1, W - 1, 6, 10},  // only the rim at dx = -4 reaches in
        {W + 4, 8, 0, 0, -1, 0, -1},         // entirely outside: nothing written
        {-5, -5, 0, 0, -1, 0, -1},
    };
    for (const auto& c : cases) {
        RippleState s = Field(W, Hh);
        ApplyDrop(s, DropSpec{c.x, c.y, 4, 400});
        int n = 0, minCol = W, maxCol = -1, minRow = Hh, maxRow = -1;
        for (int32_t col = 0; col < W; ++col)
            for (int32_t row = 0; row < Hh; ++row)
                if (H(s, col, row, 0) != kUntouched) {
                    ++n;
                    minCol = std::min(minCol, col), maxCol = std::max(maxCol, col);
                    minRow = std::min(minRow, row), maxRow = std::max(maxRow, row);
                }
        // The cases with written 0 check only the bounding box.
        if (c.written) {
            EXPECT_EQ(n, c.written) << c.x << "," << c.y;
        }
        EXPECT_EQ(CountWritten(s), n) << "page 1 touched";
        if (c.maxCol >= 0) {
            EXPECT_EQ(minCol, c.minCol) << c.x << "," << c.y;
            EXPECT_EQ(maxCol, c.maxCol) << c.x << "," << c.y;
            EXPECT_EQ(minRow, c.minRow) << c.x << "," << c.y;
            EXPECT_EQ(maxRow, c.maxRow) << c.x << "," << c.y;
        } else {
            EXPECT_EQ(n, 0);
        }
    }
}

// A second identical stamp leaves 400 rather than 800. A radius of -1 writes nothing, while radius
// 0 keeps just the centre, since 0 ≤ 0² + 0.
TEST(ApplyDrop, OverwritesInsteadOfAddingAndSkipsNegativeRadius) {
    RippleState s = Field(11, 11);
    ApplyDrop(s, DropSpec{5, 5, 4, 400});
    ApplyDrop(s, DropSpec{5, 5, 4, 400});
    EXPECT_EQ(H(s, 5, 5, 0), 400);
    ApplyDrop(s, DropSpec{5, 5, 4, 0});  // amplitude 0 flattens the disc
    EXPECT_EQ(H(s, 5, 5, 0), 0);
    EXPECT_EQ(H(s, 1, 5, 0), 0);
    EXPECT_EQ(H(s, 1, 1, 0), kUntouched);

    RippleState t = Field(11, 11);
    ApplyDrop(t, DropSpec{5, 5, -1, 400});
    EXPECT_EQ(CountWritten(t), 0);
    ApplyDrop(t, DropSpec{5, 5, 0, 400});  // radius 0: the centre alone
    EXPECT_EQ(CountWritten(t), 1);
    EXPECT_EQ(H(t, 5, 5, 0), 400);
}

// 100 entries of four draws each make the 400 draws. X is 0.5·538 = 269, and Y is 0.25·402 =
// 100.5, which rounds to even and gives 100.
TEST(InitDrops, TakesFourDrawsPerEntryAmplitudeBeforeRadius) {
    RippleState s;
    InitRippleState(s, 538, 402);
    std::vector<float> draws;
    for (int i = 0; i < 100; ++i) {
        draws.push_back(0.5f);                               // X: 269
        draws.push_back(0.25f);                              // Y: 100.5 -> 100
        // i/128 is exact in float, so the amplitude is exactly i·3.125 and entries 4 and 12 land
        // on true halves.
        draws.push_back(static_cast<float>(i) / 128.0f);     // Amplitude: i * 3.125
        draws.push_back(kAlmostOne);                         // Radius: 4 * s = 4
    }
    draws[0] = kAlmostOne;  // X = 538, one column right of the image
    draws[1] = 0.0f;
    ScriptedRandom rng(draws);
    InitDrops(s, rng);
    EXPECT_EQ(rng.taken(), 400u);
    EXPECT_EQ(s.Drops[0].X, 538);
    EXPECT_EQ(s.Drops[0].Y, 0);
    for (size_t i = 1; i < 100; ++i) {
        EXPECT_EQ(s.Drops[i].X, 269);
        EXPECT_EQ(s.Drops[i].Y, 100);
        EXPECT_EQ(s.Drops[i].Amplitude, RoundToLong(static_cast<double>(i) * 3.125)) << i;
        EXPECT_EQ(s.Drops[i].Radius, 4);
    }
    EXPECT_EQ(s.Drops[4].Amplitude, 12);  // 12.5 rounds to even
    EXPECT_EQ(s.Drops[12].Amplitude, 38);  // 37.5 rounds to even
}

// Each case's width is sum - 1 and its height 1, so W + H equals the sum. The radius steps from 4
// to 8 between 999 and 1000, and two more steps follow later in the table.
TEST(InitDrops, SizeFactorSetsTheLargestRadius) {
    // With the radius draw just below 1 the radius is 4 * s, but never below 4.
    const struct { int32_t sum, radius; } cases[] = {
        {2, 4}, {333, 4}, {334, 4}, {940, 4}, {999, 4}, {1000, 8},
        {1666, 8}, {1667, 12}, {2332, 12}, {2334, 16},
    };
    for (const auto& c : cases) {
        RippleState s;
        InitRippleState(s, c.sum - 1, 1);
        ScriptedRandom rng(std::vector<float>(400, kAlmostOne));
        InitDrops(s, rng);
        for (const DropSpec& d : s.Drops) ASSERT_EQ(d.Radius, c.radius) << "W + H = " << c.sum;
    }
    // A radius draw of 0 still gives the minimum 4.
    RippleState s;
    InitRippleState(s, 3000, 1000);
    ScriptedRandom rng(std::vector<float>(400, 0.0f));
    InitDrops(s, rng);
    EXPECT_EQ(s.Drops[99].Radius, 4);
}

// With every draw just below 1, the burst takes one draw for the count and then one per drop, so k
// + 1 in all.
TEST(DropBurst, BurstFactorBoundsTheCount) {
    // The count draw just below 1 gives the full burst factor k; each drop takes one more draw.
    const struct { int32_t sum, k; } cases[] = {
        {2, 0}, {99, 0}, {101, 1}, {299, 1}, {300, 2}, {499, 2}, {501, 3}, {940, 5}, {1099, 5}, {1101, 6},
    };
    for (const auto& c : cases) {
        RippleState s;
        InitRippleState(s, c.sum - 1, 1);
        ScriptedRandom rng(std::vector<float>(20, kAlmostOne));
        DropBurst(s, rng);
        EXPECT_EQ(rng.taken(), static_cast<size_t>(1 + c.k)) << "W + H = " << c.sum;
    }
}

// Entries lie 10 cells apart with radius 4, so their 9-cell-wide discs never overlap. An entry
// counts as stamped when its centre holds 100 + j, since ring 0 takes the amplitude.
TEST(DropBurst, StampsTheDrawnEntriesIntoTheCurrentPage) {
    // At 538 x 402 the burst factor is 5: count = u * 5 and index = u * 99, both rounded.
    const struct { std::vector<float> draws; std::set<int> stamped; } cases[] = {
        {{0.0f}, {}},                                   // count 0 takes exactly one draw
        {{0.0625f}, {}},                                // 0.3125 -> 0
        {{0.125f, 0.0f}, {0}},                          // 0.625 -> 1
        {{0.5f, 0.5f, 0.5f}, {50}},                     // 2.5 -> 2 and 49.5 -> 50, halves to even
        {{0.296875f, kAlmostOne}, {99}},                // 1.48 -> 1
        {{kAlmostOne, 0.0f, 0.25f, 0.5f, 0.75f, kAlmostOne}, {0, 25, 50, 74, 99}},
    };
    for (size_t n = 0; n < std::size(cases); ++n) {
        const auto& c = cases[n];
        // The page alternates from case to case, so the stamps must follow CurPage.
        RippleState s = Field(538, 402, static_cast<int32_t>(n % 2));
        const int32_t page = s.CurPage;
        for (int32_t j = 0; j < 100; ++j)  // entry j stamps a distinct amplitude at a distinct place
            s.Drops[static_cast<size_t>(j)] = DropSpec{5 + 10 * (j % 50), 5 + 10 * (j / 50), 4, 100 + j};
        ScriptedRandom rng(c.draws);
        DropBurst(s, rng);
        EXPECT_EQ(rng.taken(), c.draws.size()) << "case " << n;
        std::set<int> stamped;
        for (int j = 0; j < 100; ++j) {
            const DropSpec& d = s.Drops[static_cast<size_t>(j)];
            if (H(s, d.X, d.Y, page) == 100 + j) stamped.insert(j);
        }
        EXPECT_EQ(stamped, c.stamped) << "case " << n;
        EXPECT_EQ(CountWritten(s), 69 * static_cast<int>(c.stamped.size())) << "case " << n;
    }
}

// W + H = 999 at 571 x 428 and 1000 at 572 x 428, which places the two sides of the switch.
TEST(DropRule, SteadyAddsInTheInteriorOnceRadiiExceedFour) {
    // A drop at (2, 3) of radius 8 reaches column 0 and row 0. The steady
    // stamp adds the design's values to interior cells and overwrites border
    // cells; where W + H <= 999 it overwrites everywhere, as the design does.
    const struct { int32_t w, h, page; bool adds; } cases[] = {
        {571, 428, 0, false}, {571, 428, 1, false}, {40, 30, 1, false},
        {572, 428, 0, true}, {572, 428, 1, true}, {1920, 1080, 1, true},
    };
    const DropSpec drop{2, 3, 8, 300};
    for (const auto& c : cases) {
        RippleState design = Field(c.w, c.h, c.page);
        ApplyDrop(design, drop);
        RippleState steady = Field(c.w, c.h, c.page);
        ApplyDrop(steady, drop, DropRule::Steady);
        int added = 0, overwritten = 0;
        for (int32_t col = 0; col < c.w; ++col)
            for (int32_t row = 0; row < c.h; ++row) {
                const int32_t value = H(design, col, row, c.page);
                int32_t want = value;
                if (value != kUntouched) {
                    const bool border = col == 0 || row == 0 || col == c.w - 1 || row == c.h - 1;
                    // The steady stamp adds the design's value to the sentinel that the cell held.
                    if (c.adds && !border) want = kUntouched + value;
                    (want == value ? overwritten : added) += 1;
                }
                ASSERT_EQ(H(steady, col, row, c.page), want) << c.w << "x" << c.h << " cell " << col << "," << row;
                ASSERT_EQ(H(steady, col, row, 1 - c.page), kUntouched) << "the other page is left alone";
            }
        // The drop at (2,3) with radius 8 reaches column 0 and row 0, so some border cells are
        // always overwritten.
        EXPECT_GT(overwritten, 0);
        EXPECT_EQ(added > 0, c.adds) << c.w << "x" << c.h;
    }
}

// A drop at a point is the table's drop moved there: the same cells, values
// and rule, and the entry itself is left as it was.
TEST(ApplyDropAt, StampsTheDropsDiscCentredOnTheCell) {
    const DropSpec entry{5, 6, 8, 300};
    const struct { int32_t w, h, x, y; DropRule rule; } cases[] = {
        {61, 47, 30, 20, DropRule::Design},
        {61, 47, 0, 46, DropRule::Design},  // cut at two edges
        {1200, 300, 600, 150, DropRule::Steady},
        {1200, 300, 1199, 2, DropRule::Steady},
    };
    for (const auto& c : cases) {
        RippleState want = Field(c.w, c.h, 1), got = Field(c.w, c.h, 1);
        ApplyDrop(want, DropSpec{c.x, c.y, entry.Radius, entry.Amplitude}, c.rule);
        got.Drops[3] = entry;
        // The entry supplies the radius and amplitude; the centre comes from the arguments.
        ApplyDropAt(got, got.Drops[3], c.x, c.y, c.rule);
        EXPECT_EQ(got.Heights, want.Heights) << c.w << "x" << c.h << " at " << c.x << "," << c.y;
        EXPECT_GT(CountWritten(got), 0);
        const bool border = c.x == 0 || c.y == 0 || c.x == c.w - 1 || c.y == c.h - 1;
        // Under Steady an interior centre ends at the sentinel plus 300. On a border, or under
        // Design, it ends at 300. (0, 46) in the 61 x 47 case is a corner.
        EXPECT_EQ(H(got, c.x, c.y, 1), c.rule == DropRule::Steady && !border ? kUntouched + 300 : 300);
        EXPECT_EQ(got.Drops[3].X, 5);
    }
}

// Equal seeds and equal next draws after every burst show that both rules took the same number of
// draws.
TEST(DropRule, SteadyBurstTakesTheDesignsDraws) {
    // Same draws at a size where the rules differ: the count, then one index per drop.
    RippleState design, steady;
    InitRippleState(design, 1920, 1080);
    InitRippleState(steady, 1920, 1080);
    SystemRandom a(3), b(3);
    InitDrops(design, a);
    InitDrops(steady, b);
    for (int burst = 0; burst < 50; ++burst) {
        DropBurst(design, a, DropRule::Design);
        DropBurst(steady, b, DropRule::Steady);
        ASSERT_EQ(a.RandomUnit(), b.RandomUnit()) << "burst " << burst;
    }
    // At 1920 x 1080 the radii exceed 4, so stamps that overlap add under Steady but overwrite
    // under Design.
    EXPECT_NE(design.Heights, steady.Heights) << "overlapping stamps add up under the steady rule";
}

// The switch comes between W + H = 999 and 1000, for example 998 x 1 against 999 x 1, and the two
// sides match the radius steps of SizeFactorSetsTheLargestRadius.
TEST(DropRule, AutoIsTheDesignWhileEveryRadiusIsFour) {
    const struct { int32_t w, h; DropRule rule; } cases[] = {
        {538, 402, DropRule::Design}, {571, 428, DropRule::Design}, {998, 1, DropRule::Design},
        {1, 1, DropRule::Design}, {572, 428, DropRule::Steady}, {999, 1, DropRule::Steady},
        {1920, 1080, DropRule::Steady}, {7680, 4320, DropRule::Steady},
    };
    for (const auto& c : cases) EXPECT_EQ(AutoDropRule(c.w, c.h), c.rule) << c.w << "x" << c.h;
}

// Every unit lies in [0, 1) and is a whole multiple of 2⁻²⁴, because u·2²⁴ equals its own
// truncation. Equal seeds give equal sequences, a different seed differs somewhere within 10000
// draws, and SeedRandom restarts the sequence exactly as a fresh instance would.
TEST(SystemRandom, SeededDrawsAreReproducible24BitUnits) {
    SystemRandom a(42), b(42), c(43);
    bool differs = false;
    for (int i = 0; i < 10000; ++i) {
        const float u = a.RandomUnit();
        ASSERT_GE(u, 0.0f);
        ASSERT_LT(u, 1.0f);
        ASSERT_EQ(u * 0x1p24f, static_cast<float>(static_cast<int32_t>(u * 0x1p24f)));
        ASSERT_EQ(u, b.RandomUnit());
        differs |= u != c.RandomUnit();
    }
    EXPECT_TRUE(differs);
    a.SeedRandom(42);
    SystemRandom fresh(42);
    EXPECT_EQ(a.RandomUnit(), fresh.RandomUnit());
}

}  // namespace
}  // namespace ondel
