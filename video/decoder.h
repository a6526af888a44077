// A video stream's decoder: the codecs read, each by the one decoder named
// for it behind the allowlist, held to the frame size limit, and made to
// report damage rather than conceal it. Private to video/.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <string>

#include "video/reader.h"

namespace ondel {

// A video codec read, by the decoder named.
struct VideoCodec {
    AVCodecID Id;
    const char* Decoder;
    int Frames;  // the most frames its decoder holds for reference, beside its threads'
};

// The codec's entry, or nullptr for a codec not read.
const VideoCodec* FindVideoCodec(AVCodecID id);

class VideoDecoder {
public:
    VideoDecoder() = default;
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    // Opens the codec's decoder for the stream, decoding frames of at most
    // `maxPixels`, and of no size but the header's: a picture the stream
    // makes at another size (past its codec's rounding up, PlannedSize) is
    // refused before its memory is taken, and SizeChange tells of it.
    // Returns FFmpeg's error code, 0 when open; throws VideoError when this
    // FFmpeg lacks the decoder.
    int Open(const AVStream& stream, const VideoCodec& codec, int64_t maxPixels);

    // The size of a picture the decoder was refused ("4096x4096"), or ""
    // when none was.
    const std::string& SizeChange() const { return sizeChange_; }

    // Frames it may hold at once: its references, one for each of its
    // threads, and two on their way.
    int HeldFrames() const;

    // A packet in; nullptr drains it at the end of the stream.
    int Send(const AVPacket* packet) { return avcodec_send_packet(context_, packet); }

    // The next decoded frame into `frame`: 0, AVERROR(EAGAIN) when it needs
    // a packet, AVERROR_EOF once drained, or an error.
    int Receive(AVFrame* frame) { return avcodec_receive_frame(context_, frame); }

    // Whether the decoder marked a frame it gave as damaged.
    static bool Damaged(const AVFrame& frame) {
        return (frame.flags & AV_FRAME_FLAG_CORRUPT) || frame.decode_error_flags != 0;
    }

private:
    static int GetBuffer(AVCodecContext* context, AVFrame* frame, int flags);

    AVCodecContext* context_ = nullptr;
    int32_t width_ = 0, height_ = 0;  // the header's
    std::string sizeChange_;
    const VideoCodec* codec_ = nullptr;
};

// The largest picture a decoder makes for frames of W x H: its codec's
// blocks round the size up, to 64 at most (a coded 1920x1088 for 1080 rows
// shown). The memory of a run is planned for pictures of this size.
struct PlannedSize {
    int32_t Width, Height;
};
PlannedSize PlannedPicture(int32_t W, int32_t H);

// What the first frame tells of the rest: its pixel format, bit depth and
// high dynamic range, and the bytes of a decoded picture (PlannedPicture).
void DescribeFrames(const AVFrame& first, VideoInfo& info);

}  // namespace ondel
