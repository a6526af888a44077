// Frame step and drop burst against a memory floor: the cost of merely
// touching a frame's bytes (one block copy of the picture, one read and one
// write pass over both height pages).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "engine/ripple.h"

namespace {

using ondel::RippleState;

// A field that has been rippling for a while, as the window shows it: drops
// of radius 4 at the density a 538 x 402 window sees (2.5 a burst, a burst
// per step), whatever the size.
RippleState RipplingState(int32_t w, int32_t h) {
    RippleState s;
    ondel::InitRippleState(s, w, h);
    std::vector<int32_t> picture(static_cast<size_t>(w) * static_cast<size_t>(h));
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<int32_t>(i * 2654435761u);
    ondel::LoadSourceImage(s, picture);
    ondel::SystemRandom rng(1);
    const double perStep = 2.5 * (double(w) * h) / (538.0 * 402.0);
    double owed = 0;
    for (int step = 0; step < 60; ++step) {
        for (owed += perStep; owed >= 1; owed -= 1) {
            const ondel::DropSpec drop{ondel::RoundToLong(rng.RandomUnit() * w),
                                       ondel::RoundToLong(rng.RandomUnit() * h), 4,
                                       ondel::RoundToLong(rng.RandomUnit() * 400)};
            ondel::ApplyDrop(s, drop);
        }
        ondel::StepFrame(s);
    }
    return s;
}

void SetFrameCounters(benchmark::State& state, int32_t w, int32_t h) {
    const int64_t cells = int64_t{w} * h;
    state.SetBytesProcessed(state.iterations() * cells * (4 + 4 + 2 * 4 * 2));
    state.counters["px"] = static_cast<double>(cells);
}

void BM_StepFrame(benchmark::State& state) {
    const auto w = static_cast<int32_t>(state.range(0)), h = static_cast<int32_t>(state.range(1));
    RippleState s = RipplingState(w, h);
    for (auto _ : state) {
        ondel::StepFrame(s);
        benchmark::DoNotOptimize(s.OutPixels.data());
        benchmark::ClobberMemory();
    }
    SetFrameCounters(state, w, h);
}

void BM_MemoryFloor(benchmark::State& state) {
    const auto w = static_cast<int32_t>(state.range(0)), h = static_cast<int32_t>(state.range(1));
    RippleState s = RipplingState(w, h);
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
    RippleState s = RipplingState(538, 402);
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

BENCHMARK(BM_StepFrame)->Apply(FrameSizes);
BENCHMARK(BM_MemoryFloor)->Apply(FrameSizes);
BENCHMARK(BM_DropBurst)->Unit(benchmark::kMicrosecond);

}  // namespace
