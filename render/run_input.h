// What a run steps over, opened from its input and checked (render/run.h):
// a still picture laid out at the run's size, or a video's reader; and
// what the run's writer is told of it. Private to render/.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "animation/stream.h"
#include "render/options.h"
#include "render/output.h"
#include "render/picture_file.h"
#include "render/pipeline.h"

namespace ondel {

struct RunInput {
    int32_t Width = 0, Height = 0;  // the run's
    std::unique_ptr<FrameSource> Frames;
    OutputTarget Target;  // its source picture, clock and audio; the run sets the rest
    DropsFrom From = DropsFrom::Rain;
    int64_t Total = 0;  // the frames expected, 0 when unknown
    std::vector<std::string> Notes;  // lines to say once the run is done
};

// A picture, or the built-in one when `file` is none: its run's size and
// memory checked from its header, then decoded and laid out as the window
// lays it out. Its frames come a frame tick apart from 0.
RunInput OpenStill(const Options& o, InputFile file);

// `source` (w x h, rows top first, or bottom first when `bottomFirst`) at
// `place` on a W x H frame, bottom row first, `back` where it does not
// reach: a picture or a video frame laid out by a fit.
void PlaceOnFrame(std::span<const int32_t> source, int32_t w, int32_t h, bool bottomFirst, const FitPlace& place,
                  std::span<int32_t> frame, int32_t W, int32_t H, uint32_t back);

// A video: its reader opened and the run's size and memory checked; scaled
// and cut as `o` asks. Its frames come at their own times.
RunInput OpenVideo(const Options& o, InputFile file);

}  // namespace ondel
