#include "render/video_run.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include "ondel/stepper.h"
#include "render/io.h"

namespace ondel {

VideoMemoryPlan PlanVideoMemory(const VideoInfo& info, int32_t W, int32_t H, const WriterMemory& writer,
                                unsigned stepThreads) {
    const int64_t pixels = int64_t{W} * H;
    VideoMemoryPlan plan;
    // Each slot: the decoded frame, the stepped one and its encoding, at
    // most four bytes a pixel (PNG's worst, raw frames).
    plan.Queue = VideoQueueSlots(writer.EncodeThreads, pixels) * (12 * pixels);
    plan.Decoder = int64_t{info.DecoderFrames} * info.DecodedFrameBytes;
    // Two pages of heights, and a frame before its rotation.
    plan.Water = RippleStateBytes(W, H, PixelBuffers::None) + (info.Rotation != 0 || info.Mirrored ? 4 * pixels : 0);
    plan.Writer = writer.Own + writer.EncodeThreads * writer.PerEncodeThread;
    const auto processors = static_cast<int>(ProcessorCount());
    const int steppers = stepThreads != 0 ? static_cast<int>(stepThreads) : processors;
    // The main thread, the reader's and its decoder's, the stepper's, the writer's.
    plan.Threads = 2 + processors + steppers + writer.Threads;
    return plan;
}

MemoryPlan RunPlanOf(const VideoMemoryPlan& plan) {
    MemoryPlan run;
    run.Reading = run.Starting = run.Running = plan.Total();
    run.Threads = plan.Threads;
    return run;
}

VideoRunResult RunVideoFile(const Options& o, InputFile input, const VideoRunHooks& hooks) {
    const std::string name = Quoted(o.PicturePath);
    const auto failed = [&](const std::exception& e) { return std::runtime_error("video " + name + ": " + e.what()); };
    // An animated GIF was read whole, and giflib checks every image of it
    // before FFmpeg plays it; the rest are read as they play.
    std::unique_ptr<VideoReader> reader;
    try {
        if (*input.Video == VideoContainer::Gif) {
            DecodePictureFile(o.PicturePath, input.Bytes, [&](const PictureHeader& header) {
                if (!o.Width) CheckRunSize("picture " + name, header.Width, header.Height);
            });
            reader = std::make_unique<VideoReader>(std::span<const unsigned char>(input.Bytes));
        } else {
            reader = std::make_unique<VideoReader>(input.TakeFd(), std::move(input.Bytes));
        }
    } catch (const VideoError& e) {
        throw failed(e);
    }
    const VideoInfo& info = reader->Info();

    // The size: --size scales the frames to it, else the video's own as shown.
    const int32_t W = o.Width.value_or(info.Width), H = o.Height.value_or(info.Height);
    if (!o.Width) CheckRunSize("video " + name, W, H);
    reader->ScaleTo(W, H);
    reader->EndAt(o.FramesGiven ? std::optional<int64_t>(o.Frames) : std::nullopt, o.Micros);

    // What becomes of the audio and the colours is told once the run is
    // done: a run that fails says only why.
    std::vector<std::string> notes;
    const auto say = [&](const std::string& line) { notes.push_back(line); };
    if (info.BitDepth > 8 || !info.Hdr.empty())
        say("video " + name + " is " + std::to_string(info.BitDepth) + "-bit (" + info.PixelFormat + ")" +
            (info.Hdr.empty() ? "" : " with high dynamic range (" + info.Hdr + ")") +
            ": its frames become 8-bit" + (info.Hdr.empty() ? "" : ", without tone mapping"));

    StreamSettings settings;
    settings.Width = W;
    settings.Height = H;
    settings.Threads = o.Threads;
    settings.Rule = o.Drops;
    settings.From = o.From.value_or(DropsFrom::Rain);
    settings.Colorless = 3;  // the frames are 0x??RRGGBB
    VideoRunResult result;
    result.Rule = o.Drops.value_or(AutoDropRule(W, H));

    // The memory of the run, planned before anything is made for it.
    const bool video = o.Output == &kVideoOutput;
    const VideoMemoryPlan plan = PlanVideoMemory(info, W, H, o.Output->Memory(o.OutputValue, W, H), o.Threads);
    CheckRunMemory("video " + name + " at " + std::to_string(W) + "x" + std::to_string(H) + " with " +
                       std::string(o.Output->Option) + " (frames on their way " + FormatBytes(plan.Queue) + ", the decoder's " +
                       FormatBytes(plan.Decoder) + ", the water's " + FormatBytes(plan.Water) + ", the writer's " + FormatBytes(plan.Writer) + ")",
                   RunPlanOf(plan));

    OutputTarget target{o.OutputValue, {W, H, {}}, reader.get(), say};
    const std::unique_ptr<FrameWriter> writer = o.Output->Make(target);
    if (!video && info.AudioStreams > 0) say("its audio is left out: frames hold none");

    // The frames to come, as far as the container tells.
    const auto framesIn = [&](int64_t micros) {
        return std::llround(static_cast<double>(micros) * info.RateNum / (1e6 * info.RateDen));
    };
    int64_t total = info.Frames;
    if (total == 0 && info.DurationMicros > 0 && info.RateNum > 0) total = framesIn(info.DurationMicros);
    if (o.Micros && info.RateNum > 0 && (total == 0 || framesIn(*o.Micros) < total)) total = framesIn(*o.Micros);
    if (o.FramesGiven && (total == 0 || o.Frames < total)) total = o.Frames;
    settings.Seed = hooks.Seed ? hooks.Seed() : 0;
    if (hooks.Started) hooks.Started(total);

    try {
        result.Stats = RenderVideo(*reader, settings, *writer, hooks.Written);
    } catch (const VideoError& e) {
        throw failed(e);
    }
    if (hooks.Say)
        for (const std::string& line : notes) hooks.Say(line);
    return result;
}

}  // namespace ondel
