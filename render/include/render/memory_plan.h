// A run's memory, planned before anything large is allocated: what the run
// will hold at its peak, worked out from its sizes, against the room the
// process has (its address-space limit, its cgroup's memory limit, the
// memory available: animation/memory.h, which the GStreamer element reads
// too). One plan for every run: its input says what it holds (a picture:
// its decoding, then the one source picture every frame steps over; a
// video: its reader, and each frame decoded ahead of the step).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "animation/memory.h"
#include "picture/picture.h"
#include "render/output.h"
#include "video/reader.h"

namespace ondel {

// What the input holds beside the run, in bytes.
struct InputMemory {
    int64_t Reading = 0;  // while it is read: a picture's file, the decoded picture and the decoder's buffers
    int64_t Held = 0;     // from then until the run's source picture is made from it: the decoded picture
    int64_t Source = 0;   // from then on, the one picture every frame of a still run steps over
    int64_t Running = 0;  // all through the run, from its opening: a video's reader (decoder frames, conversion)
    int64_t PerFrame = 0; // each frame on its way, decoded ahead of the step: a video's
    int Threads = 0;      // threads its reading starts: a video's reader and its decoder's
};

// A picture at a run of W x H: its file and its decoding, then its pixels,
// 4 bytes each, then the run's source picture, 4 bytes a pixel of the run.
InputMemory PictureInput(const PictureHeader& header, int64_t W, int64_t H);

// A video like `info` at a run of W x H: the frames its decoder holds, at
// the stored size, and the conversion's frame before its rotation; each
// frame on its way decoded at 4 bytes a pixel; its thread and the
// decoder's, one per processor.
InputMemory VideoInput(const VideoInfo& info, int64_t W, int64_t H);

// The most a run holds in each of its phases, in bytes, and its threads.
struct MemoryPlan {
    int64_t Reading = 0;   // the input read, the run's source not yet made
    int64_t Starting = 0;  // the source made, the writer started
    int64_t Running = 0;   // the frames under way: input, water, frame queue, writer
    int Threads = 0;       // the run's threads, the main one among them
    // The parts of Running beside the input's.
    int64_t Queue = 0;    // the frame queue's slots: frames on their way and their encodings
    int64_t Heights = 0;  // the water's two pages of heights
    int64_t Writer = 0;   // the writer's own and its encoding threads'
    int64_t Need() const;  // the largest of the three phases
};

// The plan of a run of W x H from that input, whose frame step runs on
// `stepThreads` threads (0: one per processor) and whose frames the writer
// takes. While it runs, a run holds what its input holds, the water's
// heights (8 bytes a cell of its field at `waterScale`, std::nullopt for
// the scale chosen for the size), the frame queue's slots (render/pipeline.h:
// each a stepped frame of 4 bytes a pixel, a frame decoded ahead for a
// video, and an encoded frame) and the writer's buffers.
MemoryPlan PlanRunMemory(int64_t W, int64_t H, const InputMemory& input, const WriterMemory& writer,
                         unsigned stepThreads, std::optional<int32_t> waterScale = std::nullopt);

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
