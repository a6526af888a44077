// FrameStepper against the reference pass, bit for bit, at every thread
// count from 1 to 8 and with every kernel inside the bands: on heights where
// bands are a row or two high, thinner than any kernel's vector of rows, and
// on large fields. Also: no allocation once running, and no thread awake
// between steps.
#include <gtest/gtest.h>

#include <sched.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ondel/ripple.h"
#include "fixtures.h"
#include "step_fixtures.h"

// Every allocation through operator new in this program is counted.
#include "counting_new.h"

namespace ondel {
namespace {

using testing::FirstDifference;
using testing::Magnitude;
using testing::RandomState;

constexpr unsigned kMaxThreads = 8;

// The reference's states after each of `steps` steps from s.
std::vector<RippleState> ReferenceSteps(RippleState s, int steps) {
    std::vector<RippleState> after;
    for (int i = 0; i < steps; ++i) {
        StepFrameReference(s);
        after.push_back(s);
    }
    return after;
}

// The first difference between the stepper's steps from s and the
// reference's, or "".
std::string Compare(FrameStepper& stepper, RippleState s, const std::vector<RippleState>& want) {
    for (size_t i = 0; i < want.size(); ++i) {
        stepper.Step(s);
        const std::string diff = FirstDifference(want[i], s);
        if (!diff.empty()) return "step " + std::to_string(i + 1) + ": " + diff;
    }
    return "";
}

class StepperTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        for (const StepKernel& k : StepKernels()) {
            if (std::string(k.name) == GetParam()) kernel_ = &k;
        }
        if (kernel_ == nullptr) GTEST_SKIP() << GetParam() << " does not run on this processor";
    }

    const StepKernel* kernel_ = nullptr;
};

// Every height up to 64 at every thread count, with a sample of widths: no
// interior, bands of one and two rows (edge rows only), bands thinner than
// the kernel's rows, and one stepper serving sizes one after another.
TEST_P(StepperTest, SmallSizesEveryThreadCount) {
    std::mt19937 gen(17);
    for (unsigned threads = 1; threads <= kMaxThreads; ++threads) {
        FrameStepper stepper(threads, *kernel_);
        for (int32_t h = 1; h <= 64; ++h) {
            for (int32_t w = 1; w <= 64; ++w) {
                if ((w + 3 * h + static_cast<int32_t>(threads)) % 5 != 0) continue;
                const RippleState s = RandomState(w, h, static_cast<Magnitude>((w + h) % 3), (w + h) % 2, gen);
                const std::string diff = Compare(stepper, s, ReferenceSteps(s, 2));
                ASSERT_EQ(diff, "") << w << "x" << h << ", " << threads << " threads";
            }
        }
    }
}

// The window's size and an odd large one, with waves and with heights that
// wrap, from either page.
TEST_P(StepperTest, LargeFieldsEveryThreadCount) {
    const struct { int32_t w, h; Magnitude m; int32_t page; } fields[] = {
        {538, 402, Magnitude::Waves, 0},
        {538, 402, Magnitude::Wrapping, 1},
        {1001, 777, Magnitude::Wrapping, 0},
    };
    std::mt19937 gen(23);
    for (const auto& f : fields) {
        const RippleState s = RandomState(f.w, f.h, f.m, f.page, gen);
        const std::vector<RippleState> want = ReferenceSteps(s, 2);
        for (unsigned threads = 1; threads <= kMaxThreads; ++threads) {
            FrameStepper stepper(threads, *kernel_);
            const std::string diff = Compare(stepper, s, want);
            EXPECT_EQ(diff, "") << f.w << "x" << f.h << " magnitude " << static_cast<int>(f.m) << ", " << threads
                                << " threads";
        }
    }
}

// Over outside frames, in every row order and with padded rows, at every
// thread count (a video frame's size at a few): the reference's water and
// frame, band edges included.
TEST_P(StepperTest, OutsideFramesEveryThreadCount) {
    const struct { int32_t w, h; unsigned everyNth; } sizes[] = {{97, 61, 1}, {538, 402, 1}, {1920, 1080, 3}};
    std::mt19937 gen(29);
    for (const auto& z : sizes) {
        for (const testing::FrameLayout& layout : testing::kFrameLayouts) {
            const RippleState start = RandomState(z.w, z.h, Magnitude::Waves, 1, gen);
            const std::vector<RippleState> want = ReferenceSteps(start, 2);
            testing::OwnedFrame source = testing::SourceFrame(start, layout.sourcePad, layout.source);
            for (unsigned threads = 1; threads <= kMaxThreads; threads += z.everyNth) {
                FrameStepper stepper(threads, *kernel_);
                RippleState water = testing::WaterOnly(start);
                testing::OwnedFrame frame(z.w, z.h, layout.framePad, layout.frame, -7);
                for (size_t i = 0; i < want.size(); ++i) {
                    stepper.Step(water, source.View(), frame.View());
                    ASSERT_EQ(testing::FramesDifference(want[i], water, frame), "")
                        << z.w << "x" << z.h << ", " << testing::Describe(layout) << ", " << threads
                        << " threads, step " << i + 1;
                }
            }
        }
    }
}

// Water at scale 2 and up, at every thread count: bands of the field's
// heights and of the frame's rows, over the state's buffers and outside
// frames, on heights thinner than the threads and on large fields.
TEST_P(StepperTest, EveryScaleEveryThreadCount) {
    const struct { int32_t w, h, scale; Magnitude m; bool light; } fields[] = {
        {7, 5, 2, Magnitude::Waves, false},    {33, 9, 3, Magnitude::Wrapping, true},
        {64, 61, 2, Magnitude::Small, true},   {61, 64, 16, Magnitude::Waves, false},
        {538, 402, 2, Magnitude::Waves, true}, {1001, 777, 5, Magnitude::Wrapping, false},
    };
    std::mt19937 gen(31);
    for (const auto& f : fields) {
        RippleState start = RandomState(f.w, f.h, f.m, f.scale % 2, gen, f.scale);
        start.Light.On = f.light;
        const std::vector<RippleState> want = ReferenceSteps(start, 2);
        testing::OwnedFrame source = testing::SourceFrame(start, 3, RowOrder::TopFirst);
        for (unsigned threads = 1; threads <= kMaxThreads; ++threads) {
            FrameStepper stepper(threads, *kernel_);
            const std::string diff = Compare(stepper, start, want);
            ASSERT_EQ(diff, "") << f.w << "x" << f.h << " at scale " << f.scale << ", " << threads << " threads";
            RippleState water = testing::WaterOnly(start);
            testing::OwnedFrame frame(f.w, f.h, 2, RowOrder::TopFirst, -7);
            for (size_t i = 0; i < want.size(); ++i) {
                stepper.Step(water, source.View(), frame.View());
                ASSERT_EQ(testing::FramesDifference(want[i], water, frame), "")
                    << f.w << "x" << f.h << " at scale " << f.scale << " over frames, " << threads << " threads, step "
                    << i + 1;
            }
        }
    }
}

std::vector<const char*> KernelsWithTheReference() {
    std::vector<const char*> names = {"scalar"};
    names.insert(names.end(), std::begin(testing::kBuiltKernels), std::end(testing::kBuiltKernels));
    return names;
}

std::string KernelName(const ::testing::TestParamInfo<const char*>& p) { return p.param; }

INSTANTIATE_TEST_SUITE_P(Kernels, StepperTest, ::testing::ValuesIn(KernelsWithTheReference()), KernelName);

TEST(FrameStepper, StepsAsStepFrameWithItsDefaultKernel) {
    std::mt19937 gen(3);
    RippleState s = RandomState(97, 61, Magnitude::Wrapping, 0, gen);
    RippleState want = s;
    StepFrame(want);
    FrameStepper stepper(3);
    EXPECT_EQ(stepper.Threads(), 3u);
    stepper.Step(s);
    EXPECT_EQ(FirstDifference(want, s), "");
}

TEST(FrameStepper, ZeroThreadsMeansOnePerProcessorItMayUse) {
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(FrameStepper(0).Threads(), static_cast<unsigned>(CPU_COUNT(&set)));
}

TEST(FrameStepper, RefusesAStepThatIsNotAKernel) {
    EXPECT_THROW(FrameStepper(2, StepKernel{"fastest", StepFrame, StepFrame}), std::invalid_argument);
}

TEST(FrameStepper, ToleratesAStateThatWasNeverSetUp) {
    RippleState s;
    FrameStepper stepper(4);
    stepper.Step(s);
    EXPECT_EQ(s.CurPage, 1);
    EXPECT_TRUE(s.OutPixels.empty());
}

// Once a size has been stepped, further steps at it or at a smaller one
// allocate nothing, at any water scale; nor does StepFrame.
TEST(FrameStepper, AllocatesNothingOnceRunning) {
    std::mt19937 gen(5);
    RippleState large = RandomState(538, 402, Magnitude::Waves, 0, gen);
    RippleState small = RandomState(61, 47, Magnitude::Waves, 0, gen);
    RippleState scaled = RandomState(538, 402, Magnitude::Waves, 0, gen, 3);
    scaled.Light.On = true;
    RippleState scaledSmall = RandomState(61, 47, Magnitude::Waves, 0, gen, 2);
    FrameStepper stepper(4);
    stepper.Step(large);
    stepper.Step(scaled);
    const long before = testing::Allocations();
    for (int i = 0; i < 5; ++i) {
        stepper.Step(large);
        stepper.Step(small);
        stepper.Step(scaled);
        stepper.Step(scaledSmall);
        StepFrame(scaled);
    }
    EXPECT_EQ(testing::Allocations() - before, 0);
}

// Nor do steps over outside frames, in either row order.
TEST(FrameStepper, AllocatesNothingOverOutsideFrames) {
    std::mt19937 gen(7);
    const RippleState start = RandomState(538, 402, Magnitude::Waves, 0, gen);
    RippleState water = testing::WaterOnly(start);
    testing::OwnedFrame source = testing::SourceFrame(start, 4, RowOrder::TopFirst);
    testing::OwnedFrame frame(538, 402, 0, RowOrder::BottomFirst, 0);
    FrameStepper stepper(4);
    stepper.Step(water, source.View(), frame.View());
    const long before = testing::Allocations();
    for (int i = 0; i < 5; ++i) {
        stepper.Step(water, source.View(), frame.View());
        StepFrame(water, source.View(), frame.View());
    }
    EXPECT_EQ(testing::Allocations() - before, 0);
}

// CPU time of the whole process, every thread.
std::chrono::nanoseconds ProcessCpuTime() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Between steps the workers sleep: the process uses next to no processor
// time while the caller waits. A spinning worker would use the whole wait.
TEST(FrameStepper, ThreadsSleepBetweenSteps) {
    std::mt19937 gen(9);
    RippleState s = RandomState(538, 402, Magnitude::Waves, 0, gen);
    FrameStepper stepper(4);
    stepper.Step(s);
    stepper.Step(s);
    const auto before = ProcessCpuTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(ProcessCpuTime() - before, std::chrono::milliseconds(30));
}

}  // namespace
}  // namespace ondel
