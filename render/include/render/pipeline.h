// A run written out while it runs: the animation steps on a thread of its
// own, the writer encodes on its threads and writes on the caller's. A
// video's frames are decoded on one more thread, ahead of the water.
#pragma once

#include <cstdint>
#include <functional>

#include "animation/stream.h"
#include "render/output.h"
#include "render/run.h"
#include "render/video_reader.h"

namespace ondel {

// How many frames may wait between the animation and the writer: one being
// stepped, one for each encoding thread, one being written and one to spare,
// but fewer when frames are so large that they would hold more than
// kQueueBytes (never fewer than 2).
inline constexpr int64_t kQueueBytes = int64_t{512} << 20;
int QueueSlots(int encodeThreads, int64_t frameBytes);
// The same for a video's run, whose slots hold two frames of `pixels` each,
// the decoded one and the stepped one, and one more slot for the decoding.
int VideoQueueSlots(int encodeThreads, int64_t pixels);

// Runs the animation (RunAnimation) on a thread of its own, which hands each
// frame to a free slot of a short queue; `writer` encodes the frames on its
// EncodeThreads() and writes them on the calling thread, in order, then
// finishes. The slots and their buffers are made once and reused. `written`,
// if given, is called on the calling thread after each frame is written.
// Whatever the run or the writer throws stops every thread and is thrown
// here, Finish not called.
RunStats RenderFrames(const RunSettings& settings, FrameWriter& writer,
                      const std::function<void(int64_t frame)>& written = {});

// The same over a video: `reader` decodes each frame on a thread of its own
// (at settings.Width x Height: see VideoReader::ScaleTo), StreamRipples steps
// it at its timestamp on another, and `writer` encodes and writes it with
// that time, until the video ends.
RunStats RenderVideo(VideoReader& reader, const StreamSettings& settings, FrameWriter& writer,
                     const std::function<void(int64_t frame)>& written = {});

}  // namespace ondel
