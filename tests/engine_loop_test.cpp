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
};

// Loads a picture, prepares the drops from a seed and alternates bursts and steps.
Outcome Animate(int32_t w, int32_t h, uint64_t seed, int frames) {
    RippleState s = testing::IndexedState(w, h);
    SystemRandom rng(seed);
    InitDrops(s, rng);
    Outcome run;
    for (int f = 0; f < frames; ++f) {
        DropBurst(s, rng);
        StepFrame(s);
        for (int32_t v : s.Heights) run.maxHeight = std::max(run.maxHeight, std::abs(v));
        for (size_t i = 0; i < s.OutPixels.size(); ++i) run.displaced += s.OutPixels[i] != s.SrcPixels[i];
    }
    // Every frame pixel is some source pixel.
    for (int32_t p : s.OutPixels) EXPECT_TRUE(p >= 1000 && p < 1000 + w * h) << p;
    run.heights = s.Heights;
    run.out = s.OutPixels;
    return run;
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

}  // namespace
}  // namespace ondel
