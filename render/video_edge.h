// The reader's FFmpeg side that the video writer reaches: the input's audio
// streams and their packets, handed over in the order they were read.
// Private to render/.
#pragma once

#include <cstdint>
#include <vector>

extern "C" {
struct AVPacket;
struct AVStream;
}

#include "render/video_reader.h"

namespace ondel {

// The input's audio streams, in the file's order; they live as long as the
// reader.
std::vector<const AVStream*> AudioStreamsOf(VideoReader& reader);

// Whether a writer takes the audio: the reader keeps its packets for
// TakeAudio, or else skips them unread. Call before the first Next.
void KeepAudio(VideoReader& reader, bool keep);

// The oldest audio packet read before frame `frame` (1, 2, ...) was handed
// out, for the writer to free with av_packet_free; nullptr when there is
// none. Its stream_index is the input's. Any thread.
AVPacket* TakeAudio(VideoReader& reader, int64_t frame);

}  // namespace ondel
