// Videos from files anyone may have made, read defensively through FFmpeg's
// libraries: opened with the demuxer of the container the caller recognised
// and no other, no other file or URL ever opened, the picture size checked
// in the header before any frame is decoded, and a file that is cut short or
// damaged refused with a line saying where it broke. Its frames come out as
// the engine's pixels, upright and at the size asked; its audio goes to a
// hand-over queue (audio_queue.h) for a writer on another thread.
//
// The parts, each a file of its own in video/: the input source (its own
// reading of the bytes, the allowlists, the checks of where the data ends),
// the decoder, the frame conversion, and the reader that routes every packet
// of the file to the decoder or to the audio queue.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "video/audio_queue.h"
#include "video/input.h"

namespace ondel {

struct VideoInfo {
    VideoContainer Container = VideoContainer::Mp4;
    std::string Codec;                 // FFmpeg's name: "h264"
    int32_t Width = 0, Height = 0;     // as shown: rotated when the file says so
    int32_t StoredWidth = 0, StoredHeight = 0;
    int Rotation = 0;                  // clockwise, 0, 90, 180 or 270, after Mirrored
    int SarNum = 1, SarDen = 1;        // a stored pixel's width over its height
    bool Mirrored = false;             // flipped left to right before the rotation
    std::string PixelFormat;           // of the first frame: "yuv420p10le"
    int BitDepth = 8;                  // the most bits of one sample
    std::string Hdr;                   // "PQ" or "HLG" for high dynamic range, else ""
    int64_t Frames = 0;                // from the container's header, 0 when it does not say
    int64_t DurationMicros = 0;        // likewise
    int TimeBaseNum = 1, TimeBaseDen = 1;  // of the video stream's timestamps
    int RateNum = 0, RateDen = 1;      // average frames a second, 0 when unknown
    int AudioStreams = 0;
    // Decoded frames the decoder may hold at once, and the bytes of each,
    // for planning a run's memory.
    int DecoderFrames = 0;
    int64_t DecodedFrameBytes = 0;
};

class VideoReader {
public:
    // A video of `container` from `fd`, a file or a pipe, which the reader
    // closes; `start` holds the bytes already read from it. Reads the
    // headers, checks the limits, then decodes the first frame. Throws
    // VideoError.
    VideoReader(VideoContainer container, int fd, std::vector<unsigned char> start, const VideoLimits& limits = {});
    // A video held in memory, which must outlive the reader.
    VideoReader(VideoContainer container, std::span<const unsigned char> bytes, const VideoLimits& limits = {});
    ~VideoReader();
    VideoReader(const VideoReader&) = delete;
    VideoReader& operator=(const VideoReader&) = delete;

    const VideoInfo& Info() const;

    // Frames come out W x H, scaled after rotation (by default Info's
    // Width x Height). Call before the first Next.
    void ScaleTo(int32_t W, int32_t H);

    // Hands out no frame past the first `frames`, nor any `micros` or more
    // after the first frame's time; the audio ends there too. Call before
    // the first Next.
    void EndAt(std::optional<int64_t> frames, std::optional<int64_t> micros);

    // The input's audio, for a writer to take (AudioQueue::Accept) before
    // the first Next; else it is skipped unread.
    AudioQueue& Audio();

    // The next frame, W x H pixels bottom row first, each 0x??RRGGBB (the
    // top byte is not colour), and its time in microseconds of the stream.
    // Returns false after the last frame. Throws VideoError when the file
    // turns out cut short or damaged, naming the frame where it broke.
    bool Next(std::span<int32_t> pixels, int64_t& micros);

    // Frames handed out so far.
    int64_t FramesRead() const;

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace ondel
