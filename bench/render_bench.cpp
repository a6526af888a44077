// What ondel-render spends besides the frame step: turning frames into raw
// BGRA and into PNG files, and the drop ticks at large sizes beside the step.
//
// The PNG frames are 1920 x 1080 frames of a photograph: the picture named by
// ONDEL_BENCH_PICTURE, cut or repeated to that size, or else the built-in
// picture repeated (its own detail at its own scale), after 40 frames of
// ripples.
#include <benchmark/benchmark.h>
#include <png.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "animation/assets.h"
#include "animation/load.h"
#include "picture/picture.h"
#include "render/output.h"
#include "render/picture_file.h"
#include "render/run.h"

namespace ondel {
namespace {

// The picture repeated from the top-left corner over W x H, bottom row first.
std::vector<int32_t> Tiled(const Picture& p, int32_t W, int32_t H) {
    std::vector<int32_t> out(static_cast<size_t>(W) * static_cast<size_t>(H));
    for (int32_t row = 0; row < H; ++row) {
        const int32_t t = (H - 1 - row) % p.Height;  // rows of the picture count from the top
        for (int32_t c = 0; c < W; ++c)
            out[static_cast<size_t>(row) * static_cast<size_t>(W) + static_cast<size_t>(c)] =
                p.Pixels[static_cast<size_t>(t) * static_cast<size_t>(p.Width) + static_cast<size_t>(c % p.Width)];
    }
    return out;
}

const std::vector<int32_t>& PhotoFrame() {
    static const std::vector<int32_t> frame = [] {
        const char* path = std::getenv("ONDEL_BENCH_PICTURE");
        const Picture picture = path != nullptr && *path != '\0' ? LoadPictureFile(path)
                                                                  : DecodePicture(kBackgroundJpeg.Bytes());
        RunSettings settings{1920, 1080, Tiled(picture, 1920, 1080), 1, 40};
        std::vector<int32_t> last;
        RunAnimation(settings, [&](int64_t, const RippleState& s) { last = s.OutPixels; });
        return last;
    }();
    return frame;
}

size_t LibpngDefaultSize() {
    static const size_t size = [] {
        std::vector<unsigned char> png;
        EncodePng({1920, 1080, PhotoFrame()}, png, PngCompression{});
        return png.size();
    }();
    return size;
}

// One frame a round; items per second are frames per second on one core.
void BM_PngEncode(benchmark::State& state, PngCompression how) {
    const Frame frame{1920, 1080, PhotoFrame()};
    std::vector<unsigned char> png;
    for (auto _ : state) {
        EncodePng(frame, png, how);
        benchmark::DoNotOptimize(png.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["KB"] = static_cast<double>(png.size()) / 1000;
    state.counters["x_libpng"] = static_cast<double>(png.size()) / static_cast<double>(LibpngDefaultSize());
}

const struct {
    const char* name;
    PngCompression how;
} kPngChoices[] = {
    {"libpng_defaults", {}},
    {"ondel", kPngCompression},
    {"level1_all_filters", {1, -1, PNG_ALL_FILTERS}},
    {"level1_sub", {1, -1, PNG_FILTER_SUB}},
    {"level1_up", {1, -1, PNG_FILTER_UP}},
    {"level1_paeth", {1, -1, PNG_FILTER_PAETH}},
    {"level2_paeth", {2, -1, PNG_FILTER_PAETH}},
    {"level3_paeth", {3, -1, PNG_FILTER_PAETH}},
    {"rle_paeth", {1, Z_RLE, PNG_FILTER_PAETH}},
    {"rle_up", {1, Z_RLE, PNG_FILTER_UP}},
    {"rle_sub", {1, Z_RLE, PNG_FILTER_SUB}},
    {"rle_fast_filters", {1, Z_RLE, PNG_FAST_FILTERS}},
    {"rle_all_filters", {1, Z_RLE, PNG_ALL_FILTERS}},
    {"huffman_up", {1, Z_HUFFMAN_ONLY, PNG_FILTER_UP}},
};

[[maybe_unused]] const bool kPngRegistered = [] {
    for (const auto& c : kPngChoices)
        benchmark::RegisterBenchmark((std::string("BM_PngEncode/") + c.name).c_str(), BM_PngEncode, c.how)
            ->Unit(benchmark::kMillisecond);
    return true;
}();

void BM_FrameToBgra(benchmark::State& state) {
    const auto W = static_cast<int32_t>(state.range(0)), H = static_cast<int32_t>(state.range(1));
    const std::vector<int32_t> pixels(static_cast<size_t>(W) * static_cast<size_t>(H), 0x00336699);
    std::vector<unsigned char> bgra(4 * pixels.size());
    for (auto _ : state) {
        FrameToBgra({W, H, pixels}, bgra);
        benchmark::DoNotOptimize(bgra.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bgra.size()));
}
BENCHMARK(BM_FrameToBgra)->Args({538, 402})->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);

// The animation's own schedule on a virtual clock, a drop tick every 45 ms
// and a frame every 50: each round is the drop ticks and the step of one
// frame, each timed on its own. The reported time is the step's; the
// counters give the drop ticks' mean time per frame and per tick, the worst
// tick, and their share of the frame.
void BM_DropTicksBesideTheStep(benchmark::State& state) {
    const auto W = static_cast<int32_t>(state.range(0)), H = static_cast<int32_t>(state.range(1));
    RippleState s;
    SystemRandom rng;
    const std::vector<int32_t> picture = Tiled(DecodePicture(kBackgroundJpeg.Bytes()), W, H);
    LoadRipples(s, rng, W, H, [&](RippleState& st) { LoadSourceImage(st, picture); }, 1);
    using Clock = std::chrono::steady_clock;
    std::chrono::duration<double> drops{0}, steps{0}, worstTick{0};
    int64_t ms = 0, ticks = 0;
    for (auto _ : state) {
        for (const int64_t frameAt = ms + 50 - ms % 50; ms < frameAt; ++ms) {
            if ((ms + 1) % 45 != 0) continue;
            const auto t0 = Clock::now();
            DropBurst(s, rng);
            const auto took = Clock::now() - t0;
            drops += took;
            worstTick = std::max<std::chrono::duration<double>>(worstTick, took);
            ++ticks;
        }
        const auto t0 = Clock::now();
        StepFrame(s);
        benchmark::ClobberMemory();
        const std::chrono::duration<double> took = Clock::now() - t0;
        steps += took;
        state.SetIterationTime(took.count());
    }
    const double frames = static_cast<double>(state.iterations());
    state.counters["drops_ms_per_frame"] = drops.count() * 1e3 / frames;
    state.counters["ms_per_tick"] = ticks > 0 ? drops.count() * 1e3 / static_cast<double>(ticks) : 0;
    state.counters["worst_tick_ms"] = worstTick.count() * 1e3;
    state.counters["drops_share"] = drops.count() / (drops.count() + steps.count());
}
BENCHMARK(BM_DropTicksBesideTheStep)
    ->Args({538, 402})
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Args({7680, 4320})
    ->UseManualTime()
    ->MinTime(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ondel
