// What a video input is before it is read: its container, told by its
// first bytes, the limits a reading is held to, and the error that says why
// a video cannot be used.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>

#include "picture/picture.h"

namespace ondel {

// The containers read, each by one of FFmpeg's demuxers and no other.
enum class VideoContainer { Mp4, Matroska, Avi, Gif };

// The container whose signature `start` begins with: MP4 and QuickTime
// ("ftyp", "moov", "mdat", "free", "skip" or "wide" at byte 4), Matroska
// and WebM (EBML), AVI (RIFF ... "AVI "), GIF. Needs the first 12 bytes.
// The one place a container is recognised: the reader is told it.
std::optional<VideoContainer> SniffVideo(std::span<const unsigned char> start);

// "MP4", "Matroska", "AVI" or "GIF".
std::string_view VideoContainerName(VideoContainer container);

// The most frames one video run takes: about 78 hours at 60 frames a second.
inline constexpr int64_t kMaxVideoFrames = int64_t{1} << 24;

// The most audio read ahead of the frames and not yet taken by the writer:
// a file whose audio runs this far ahead of its video is refused rather
// than held.
inline constexpr int64_t kMaxAudioAheadBytes = int64_t{64} << 20;

// Why a video cannot be used, in one line starting with a lowercase word so
// that it can follow the file's name: "cut short: ...".
struct VideoError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct VideoLimits {
    int64_t MaxPixels = kMaxPicturePixels;  // of a stored frame, from the header and of every frame decoded
    int64_t MaxFrames = kMaxVideoFrames;
    int64_t MaxAudioAhead = kMaxAudioAheadBytes;  // bytes of audio waiting in the hand-over (audio_queue.h)
};

}  // namespace ondel
