// The rules every surface reads from the core: the sizes the water takes,
// the names of its settings, the seeds, and the time of a frame that comes
// without one. (The same table through each surface is in
// surface_rules.h and the surfaces' own tests.)
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "animation/pace.h"
#include "animation/settings.h"
#include "animation/stream.h"
#include "surface_rules.h"

namespace ondel {
namespace {

TEST(WaterSize, BoundsTheDropsWorkAsTheEngineSizesThem) {
    // k drops of radius up to R, each over (2R + 1)^2 cells cut to the image.
    const struct { int32_t w, h; int64_t cells; } cases[] = {
        {538, 402, 5 * 9 * 9},            // W + H = 940: k = 5, R = 4
        {1, 99, 0},                       // k = 0: no drop at all
        {1, 65535, 328 * 1 * 785},        // k = 328, R = 392: one column of each square
        {16384, 16384, 164 * 393 * 393},  // k = 164, R = 196
        {2000, 63536, 328 * 785 * 785},   // over the bound
    };
    for (const auto& c : cases) EXPECT_EQ(MaxBurstCells(c.w, c.h), c.cells) << c.w << "x" << c.h;
}

TEST(WaterSize, ProblemsNameTheSizeAndWhy) {
    const struct {
        int64_t w, h;
        std::string said;  // "" for a size the water takes
    } cases[] = {
        {1, 1, ""},
        {16384, 16384, ""},
        {1, 1000000, ""},
        {0, 5, "0x5 is no size for the water: width and height must be at least 1"},
        {5, -1, "5x-1 is no size for the water"},
        {23171, 23171, "23171x23171 is too large for the water: width times height must stay below 536870912 pixels"},
        {9223372036854775807, 2, "9223372036854775807x2 is too large for the water: width times height"},
        {1, 200000000, "1x200000000 is too large for the water: its drops would take too long, one drop tick can "
                       "stamp 9375062500 cells, more than the 67108864 allowed"},
    };
    for (const auto& c : cases) {
        const std::string problem = WaterSizeProblem(c.w, c.h);
        if (c.said.empty()) {
            EXPECT_EQ(problem, "") << c.w << "x" << c.h;
        } else {
            EXPECT_EQ(problem.substr(0, c.said.size()), c.said) << problem;
        }
    }
}

// The drops fall on the field's cells: a coarser water takes sizes whose
// drops would be too many at a cell for each pixel.
TEST(WaterSize, TheDropsBoundCountsTheFieldsCells) {
    EXPECT_EQ(WaterSizeProblem(1, 2000000, 1).substr(0, 75),
              "1x2000000 is too large for the water: its drops would take too long, one dr");
    EXPECT_EQ(WaterSizeProblem(1, 2000000, 16), "");
    EXPECT_EQ(WaterSizeProblem(1, 2000000), "") << "the automatic scale is the coarsest here";
}

// Every surface refuses through StreamRipples, in the same words.
TEST(WaterSize, StreamRipplesRefusesWithTheSameSentence) {
    for (const testing::SurfaceRule& rule : testing::SurfaceRules()) {
        StreamSettings settings;
        settings.Width = rule.Width;
        settings.Height = rule.Height;
        settings.Seed = rule.Seed;
        settings.Threads = 1;
        if (rule.Scale) settings.WaterScale = rule.Scale;
        const std::string problem = WaterSizeProblem(rule.Width, rule.Height, settings.WaterScale);
        EXPECT_EQ(problem.empty(), rule.Accepted) << rule.Width << "x" << rule.Height;
        if (rule.Accepted) continue;
        try {
            StreamRipples ripples(settings);
            ADD_FAILURE() << rule.Width << "x" << rule.Height << " was taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), problem);
        }
    }
}

TEST(SettingNames, EachNameParsesToItsValueAndBack) {
    EXPECT_EQ(NameList(DropRuleNames()), "auto, design or steady");
    EXPECT_EQ(NameList(DropsFromNames()), "rain, motion or both");
    for (const auto& n : DropRuleNames()) {
        EXPECT_EQ(FindNamed(DropRuleNames(), n.Name), std::make_optional(n.Value));
        EXPECT_EQ(NameOf(DropRuleNames(), n.Value), n.Name);
        EXPECT_FALSE(n.Blurb.empty());
    }
    for (const auto& n : DropsFromNames()) {
        EXPECT_EQ(FindNamed(DropsFromNames(), n.Name), std::make_optional(n.Value));
        EXPECT_EQ(NameOf(DropsFromNames(), n.Value), n.Name);
    }
    EXPECT_EQ(FindNamed(DropRuleNames(), "Design"), std::nullopt);  // names are exact
    EXPECT_EQ(FindNamed(DropsFromNames(), ""), std::nullopt);
}

TEST(Seeds, EverySixtyFourBitValueAndNothingElse) {
    const struct {
        const char* text;
        std::optional<uint64_t> seed;
    } cases[] = {
        {"0", 0},
        {"7", 7},
        {"9223372036854775807", 9223372036854775807u},
        {"9223372036854775808", 9223372036854775808u},
        {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {"", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseSeed(c.text), c.seed) << '"' << c.text << '"';
}

TEST(UntimedFrames, ComeTheirDurationElseTheRatesPeriodElseAFrameTickAfter) {
    const struct {
        int64_t duration, period, step;
    } cases[] = {
        {40'000, 33'333, 40'000},
        {0, 33'333, 33'333},
        {-1, 40'000, 40'000},
        {0, 0, kFrameTickMicros},
        {-5, -5, kFrameTickMicros},
    };
    for (const auto& c : cases) EXPECT_EQ(UntimedFrameStep(c.duration, c.period), c.step);
}

}  // namespace
}  // namespace ondel
