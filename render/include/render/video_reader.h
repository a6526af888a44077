// Videos from files anyone may have made, read defensively through FFmpeg's
// libraries: the container told by its first bytes and opened with the
// demuxer of its kind, no other file or URL ever opened, the picture size
// checked in the header before any frame is decoded, and a file that is cut
// short or damaged refused with a line saying where it broke. FFmpeg's types
// stay inside video_reader.cpp; the video writer reaches the streams it
// copies through render/video_edge.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "picture/picture.h"

namespace ondel {

// The containers read, each by one of FFmpeg's demuxers and no other.
enum class VideoContainer { Mp4, Matroska, Avi, Gif };

// The container whose signature `start` begins with: MP4 and QuickTime
// ("ftyp", "moov", "mdat", "free", "skip" or "wide" at byte 4), Matroska
// and WebM (EBML), AVI (RIFF ... "AVI "), GIF. Needs the first 12 bytes.
std::optional<VideoContainer> SniffVideo(std::span<const unsigned char> start);

// "MP4", "Matroska", "AVI" or "GIF".
std::string_view VideoContainerName(VideoContainer container);

// FFmpeg's names of what is read: demuxers, decoders of video and of audio
// (audio is decoded only to be encoded again for a container that does not
// take it as it is), and protocols. Set on every open, as allowlists.
inline constexpr const char* kVideoDemuxers = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,gif";
inline constexpr const char* kVideoDecoders = "h264,hevc,vp8,vp9,libdav1d,mpeg4,mjpeg,gif";
inline constexpr const char* kAudioDecoders =
    "aac,mp3float,mp3,opus,vorbis,flac,alac,ac3,eac3,pcm_s16le,pcm_s16be,pcm_s24le,pcm_s32le,pcm_f32le,pcm_u8";
inline constexpr const char* kVideoProtocols = "file,pipe";

// The most frames one video run takes: about 78 hours at 60 frames a second.
inline constexpr int64_t kMaxVideoFrames = int64_t{1} << 24;

// Why a video cannot be used, in one line starting with a lowercase word so
// that it can follow the file's name: "cut short: ...".
struct VideoError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct VideoLimits {
    int64_t MaxPixels = kMaxPicturePixels;  // of a stored frame, from the header and of every frame decoded
    int64_t MaxFrames = kMaxVideoFrames;
};

struct VideoInfo {
    VideoContainer Container = VideoContainer::Mp4;
    std::string Codec;                 // FFmpeg's name: "h264"
    int32_t Width = 0, Height = 0;     // as shown: rotated when the file says so
    int32_t StoredWidth = 0, StoredHeight = 0;
    int Rotation = 0;                  // clockwise, 0, 90, 180 or 270, after Mirrored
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
    struct Edge;  // FFmpeg's side: render/video_edge.h

    // A video from `fd`, a file or a pipe, which the reader closes; `start`
    // holds the bytes already read from it. Reads the headers, checks the
    // limits, then decodes the first frame. Throws VideoError.
    VideoReader(int fd, std::vector<unsigned char> start, const VideoLimits& limits = {});
    // A video held in memory, which must outlive the reader.
    explicit VideoReader(std::span<const unsigned char> bytes, const VideoLimits& limits = {});
    ~VideoReader();
    VideoReader(const VideoReader&) = delete;
    VideoReader& operator=(const VideoReader&) = delete;

    const VideoInfo& Info() const;

    // Frames come out W x H, scaled after rotation (by default Info's
    // Width x Height). Call before the first Next.
    void ScaleTo(int32_t W, int32_t H);

    // The next frame, W x H pixels bottom row first, each 0x??RRGGBB (the
    // top byte is not colour), and its time in microseconds of the stream.
    // Returns false after the last frame. Throws VideoError when the file
    // turns out cut short or damaged, naming the frame where it broke.
    bool Next(std::span<int32_t> pixels, int64_t& micros);

    // Hands out no frame past the first `frames`, nor any `micros` or more
    // after the first frame's time; the audio ends there too. Call before
    // the first Next.
    void EndAt(std::optional<int64_t> frames, std::optional<int64_t> micros);

    // Frames handed out so far.
    int64_t FramesRead() const;

    Edge& Ffmpeg() { return *edge_; }

private:
    std::unique_ptr<Edge> edge_;
};

}  // namespace ondel
