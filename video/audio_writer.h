// The audio of a video output: a stream for each of the input's audio
// streams, whose packets come from the hand-over queue (video/audio_queue.h)
// as the frames are written, copied as they are where the container takes
// their codec, else decoded, resampled and encoded again. Private to video/.
#pragma once

extern "C" {
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
}

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "video/audio_queue.h"

namespace ondel {

// What a container takes for audio it does not take as it is.
struct AudioEncoding {
    const char* Encoder;    // FFmpeg's name; nullptr: the container holds no audio
    std::string_view Name;  // for messages: "AAC"
    std::string_view What;  // the container, for messages: "WebM video (VP9)"
};

class AudioWriter {
public:
    // Adds the streams to `format`, before its header is written, and takes
    // the queue's audio (AudioQueue::Accept) if the container holds any.
    // Tells which streams are copied, which encoded again, or that the
    // audio is left out. Throws VideoWriteError.
    AudioWriter(AVFormatContext* format, AudioQueue& queue, const AudioEncoding& encoding,
                const std::function<void(const std::string&)>& tell);
    ~AudioWriter();
    AudioWriter(const AudioWriter&) = delete;
    AudioWriter& operator=(const AudioWriter&) = delete;

    // The audio read before frame `frame` was handed out, into the file.
    void WriteBefore(int64_t frame);

    // After the last frame: the rest of the audio, and the encoders drained.
    void Finish();

private:
    struct Track;
    void Copy(Track& track, AVPacket* packet);
    void Decode(Track& track, const AVPacket* packet);
    void Resample(Track& track, const AVFrame* in);
    void Encode(Track& track, bool last);
    void Send(Track& track, const AVFrame* frame);

    AVFormatContext* format_;
    AudioQueue& queue_;
    AVPacket* packet_ = nullptr;  // an encoded packet on its way to the file
    std::vector<std::unique_ptr<Track>> tracks_;
};

}  // namespace ondel
