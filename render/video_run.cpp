#include "render/video_run.h"

#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "ondel/stepper.h"
#include "render/io.h"

namespace ondel {
namespace {

std::string Mib(int64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB"; }

// Frames a video encoder keeps beside the one it is given: libx264's
// lookahead, B-frames and threads at "veryfast", libvpx's lag, each frame
// with its own analysis; about the same for both, as measured.
constexpr int64_t kEncoderFrames = 24;

}  // namespace

VideoMemoryPlan PlanVideoMemory(const VideoInfo& info, int32_t W, int32_t H, int encodeThreads, bool video) {
    const int64_t pixels = int64_t{W} * H;
    VideoMemoryPlan plan;
    // Each slot: the decoded frame, the stepped one and its encoding, at
    // most four bytes a pixel (PNG's worst, raw frames).
    plan.Queue = VideoQueueSlots(encodeThreads, pixels) * (12 * pixels);
    plan.Decoder = int64_t{info.DecoderFrames} * info.DecodedFrameBytes;
    // Two pages of heights, and a frame before its rotation.
    plan.Water = 8 * pixels + (info.Rotation != 0 || info.Mirrored ? 4 * pixels : 0);
    // yuv420p frames, 1.5 bytes a pixel, and about as much again of analysis.
    if (video) plan.Encoder = kEncoderFrames * 3 * pixels;
    return plan;
}

int64_t AvailableMemory() {
    int64_t available = 0;
    std::ifstream meminfo("/proc/meminfo");
    for (std::string key; meminfo >> key;) {
        int64_t kib = 0;
        meminfo >> kib;
        if (key == "MemAvailable:") available = kib * 1024;
        meminfo.ignore(64, '\n');
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const auto cap = static_cast<int64_t>(limit.rlim_cur);
        available = available > 0 ? std::min(available, cap) : cap;
    }
    return available;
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

    // The memory of the run, planned before anything is made for it, with
    // as many encoding threads as any output has.
    const bool video = o.Output == &kVideoOutput;
    const VideoMemoryPlan plan = PlanVideoMemory(info, W, H, static_cast<int>(ProcessorCount()), video);
    if (const int64_t available = AvailableMemory(); available > 0 && plan.Total() > available)
        throw std::runtime_error("video " + name + " at " + std::to_string(W) + "x" + std::to_string(H) +
                                 " would need about " + Mib(plan.Total()) + " of memory (frames on their way " +
                                 Mib(plan.Queue) + ", the decoder's " + Mib(plan.Decoder) + ", the water's " +
                                 Mib(plan.Water) + ", the encoder's " + Mib(plan.Encoder) + "), more than the " +
                                 Mib(available) + " available; choose a smaller --size");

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
