// The audio that the hand-over (video/audio_queue.h) carries, in FFmpeg's
// terms: what the reader puts in and the audio writer takes out. Private to
// video/.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "video/audio_queue.h"

namespace ondel {

struct AudioPacket {
    AVPacket* Packet = nullptr;  // its stream_index is the input's
    ~AudioPacket() { av_packet_free(&Packet); }
};

// A copy of the stream's header as it was when the input was opened: the
// writer never reads the reader's own streams, which its demuxer may change.
struct AudioStream {
    int Index = -1;  // in the input
    AVRational TimeBase{0, 1};
    AVCodecParameters* Codec = nullptr;
    ~AudioStream() { avcodec_parameters_free(&Codec); }
};

}  // namespace ondel
