#include "render/pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "animation/pace.h"

namespace ondel {
namespace {

// Ends a thread's part of the run once the queue has stopped.
struct Stopped {};

// The frames of a run on their way from the source to the writer, in a ring
// of slots: a frame is decoded into a slot's source buffer (when the source
// decodes), stepped from there or from the source's one picture into the
// slot's frame buffer, encoded and written, each stage on a thread of its
// own.
class FrameQueue {
public:
    FrameQueue(FrameSource& source, int32_t W, int32_t H, FrameWriter& writer)
        : source_(source),
          W_(W),
          H_(H),
          writer_(writer),
          encoders_(std::max(writer.EncodeThreads(), 0)),
          decoding_(source.Decodes()),
          slots_(static_cast<size_t>(
              QueueSlots(encoders_, (decoding_ ? 8 : 4) * int64_t{W} * H, decoding_))) {
        if (!ValidRippleSize(W, H)) return;  // the step refuses it
        const size_t pixels = static_cast<size_t>(W) * static_cast<size_t>(H);
        if (!decoding_ && source.Picture().size() != pixels)
            throw std::invalid_argument("RenderFrames: the picture is not of the run's size");
        for (Slot& slot : slots_) {
            slot.pixels.assign(pixels, 0);
            if (decoding_) slot.source.assign(pixels, 0);
        }
    }

    RunStats Run(const StreamSettings& settings, const std::function<void(int64_t)>& written) {
        StreamRipples ripples(settings);
        RunStats stats;
        stats.Water = {ripples.WaterScale(), ripples.Rule(), ripples.Light()};
        std::vector<std::thread> threads;
        try {
            if (decoding_) threads.emplace_back([&] { Guarded([&] { DecodeAll(); }); });
            threads.emplace_back([&] { Guarded([&] { StepAll(ripples, stats); }); });
            for (int i = 0; i < encoders_; ++i) threads.emplace_back([&] { Guarded([&] { EncodeAll(); }); });
            WriteInOrder(written);
        } catch (...) {
            Fail(std::current_exception());
        }
        for (std::thread& t : threads) t.join();
        if (error_) std::rethrow_exception(error_);
        writer_.Finish();
        stats.Frames = total_;
        return stats;
    }

private:
    enum class State { Free, Decoded, Filled, Encoding, Encoded };
    struct Slot {
        State state = State::Free;
        int64_t frame = 0;
        int64_t micros = 0;           // the frame's time
        std::vector<int32_t> source;  // the frame as decoded, when the source decodes
        std::vector<int32_t> pixels;  // the frame stepped
        std::vector<unsigned char> encoded;
    };

    Slot& SlotOf(int64_t frame) { return slots_[static_cast<size_t>(frame - 1) % slots_.size()]; }
    Frame FrameIn(const Slot& slot) const { return {W_, H_, slot.pixels}; }

    // Waits for `frame`'s slot to reach `state`; false when the run ends before that frame.
    bool AwaitFrame(int64_t frame, State state) {
        Slot& slot = SlotOf(frame);
        std::unique_lock held(lock_);
        Await(held, [&] { return frame > total_ || (slot.frame == frame && slot.state == state); });
        return frame <= total_;
    }

    // The first failure is kept; every thread then stops at its next wait.
    void Fail(std::exception_ptr error) {
        const std::lock_guard held(lock_);
        if (!error_) error_ = error;
        changed_.notify_all();
    }

    template <typename Body>
    void Guarded(Body body) {
        try {
            body();
        } catch (const Stopped&) {
        } catch (...) {
            Fail(std::current_exception());
        }
    }

    // Waits until `ready`, holding the lock; throws Stopped after a failure.
    template <typename Ready>
    void Await(std::unique_lock<std::mutex>& held, Ready ready) {
        changed_.wait(held, [&] { return error_ || ready(); });
        if (error_) throw Stopped{};
    }

    void SetState(Slot& slot, State state) {
        const std::lock_guard held(lock_);
        slot.state = state;
        changed_.notify_all();
    }

    // The source's next frame into `frame`'s slot once it is free: its time,
    // and its pixels when the source decodes. False after the last, when
    // the run's length is known.
    bool TakeFrame(int64_t frame) {
        Slot& slot = SlotOf(frame);
        {
            std::unique_lock held(lock_);
            Await(held, [&] { return slot.state == State::Free; });
        }
        // A free slot's buffers are touched by this thread alone; its frame
        // number, which the others' waits read, under the lock.
        const bool more = source_.Next(slot.source, slot.micros);
        const std::lock_guard held(lock_);
        if (more) {
            slot.frame = frame;
        } else {
            total_ = frame - 1;
            changed_.notify_all();
        }
        return more;
    }

    // On the decoding thread: each frame of the source into a free slot,
    // until the source ends.
    void DecodeAll() {
        for (int64_t frame = 1; TakeFrame(frame); ++frame) SetState(SlotOf(frame), State::Decoded);
    }

    // On the step's thread: each frame stepped at its time into its slot,
    // from the frame decoded there or from the source's one picture.
    void StepAll(StreamRipples& ripples, RunStats& stats) {
        using Clock = std::chrono::steady_clock;
        const ptrdiff_t stride = 4 * ptrdiff_t{W_};
        for (int64_t frame = 1; decoding_ ? AwaitFrame(frame, State::Decoded) : TakeFrame(frame); ++frame) {
            Slot& slot = SlotOf(frame);
            const int32_t* source = decoding_ ? slot.source.data() : source_.Picture().data();
            const auto t0 = Clock::now();
            ripples.Step({source, W_, H_, stride, RowOrder::BottomFirst},
                         {slot.pixels.data(), W_, H_, stride, RowOrder::BottomFirst}, slot.micros);
            stats.StepTime += Clock::now() - t0;
            SetState(slot, State::Filled);
        }
    }

    // On each encoding thread: the frames not yet taken, in order.
    void EncodeAll() {
        for (;;) {
            std::unique_lock held(lock_);
            Await(held, [&] {
                if (nextToEncode_ > total_) return true;
                const Slot& slot = SlotOf(nextToEncode_);
                return slot.frame == nextToEncode_ && slot.state == State::Filled;
            });
            if (nextToEncode_ > total_) return;
            Slot& slot = SlotOf(nextToEncode_++);
            slot.state = State::Encoding;
            held.unlock();
            writer_.Encode(FrameIn(slot), slot.encoded);
            SetState(slot, State::Encoded);
        }
    }

    // On the calling thread: every frame in order, then the slot back.
    void WriteInOrder(const std::function<void(int64_t)>& written) {
        const State ready = encoders_ > 0 ? State::Encoded : State::Filled;
        std::vector<unsigned char> encoded;  // when this thread encodes
        for (int64_t frame = 1; AwaitFrame(frame, ready); ++frame) {
            Slot& slot = SlotOf(frame);
            if (encoders_ == 0) writer_.Encode(FrameIn(slot), encoded);
            writer_.Write(frame, slot.micros, encoders_ > 0 ? slot.encoded : encoded);
            SetState(slot, State::Free);
            if (written) written(frame);
        }
    }

    FrameSource& source_;
    const int32_t W_, H_;
    FrameWriter& writer_;
    const int encoders_;
    const bool decoding_;
    std::vector<Slot> slots_;
    std::mutex lock_;
    std::condition_variable changed_;
    // The frames of the run: as many as there may be until the source ends.
    int64_t total_ = std::numeric_limits<int64_t>::max();
    int64_t nextToEncode_ = 1;
    std::exception_ptr error_;
};

}  // namespace

StillFrames::StillFrames(std::vector<int32_t> picture, int64_t frames) : picture_(std::move(picture)), frames_(frames) {}

bool StillFrames::Next(std::span<int32_t>, int64_t& micros) {
    if (next_ >= frames_) return false;
    micros = next_++ * FrameMicros();
    return true;
}

int64_t StillFrames::FrameMicros() { return kFrameTickMicros; }

int QueueSlots(int encodeThreads, int64_t slotBytes, bool decoding) {
    const int64_t wanted = encodeThreads + (decoding ? 4 : 3);
    const int64_t fit = slotBytes > 0 ? kQueueBytes / slotBytes : wanted;
    return static_cast<int>(std::max<int64_t>(std::min(wanted, fit), 2));
}

RunStats RenderFrames(FrameSource& source, const StreamSettings& settings, FrameWriter& writer,
                      const std::function<void(int64_t frame)>& written) {
    return FrameQueue(source, settings.Width, settings.Height, writer).Run(settings, written);
}

}  // namespace ondel
