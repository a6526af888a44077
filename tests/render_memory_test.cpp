// The run's memory plan: its arithmetic, checked by hand and against the
// bytes a pixel in doc/ondel-render.md. The room it is checked against is
// the core's (memory_test.cpp).
#include <gtest/gtest.h>

#include <string>

#include "render/memory_plan.h"
#include "render/pipeline.h"
#include "ondel/state.h"
#include "ondel/stepper.h"

namespace ondel {
namespace {

constexpr int64_t MiB = int64_t{1} << 20;

TEST(PlanRunMemory, AddsWhatEachPhaseHolds) {
    // 100 x 50: 5000 pixels, frames of 20000 bytes, and room for 5 slots.
    const InputMemory input{.Reading = 1000, .Held = 400, .Source = 20000};
    const WriterMemory writer{.EncodeThreads = 2, .EncodedFrame = 8, .PerEncodeThread = 300, .Own = 7000, .Threads = 3};
    const MemoryPlan plan = PlanRunMemory(100, 50, input, writer, 4);
    EXPECT_EQ(plan.Reading, 1000);
    EXPECT_EQ(plan.Starting, 400 + 20000 + 7000);  // the picture, the source made from it, the writer
    // The source 4 + Heights 8 bytes a pixel; 5 slots of a frame and an
    // encoded frame each; the writer and its threads.
    EXPECT_EQ(plan.Heights, 8 * 5000);
    EXPECT_EQ(plan.Queue, 5 * (20000 + 8));
    EXPECT_EQ(plan.Writer, 7000 + 2 * 300);
    EXPECT_EQ(plan.Running, 12 * 5000 + 5 * (20000 + 8) + 7000 + 2 * 300);
    EXPECT_EQ(plan.Need(), plan.Running);
    EXPECT_EQ(plan.Threads, 2 + 3 + 3);  // main and step, 3 step helpers, the writer's

    // A writer encoding on the writing thread has one encoded frame; a
    // picture far larger than the run makes reading the peak.
    const MemoryPlan raw = PlanRunMemory(100, 50, {.Reading = 50 * MiB, .Held = 40 * MiB, .Source = 20000},
                                         {.EncodedFrame = 20000}, 1);
    EXPECT_EQ(raw.Running, 12 * 5000 + QueueSlots(0, 20000, false) * 20000 + 20000);
    EXPECT_EQ(raw.Need(), 50 * MiB);
}

TEST(PlanRunMemory, GivesTheDocumentedBytesAPixel) {
    // At 8192 x 8192 a frame is 256 MiB: the queue keeps 2 slots. Pictures
    // of the run's own size, let go once the run's source is made; the
    // water at scale 1, a cell under every pixel.
    const int64_t side = 8192, pixels = side * side;
    const PictureHeader picture{PictureFormat::Png, static_cast<int32_t>(side), static_cast<int32_t>(side), 1 << 20,
                                16 * side};
    const auto perPixel = [&](const OutputFormat& output, std::string_view value) {
        return PlanRunMemory(side, side, PictureInput(picture, side, side), output.Memory(value, side, side), 0, 1).Need() /
               pixels;
    };
    const int64_t processors = ProcessorCount();
    EXPECT_EQ(perPixel(kHashOutput, ""), 20);  // the source 4, the heights 8, 2 slots of 4
    EXPECT_EQ(perPixel(kRawOutput, "-"), 24);  // and a frame of BGRA
    EXPECT_EQ(perPixel(kPngOutput, "out"), 26 + 3 * processors);  // 2 encoded frames of 3, rows of 3 a thread
    EXPECT_EQ(perPixel(kVideoOutput, "a.mp4"), 20 + 3 + 40 + 34 * processors);  // 2 frames of yuv420p, libx264
    EXPECT_EQ(perPixel(kVideoOutput, "a.webm"), 20 + 3 + 127);
    EXPECT_EQ(perPixel(kVideoOutput, "a.gif"), 20 + 2 + 7);  // a byte a pixel an encoded frame
    // At the scale chosen for the size, 16, the heights are a few bytes in
    // a thousand a pixel.
    const MemoryPlan automatic = PlanRunMemory(side, side, PictureInput(picture, side, side),
                                               kHashOutput.Memory("", side, side), 0);
    EXPECT_EQ(automatic.Heights, RippleStateBytes(side, side, PixelBuffers::None, 16));
    EXPECT_LT(automatic.Heights, pixels / 16);
}

TEST(PictureInput, HoldsTheFileItsDecodingAndItsPixels) {
    const InputMemory m = PictureInput({PictureFormat::Jpeg, 100, 10, 500, 300}, 30, 20);
    EXPECT_EQ(m.Reading, 500 + 300 + 4000);
    EXPECT_EQ(m.Held, 4000);
    EXPECT_EQ(m.Source, 4 * 30 * 20);
    EXPECT_EQ(m.Running, 0);
    EXPECT_EQ(m.PerFrame, 0);
}

}  // namespace
}  // namespace ondel
