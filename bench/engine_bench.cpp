// Frame step, each step kernel and drop burst against a memory floor: the
// cost of merely touching a frame's bytes (one block copy of the picture, one
// read and one write pass over both height pages). The frame step on several
// threads against the same floor on as many threads. The step over a video's
// frames against the step over the engine's buffers with its copies.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ondel/ripple.h"
#include "rippling_field.h"

namespace {

using ondel::RippleState;
using ondel::bench::Rain;
using ondel::bench::RipplingField;

void SetFrameCounters(benchmark::State& state, int32_t w, int32_t h) {
    const int64_t cells = int64_t{w} * h;
    state.SetBytesProcessed(state.iterations() * cells * (4 + 4 + 2 * 4 * 2));
    state.counters["px"] = static_cast<double>(cells);
}

// One frame step per iteration on the rippling field. The drops between
// steps keep the field as rippled as in the window (without them it calms
// within a few hundred steps); they are not timed. The step is timed by
// hand with the monotonic clock, which costs no system call: pausing the
// benchmark's own timers does, and with page-table isolation every system
// call also empties the TLB, which made each step start cold. A pause
// between steps, also untimed, lets threads fall asleep as they do between
// the window's frame ticks.
//
// `step` gets the state; its frame must be in OutPixels afterwards, or, for
// a step over outside frames, `moved` tells the share of displaced pixels.
template <class Step>
void RunSteps(benchmark::State& state, int32_t w, int32_t h, Step&& step,
              std::chrono::milliseconds pause = std::chrono::milliseconds(0),
              const std::function<double()>& moved = {}, int32_t scale = 1) {
    RippleState s = RipplingField(w, h, scale);
    Rain rain(s.FieldWidth, s.FieldHeight, 2);
    for (auto _ : state) {
        rain.Fall(s);
        const auto start = std::chrono::steady_clock::now();
        step(s);
        benchmark::DoNotOptimize(s.OutPixels.data());
        benchmark::ClobberMemory();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    SetFrameCounters(state, w, h);
    if (moved) {
        state.counters["moved"] = moved();
        return;
    }
    size_t count = 0;
    for (size_t i = 0; i < s.OutPixels.size(); ++i) count += s.OutPixels[i] != s.SrcPixels[i];
    state.counters["moved"] = static_cast<double>(count) / static_cast<double>(s.OutPixels.size());
}

int32_t Width(const benchmark::State& state) { return static_cast<int32_t>(state.range(0)); }
int32_t Height(const benchmark::State& state) { return static_cast<int32_t>(state.range(1)); }

void BM_StepFrame(benchmark::State& state) {
    RunSteps(state, Width(state), Height(state), [](RippleState& s) { ondel::StepFrame(s); });
}

// A video frame's pixels, top row first without gaps, as a decoder or a
// GStreamer buffer holds them: the rippling field's picture upside down.
struct VideoFrames {
    VideoFrames(int32_t w, int32_t h) : width(w), height(h), source(RipplingField(w, h).SrcPixels), frame(source.size()) {
        for (int32_t y = 0; y < h / 2; ++y) {
            std::swap_ranges(Row(source, y), Row(source, y) + w, Row(source, h - 1 - y));
        }
    }
    int32_t* Row(std::vector<int32_t>& pixels, int32_t y) const {
        return pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(width);
    }
    ondel::ConstFrameView In() const { return {source.data(), width, height, 4 * ptrdiff_t{width}, ondel::RowOrder::TopFirst}; }
    ondel::FrameView Out() { return {frame.data(), width, height, 4 * ptrdiff_t{width}, ondel::RowOrder::TopFirst}; }
    double Moved() const {
        size_t count = 0;
        for (size_t i = 0; i < frame.size(); ++i) count += frame[i] != source[i];
        return static_cast<double>(count) / static_cast<double>(frame.size());
    }

    int32_t width, height;
    std::vector<int32_t> source, frame;
};

// The step over a video's frames, as BM_StepOverFrames/<threads>/<W>/<H>:
// the source read from one top-first frame and the refracted frame written
// into another, by StepFrame (0 threads) or FrameStepper.
void BM_StepOverFrames(benchmark::State& state) {
    const auto threads = static_cast<unsigned>(state.range(0));
    const int32_t w = static_cast<int32_t>(state.range(1)), h = static_cast<int32_t>(state.range(2));
    VideoFrames video(w, h);
    const auto moved = [&] { return video.Moved(); };
    if (threads == 0) {
        RunSteps(state, w, h, [&](RippleState& s) { ondel::StepFrame(s, video.In(), video.Out()); }, {}, moved);
    } else {
        ondel::FrameStepper stepper(threads);
        RunSteps(state, w, h, [&](RippleState& s) { stepper.Step(s, video.In(), video.Out()); }, {}, moved);
    }
}

// The same with the engine's own buffers, as BM_StepWithCopies/<threads>/<W>/<H>:
// the video frame flipped into a bottom-first picture, taken in by
// LoadSourceImage, stepped, and OutPixels flipped into the video frame.
void BM_StepWithCopies(benchmark::State& state) {
    const auto threads = static_cast<unsigned>(state.range(0));
    const int32_t w = static_cast<int32_t>(state.range(1)), h = static_cast<int32_t>(state.range(2));
    VideoFrames video(w, h);
    std::vector<int32_t> picture(video.source.size());
    const size_t rowBytes = sizeof(int32_t) * static_cast<size_t>(w);
    std::optional<ondel::FrameStepper> stepper;
    if (threads > 0) stepper.emplace(threads);
    RunSteps(
        state, w, h,
        [&](RippleState& s) {
            for (int32_t y = 0; y < h; ++y) std::memcpy(video.Row(picture, y), video.Row(video.source, h - 1 - y), rowBytes);
            ondel::LoadSourceImage(s, picture);
            if (stepper) {
                stepper->Step(s);
            } else {
                ondel::StepFrame(s);
            }
            for (int32_t y = 0; y < h; ++y) std::memcpy(video.Row(video.frame, y), video.Row(s.OutPixels, h - 1 - y), rowBytes);
        },
        {}, [&] { return video.Moved(); });
}

// The step over a video's frames and the step over the engine's buffers on
// two copies of the same water, taking turns frame by frame, as
// BM_OverFramesAgainstStep/<threads>/<W>/<H>: whatever else slows the
// machine slows both, so the ratio of their times, `x_step`, holds steadier
// than the two benchmarks' own figures. Timed: the step over frames.
void BM_OverFramesAgainstStep(benchmark::State& state) {
    const auto threads = static_cast<unsigned>(state.range(0));
    const int32_t w = static_cast<int32_t>(state.range(1)), h = static_cast<int32_t>(state.range(2));
    VideoFrames video(w, h);
    RippleState plain = RipplingField(w, h), over = plain;
    Rain plainRain(w, h, 2), overRain(w, h, 2);
    std::optional<ondel::FrameStepper> stepper;
    if (threads > 0) stepper.emplace(threads);
    using Clock = std::chrono::steady_clock;
    Clock::duration plainTime{}, overTime{};
    for (auto _ : state) {
        plainRain.Fall(plain);
        auto start = Clock::now();
        if (stepper) {
            stepper->Step(plain);
        } else {
            ondel::StepFrame(plain);
        }
        benchmark::ClobberMemory();
        plainTime += Clock::now() - start;

        overRain.Fall(over);
        start = Clock::now();
        if (stepper) {
            stepper->Step(over, video.In(), video.Out());
        } else {
            ondel::StepFrame(over, video.In(), video.Out());
        }
        benchmark::ClobberMemory();
        const auto took = Clock::now() - start;
        overTime += took;
        state.SetIterationTime(std::chrono::duration<double>(took).count());
    }
    SetFrameCounters(state, w, h);
    state.counters["x_step"] = std::chrono::duration<double>(overTime) / std::chrono::duration<double>(plainTime);
}

// Each kernel the processor runs, as BM_Kernel/<name>.
void BM_Kernel(benchmark::State& state, ondel::StepKernel kernel) {
    RunSteps(state, Width(state), Height(state), kernel.step);
}

// FrameStepper, as BM_Stepper/<threads>/<W>/<H>.
void BM_Stepper(benchmark::State& state) {
    ondel::FrameStepper stepper(static_cast<unsigned>(state.range(0)));
    RunSteps(state, static_cast<int32_t>(state.range(1)), static_cast<int32_t>(state.range(2)),
             [&](RippleState& s) { stepper.Step(s); });
}

// The window's step, at its size and pace: a step every 50 ms with the
// threads asleep in between, by StepFrame (0 threads) or FrameStepper, as
// BM_WindowStep/<threads>.
void BM_WindowStep(benchmark::State& state) {
    const auto threads = static_cast<unsigned>(state.range(0));
    const std::chrono::milliseconds frameTick(50);
    if (threads == 0) {
        RunSteps(state, 538, 402, [](RippleState& s) { ondel::StepFrame(s); }, frameTick);
    } else {
        ondel::FrameStepper stepper(threads);
        RunSteps(state, 538, 402, [&](RippleState& s) { stepper.Step(s); }, frameTick);
    }
}

// The memory floor's passes over the rows [r0, r1) of the frame and the
// columns [c0, c1) of the height field.
void TouchFrame(RippleState& s, size_t r0, size_t r1, size_t c0, size_t c1) {
    const size_t W = static_cast<size_t>(s.ImgWidth), stride = static_cast<size_t>(s.ColStride);
    std::memcpy(s.OutPixels.data() + r0 * W, s.SrcPixels.data() + r0 * W, (r1 - r0) * W * sizeof(int32_t));
    int32_t* heights = s.Heights.data();
    for (size_t i = c0 * stride; i < c1 * stride; ++i) heights[i] ^= 1;
    benchmark::DoNotOptimize(heights);
}

void BM_MemoryFloor(benchmark::State& state) {
    const int32_t w = Width(state), h = Height(state);
    RippleState s = RipplingField(w, h);
    for (auto _ : state) {
        TouchFrame(s, 0, static_cast<size_t>(h), 0, static_cast<size_t>(w));
        benchmark::ClobberMemory();
    }
    SetFrameCounters(state, w, h);
}

// Runs a job on a number of threads at once, the caller's among them, and
// returns when all are done; the others sleep in between, as FrameStepper's.
class Crew {
public:
    explicit Crew(unsigned threads) : threads_(threads) {
        for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this, i] { Work(i); });
    }
    ~Crew() {
        stopping_ = true;
        generation_.fetch_add(1, std::memory_order_release);
        generation_.notify_all();
        for (std::thread& t : workers_) t.join();
    }

    void Run(const std::function<void(unsigned index, unsigned count)>& job) {
        job_ = &job;
        running_.store(threads_ - 1, std::memory_order_relaxed);
        generation_.fetch_add(1, std::memory_order_release);
        generation_.notify_all();
        job(0, threads_);
        for (unsigned left = running_.load(std::memory_order_acquire); left != 0;
             left = running_.load(std::memory_order_acquire)) {
            running_.wait(left, std::memory_order_acquire);
        }
    }

private:
    void Work(unsigned index) {
        for (uint32_t seen = 0;;) {
            generation_.wait(seen, std::memory_order_acquire);
            seen = generation_.load(std::memory_order_acquire);
            if (stopping_) return;
            (*job_)(index, threads_);
            if (running_.fetch_sub(1, std::memory_order_acq_rel) == 1) running_.notify_one();
        }
    }

    const unsigned threads_;
    std::vector<std::thread> workers_;
    const std::function<void(unsigned, unsigned)>* job_ = nullptr;
    bool stopping_ = false;
    std::atomic<uint32_t> generation_{0};
    std::atomic<unsigned> running_{0};
};

// The threads FrameStepper takes by default: one per processor.
unsigned Processors() { return ondel::FrameStepper(0).Threads(); }

// The same bytes as the memory floor, shared out among one thread per
// processor: rows of the frame and columns of the height field.
void BM_MemoryFloorAllCores(benchmark::State& state) {
    const int32_t w = Width(state), h = Height(state);
    RippleState s = RipplingField(w, h);
    Crew crew(Processors());
    const std::function<void(unsigned, unsigned)> touch = [&](unsigned i, unsigned n) {
        const auto part = [](size_t size, unsigned k, unsigned parts) { return size * k / parts; };
        TouchFrame(s, part(static_cast<size_t>(h), i, n), part(static_cast<size_t>(h), i + 1, n),
                   part(static_cast<size_t>(w), i, n), part(static_cast<size_t>(w), i + 1, n));
    };
    for (auto _ : state) {
        crew.Run(touch);
        benchmark::ClobberMemory();
    }
    SetFrameCounters(state, w, h);
    state.counters["threads"] = static_cast<double>(Processors());
}

// The step with water at its own resolution, as BM_WaterScale/<threads>/<scale>/<W>/<H>:
// StepFrame (0 threads) or FrameStepper. The bytes are the frame's (one
// read, one write) and the field's heights (both pages, read and written).
void BM_WaterScale(benchmark::State& state) {
    const auto threads = static_cast<unsigned>(state.range(0));
    const auto scale = static_cast<int32_t>(state.range(1));
    const int32_t w = static_cast<int32_t>(state.range(2)), h = static_cast<int32_t>(state.range(3));
    std::optional<ondel::FrameStepper> stepper;
    if (threads > 0) stepper.emplace(threads);
    RunSteps(
        state, w, h,
        [&](RippleState& s) {
            if (stepper) {
                stepper->Step(s);
            } else {
                ondel::StepFrame(s);
            }
        },
        {}, {}, scale);
    const int64_t pixels = int64_t{w} * h;
    const int64_t cells = int64_t{ondel::FieldCells(w, scale)} * ondel::FieldCells(h, scale);
    state.SetBytesProcessed(state.iterations() * (pixels * (4 + 4) + cells * 2 * 4 * 2));
    state.counters["cells"] = static_cast<double>(cells);
}

void BM_DropBurst(benchmark::State& state) {
    RippleState s = RipplingField(538, 402);
    ondel::SystemRandom rng(3);
    ondel::InitDrops(s, rng);
    for (auto _ : state) {
        ondel::DropBurst(s, rng);
        benchmark::ClobberMemory();
    }
}

void FrameSizes(benchmark::internal::Benchmark* b) {
    b->Args({538, 402})->Args({1920, 1080})->Args({3840, 2160});
    b->Unit(benchmark::kMicrosecond);
}

void StepSizes(benchmark::internal::Benchmark* b) { b->Apply(FrameSizes)->UseManualTime(); }

BENCHMARK(BM_StepFrame)->Apply(StepSizes);
BENCHMARK(BM_MemoryFloor)->Apply(FrameSizes);
BENCHMARK(BM_MemoryFloorAllCores)->Apply(FrameSizes);
BENCHMARK(BM_DropBurst)->Unit(benchmark::kMicrosecond);

// Moving pictures: the step over outside frames against the step with the
// copies it saves, on one thread (StepFrame) and on two.
void VideoSizes(benchmark::internal::Benchmark* b) {
    for (int64_t threads : {0, 2}) {
        for (const auto& size : {std::pair{1920, 1080}, std::pair{3840, 2160}}) b->Args({threads, size.first, size.second});
    }
    b->Unit(benchmark::kMicrosecond)->UseManualTime();
}
BENCHMARK(BM_StepOverFrames)->Apply(VideoSizes);

// Water at scales 1 to 4 at the video sizes, on one thread and on two.
void WaterScales(benchmark::internal::Benchmark* b) {
    for (int64_t threads : {0, 2}) {
        for (int64_t scale : {1, 2, 3, 4}) {
            for (const auto& size : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
                b->Args({threads, scale, size.first, size.second});
            }
        }
    }
    b->Unit(benchmark::kMicrosecond)->UseManualTime();
}
BENCHMARK(BM_WaterScale)->Apply(WaterScales);
BENCHMARK(BM_StepWithCopies)->Apply(VideoSizes);
BENCHMARK(BM_OverFramesAgainstStep)->Apply(VideoSizes);

// The stepper at 1, 2, 4 and 8 threads, as many as there are processors.
[[maybe_unused]] const bool kStepperRegistered = [] {
    const unsigned processors = Processors();
    std::string counts, skipped;
    for (unsigned threads : {1u, 2u, 4u, 8u}) {
        std::string& list = threads <= processors ? counts : skipped;
        list += (list.empty() ? "" : ", ") + std::to_string(threads);
        if (threads > processors) continue;
        auto* b = benchmark::RegisterBenchmark("BM_Stepper", BM_Stepper);
        for (const auto& size : {std::pair{538, 402}, std::pair{1920, 1080}, std::pair{3840, 2160}}) {
            b->Args({threads, size.first, size.second});
        }
        b->Unit(benchmark::kMicrosecond)->UseManualTime();
        benchmark::RegisterBenchmark("BM_WindowStep", BM_WindowStep)
            ->Arg(threads == 1 ? 0 : threads)  // StepFrame in place of one thread
            ->Iterations(60)
            ->Unit(benchmark::kMicrosecond)
            ->UseManualTime();
    }
    benchmark::AddCustomContext("stepper threads", counts + (skipped.empty() ? "" : " (not " + skipped + ": " +
                                                                                   std::to_string(processors) +
                                                                                   " processors)"));
    return true;
}();

[[maybe_unused]] const bool kKernelsRegistered = [] {
    for (const ondel::StepKernel& k : ondel::StepKernels()) {
        benchmark::RegisterBenchmark((std::string("BM_Kernel/") + k.name).c_str(), BM_Kernel, k)->Apply(StepSizes);
    }
    return true;
}();

}  // namespace
