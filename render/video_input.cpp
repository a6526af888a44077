// A video's run: its frames decoded by the video library's reader, each at
// its own time, scaled to the run's size, with its audio handed to the
// writer through the reader's queue.
#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <utility>

#include "animation/window_description.h"
#include "render/io.h"
#include "render/memory_plan.h"
#include "run_input.h"
#include "video/reader.h"

namespace ondel {
namespace {

class VideoFrames final : public FrameSource {
public:
    // An animated GIF was read whole, and giflib checks every image of it
    // before FFmpeg plays it from memory; other videos are read as they play.
    VideoFrames(const std::string& path, InputFile file) : name_(Quoted(path)) {
        try {
            if (*file.Video == VideoContainer::Gif) {
                gif_ = std::move(file.Bytes);
                reader_.emplace(VideoContainer::Gif, std::span<const unsigned char>(gif_));
            } else {
                reader_.emplace(*file.Video, file.TakeFd(), std::move(file.Bytes));
            }
        } catch (const VideoError& e) {
            throw Failed(e);
        }
    }

    VideoReader& Reader() { return *reader_; }
    const std::string& Name() const { return name_; }

    bool Decodes() const override { return true; }

    // Frames laid out on W x H at `place` rather than scaled to it.
    void PlaceAt(const FitPlace& place, int32_t W, int32_t H) {
        place_ = place;
        W_ = W;
        H_ = H;
        scaled_.assign(static_cast<size_t>(place.Width) * static_cast<size_t>(place.Height), 0);
    }

    bool Next(std::span<int32_t> pixels, int64_t& micros) override {
        try {
            if (!place_) return reader_->Next(pixels, micros);
            if (!reader_->Next(scaled_, micros)) return false;
            PlaceOnFrame(scaled_, place_->Width, place_->Height, true, *place_, pixels, W_, H_, kFrmOndel.BackColor);
            return true;
        } catch (const VideoError& e) {
            throw Failed(e);
        }
    }

private:
    std::runtime_error Failed(const VideoError& e) const { return std::runtime_error("video " + name_ + ": " + e.what()); }

    const std::string name_;
    std::vector<unsigned char> gif_;  // the reader's bytes, for a GIF
    std::optional<VideoReader> reader_;
    std::optional<FitPlace> place_;
    int32_t W_ = 0, H_ = 0;
    std::vector<int32_t> scaled_;  // each frame at its place's size, before it is laid out
};

}  // namespace

RunInput OpenVideo(const Options& o, InputFile file) {
    if (*file.Video == VideoContainer::Gif) {
        DecodePictureFile(o.InputPath, file.Bytes, [&](const PictureHeader& header) {
            if (!o.Width) CheckRunSize(o, "picture " + Quoted(o.InputPath), header.Width, header.Height);
        });
    }
    auto frames = std::make_unique<VideoFrames>(o.InputPath, std::move(file));
    const std::string& name = frames->Name();
    VideoReader& reader = frames->Reader();
    const VideoInfo& info = reader.Info();

    // The size: --size lays the frames out on it by the fit (by default
    // scaled to fit inside, keeping their shape), else the video's own as
    // shown.
    // Its shape as shown: pixels stored wider or narrower than square
    // widen or narrow the picture along the stored width.
    int32_t shownW = info.Width, shownH = info.Height;
    if (int64_t{info.SarNum} != info.SarDen) {
        const bool turned = info.Rotation % 180 != 0;
        int32_t& along = turned ? shownH : shownW;
        along = static_cast<int32_t>(std::clamp<int64_t>(
            (int64_t{along} * info.SarNum * 2 + info.SarDen) / (2 * int64_t{info.SarDen}), 1, int64_t{1} << 30));
    }
    const int32_t W = o.Width.value_or(shownW), H = o.Height.value_or(shownH);
    if (!o.Width) CheckRunSize(o, "video " + name, W, H);
    const FitPlace place = PlaceByFit(o.Layout.value_or(Fit::Contain), shownW, shownH, W, H);
    const bool placed = place.Width != W || place.Height != H;
    // A cover of a far wider or taller video would scale it past any use.
    if (int64_t{place.Width} * place.Height > 16 * int64_t{W} * H + (int64_t{1} << 20))
        throw std::runtime_error("video " + name + ": --fit cover would scale it to " + std::to_string(place.Width) +
                                 "x" + std::to_string(place.Height) + " to cut " + std::to_string(W) + "x" +
                                 std::to_string(H) + " from it; choose --fit contain or fill");
    reader.ScaleTo(place.Width, place.Height);
    reader.EndAt(o.FramesGiven ? std::optional<int64_t>(o.Frames) : std::nullopt, o.Micros);

    RunInput input;
    input.Width = W;
    input.Height = H;
    if (info.BitDepth > 8 || !info.Hdr.empty())
        input.Notes.push_back("video " + name + " is " + std::to_string(info.BitDepth) + "-bit (" + info.PixelFormat +
                              ")" + (info.Hdr.empty() ? "" : " with high dynamic range (" + info.Hdr + ")") +
                              ": its frames become 8-bit" + (info.Hdr.empty() ? "" : ", without tone mapping"));

    // The memory of the run, planned before anything is made for it.
    InputMemory memory = VideoInput(info, W, H);
    if (placed) memory.Running += 4 * int64_t{place.Width} * place.Height;
    const MemoryPlan plan = PlanRunMemory(W, H, memory, o.Output->Memory(o.OutputValue, W, H), o.Threads,
                                          RunWater(o, W, H).Scale);
    CheckRunMemory("video " + name + " at " + std::to_string(W) + "x" + std::to_string(H) + " with " +
                       std::string(o.Output->Option) + " (frames on their way " + FormatBytes(plan.Queue) +
                       ", the decoder's " + FormatBytes(memory.Running) + ", the water's " +
                       FormatBytes(plan.Heights) + ", the writer's " + FormatBytes(plan.Writer) + ")",
                   plan);

    input.Target.Source = {W, H, {}};
    input.Target.TimeBaseNum = info.TimeBaseNum;
    input.Target.TimeBaseDen = info.TimeBaseDen;
    input.Target.RateNum = info.RateNum;
    input.Target.RateDen = info.RateDen;
    input.Target.Audio = &reader.Audio();
    if (o.Output != &kVideoOutput && info.AudioStreams > 0) input.Notes.push_back("its audio is left out: frames hold none");

    // The frames to come, as far as the container tells.
    const auto framesIn = [&](int64_t micros) {
        return std::llround(static_cast<double>(micros) * info.RateNum / (1e6 * info.RateDen));
    };
    int64_t total = info.Frames;
    if (total == 0 && info.DurationMicros > 0 && info.RateNum > 0) total = framesIn(info.DurationMicros);
    if (o.Micros && info.RateNum > 0 && (total == 0 || framesIn(*o.Micros) < total)) total = framesIn(*o.Micros);
    if (o.FramesGiven && (total == 0 || o.Frames < total)) total = o.Frames;
    input.Total = total;
    input.From = o.From.value_or(DropsFrom::Rain);
    if (placed) frames->PlaceAt(place, W, H);
    input.Frames = std::move(frames);
    return input;
}

}  // namespace ondel
