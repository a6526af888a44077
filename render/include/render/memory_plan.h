// A run's memory, planned before anything large is allocated: what the run
// will hold at its peak, worked out from its sizes, against the room the
// process has (its address-space limit, its cgroup's memory limit, the
// memory available: animation/memory.h, which the GStreamer element reads
// too). Any input can be planned for: a picture gives what
// decoding it holds (PictureInput); another input gives what its reader and
// frames hold.
#pragma once

#include <cstdint>
#include <string_view>

#include "animation/memory.h"
#include "picture/picture.h"
#include "render/output.h"

namespace ondel {

// What the input holds beside the run, in bytes.
struct InputMemory {
    int64_t Reading = 0;  // while it is read: a picture's file, the decoded picture and the decoder's buffers
    int64_t Held = 0;     // from then until the run's background is made from it: the decoded picture
    int64_t Running = 0;  // all through the run: a picture none, a video its reader and frames
};

// A picture's: its file and its decoding, then its pixels, 4 bytes each.
InputMemory PictureInput(const PictureHeader& header);

// The most a run holds in each of its phases, in bytes, and its threads.
struct MemoryPlan {
    int64_t Reading = 0;   // the input read, the run's background not yet made
    int64_t Starting = 0;  // the background made, the writer started
    int64_t Running = 0;   // the frames under way: engine, frame queue, writer
    int Threads = 0;       // the run's threads, the main one among them
    int64_t Need() const;  // the largest of the three
};

// The plan of a run of W x H from that input, whose frame step runs on
// `stepThreads` threads (0: one per processor) and whose frames the writer
// takes. A run holds its background (4 bytes a pixel) from the start, and
// while it runs the ripple state (SrcPixels and OutPixels, 4 bytes a pixel
// each, Heights 8), the frame queue's slots (4 bytes a pixel each, and an
// encoded frame; render/pipeline.h) and the writer's buffers.
MemoryPlan PlanRunMemory(int64_t W, int64_t H, const InputMemory& input, const WriterMemory& writer,
                         unsigned stepThreads);

// Plans the run and compares its need with the room: throws
// std::runtime_error with one line naming both when the need is larger.
// `run` names the run for that line ("a run of 538x402 writing PNG frames").
void CheckRunMemory(std::string_view run, const MemoryPlan& plan, const MemorySources& sources = {});

// The same for a run of W x H from that input, written by `output` given
// `value`, its frame step on `stepThreads` threads: the line names the run
// by its size and output ("a run of 538x402 with --png").
void CheckRunMemory(int64_t W, int64_t H, const InputMemory& input, const OutputFormat& output,
                    std::string_view value, unsigned stepThreads, const MemorySources& sources = {});

}  // namespace ondel
