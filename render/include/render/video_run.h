// A run over a video file: its reader opened and checked, the memory of the
// run planned and refused when it would not fit, the writer made, and the
// frames decoded, stepped, encoded and written (RenderVideo).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "render/memory_plan.h"
#include "render/options.h"
#include "render/picture_file.h"
#include "render/pipeline.h"
#include "render/video_reader.h"

namespace ondel {

// The memory a video run holds at its busiest, in bytes.
struct VideoMemoryPlan {
    int64_t Queue = 0;    // the slots between decoding and writing, each two frames and an encoded one
    int64_t Decoder = 0;  // the frames the decoder holds, at the stored size
    int64_t Water = 0;    // the height field and the conversion's own frame
    int64_t Writer = 0;   // what the output's writer and encoder keep (WriterMemory)
    int Threads = 0;      // the run's threads: decoding, stepping, writing, the main one
    int64_t Total() const { return Queue + Decoder + Water + Writer; }
};

// The plan for frames of W x H from a video like `info`, written by an
// output whose writer holds `writer`, stepped on `stepThreads` threads (0:
// one per processor).
VideoMemoryPlan PlanVideoMemory(const VideoInfo& info, int32_t W, int32_t H, const WriterMemory& writer,
                                unsigned stepThreads);

// The same as a run's memory plan (memory_plan.h), held from the start.
MemoryPlan RunPlanOf(const VideoMemoryPlan& plan);

struct VideoRunHooks {
    std::function<void(const std::string& line)> Say;   // a line for standard error
    std::function<uint64_t()> Seed;                       // once the run is set to start
    std::function<void(int64_t total)> Started;           // the frames expected, 0 when unknown
    std::function<void(int64_t frame)> Written;
};

struct VideoRunResult {
    RunStats Stats;
    DropRule Rule = DropRule::Design;
};

// Runs over the video `input` opened from o.PicturePath, as `o` asks. Throws
// std::runtime_error with one line naming the file when it cannot be read,
// is damaged or cut short, or would not fit in memory; UsageError when the
// options cannot do.
VideoRunResult RunVideoFile(const Options& o, InputFile input, const VideoRunHooks& hooks);

}  // namespace ondel
