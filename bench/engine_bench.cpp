// Frame step, each step kernel and drop burst against a memory floor: the
// cost of merely touching a frame's bytes (one block copy of the picture, one
// read and one write pass over both height pages).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ondel/ripple.h"

namespace {

using ondel::RippleState;

// Drops of radius 4 at the density a 538 x 402 window sees (2.5 a burst, a
// burst per step), whatever the size.
class Rain {
public:
    Rain(int32_t w, int32_t h, uint64_t seed)
        : w_(w), h_(h), rng_(seed), perStep_(2.5 * (double(w) * h) / (538.0 * 402.0)) {}

    void Fall(RippleState& s) {
        for (owed_ += perStep_; owed_ >= 1; owed_ -= 1) {
            const ondel::DropSpec drop{ondel::RoundToLong(rng_.RandomUnit() * static_cast<float>(w_)),
                                       ondel::RoundToLong(rng_.RandomUnit() * static_cast<float>(h_)), 4,
                                       ondel::RoundToLong(rng_.RandomUnit() * 400)};
            ondel::ApplyDrop(s, drop);
        }
    }

private:
    int32_t w_, h_;
    ondel::SystemRandom rng_;
    double perStep_, owed_ = 0;
};

// A field that has been rippling for a while, as the window shows it. With
// drops falling every step the share of displaced pixels climbs for the
// first two hundred steps or so (past 25% at step 60) and then holds near
// 45%; the field is taken after 300 steps. Built once per size.
const RippleState& RipplingField(int32_t w, int32_t h) {
    static std::map<std::pair<int32_t, int32_t>, RippleState> fields;
    auto [it, added] = fields.try_emplace({w, h});
    if (added) {
        RippleState& s = it->second;
        ondel::InitRippleState(s, w, h);
        std::vector<int32_t> picture(static_cast<size_t>(w) * static_cast<size_t>(h));
        for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<int32_t>(i * 2654435761u);
        ondel::LoadSourceImage(s, picture);
        Rain rain(w, h, 1);
        for (int step = 0; step < 300; ++step) {
            rain.Fall(s);
            ondel::StepFrame(s);
        }
    }
    return it->second;
}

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
// call also empties the TLB, which made each step start cold.
void RunSteps(benchmark::State& state, void (*step)(RippleState&)) {
    const auto w = static_cast<int32_t>(state.range(0)), h = static_cast<int32_t>(state.range(1));
    RippleState s = RipplingField(w, h);
    Rain rain(w, h, 2);
    for (auto _ : state) {
        rain.Fall(s);
        const auto start = std::chrono::steady_clock::now();
        step(s);
        benchmark::DoNotOptimize(s.OutPixels.data());
        benchmark::ClobberMemory();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    SetFrameCounters(state, w, h);
    size_t moved = 0;
    for (size_t i = 0; i < s.OutPixels.size(); ++i) moved += s.OutPixels[i] != s.SrcPixels[i];
    state.counters["moved"] = static_cast<double>(moved) / static_cast<double>(s.OutPixels.size());
}

void BM_StepFrame(benchmark::State& state) { RunSteps(state, ondel::StepFrame); }

// Each kernel the processor runs, as BM_Kernel/<name>.
void BM_Kernel(benchmark::State& state, ondel::StepKernel kernel) { RunSteps(state, kernel.step); }

void BM_MemoryFloor(benchmark::State& state) {
    const auto w = static_cast<int32_t>(state.range(0)), h = static_cast<int32_t>(state.range(1));
    RippleState s = RipplingField(w, h);
    const size_t cells = s.SrcPixels.size();
    for (auto _ : state) {
        std::memcpy(s.OutPixels.data(), s.SrcPixels.data(), cells * sizeof(int32_t));
        int32_t* heights = s.Heights.data();
        for (size_t i = 0; i < 2 * cells; ++i) heights[i] ^= 1;
        benchmark::DoNotOptimize(heights);
        benchmark::ClobberMemory();
    }
    SetFrameCounters(state, w, h);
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
BENCHMARK(BM_DropBurst)->Unit(benchmark::kMicrosecond);

[[maybe_unused]] const bool kKernelsRegistered = [] {
    for (const ondel::StepKernel& k : ondel::StepKernels()) {
        benchmark::RegisterBenchmark((std::string("BM_Kernel/") + k.name).c_str(), BM_Kernel, k)->Apply(StepSizes);
    }
    return true;
}();

}  // namespace
