// A still picture's run: the picture laid out at the run's size, as the
// window lays it out, is the one source of every frame (StillFrames), and
// the frames come a frame tick of the window's apart, from 0.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "animation/background.h"
#include "animation/window_description.h"
#include "render/io.h"
#include "render/memory_plan.h"
#include "run_input.h"
#include "video/scale.h"

namespace ondel {

void PlaceOnFrame(std::span<const int32_t> source, int32_t w, int32_t h, bool bottomFirst, const FitPlace& place,
                  std::span<int32_t> frame, int32_t W, int32_t H, uint32_t back) {
    const auto fill = static_cast<int32_t>(back & 0x00FFFFFFu);
    // The columns of the frame the source reaches, and the source's first of them.
    const int32_t left = std::max(place.X, 0), right = std::min(place.X + w, W);
    for (int32_t t = 0; t < H; ++t) {  // t counts from the top; the frame's rows from the bottom
        int32_t* row = frame.data() + static_cast<ptrdiff_t>(H - 1 - t) * W;
        const int32_t s = t - place.Y;  // the source's row, from its top
        if (s < 0 || s >= h || left >= right) {
            std::fill(row, row + W, fill);
            continue;
        }
        const int32_t* from = source.data() + static_cast<ptrdiff_t>(bottomFirst ? h - 1 - s : s) * w;
        std::fill(row, row + left, fill);
        std::copy(from + (left - place.X), from + (right - place.X), row + left);
        std::fill(row + right, row + W, fill);
    }
}

RunInput OpenStill(const Options& o, InputFile file) {
    CheckForPicture(o);
    // Before the picture is decoded, from its header: without --size the run
    // takes the picture's size, which must suit the engine, and the memory
    // the run will hold must fit the room the process has.
    const auto beforeDecoding = [&](const PictureHeader& header) {
        if (!o.Width) CheckRunSize(o, "picture " + Quoted(o.InputPath), header.Width, header.Height);
        const int32_t W = o.Width.value_or(header.Width), H = o.Height.value_or(header.Height);
        InputMemory memory = PictureInput(header, W, H);
        // Scaled by a fit, the picture is held once more at its place's size.
        const Fit fit = o.Layout.value_or(Fit::None);
        if (fit != Fit::None && (header.Width != W || header.Height != H)) {
            const FitPlace place = PlaceByFit(fit, header.Width, header.Height, W, H);
            if (int64_t{place.Width} * place.Height > 16 * int64_t{W} * H + (int64_t{1} << 20))
                throw std::runtime_error("picture " + Quoted(o.InputPath) + ": --fit cover would scale it to " +
                                         std::to_string(place.Width) + "x" + std::to_string(place.Height) +
                                         " to cut " + std::to_string(W) + "x" + std::to_string(H) +
                                         " from it; choose --fit contain or fill");
            memory.Held += 4 * int64_t{place.Width} * place.Height;
        }
        CheckRunMemory(W, H, memory, *o.Output, o.OutputValue, o.Threads, RunWater(o, W, H).Scale);
    };
    Picture picture;
    if (o.InputPath.empty()) {
        const auto builtIn = kFrmOndel.Picture->Bytes();
        beforeDecoding(ReadPictureHeader(builtIn));
        picture = DecodePicture(builtIn);
    } else {
        picture = DecodePictureFile(o.InputPath, file.Bytes, beforeDecoding);
    }
    file = {};  // the file is let go once decoded
    const int32_t W = o.Width.value_or(picture.Width), H = o.Height.value_or(picture.Height);
    // Laid out as the window lays it out, unless another fit is asked for.
    const Fit fit = o.Layout.value_or(Fit::None);
    std::vector<int32_t> background;
    if (fit == Fit::None || (picture.Width == W && picture.Height == H)) {
        background = ComposeBackground(picture, W, H, kFrmOndel.BackColor);
    } else {
        const FitPlace place = PlaceByFit(fit, picture.Width, picture.Height, W, H);
        const std::vector<int32_t> scaled = ScalePixels(picture.Pixels, picture.Width, picture.Height, place.Width,
                                                        place.Height);
        background.resize(static_cast<size_t>(W) * static_cast<size_t>(H));
        PlaceOnFrame(scaled, place.Width, place.Height, false, place, background, W, H, kFrmOndel.BackColor);
    }
    picture = {};  // the run needs only its background from here on

    RunInput input;
    input.Width = W;
    input.Height = H;
    auto frames = std::make_unique<StillFrames>(std::move(background), o.Frames);
    input.Target.Source = {W, H, frames->Picture()};
    // The writer's clock: the frame tick, in which every frame's time is whole.
    const auto tick = static_cast<int>(StillFrames::FrameMicros());
    input.Target.TimeBaseNum = tick;
    input.Target.TimeBaseDen = 1'000'000;
    input.Target.RateNum = 1'000'000;
    input.Target.RateDen = tick;
    input.Frames = std::move(frames);
    input.Total = o.Frames;
    return input;
}

}  // namespace ondel
