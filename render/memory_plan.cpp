/*
 * Works out how many bytes a run holds in each of three phases (reading its input, starting,
 * running) from what the input and the output's writer report, and how many threads it runs. The
 * input's share comes from PictureInput or VideoInput. PlanRunMemory adds the queue, the height
 * field and the writer. CheckRunMemory hands the largest phase and the thread count to
 * CheckMemory.
 */
#include "render/memory_plan.h"

#include <algorithm>
#include <string>

#include "animation/water.h"
#include "ondel/stepper.h"
#include "render/pipeline.h"

namespace ondel {

InputMemory PictureInput(const PictureHeader& header, int64_t W, int64_t H) {
    // Four bytes a pixel at the picture's own size: a 1000 x 500 picture gives 2,000,000. These
    // are counted while reading, beside the file and its decoder, and kept afterwards as Held.
    const int64_t pixels = 4 * int64_t{header.Width} * header.Height;
    return {.Reading = header.FileBytes + header.DecodingBytes + pixels, .Held = pixels, .Source = 4 * W * H};
}

InputMemory VideoInput(const VideoInfo& info, int64_t W, int64_t H) {
    InputMemory m;
    // An extra output-sized frame is counted only when the video must be rotated or mirrored.
    m.Running = int64_t{info.DecoderFrames} * info.DecodedFrameBytes +
                (info.Rotation != 0 || info.Mirrored ? 4 * W * H : 0);
    m.PerFrame = 4 * W * H;
    m.Threads = 1 + static_cast<int>(ProcessorCount());
    return m;
}

// The phases are taken one at a time, so the run needs the largest of them, not their sum.
int64_t MemoryPlan::Need() const { return std::max({Reading, Starting, Running}); }

MemoryPlan PlanRunMemory(int64_t W, int64_t H, const InputMemory& input, const WriterMemory& writer,
                         unsigned stepThreads, std::optional<int32_t> waterScale) {
    const int64_t frame = 4 * W * H;  // a stepped frame
    const bool decoding = input.PerFrame > 0;
    const int64_t slots = QueueSlots(writer.EncodeThreads, frame + input.PerFrame, decoding);

    MemoryPlan plan;
    // Each slot keeps its frames and the encoded frame of the last time it
    // was encoded; a writer that encodes on the writing thread has one.
    plan.Queue = slots * (frame + input.PerFrame) + (writer.EncodeThreads > 0 ? slots : 1) * writer.EncodedFrame;
    const int32_t scale = ChooseWater(static_cast<int32_t>(W), static_cast<int32_t>(H), waterScale).Scale;
    plan.Heights = RippleStateBytes(W, H, PixelBuffers::None, scale);
    plan.Writer = writer.Own + writer.EncodeThreads * writer.PerEncodeThread;
    plan.Reading = input.Reading + input.Running;
    plan.Starting = input.Held + input.Source + input.Running + writer.Own;
    plan.Running = input.Running + input.Source + plan.Heights + plan.Queue + plan.Writer;
    // With stepThreads 0 on 8 processors there are 8 steppers: the step's own thread plus 7
    // helpers.
    const unsigned steppers = stepThreads != 0 ? stepThreads : ProcessorCount();
    // The main thread, the step's, its helpers, the writer's and the input's.
    plan.Threads = 2 + static_cast<int>(steppers - 1) + writer.Threads + input.Threads;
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
