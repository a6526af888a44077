// A still picture's run: the picture laid out at the run's size, as the
// window lays it out, is the one source of every frame (StillFrames), and
// the frames come a frame tick of the window's apart, from 0.
#include <utility>

#include "animation/background.h"
#include "animation/window_description.h"
#include "render/io.h"
#include "render/memory_plan.h"
#include "run_input.h"

namespace ondel {

RunInput OpenStill(const Options& o, InputFile file) {
    CheckForPicture(o);
    // Before the picture is decoded, from its header: without --size the run
    // takes the picture's size, which must suit the engine, and the memory
    // the run will hold must fit the room the process has.
    const auto beforeDecoding = [&](const PictureHeader& header) {
        if (!o.Width) CheckRunSize(o, "picture " + Quoted(o.InputPath), header.Width, header.Height);
        const int32_t W = o.Width.value_or(header.Width), H = o.Height.value_or(header.Height);
        CheckRunMemory(W, H, PictureInput(header, W, H), *o.Output, o.OutputValue, o.Threads,
                       RunWater(o, W, H).Scale);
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
    std::vector<int32_t> background = ComposeBackground(picture, W, H, kFrmOndel.BackColor);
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
