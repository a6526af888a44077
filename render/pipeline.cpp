#include "render/pipeline.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "animation/pace.h"

namespace ondel {
namespace {

// Ends the animation thread's run once the queue has stopped.
struct Stopped {};


// The frames of a run on their way from the stepping to the writer, in a
// ring of slots: a still picture's run steps into a slot's buffer by
// swapping; a video's frame is decoded into a slot's source buffer, stepped
// from there into its frame buffer, encoded and written, each stage on a
// thread of its own.
class FrameQueue {
public:
    // `sourced`: the slots hold a source buffer for frames from a video.
    FrameQueue(int32_t W, int32_t H, int64_t frames, FrameWriter& writer, bool sourced)
        : W_(W),
          H_(H),
          total_(frames),
          writer_(writer),
          encoders_(std::max(writer.EncodeThreads(), 0)),
          slots_(static_cast<size_t>(sourced ? VideoQueueSlots(encoders_, int64_t{W} * H)
                                             : QueueSlots(encoders_, 4 * int64_t{W} * H))) {
        if (!ValidRippleSize(W, H)) return;  // the run refuses it
        const size_t pixels = static_cast<size_t>(W) * static_cast<size_t>(H);
        for (Slot& slot : slots_) {
            slot.pixels.assign(pixels, 0);
            if (sourced) slot.source.assign(pixels, 0);
        }
    }

    // A still picture's run: RunAnimation on a thread of its own.
    RunStats RunStill(const RunSettings& settings, const std::function<void(int64_t)>& written) {
        RunStats stats;
        Run({[&] {
                 stats = RunAnimation(settings, [&](int64_t frame, RippleState& s) { Fill(frame, s); });
             }},
            written);
        return stats;
    }

    // A video's run: decoding on one thread, the water on another.
    RunStats RunVideo(VideoReader& reader, const StreamSettings& settings, const std::function<void(int64_t)>& written) {
        StreamRipples ripples(settings);
        RunStats stats;
        Run({[&] { DecodeAll(reader); }, [&] { StepAll(ripples, stats); }}, written);
        stats.Frames = Total();
        return stats;
    }

private:
    void Run(const std::vector<std::function<void()>>& producers, const std::function<void(int64_t)>& written) {
        std::vector<std::thread> threads;
        try {
            for (size_t i = 0; i < producers.size(); ++i) threads.emplace_back([&, i] { Guarded(producers[i]); });
            for (int i = 0; i < encoders_; ++i) threads.emplace_back([&] { Guarded([&] { EncodeAll(); }); });
            WriteInOrder(written);
        } catch (...) {
            Fail(std::current_exception());
        }
        for (std::thread& t : threads) t.join();
        if (error_) std::rethrow_exception(error_);
        writer_.Finish();
    }

    enum class State { Free, Decoded, Filled, Encoding, Encoded };
    struct Slot {
        State state = State::Free;
        int64_t frame = 0;
        int64_t micros = 0;  // the frame's time
        std::vector<int32_t> source;  // a video's frame as decoded
        std::vector<int32_t> pixels;
        std::vector<unsigned char> encoded;
    };

    Slot& SlotOf(int64_t frame) { return slots_[static_cast<size_t>(frame - 1) % slots_.size()]; }
    Frame FrameIn(const Slot& slot) const { return {W_, H_, slot.pixels}; }

    // The frames of the run, once known: a video's when its last is decoded.
    int64_t Total() {
        const std::lock_guard held(lock_);
        return total_;
    }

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

    // On the animation's thread: the frame into the next slot.
    void Fill(int64_t frame, RippleState& s) {
        Slot& slot = SlotOf(frame);
        std::unique_lock held(lock_);
        Await(held, [&] { return slot.state == State::Free; });
        held.unlock();
        // A free slot is touched by this thread alone. The frame changes
        // places with the slot's buffer of the same size, which the next
        // step overwrites whole: no copy.
        slot.pixels.swap(s.OutPixels);
        slot.frame = frame;
        slot.micros = (frame - 1) * kFrameTickMicros;  // a still picture's frames are a frame tick apart
        SetState(slot, State::Filled);
    }

    // On the decoding thread: each frame of the video into a free slot's
    // source, until the video ends; then the run's length is known.
    void DecodeAll(VideoReader& reader) {
        for (int64_t frame = 1;; ++frame) {
            Slot& slot = SlotOf(frame);
            {
                std::unique_lock held(lock_);
                Await(held, [&] { return slot.state == State::Free; });
            }
            if (!reader.Next(slot.source, slot.micros)) {
                const std::lock_guard held(lock_);
                total_ = frame - 1;
                changed_.notify_all();
                return;
            }
            slot.frame = frame;
            SetState(slot, State::Decoded);
        }
    }

    // On the water's thread: each decoded frame stepped into its slot.
    void StepAll(StreamRipples& ripples, RunStats& stats) {
        using Clock = std::chrono::steady_clock;
        const ptrdiff_t stride = 4 * ptrdiff_t{W_};
        for (int64_t frame = 1; AwaitFrame(frame, State::Decoded); ++frame) {
            Slot& slot = SlotOf(frame);
            const auto t0 = Clock::now();
            ripples.Step({slot.source.data(), W_, H_, stride, RowOrder::BottomFirst},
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

    const int32_t W_, H_;
    int64_t total_;  // frames of the run; of a video, as many as there may be until it ends
    FrameWriter& writer_;
    const int encoders_;
    std::vector<Slot> slots_;
    std::mutex lock_;
    std::condition_variable changed_;
    int64_t nextToEncode_ = 1;
    std::exception_ptr error_;
};

}  // namespace

int QueueSlots(int encodeThreads, int64_t frameBytes) {
    const int64_t wanted = encodeThreads + 3;
    const int64_t fit = frameBytes > 0 ? kQueueBytes / frameBytes : wanted;
    return static_cast<int>(std::max<int64_t>(std::min(wanted, fit), 2));
}

int VideoQueueSlots(int encodeThreads, int64_t pixels) {
    // One more than a still run's, for the frame being decoded; each slot
    // holds the decoded frame and the stepped one.
    const int64_t wanted = encodeThreads + 4;
    const int64_t fit = pixels > 0 ? kQueueBytes / (8 * pixels) : wanted;
    return static_cast<int>(std::max<int64_t>(std::min(wanted, fit), 2));
}

RunStats RenderFrames(const RunSettings& settings, FrameWriter& writer,
                      const std::function<void(int64_t frame)>& written) {
    return FrameQueue(settings.Width, settings.Height, settings.Frames, writer, false).RunStill(settings, written);
}

RunStats RenderVideo(VideoReader& reader, const StreamSettings& settings, FrameWriter& writer,
                     const std::function<void(int64_t frame)>& written) {
    return FrameQueue(settings.Width, settings.Height, std::numeric_limits<int64_t>::max(), writer, true)
        .RunVideo(reader, settings, written);
}

}  // namespace ondel
