#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "ondel/ripple.h"
#include "fixtures.h"

namespace ondel {
namespace {

struct Outcome {
    std::vector<int32_t> heights, out;
    int32_t maxHeight = 0;
    int64_t displaced = 0;
    float nextDraw = 0;  // the draw after the run's last burst
};

// Loads a picture, prepares the drops from a seed and alternates bursts and steps.
Outcome Animate(int32_t w, int32_t h, uint64_t seed, int frames, DropRule rule = DropRule::Design) {
    RippleState s = testing::IndexedState(w, h);
    SystemRandom rng(seed);
    InitDrops(s, rng);
    Outcome run;
    for (int f = 0; f < frames; ++f) {
        DropBurst(s, rng, rule);
        StepFrame(s);
        for (int32_t v : s.Heights) run.maxHeight = std::max(run.maxHeight, std::abs(v));
        for (size_t i = 0; i < s.OutPixels.size(); ++i) run.displaced += s.OutPixels[i] != s.SrcPixels[i];
    }
    // Every frame pixel is some source pixel.
    for (int32_t p : s.OutPixels) EXPECT_TRUE(p >= 1000 && p < 1000 + w * h) << p;
    run.heights = s.Heights;
    run.out = s.OutPixels;
    run.nextDraw = rng.RandomUnit();
    return run;
}

// The largest |height| a run reaches on the window's schedule (a burst every
// 45 ms, a frame every 50 ms, the burst first when both fall due), checked
// after every frame. Stops at the first frame that reaches `limit` and
// reports it in `*stoppedAt` (0 if none).
int64_t LargestOnWindowSchedule(RippleState& s, uint64_t seed, int frames, DropRule rule, int64_t limit,
                                int* stoppedAt) {
    SystemRandom rng(seed);
    InitDrops(s, rng);
    int64_t largest = 0;
    *stoppedAt = 0;
    for (int64_t ms = 5, frame = 0; frame < frames; ms += 5) {
        if (ms % 45 == 0) DropBurst(s, rng, rule);
        if (ms % 50 != 0) continue;
        StepFrame(s);
        ++frame;
        int32_t lo = 0, hi = 0;
        for (int32_t v : s.Heights) lo = std::min(lo, v), hi = std::max(hi, v);
        largest = std::max({largest, -int64_t{lo}, int64_t{hi}});
        if (largest >= limit) {
            *stoppedAt = static_cast<int>(frame);
            break;
        }
    }
    return largest;
}

// The same on fresh W x H water.
int64_t LargestOnWindowSchedule(int32_t w, int32_t h, uint64_t seed, int frames, DropRule rule, int64_t limit,
                                int* stoppedAt) {
    RippleState s;
    InitRippleState(s, w, h);
    return LargestOnWindowSchedule(s, seed, frames, rule, limit, stoppedAt);
}

TEST(Animation, SeededRunIsReproducibleAndBounded) {
    const struct { int32_t w, h; int frames; } cases[] = {{538, 402, 300}, {61, 47, 400}};
    for (const auto& c : cases) {
        const Outcome a = Animate(c.w, c.h, 2026, c.frames);
        const Outcome b = Animate(c.w, c.h, 2026, c.frames);
        const Outcome other = Animate(c.w, c.h, 7, c.frames);
        EXPECT_EQ(a.heights, b.heights);
        EXPECT_EQ(a.out, b.out);
        EXPECT_NE(a.heights, other.heights);
        // Drops reach 400; at these sizes the damped waves stay within a few thousand.
        EXPECT_LE(a.maxHeight, 20000) << c.w << "x" << c.h;
        EXPECT_GT(a.maxHeight, 100);
        EXPECT_GT(a.displaced, 0);
    }
}

TEST(Animation, SteadyDropsEqualTheDesignWhileEveryRadiusIsFour) {
    // W + H <= 999: the design's water stays bounded, and the steady rule must
    // leave every height, frame and draw as it does.
    const struct { int32_t w, h; int frames; } cases[] = {
        {538, 402, 300}, {571, 428, 300}, {998, 1, 200}, {1, 998, 200}, {300, 300, 300}, {61, 47, 400},
    };
    for (const auto& c : cases) {
        const Outcome design = Animate(c.w, c.h, 11, c.frames, DropRule::Design);
        const Outcome steady = Animate(c.w, c.h, 11, c.frames, DropRule::Steady);
        EXPECT_EQ(steady.heights, design.heights) << c.w << "x" << c.h;
        EXPECT_EQ(steady.out, design.out) << c.w << "x" << c.h;
        EXPECT_EQ(steady.nextDraw, design.nextDraw) << c.w << "x" << c.h;
        EXPECT_GT(design.maxHeight, 100) << c.w << "x" << c.h << ": no drop landed";
    }
}

TEST(Animation, SteadyDropsStayBoundedAtPhotoSize) {
    // The design's rule runs away here within a few hundred frames; the
    // steady one, from the same seed, stays far below 2^20 for 3000.
    constexpr int64_t kLimit = int64_t{1} << 20;
    int stoppedAt = 0;
    EXPECT_GE(LargestOnWindowSchedule(1920, 1080, 5, 3000, DropRule::Design, kLimit, &stoppedAt), kLimit);
    EXPECT_GT(stoppedAt, 0);
    const int64_t steady = LargestOnWindowSchedule(1920, 1080, 5, 3000, DropRule::Steady, kLimit, &stoppedAt);
    EXPECT_LT(steady, kLimit);
    EXPECT_EQ(stoppedAt, 0);
    EXPECT_GT(steady, 400) << "waves should build above a single stamp";
}

// Water at its own resolution: the field's heights take the same course as
// a design water of the field's size, drop for drop and step for step (the
// pixels are all that differ), at every scale the automatic choice makes
// and at one below it.
TEST(Animation, ScaledWaterIsADesignWaterOfTheFieldsSize) {
    const struct { int32_t w, h, scale; DropRule rule; int frames; } cases[] = {
        {1920, 1080, 4, DropRule::Design, 150}, {1920, 1080, 2, DropRule::Steady, 150},
        {3840, 2160, 7, DropRule::Design, 60}, {1281, 721, 3, DropRule::Design, 150},
    };
    for (const auto& c : cases) {
        RippleState scaled = testing::IndexedState(c.w, c.h, c.scale);
        RippleState field;
        InitRippleState(field, scaled.FieldWidth, scaled.FieldHeight);
        SystemRandom a(9), b(9);
        InitDrops(scaled, a);
        InitDrops(field, b);
        for (int f = 1; f <= c.frames; ++f) {
            DropBurst(scaled, a, c.rule);
            DropBurst(field, b, c.rule);
            StepFrame(scaled);
            StepFrame(field);
            ASSERT_EQ(scaled.Heights, field.Heights) << c.w << "x" << c.h << " at scale " << c.scale << ", frame " << f;
        }
        EXPECT_NE(scaled.OutPixels, scaled.SrcPixels) << "the water moved the picture";
    }
}

// So water at every scale stays as steady as a design water of its field's
// size: bounded over long runs, where the automatic choice of scale makes
// fields of the design's size (the design's drops) and at the scales below
// it, whose fields are larger (steady drops).
TEST(Animation, WaterStaysBoundedAtEveryScale) {
    constexpr int64_t kLimit = int64_t{1} << 20;
    const struct { int32_t w, h, scale; DropRule rule; } cases[] = {
        {1920, 1080, 4, DropRule::Design}, {3840, 2160, 7, DropRule::Design}, {7680, 4320, 13, DropRule::Design},
        {1920, 1080, 2, DropRule::Steady}, {1920, 1080, 3, DropRule::Steady}, {3840, 2160, 4, DropRule::Steady},
    };
    for (const auto& c : cases) {
        RippleState field;  // the field's course, as the test above holds it
        InitRippleState(field, FieldCells(c.w, c.scale), FieldCells(c.h, c.scale));
        int stoppedAt = 0;
        const int64_t largest = LargestOnWindowSchedule(field, 5, 3000, c.rule, kLimit, &stoppedAt);
        EXPECT_LT(largest, 30000) << c.w << "x" << c.h << " at scale " << c.scale;
        EXPECT_EQ(stoppedAt, 0);
        EXPECT_GT(largest, 400) << "waves should build above a single stamp";
    }
}

}  // namespace
}  // namespace ondel
