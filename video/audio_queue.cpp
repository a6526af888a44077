/*
 * Hands audio packets from a reader to a writer under one lock, each tagged with a frame number
 * and a byte count, within a byte budget set at construction. Take releases packets in push order,
 * and only those before a given frame.
 */
#include "audio_packets.h"

#include <utility>

namespace ondel {

void AudioPacketFree::operator()(AudioPacket* packet) const { delete packet; }
void AudioStreamFree::operator()(AudioStream* stream) const { delete stream; }

AudioQueue::AudioQueue(int64_t maxBytes) : maxBytes_(maxBytes) {}

void AudioQueue::Describe(std::vector<AudioStreamPtr> streams) { streams_ = std::move(streams); }

void AudioQueue::Accept() {
    const std::lock_guard held(lock_);
    accepted_ = true;
}

bool AudioQueue::Accepted() const {
    const std::lock_guard held(lock_);
    return accepted_;
}

bool AudioQueue::Push(int64_t frames, AudioPacketPtr packet, int64_t bytes) {
    const std::lock_guard held(lock_);
    // A packet that would pass the budget is refused whole: with a max of 100 and 80 held, 30 more
    // returns false.
    if (bytes_ + bytes > maxBytes_) return false;
    bytes_ += bytes;
    waiting_.push_back({frames, bytes, std::move(packet)});
    return true;
}

AudioPacketPtr AudioQueue::Take(int64_t frame) {
    const std::lock_guard held(lock_);
    // Only the front is checked: Take(5) with the front at frame 5 gives nullptr, even if later
    // entries are lower.
    if (waiting_.empty() || waiting_.front().frames >= frame) return nullptr;
    Waiting oldest = std::move(waiting_.front());
    waiting_.pop_front();
    bytes_ -= oldest.bytes;
    return std::move(oldest.packet);
}

void AudioQueue::Clear() {
    const std::lock_guard held(lock_);
    waiting_.clear();
    bytes_ = 0;
}

}  // namespace ondel
