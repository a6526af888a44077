// Video files out, through FFmpeg's encoders and muxers, of the frames of a
// run as the engine holds them. The kind comes from the file's name:
//   .mp4   H.264 (libx264), yuv420p, the index at the front for browsers
//   .mkv   H.264 likewise, in Matroska, or VP9 or VP8
//   .webm  VP9 (libvpx-vp9), yuv420p, tuned for speed, or VP8 (libvpx)
//   .gif   an animated GIF that loops forever, its palette chosen from the
//          still picture of the run (palette.h), or from each frame of a video
// yuv420p needs an even width and height: an odd size loses its rightmost
// column or its bottom row. Each frame keeps its time in the clock given;
// the input's audio, taken from the hand-over queue (audio_queue.h) by the
// audio writer, is copied where the container takes it and encoded again
// otherwise (AAC, or Opus for WebM). The caller gives an open file and
// keeps it: making it, and moving it into place when whole, are its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "video/audio_queue.h"

namespace ondel {

enum class VideoFileKind { Mp4, WebM, Matroska, Gif };

// The kind of a file named `name`, by its extension in any case; nothing
// for a name without one of the four.
std::optional<VideoFileKind> VideoFileKindOf(std::string_view name);

// The encoder and its controls in FFmpeg's own terms; what is not given
// takes the writer's defaults for the kind.
struct VideoEncoding {
    std::string Codec;          // an encoder's name or its codec's ("libx264" or "h264"); "" the kind's first
    std::optional<int> Crf;     // constant quality: lower is better and larger
    int64_t BitsPerSecond = 0;  // a target bitrate (with a CRF, its ceiling); 0 none
    std::string Preset;         // libx264's preset, or libvpx's deadline (realtime, good, best)
};

// The encoders a file of `kind` takes, for messages: "libx264 (h264)".
std::string VideoCodecsOf(VideoFileKind kind);

// Why `encoding` cannot be written to a file of `kind`, in one sentence
// naming what it takes ("--codec for .mp4 takes libx264 (h264), not
// 'vp9'"), or "" when it can.
std::string VideoEncodingProblem(VideoFileKind kind, const VideoEncoding& encoding);

// "4M", "800k", "2.5M", "1500000": bits a second, if the text is a rate.
std::optional<int64_t> ParseBitrate(std::string_view text);

struct VideoWriterSettings {
    int32_t Width = 0, Height = 0;  // of the frames given
    // The frames' clock: the time base their times are kept in, and their
    // average rate (0 when unknown).
    int TimeBaseNum = 1, TimeBaseDen = 1;
    int RateNum = 0, RateDen = 1;
    // A still picture's run: the picture whose pixels every frame's are,
    // from which a GIF's one palette is chosen. Empty for a video's frames:
    // a GIF gives each a palette of its own, and keeps its time in
    // hundredths of a second.
    std::span<const int32_t> Colors;
    AudioQueue* Audio = nullptr;  // the input's audio, if it has any
    VideoEncoding Encoding;       // checked with VideoEncodingProblem
    // Told one line at a time what becomes of the audio.
    std::function<void(const std::string&)> Tell{};
};

// What a writer of W x H frames holds, measured where the encoders hold it.
struct VideoWriterMemory {
    int EncodeThreads = 1;        // threads that may run Encode at once, each on a frame
    int64_t EncodedFrame = 0;     // a frame as Encode gives it
    int64_t PerEncodeThread = 0;  // what each of those threads keeps
    int64_t Own = 0;              // the encoder's frames and tables
    int Threads = 0;              // threads it starts, its encoder's among them
};
VideoWriterMemory VideoWriterMemoryOf(VideoFileKind kind, int64_t W, int64_t H);

// Why a video cannot be written, the reason alone: the caller names the file.
struct VideoWriteError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class VideoWriter {
public:
    // Starts a video of `kind` in the open file `fd`: the encoder set up,
    // the audio streams added and the header written. Throws
    // VideoWriteError; what was made goes with the writer.
    VideoWriter(int fd, VideoFileKind kind, const VideoWriterSettings& settings);
    ~VideoWriter();
    VideoWriter(const VideoWriter&) = delete;
    VideoWriter& operator=(const VideoWriter&) = delete;

    // The frame (Width x Height pixels, bottom row first, each 0x??RRGGBB)
    // as the encoder takes it, into `out`: its colour conversion, or a
    // GIF's palette indexes. On as many threads at once as
    // VideoWriterMemoryOf's EncodeThreads, beside Write's.
    void Encode(std::span<const int32_t> pixels, std::vector<unsigned char>& out);

    // Frame 1, 2, ... in order, at `micros`, after the audio read before it.
    void Write(int64_t frame, int64_t micros, std::span<const unsigned char> encoded);

    // What the encoders hold back, the rest of the audio, and the file's
    // end, flushed. The caller then closes the file.
    void Finish();

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace ondel
