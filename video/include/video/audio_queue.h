// The audio hand-over between a video's reader and a video writer, which run
// on different threads: the input's audio streams as described when it was
// opened, and their packets in the order they were read, each tagged with
// the frames handed out before it, so that the writer puts each beside its
// frames. The only thing the two sides share.
//
// The packets and the streams' descriptions are FFmpeg's, so their types are
// known inside video/ alone; a caller passes the queue from the reader to the
// writer and needs nothing else of it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "video/input.h"

namespace ondel {

struct AudioPacket;  // one packet of compressed audio, as read
struct AudioStream;  // one audio stream of the input: its codec and time base
struct AudioPacketFree {
    void operator()(AudioPacket* packet) const;
};
struct AudioStreamFree {
    void operator()(AudioStream* stream) const;
};
using AudioPacketPtr = std::unique_ptr<AudioPacket, AudioPacketFree>;
using AudioStreamPtr = std::unique_ptr<AudioStream, AudioStreamFree>;

class AudioQueue {
public:
    // At most `maxBytes` of packets wait at once.
    explicit AudioQueue(int64_t maxBytes = kMaxAudioAheadBytes);
    AudioQueue(const AudioQueue&) = delete;
    AudioQueue& operator=(const AudioQueue&) = delete;

    // ---- set up before the run, on one thread

    // The reader: the input's audio streams, in the file's order.
    void Describe(std::vector<AudioStreamPtr> streams);
    const std::vector<AudioStreamPtr>& Streams() const { return streams_; }

    // The writer: it takes the audio. A queue nobody accepts is emptied and
    // gets no more: the reader leaves the audio unread.
    void Accept();
    bool Accepted() const;

    // ---- during the run

    // The reader: a packet of `bytes` read after `frames` frames were handed
    // out. False, and the packet dropped, when it would make the queue hold
    // more than its bound.
    bool Push(int64_t frames, AudioPacketPtr packet, int64_t bytes);

    // The writer: the oldest packet read before frame `frame` (1, 2, ...)
    // was handed out; nullptr when there is none.
    AudioPacketPtr Take(int64_t frame);

    // Lets go of every packet waiting (when the audio is not wanted).
    void Clear();

private:
    struct Waiting {
        int64_t frames;
        int64_t bytes;
        AudioPacketPtr packet;
    };

    const int64_t maxBytes_;
    std::vector<AudioStreamPtr> streams_;
    mutable std::mutex lock_;
    bool accepted_ = false;
    std::deque<Waiting> waiting_;
    int64_t bytes_ = 0;
};

}  // namespace ondel
