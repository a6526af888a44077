// Every frame-step kernel against the reference pass, bit for bit: heights on
// both pages, the frame and the page indices. Each kernel is called directly,
// so each one is tested whichever StepFrame would pick; one that this
// processor cannot run is reported as skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <random>
#include <set>
#include <string>

#include "ondel/ripple.h"
#include "fixtures.h"

namespace ondel {
namespace {

// Every kernel built for this platform besides the reference, by name.
const char* const kBuiltKernels[] = {
    "portable",
#if defined(__x86_64__)
    "sse2",
    "avx2",
    "avx512",
#endif
};

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// Where two states first differ, or "" when they are the same.
std::string FirstDifference(const RippleState& want, const RippleState& got) {
    const int32_t W = want.ImgWidth, H = want.ImgHeight;
    if (got.CurPage != want.CurPage || got.NextPage != want.NextPage) {
        return "pages " + std::to_string(got.CurPage) + "/" + std::to_string(got.NextPage) +
               ", want " + std::to_string(want.CurPage) + "/" + std::to_string(want.NextPage);
    }
    for (size_t i = 0; i < want.Heights.size(); ++i) {
        if (got.Heights[i] != want.Heights[i]) {
            const auto cell = static_cast<int32_t>(i / 2);
            return "height of cell (" + std::to_string(cell / H) + ", " + std::to_string(cell % H) +
                   ") page " + std::to_string(i % 2) + ": " + std::to_string(got.Heights[i]) +
                   ", want " + std::to_string(want.Heights[i]);
        }
    }
    for (size_t i = 0; i < want.OutPixels.size(); ++i) {
        if (got.OutPixels[i] != want.OutPixels[i]) {
            const auto pixel = static_cast<int32_t>(i);
            return "pixel (" + std::to_string(pixel % W) + ", " + std::to_string(pixel / W) +
                   "): " + std::to_string(got.OutPixels[i]) + ", want " +
                   std::to_string(want.OutPixels[i]);
        }
    }
    return "";
}

// Heights drawn from one of these ranges, every cell of both pages.
enum class Magnitude { Small, Waves, Wrapping };

void FillHeights(RippleState& s, Magnitude m, std::mt19937& gen) {
    std::uniform_int_distribution<int32_t> small(-40, 40), waves(-3000, 3000), any(kMin, kMax);
    for (int32_t& h : s.Heights) {
        switch (m) {
            case Magnitude::Small: h = small(gen); break;
            case Magnitude::Waves: h = waves(gen); break;
            case Magnitude::Wrapping: h = gen() % 4 == 0 ? waves(gen) : any(gen); break;
        }
    }
}

// A state whose source pixels are all distinct and whose frame holds
// leftovers that every step must overwrite.
RippleState RandomState(int32_t w, int32_t h, Magnitude m, int32_t curPage, std::mt19937& gen) {
    RippleState s = testing::IndexedState(w, h);
    FillHeights(s, m, gen);
    std::fill(s.OutPixels.begin(), s.OutPixels.end(), -7);
    s.CurPage = curPage;
    s.NextPage = curPage;
    return s;
}

class KernelTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        for (const StepKernel& k : StepKernels()) {
            if (std::string(k.name) == GetParam()) step_ = k.step;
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

// The program's own use: drop bursts between steps, for a long time, so
// waves grow, cross, fade into the undamped small heights and cover borders.
TEST_P(KernelTest, LongRunsOfBurstsAndSteps) {
    const struct { int32_t w, h; int frames; } runs[] = {{538, 402, 150}, {61, 47, 1500}, {17, 130, 800}};
    for (const auto& r : runs) {
        RippleState want = testing::IndexedState(r.w, r.h);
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
            ASSERT_EQ(diff, "") << r.w << "x" << r.h << " frame " << f;
        }
    }
}

std::string KernelName(const ::testing::TestParamInfo<const char*>& p) { return p.param; }

INSTANTIATE_TEST_SUITE_P(Kernels, KernelTest, ::testing::ValuesIn(kBuiltKernels), KernelName);

TEST(StepKernels, ListsTheReferenceFirstAndWhatTheProcessorRuns) {
    const auto kernels = StepKernels();
    ASSERT_FALSE(kernels.empty());
    EXPECT_STREQ(kernels.front().name, "scalar");
    EXPECT_EQ(kernels.front().step, StepFrameReference);
    const std::set<std::string> built(std::begin(kBuiltKernels), std::end(kBuiltKernels));
    std::set<std::string> names;
    for (const StepKernel& k : kernels) {
        names.insert(k.name);
        if (k.step != StepFrameReference) {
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
}

}  // namespace
}  // namespace ondel
