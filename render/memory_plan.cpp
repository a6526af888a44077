#include "render/memory_plan.h"

#include <algorithm>
#include <string>

#include "ondel/stepper.h"
#include "render/pipeline.h"

namespace ondel {

InputMemory PictureInput(const PictureHeader& header) {
    const int64_t pixels = 4 * int64_t{header.Width} * header.Height;
    return {header.FileBytes + header.DecodingBytes + pixels, pixels, 0};
}

int64_t MemoryPlan::Need() const { return std::max({Reading, Starting, Running}); }

MemoryPlan PlanRunMemory(int64_t W, int64_t H, const InputMemory& input, const WriterMemory& writer,
                         unsigned stepThreads) {
    const int64_t frame = 4 * W * H;  // a pixel buffer
    const int64_t background = frame;
    const int64_t rippleState = RippleStateBytes(W, H, PixelBuffers::Owned);
    const int64_t slots = QueueSlots(writer.EncodeThreads, frame);
    // Each slot keeps its frame and the encoded frame of the last time it
    // was encoded; a writer that encodes on the writing thread has one.
    const int64_t queue = slots * frame + (writer.EncodeThreads > 0 ? slots : 1) * writer.EncodedFrame;
    const int64_t writerBytes = writer.Own + writer.EncodeThreads * writer.PerEncodeThread;

    MemoryPlan plan;
    plan.Reading = input.Reading + input.Running;
    plan.Starting = input.Held + input.Running + background + writer.Own;
    plan.Running = input.Running + background + rippleState + queue + writerBytes;
    const unsigned steppers = stepThreads != 0 ? stepThreads : ProcessorCount();
    // The main thread, the animation's, the stepper's helpers and the writer's.
    plan.Threads = 2 + static_cast<int>(steppers - 1) + writer.Threads;
    return plan;
}

void CheckRunMemory(std::string_view run, const MemoryPlan& plan, const MemorySources& sources) {
    CheckMemory(run, plan.Need(), plan.Threads, sources);
}

void CheckRunMemory(int64_t W, int64_t H, const InputMemory& input, const OutputFormat& output,
                    std::string_view value, unsigned stepThreads, const MemorySources& sources) {
    CheckRunMemory("a run of " + std::to_string(W) + "x" + std::to_string(H) + " with " + std::string(output.Option),
                   PlanRunMemory(W, H, input, output.Memory(value, W, H), stepThreads), sources);
}

}  // namespace ondel
