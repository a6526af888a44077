#include "render/pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace ondel {
namespace {

// Ends the animation thread's run once the queue has stopped.
struct Stopped {};

class FrameQueue {
public:
    FrameQueue(const RunSettings& settings, FrameWriter& writer)
        : settings_(settings),
          writer_(writer),
          encoders_(std::max(writer.EncodeThreads(), 0)),
          slots_(static_cast<size_t>(QueueSlots(encoders_, 4 * int64_t{settings.Width} * settings.Height))) {
        if (!ValidRippleSize(settings.Width, settings.Height)) return;  // the run refuses it
        const size_t pixels = static_cast<size_t>(settings.Width) * static_cast<size_t>(settings.Height);
        for (Slot& slot : slots_) slot.pixels.assign(pixels, 0);
    }

    RunStats Run(const std::function<void(int64_t)>& written) {
        std::vector<std::thread> threads;
        RunStats stats;
        try {
            threads.emplace_back([&] {
                Guarded([&] {
                    stats = RunAnimation(settings_, [&](int64_t frame, RippleState& s) { Fill(frame, s); });
                });
            });
            for (int i = 0; i < encoders_; ++i) threads.emplace_back([&] { Guarded([&] { EncodeAll(); }); });
            WriteInOrder(written);
        } catch (...) {
            Fail(std::current_exception());
        }
        for (std::thread& t : threads) t.join();
        if (error_) std::rethrow_exception(error_);
        writer_.Finish();
        return stats;
    }

private:
    enum class State { Free, Filled, Encoding, Encoded };
    struct Slot {
        State state = State::Free;
        int64_t frame = 0;
        std::vector<int32_t> pixels;
        std::vector<unsigned char> encoded;
    };

    Slot& SlotOf(int64_t frame) { return slots_[static_cast<size_t>(frame - 1) % slots_.size()]; }
    Frame FrameIn(const Slot& slot) const { return {settings_.Width, settings_.Height, slot.pixels}; }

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
        SetState(slot, State::Filled);
    }

    // On each encoding thread: the frames not yet taken, in order.
    void EncodeAll() {
        for (;;) {
            std::unique_lock held(lock_);
            Await(held, [&] {
                if (nextToEncode_ > settings_.Frames) return true;
                const Slot& slot = SlotOf(nextToEncode_);
                return slot.frame == nextToEncode_ && slot.state == State::Filled;
            });
            if (nextToEncode_ > settings_.Frames) return;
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
        for (int64_t frame = 1; frame <= settings_.Frames; ++frame) {
            Slot& slot = SlotOf(frame);
            {
                std::unique_lock held(lock_);
                Await(held, [&] { return slot.frame == frame && slot.state == ready; });
            }
            if (encoders_ == 0) writer_.Encode(FrameIn(slot), encoded);
            writer_.Write(frame, encoders_ > 0 ? slot.encoded : encoded);
            SetState(slot, State::Free);
            if (written) written(frame);
        }
    }

    const RunSettings& settings_;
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

RunStats RenderFrames(const RunSettings& settings, FrameWriter& writer,
                      const std::function<void(int64_t frame)>& written) {
    return FrameQueue(settings, writer).Run(written);
}

}  // namespace ondel
