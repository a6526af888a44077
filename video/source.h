// A video's input source: its bytes read by the program itself (from a file,
// a pipe or memory) and handed to the one demuxer of its container behind
// the allowlists (allowlists.h), so that no name in a file can make FFmpeg
// open anything else; what the video stream's header says; and the checks
// of where the data ends against what the container promised. Private to
// video/.
#pragma once

extern "C" {
struct AVFormatContext;
struct AVIOContext;
struct AVPacket;
}

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "video/input.h"
#include "video/reader.h"

namespace ondel {

// A file that goes on this far without a frame (an endless pipe of nothing
// a demuxer can use) is refused rather than searched to its end.
inline constexpr int64_t kMaxBytesWithoutFrame = int64_t{256} << 20;

class InputSource {
public:
    // A file or a pipe, which the source closes; `start` holds the bytes
    // already read from it.
    InputSource(VideoContainer container, int fd, std::vector<unsigned char> start);
    // Bytes in memory, which must outlive the source.
    InputSource(VideoContainer container, std::span<const unsigned char> memory);
    ~InputSource();
    InputSource(const InputSource&) = delete;
    InputSource& operator=(const InputSource&) = delete;

    // Opens the container's demuxer and finds its streams: the first video
    // stream that is not an attached picture, and every audio stream; any
    // other is discarded. Returns FFmpeg's error code, 0 when open.
    int Open();

    VideoContainer Container() const { return container_; }
    std::string ContainerName() const;
    AVFormatContext* Format() const { return format_; }
    int VideoStream() const { return video_; }  // -1 when there is none
    const std::vector<int>& AudioStreams() const { return audio_; }

    // What the video stream's header says: its stored size, the rotation
    // and mirroring of its display matrix and the size shown, its time base,
    // average rate, frames and duration.
    void DescribeVideo(VideoInfo& info) const;

    // The next packet of any stream (av_read_frame's code).
    int Read(AVPacket* packet);
    // Whether a read met the end of the data since the header was read.
    bool HitEnd() const { return hitEnd_; }
    // Whether the data went on past kMaxBytesWithoutFrame since the last frame.
    bool TooFar() const { return tooFar_; }
    // A frame was handed out: the count of bytes without one starts again.
    void FrameHandedOut() { sinceFrame_ = 0; }

    // ---- where the data ends

    // An index that places data past the file's end: the file is cut short
    // (or, when the header's size says the file is whole, its index is
    // damaged): throws VideoError naming the video frame whose data is
    // missing. Before decoding; a pipe is told only when its data ends.
    void CheckIndex() const;

    // After the last frame, with `frames` handed out of the `promised` the
    // header counts (0: it does not say) and `packets` of video data read:
    // throws VideoError when an MP4 ended before its frames, an AVI file
    // before the frames its index lists, or a Matroska or AVI file before
    // the size its header gives. `where` says where the frames stand
    // ("after frame 3 ...").
    void CheckEnd(const std::string& where, int64_t frames, int64_t promised, int64_t packets) const;

private:
    static int ReadBytes(void* opaque, uint8_t* buffer, int size);
    static int64_t Seek(void* opaque, int64_t offset, int whence);
    int64_t Size() const;          // of a file or of memory; -1 for a pipe
    int64_t PromisedEnd() const;   // from the first bytes; -1 when they do not say

    const VideoContainer container_;
    int fd_ = -1;
    bool seekable_ = false;
    int64_t fileSize_ = -1;
    std::vector<unsigned char> start_;  // read from fd_ before the source began
    std::span<const unsigned char> memory_;
    bool inMemory_ = false;
    int64_t position_ = 0;
    bool hitEnd_ = false;
    int64_t sinceFrame_ = 0;  // bytes read since the last frame was handed out
    bool tooFar_ = false;
    unsigned char head_[64] = {};  // the file's first bytes, as FFmpeg read them
    size_t headBytes_ = 0;

    AVIOContext* io_ = nullptr;
    AVFormatContext* format_ = nullptr;
    int video_ = -1;
    std::vector<int> audio_;  // stream indices
};

}  // namespace ondel
