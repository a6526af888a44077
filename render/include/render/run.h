// One run of ondel-render, the one path every input takes: the input opened
// and told by its first bytes, the run's size and memory checked before
// anything large is made, the writer made, then the frames stepped and
// written (RenderFrames): a still picture as a stream of one picture at
// every frame tick from 0, a video frame by frame at each one's own time,
// both through StreamRipples, so a run depends only on its seed, input and
// size.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ondel/drops.h"
#include "render/options.h"
#include "render/pipeline.h"

namespace ondel {

struct RunHooks {
    std::function<void(const std::string& line)> Say;  // a line for standard error, once the run is done
    std::function<uint64_t()> Seed;                      // once the run is set to start
    std::function<void(int64_t total)> Started;          // the frames expected, 0 when unknown
    std::function<void(int64_t frame)> Written;
};

struct RunResult {
    RunStats Stats;  // and the water the stream chose
};

// Runs over o.InputPath (the built-in picture without one) as `o` asks.
// Throws std::runtime_error with one line naming the input when it cannot
// be read, is damaged or cut short, is too large for a run or would not fit
// in memory, or naming what failed to be written; UsageError when the
// options cannot do for that input.
RunResult Render(const Options& o, const RunHooks& hooks);

}  // namespace ondel
