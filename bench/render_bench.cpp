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
#include <csetjmp>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "animation/assets.h"
#include "animation/load.h"
#include "picture/picture.h"
#include "render/output.h"
#include "animation/stream.h"
#include "render/picture_file.h"
#include "render/pipeline.h"

namespace ondel {
namespace {

// The alternatives --png was chosen from: libpng with zlib's level and
// strategy and libpng's PNG_FILTER_ mask; -1 leaves each at libpng's own
// default.
struct PngCompression {
    int Level = -1;
    int Strategy = -1;
    int Filters = -1;
};

struct PngEncoding {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::vector<unsigned char>* out = nullptr;
    std::string error;

    ~PngEncoding() { png_destroy_write_struct(&png, &info); }
};

void OnError(png_structp png, png_const_charp message) {
    auto& job = *static_cast<PngEncoding*>(png_get_error_ptr(png));
    job.error = message != nullptr ? message : "libpng failed";
    png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

void AddBytes(png_structp png, png_bytep data, size_t length) {
    auto& job = *static_cast<PngEncoding*>(png_get_io_ptr(png));
    job.out->insert(job.out->end(), data, data + length);
}

void Flush(png_structp) {}

// Everything that can longjmp happens in here, and no local object lives
// across it.
bool Encode(PngEncoding& job, const Frame& frame, const PngCompression& how) {
    if (setjmp(png_jmpbuf(job.png)) != 0) return false;
    png_structp png = job.png;
    png_set_write_fn(png, &job, AddBytes, Flush);
    if (how.Level >= 0) png_set_compression_level(png, how.Level);
    if (how.Strategy >= 0) png_set_compression_strategy(png, how.Strategy);
    if (how.Filters >= 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, how.Filters);
    png_set_compression_buffer_size(png, 1 << 16);
    png_set_IHDR(png, job.info, static_cast<png_uint_32>(frame.Width), static_cast<png_uint_32>(frame.Height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, job.info);
    // Each pixel is 0x00RRGGBB: in memory blue, green, red, 0 on a
    // little-endian machine.
    if constexpr (std::endian::native == std::endian::little) {
        png_set_bgr(png);
        png_set_filler(png, 0, PNG_FILLER_AFTER);
    } else {
        png_set_filler(png, 0, PNG_FILLER_BEFORE);
    }
    const auto W = static_cast<size_t>(frame.Width);
    for (size_t t = 0; t < static_cast<size_t>(frame.Height); ++t) {  // top row first
        const int32_t* row = frame.Pixels.data() + (static_cast<size_t>(frame.Height) - 1 - t) * W;
        png_write_row(png, reinterpret_cast<png_const_bytep>(row));
    }
    png_write_end(png, nullptr);
    return true;
}

void EncodeWithLibpng(const Frame& frame, std::vector<unsigned char>& out, const PngCompression& how) {
    out.clear();
    PngEncoding job;
    job.out = &out;
    job.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &job, OnError, OnWarning);
    if (job.png != nullptr) job.info = png_create_info_struct(job.png);
    if (job.info == nullptr) throw std::bad_alloc();
    if (!Encode(job, frame, how)) throw std::runtime_error("cannot encode a PNG frame: " + job.error);
}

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
        // As a still picture's run makes its 40th frame.
        StillFrames frames(Tiled(picture, 1920, 1080), 40);
        StreamSettings settings;
        settings.Width = 1920;
        settings.Height = 1080;
        settings.Seed = 1;
        settings.Rule = DropRule::Design;
        StreamRipples ripples(settings);
        std::vector<int32_t> last(frames.Picture().size());
        const ptrdiff_t stride = 4 * 1920;
        for (int64_t micros = 0; frames.Next({}, micros);)
            ripples.Step({frames.Picture().data(), 1920, 1080, stride, RowOrder::BottomFirst},
                         {last.data(), 1920, 1080, stride, RowOrder::BottomFirst}, micros);
        return last;
    }();
    return frame;
}

size_t LibpngDefaultSize() {
    static const size_t size = [] {
        std::vector<unsigned char> png;
        EncodeWithLibpng({1920, 1080, PhotoFrame()}, png, PngCompression{});
        return png.size();
    }();
    return size;
}

// One frame a round; items per second are frames per second on one core.
template <typename Encode>
void EncodeRounds(benchmark::State& state, Encode encode) {
    const Frame frame{1920, 1080, PhotoFrame()};
    std::vector<unsigned char> png;
    for (auto _ : state) {
        encode(frame, png);
        benchmark::DoNotOptimize(png.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["KB"] = static_cast<double>(png.size()) / 1000;
    state.counters["x_libpng"] = static_cast<double>(png.size()) / static_cast<double>(LibpngDefaultSize());
}

void BM_PngEncode(benchmark::State& state) {
    EncodeRounds(state, [](const Frame& frame, std::vector<unsigned char>& png) { EncodePng(frame, png); });
}
BENCHMARK(BM_PngEncode)->Name("BM_PngEncode/ondel")->Unit(benchmark::kMillisecond);

void BM_PngEncodeWithLibpng(benchmark::State& state, PngCompression how) {
    EncodeRounds(state, [&](const Frame& frame, std::vector<unsigned char>& png) { EncodeWithLibpng(frame, png, how); });
}

const struct {
    const char* name;
    PngCompression how;
} kPngChoices[] = {
    {"defaults", {}},
    {"level1_up", {1, -1, PNG_FILTER_UP}},
    {"level1_all_filters", {1, -1, PNG_ALL_FILTERS}},
    {"level1_sub", {1, -1, PNG_FILTER_SUB}},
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
        benchmark::RegisterBenchmark((std::string("BM_PngEncode/libpng_") + c.name).c_str(), BM_PngEncodeWithLibpng,
                                     c.how)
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
