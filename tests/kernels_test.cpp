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
