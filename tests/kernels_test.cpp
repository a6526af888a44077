// Every frame-step kernel against the reference pass, bit for bit: heights on
// both pages, the frame and the page indices. Each kernel is called directly,
// so each one is tested whichever StepFrame would pick; one that this
// processor cannot run is reported as skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <set>
#include <string>

#include "ondel/ripple.h"
#include "step_kernels.h"
#include "fixtures.h"
#include "step_fixtures.h"

namespace ondel {
namespace {

using testing::kBuiltKernels;
using testing::FirstDifference;
using testing::Magnitude;
using testing::RandomState;

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

class KernelTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        for (const StepKernel& k : StepKernels()) {
            if (std::string(k.name) == GetParam()) {
                step_ = k.step;
                stepFrames_ = k.stepFrames;
            }
        }
        if (step_ == nullptr) GTEST_SKIP() << GetParam() << " does not run on this processor";
    }

    // Steps copies of s with the reference and the kernel `steps` times and
    // reports the first difference after any step.
    void ExpectSameSteps(RippleState s, int steps, const std::string& what) {
        RippleState mine = s;
        for (int i = 0; i < steps; ++i) {
            StepFrameReference(s);
            step_(mine);
            const std::string diff = FirstDifference(s, mine);
            if (!diff.empty()) {
                ADD_FAILURE() << what << ", step " << i + 1 << ": " << diff;
                return;
            }
        }
    }

    void (*step_)(RippleState&) = nullptr;
    void (*stepFrames_)(RippleState&, const ConstFrameView&, const FrameView&) = nullptr;
};

// Every width and height up to 64: no interior, every remainder of every
// vector width, one band and several.
TEST_P(KernelTest, EverySizeUpTo64) {
    std::mt19937 gen(11);
    for (int32_t w = 1; w <= 64; ++w) {
        for (int32_t h = 1; h <= 64; ++h) {
            const auto m = static_cast<Magnitude>((w + h) % 3);
            const int32_t page = (w * 7 + h) % 2;
            ExpectSameSteps(RandomState(w, h, m, page, gen), 2,
                            std::to_string(w) + "x" + std::to_string(h));
        }
    }
}

TEST_P(KernelTest, LargeRandomFields) {
    const struct { int32_t w, h; } sizes[] = {{538, 402}, {1001, 777}};
    std::mt19937 gen(5);
    for (const auto& z : sizes) {
        for (Magnitude m : {Magnitude::Small, Magnitude::Waves, Magnitude::Wrapping}) {
            for (int32_t page : {0, 1}) {
                ExpectSameSteps(RandomState(z.w, z.h, m, page, gen), 2,
                                std::to_string(z.w) + "x" + std::to_string(z.h) + " magnitude " +
                                    std::to_string(static_cast<int>(m)) + " page " +
                                    std::to_string(page));
            }
        }
    }
}

// Fields built to overflow: the neighbour sum, the propagation and both
// slopes wrap, and the offsets reach far past every edge.
TEST_P(KernelTest, ExtremeFields) {
    const struct { const char* name; int32_t a, b; } fields[] = {
        {"all max", kMax, kMax},
        {"all min", kMin, kMin},
        {"max and min in stripes", kMax, kMin},
        {"min and 1 in stripes", kMin, 1},
    };
    for (const auto& f : fields) {
        for (int32_t page : {0, 1}) {
            for (int32_t size : {5, 19, 37}) {
                RippleState s = testing::IndexedState(size + 3, size);
                for (size_t i = 0; i < s.Heights.size(); ++i) {
                    // Stripes across columns on one page, across rows on the other.
                    const size_t cell = i / 2;
                    const size_t stripe = i % 2 == 0 ? cell / static_cast<size_t>(size)
                                                     : cell % static_cast<size_t>(size);
                    s.Heights[i] = stripe % 2 == 0 ? f.a : f.b;
                }
                s.CurPage = page;
                ExpectSameSteps(s, 3, std::string(f.name) + " page " + std::to_string(page) +
                                          " size " + std::to_string(size));
            }
        }
    }
}

// Water at its own resolution: at every scale, on sizes up to 64 (fields
// without an interior, of a single cell, pixels past the last whole cell,
// every remainder of every vector width), with the light on and off and on
// each colourless byte; every size at scales 2 and 3, a sample at the rest.
TEST_P(KernelTest, EveryScaleOnSizesUpTo64) {
    std::mt19937 gen(13);
    for (int32_t scale = 2; scale <= kMaxWaterScale; ++scale) {
        for (int32_t w = 1; w <= 64; ++w) {
            for (int32_t h = 1; h <= 64; ++h) {
                if (scale > 3 && (7 * w + 3 * h + scale) % 5 != 0) continue;
                RippleState s = RandomState(w, h, static_cast<Magnitude>((w + h) % 3), (w * 7 + h) % 2, gen, scale);
                s.Light = {(w + 2 * h) % 3 == 0, (w + h) % 4};
                const std::string what = std::to_string(w) + "x" + std::to_string(h) + " at scale " + std::to_string(scale);
                ExpectSameSteps(s, 2, what);
                if (HasFailure()) return;
            }
        }
    }
}

TEST_P(KernelTest, LargeFieldsAtScale) {
    const struct { int32_t w, h, scale; Magnitude m; bool light; } fields[] = {
        {538, 402, 2, Magnitude::Waves, false}, {538, 402, 3, Magnitude::Wrapping, true},
        {1001, 777, 4, Magnitude::Small, true}, {1001, 777, 5, Magnitude::Waves, false},
        {1920, 1080, 2, Magnitude::Waves, true}, {1920, 1080, 7, Magnitude::Small, false},
    };
    std::mt19937 gen(19);
    for (const auto& f : fields) {
        RippleState s = RandomState(f.w, f.h, f.m, f.scale % 2, gen, f.scale);
        s.Light.On = f.light;
        ExpectSameSteps(s, 2, std::to_string(f.w) + "x" + std::to_string(f.h) + " at scale " + std::to_string(f.scale));
    }
}

// The program's own use: drop bursts between steps, for a long time, so
// waves grow, cross, fade into the undamped small heights and cover borders;
// at water scale 2 and up the drops fall on the field.
TEST_P(KernelTest, LongRunsOfBurstsAndSteps) {
    const struct { int32_t w, h; int frames; int32_t scale = 1; } runs[] = {
        {538, 402, 150}, {61, 47, 1500}, {17, 130, 800}, {1076, 804, 60, 2}, {183, 141, 600, 3}, {97, 70, 400, 8},
    };
    for (const auto& r : runs) {
        RippleState want = testing::IndexedState(r.w, r.h, r.scale);
        SystemRandom wantRng(99), mineRng(99);
        InitDrops(want, wantRng);
        RippleState mine = want;
        InitDrops(mine, mineRng);
        for (int f = 1; f <= r.frames; ++f) {
            DropBurst(want, wantRng);
            DropBurst(mine, mineRng);
            StepFrameReference(want);
            step_(mine);
            const std::string diff = FirstDifference(want, mine);
            ASSERT_EQ(diff, "") << r.w << "x" << r.h << " at scale " << r.scale << ", frame " << f;
        }
    }
}

// Over outside frames, in every row order and with padded rows, the kernel
// gives the reference's water and, row order mapped, its frame: on sizes
// from the smallest with an interior to a video frame's, on heights that
// wrap (offsets far past every edge) and on waves.
TEST_P(KernelTest, OutsideFramesGiveTheReferenceFrame) {
    const struct { int32_t w, h, scale = 1; } sizes[] = {
        {3, 3}, {4, 5}, {17, 9}, {61, 47}, {97, 61}, {538, 402}, {1920, 1080},
        {5, 3, 2}, {17, 9, 3}, {97, 61, 2}, {538, 402, 4}, {1920, 1080, 2},
    };
    std::mt19937 gen(41);
    for (const auto& z : sizes) {
        for (const testing::FrameLayout& layout : testing::kFrameLayouts) {
            const auto m = (z.w + static_cast<int32_t>(layout.framePad)) % 2 == 0 ? Magnitude::Waves : Magnitude::Wrapping;
            RippleState want = RandomState(z.w, z.h, m, z.h % 2, gen, z.scale);
            want.Light = {z.scale == 2, layout.sourcePad % 4};
            RippleState water = testing::WaterOnly(want);
            testing::OwnedFrame source = testing::SourceFrame(want, layout.sourcePad, layout.source);
            testing::OwnedFrame frame(z.w, z.h, layout.framePad, layout.frame, -7);
            for (int i = 1; i <= 2; ++i) {
                StepFrameReference(want);
                stepFrames_(water, source.View(), frame.View());
                ASSERT_EQ(testing::FramesDifference(want, water, frame), "")
                    << z.w << "x" << z.h << " at scale " << z.scale << ", " << testing::Describe(layout) << ", step " << i;
            }
        }
    }
}

std::string KernelName(const ::testing::TestParamInfo<const char*>& p) { return p.param; }

INSTANTIATE_TEST_SUITE_P(Kernels, KernelTest, ::testing::ValuesIn(kBuiltKernels), KernelName);

// The light's arithmetic on four bytes at once against each byte on its
// own, for every byte value, every light and every colourless byte.
TEST(StepKernels, LightClampsEachColourByteAndLeavesTheColourlessOne) {
    using kernels::kMaxLight;
    for (int32_t colorless = 0; colorless < 4; ++colorless) {
        for (int32_t light = -kMaxLight; light <= kMaxLight; ++light) {
            for (uint32_t v = 0; v < 256; ++v) {
                // The byte v in each place, its neighbours other values.
                const uint32_t pixel = v | (255 - v) << 8 | (v * 7 & 0xFF) << 16 | (v ^ 0x5A) << 24;
                uint32_t want = 0;
                for (int b = 0; b < 4; ++b) {
                    int32_t c = static_cast<int32_t>(pixel >> (8 * b) & 0xFF);
                    if (b != colorless) c = std::clamp(c + light, 0, 255);
                    want |= static_cast<uint32_t>(c) << (8 * b);
                }
                ASSERT_EQ(static_cast<uint32_t>(kernels::Lit(static_cast<int32_t>(pixel), light, colorless)), want)
                    << "pixel " << std::hex << pixel << std::dec << " light " << light << " colourless " << colorless;
            }
        }
    }
}

TEST(StepKernels, ListsTheReferenceFirstAndWhatTheProcessorRuns) {
    const auto kernels = StepKernels();
    ASSERT_FALSE(kernels.empty());
    EXPECT_STREQ(kernels.front().name, "scalar");
    EXPECT_EQ(kernels.front().step, static_cast<void (*)(RippleState&)>(StepFrameReference));
    const std::set<std::string> built(std::begin(kBuiltKernels), std::end(kBuiltKernels));
    std::set<std::string> names;
    for (const StepKernel& k : kernels) {
        names.insert(k.name);
        if (std::string(k.name) != "scalar") {
            EXPECT_TRUE(built.count(k.name)) << k.name << " is missing from the kernels checked against the reference";
        }
    }
    EXPECT_EQ(names.size(), kernels.size()) << "names repeat";
    EXPECT_TRUE(names.count("portable"));
#if defined(__x86_64__)
    EXPECT_TRUE(names.count("sse2"));
    EXPECT_EQ(names.count("avx2"), __builtin_cpu_supports("avx2") ? 1u : 0u);
    EXPECT_EQ(names.count("avx512"), __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                             __builtin_cpu_supports("avx512dq") &&
                                             __builtin_cpu_supports("avx512vl")
                                         ? 1u
                                         : 0u);
#endif
#if defined(__wasm_simd128__)
    EXPECT_EQ(kernels.back().name, std::string("wasm_simd128"));
#endif
}

}  // namespace
}  // namespace ondel

namespace ondel {
namespace {

// Frames the step cannot take are refused before anything changes: the
// water, the pages and both frames stay as they were.
TEST(StepOverFrames, RefusesFramesItCannotStepOver) {
    using testing::OwnedFrame;
    std::mt19937 gen(2);
    const RippleState start = testing::WaterOnly(RandomState(9, 7, Magnitude::Waves, 1, gen));
    const struct {
        const char* name;
        std::function<void(FrameView& source, FrameView& frame, OwnedFrame& both)> make;
    } cases[] = {
        {"source narrower", [](FrameView& s, FrameView&, OwnedFrame&) { s.Width = 8; }},
        {"frame taller", [](FrameView&, FrameView& f, OwnedFrame&) { f.Height = 8; }},
        {"rows closer than a row", [](FrameView& s, FrameView&, OwnedFrame&) { s.Stride = 4 * 9 - 4; }},
        {"stride not whole pixels", [](FrameView&, FrameView& f, OwnedFrame&) { f.Stride += 2; }},
        {"misaligned frame", [](FrameView&, FrameView& f, OwnedFrame&) { f.Pixels = static_cast<char*>(f.Pixels) + 2; }},
        {"no source", [](FrameView& s, FrameView&, OwnedFrame&) { s.Pixels = nullptr; }},
        {"the same frame", [](FrameView& s, FrameView& f, OwnedFrame&) { f = s; }},
        {"overlapping rows",
         [](FrameView& s, FrameView& f, OwnedFrame& both) {
             // Two 9 x 7 frames in one buffer of 9 x 14, the second starting a
             // row before the first ends.
             s = both.View();
             s.Height = 7;
             f = s;
             f.Pixels = static_cast<int32_t*>(s.Pixels) + 9 * 6;
         }},
        {"the frame's padding is the source",
         [](FrameView& s, FrameView& f, OwnedFrame& both) {
             // The source's pixels lie in the padding at the end of the
             // frame's rows: the same memory, though no pixel meets another.
             f = both.View();
             f.Height = 7;
             f.Stride = 4 * 18;
             s = f;
             s.Pixels = static_cast<int32_t*>(f.Pixels) + 9;
         }},
    };
    for (const auto& c : cases) {
        OwnedFrame source(9, 7, 0, RowOrder::TopFirst, 1), frame(9, 7, 0, RowOrder::TopFirst, 2),
            both(9, 14, 0, RowOrder::TopFirst, 3);
        FrameView in = source.View(), out = frame.View();
        c.make(in, out, both);
        RippleState s = start;
        EXPECT_THROW(StepFrame(s, in, out), std::invalid_argument) << c.name;
        EXPECT_EQ(testing::WaterDifference(start, s), "") << c.name;
        EXPECT_EQ(frame.At(4, 3), 2) << c.name;
        EXPECT_EQ(both.At(4, 3), 3) << c.name;
        FrameStepper stepper(2);
        EXPECT_THROW(stepper.Step(s, in, out), std::invalid_argument) << c.name;
        EXPECT_EQ(testing::WaterDifference(start, s), "") << c.name;
    }
}

// Frames side by side in one buffer are different memory: stepped over.
TEST(StepOverFrames, TakesFramesThatShareABufferWithoutOverlapping) {
    using testing::OwnedFrame;
    std::mt19937 gen(4);
    RippleState want = RandomState(9, 7, Magnitude::Waves, 0, gen);
    RippleState water = testing::WaterOnly(want);
    OwnedFrame both(9, 14, 0, RowOrder::BottomFirst, 0);
    FrameView in = both.View(), out = both.View();
    in.Height = out.Height = 7;
    out.Pixels = static_cast<int32_t*>(in.Pixels) + 9 * 7;
    for (int32_t y = 0; y < 7; ++y)
        for (int32_t x = 0; x < 9; ++x) both.At(x, y) = testing::SrcAt(want, x, y);
    StepFrameReference(want);
    StepFrame(water, in, out);
    EXPECT_EQ(testing::WaterDifference(want, water), "");
    for (int32_t y = 0; y < 7; ++y)
        for (int32_t x = 0; x < 9; ++x) ASSERT_EQ(both.At(x, y + 7), testing::OutAt(want, x, y)) << x << ", " << y;
}

}  // namespace
}  // namespace ondel
