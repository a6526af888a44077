#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>
#include <string>
#include <vector>

#include "animation/assets.h"
#include "animation/background.h"
#include "animation/load.h"
#include "animation/stream.h"
#include "picture/picture.h"
#include "render/output.h"
#include "render/pipeline.h"
#include "render_fixtures.h"
#include "video/palette.h"

namespace ondel {
namespace {

// Takes the frames a run writes, as they come.
class Captured final : public FrameWriter {
public:
    struct Written {
        int64_t frame, micros;
        std::vector<int32_t> pixels;
    };

    void Encode(const Frame& frame, std::vector<unsigned char>& out) override {
        const auto* bytes = reinterpret_cast<const unsigned char*>(frame.Pixels.data());
        out.assign(bytes, bytes + frame.Pixels.size_bytes());
    }
    void Write(int64_t frame, int64_t micros, std::span<const unsigned char> encoded) override {
        std::vector<int32_t> pixels(encoded.size() / 4);
        std::memcpy(pixels.data(), encoded.data(), encoded.size());
        frames.push_back({frame, micros, std::move(pixels)});
    }
    void Finish() override { finished = true; }

    std::vector<Written> frames;
    bool finished = false;
};

struct StillRunSettings {
    int32_t W, H;
    std::vector<int32_t> background;  // bottom row first
    uint64_t seed;
    int64_t frames;
    unsigned threads = 1;
};

StillRunSettings Settings(int32_t w, int32_t h, uint64_t seed, int64_t frames) {
    return {w, h, RenderBackground(w, h), seed, frames};
}

// A still picture's run through the tool's own pipeline, the window's drops.
std::vector<Captured::Written> RunStill(const StillRunSettings& run) {
    StillFrames source(run.background, run.frames);
    StreamSettings settings;
    settings.Width = run.W;
    settings.Height = run.H;
    settings.Seed = run.seed;
    settings.Threads = run.threads;
    settings.Rule = DropRule::Design;
    Captured writer;
    const RunStats stats = RenderFrames(source, settings, writer);
    EXPECT_EQ(stats.Frames, run.frames);
    EXPECT_TRUE(writer.finished);
    for (size_t i = 0; i < writer.frames.size(); ++i) EXPECT_EQ(writer.frames[i].frame, static_cast<int64_t>(i) + 1);
    return writer.frames;
}

std::vector<std::vector<int32_t>> PixelsOf(const std::vector<Captured::Written>& frames) {
    std::vector<std::vector<int32_t>> pixels;
    for (const auto& f : frames) pixels.push_back(f.pixels);
    return pixels;
}

// The window's schedule spelled out millisecond by millisecond: a burst at
// every multiple of 45, a frame at every multiple of 50, the burst first
// where both fall (450, 900, 1350 ms). Each frame with its time.
std::vector<std::pair<int64_t, std::vector<int32_t>>> RunByHand(const StillRunSettings& run, bool framesFirst = false) {
    RippleState s;
    InitRippleState(s, run.W, run.H);
    LoadSourceImage(s, run.background);
    SystemRandom rng(run.seed);
    InitDrops(s, rng);
    std::vector<std::pair<int64_t, std::vector<int32_t>>> frames;
    for (int64_t ms = 1; static_cast<int64_t>(frames.size()) < run.frames; ++ms) {
        const bool drop = ms % 45 == 0, frame = ms % 50 == 0;
        if (drop && !(frame && framesFirst)) DropBurst(s, rng);
        if (frame) {
            StepFrame(s);
            frames.emplace_back(ms, s.OutPixels);
        }
        if (drop && frame && framesFirst) DropBurst(s, rng);
    }
    return frames;
}

// A still picture is a stream of one picture at every frame tick: the
// frames, and their times, are the window's.
TEST(StillRun, FollowsTheWindowScheduleDropTickFirst) {
    // 229 + 173 gives 2 drops a burst at most: ripples, and ties that matter.
    const StillRunSettings run = Settings(229, 173, 11, 30);
    const std::vector<Captured::Written> frames = RunStill(run);
    ASSERT_EQ(frames.size(), 30u);
    const auto byHand = RunByHand(run), framesFirst = RunByHand(run, /*framesFirst=*/true);
    bool sameAsFramesFirst = true;
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i + 1));
        // The first frame at 0, a frame tick before the window's first.
        EXPECT_EQ(frames[i].micros, (byHand[i].first - byHand[0].first) * 1000);
        EXPECT_TRUE(frames[i].pixels == byHand[i].second);
        sameAsFramesFirst = sameAsFramesFirst && frames[i].pixels == framesFirst[i].second;
    }
    EXPECT_FALSE(sameAsFramesFirst);  // the tie order is seen
    EXPECT_NE(frames.back().pixels, run.background);
}

TEST(StillRun, SameSeedSameFramesOtherSeedOtherFrames) {
    const StillRunSettings a = Settings(97, 61, 7, 25);
    StillRunSettings b = a;
    b.seed = 8;
    EXPECT_TRUE(PixelsOf(RunStill(a)) == PixelsOf(RunStill(a)));
    EXPECT_FALSE(PixelsOf(RunStill(a)) == PixelsOf(RunStill(b)));
}

TEST(StillRun, RejectsWhatTheEngineRejects) {
    const auto run = [](int32_t w, int32_t h, std::vector<int32_t> picture) {
        StillFrames source(std::move(picture), 3);
        StreamSettings settings;
        settings.Width = w;
        settings.Height = h;
        settings.Seed = 1;
        Captured writer;
        EXPECT_THROW(RenderFrames(source, settings, writer), std::invalid_argument) << w << "x" << h;
        EXPECT_TRUE(writer.frames.empty());
        EXPECT_FALSE(writer.finished);
    };
    run(0, 5, {});
    run(4, 4, std::vector<int32_t>(15));  // a picture not of the run's size
}

TEST(FrameToBgra, WritesTopRowFirstBlueGreenRedOpaque) {
    const std::vector<int32_t> pixels = {0x00102030, 0x00405060, 0x00708090, 0x00A0B0C0};  // bottom row first
    std::vector<unsigned char> bgra(16);
    FrameToBgra({2, 2, pixels}, bgra);
    EXPECT_EQ(bgra, (std::vector<unsigned char>{0x90, 0x80, 0x70, 0xFF, 0xC0, 0xB0, 0xA0, 0xFF,    // top row
                                                 0x30, 0x20, 0x10, 0xFF, 0x60, 0x50, 0x40, 0xFF}));  // bottom
}

// A PNG frame decodes, CRCs and all, to the frame's colours top row first,
// whatever the top byte holds, at sizes down to one pixel; encoding into the
// same buffer again replaces what it held, at a larger or smaller size.
TEST(EncodePng, DecodesToTheFrameTopRowFirst) {
    std::mt19937 random(7);
    std::vector<unsigned char> png;
    for (const auto& [W, H] : {std::pair{1, 1}, {1, 7}, {5, 1}, {2, 3}, {97, 61}, {300, 2}, {3, 1}}) {
        std::vector<int32_t> pixels(static_cast<size_t>(W * H));
        for (int32_t& p : pixels) p = static_cast<int32_t>(random());
        EncodePng({W, H, pixels}, png);
        const Picture decoded = DecodePicture(png);
        ASSERT_EQ(decoded.Width, W);
        ASSERT_EQ(decoded.Height, H);
        for (int32_t t = 0; t < H; ++t)
            for (int32_t c = 0; c < W; ++c)
                ASSERT_EQ(decoded.Pixels[static_cast<size_t>(t * W + c)],
                          pixels[static_cast<size_t>((H - 1 - t) * W + c)] & 0xFFFFFF)
                    << W << "x" << H << " at column " << c << ", row " << t << " from the top";
    }
}

int Distance2(uint32_t a, uint32_t b) {
    int d = 0;
    for (int shift = 0; shift < 24; shift += 8) {
        const int c = static_cast<int>(a >> shift & 0xFF) - static_cast<int>(b >> shift & 0xFF);
        d += c * c;
    }
    return d;
}

TEST(MedianCutPalette, KeepsAFewColoursExactly) {
    // Five colours, one of them in most pixels; the top byte is not colour.
    std::vector<int32_t> picture(1000, 0x00336699);
    const std::vector<int32_t> others = {0x00000000, 0x00FFFFFF, 0x00FF0000, 0x00336698};
    for (size_t i = 0; i < others.size(); ++i) picture[i * 7] = others[i];
    picture[999] = static_cast<int32_t>(0xAB336699u);
    const Palette p = MedianCutPalette(picture, 255);
    std::vector<uint32_t> colors = p.Colors;
    std::sort(colors.begin(), colors.end());
    EXPECT_EQ(colors, (std::vector<uint32_t>{0x000000, 0x336698, 0x336699, 0xFF0000, 0xFFFFFF}));
    for (int32_t pixel : picture) EXPECT_EQ(p.Colors[p[pixel]], static_cast<uint32_t>(pixel) & 0xFFFFFF);
}

TEST(MedianCutPalette, MapsManyColoursToTheirNearestEntry) {
    // 64 x 64 x 4 shades, the dark ones in more pixels.
    std::vector<int32_t> picture;
    for (int r = 0; r < 64; ++r)
        for (int g = 0; g < 64; ++g)
            for (int b = 0; b < 4; ++b)
                for (int n = r < 8 ? 4 : 1; n > 0; --n) picture.push_back(r * 4 << 16 | g * 4 << 8 | b * 80);
    for (int colors : {1, 16, 256}) {
        SCOPED_TRACE(colors);
        const Palette p = MedianCutPalette(picture, colors);
        ASSERT_EQ(p.Colors.size(), static_cast<size_t>(colors));
        double error = 0;
        for (int32_t pixel : picture) {
            const auto rgb = static_cast<uint32_t>(pixel);
            int nearest = INT32_MAX;
            for (uint32_t entry : p.Colors) nearest = std::min(nearest, Distance2(rgb, entry));
            ASSERT_EQ(Distance2(rgb, p.Colors[p[pixel]]), nearest) << std::hex << rgb;
            error += std::sqrt(nearest);
        }
        error /= static_cast<double>(picture.size());
        // Cells of the RGB cube 4096 / colours large: about the distance
        // from a point to the centre of its cell.
        const double cell = std::cbrt(256.0 * 256.0 * 256.0 / colors);
        EXPECT_LT(error, 0.6 * cell);
    }
    EXPECT_THROW(MedianCutPalette(picture, 0), std::invalid_argument);
    EXPECT_THROW(MedianCutPalette(picture, 257), std::invalid_argument);
}

// A video frame's palette from its cells is as good to the eye as the exact
// one: its pixels as far from their entries on average, within a cell's
// width; and every pixel gets its cell's nearest entry, whether or not it
// was among those counted.
TEST(CellPalette, AsCloseAsTheExactPalette) {
    // A frame of smooth gradients and fine noise, 1000 x 600: 600000 pixels,
    // so that only some of them are counted.
    std::vector<int32_t> frame;
    uint32_t noise = 12345;
    for (int y = 0; y < 600; ++y)
        for (int x = 0; x < 1000; ++x) {
            noise = noise * 1664525u + 1013904223u;
            const int n = static_cast<int>(noise >> 28);
            frame.push_back((x * 255 / 999) << 16 | (y * 255 / 599) << 8 | ((x + y) % 200 + n));
        }
    const Palette exact = MedianCutPalette(frame, 255);
    CellPalette cells;
    cells.Choose(frame, 255);
    ASSERT_LE(cells.Colors.size(), 255u);
    std::vector<uint8_t> indexes(frame.size());
    cells.IndexesTopDown(frame, 1000, indexes.data());
    double exactError = 0, cellError = 0;
    for (size_t t = 0; t < 600; ++t)
        for (size_t x = 0; x < 1000; ++x) {
            const auto rgb = static_cast<uint32_t>(frame[(599 - t) * 1000 + x]);
            const uint32_t entry = cells.Colors[indexes[t * 1000 + x]];
            cellError += std::sqrt(Distance2(rgb, entry));
            exactError += std::sqrt(Distance2(rgb, exact.Colors[exact[static_cast<int32_t>(rgb)]]));
            // The cell's nearest entry: no entry nearer its centre.
            const uint32_t centre = (rgb & 0xFCFCFCu) | 0x020202u;
            int nearest = INT32_MAX;
            for (uint32_t e : cells.Colors) nearest = std::min(nearest, Distance2(centre, e));
            if (Distance2(centre, entry) > nearest) {
                // A counted cell takes its pixels' mean's nearest, the mean
                // at most 2 sqrt(3) from the centre: off by twice that at most.
                ASSERT_LE(std::sqrt(Distance2(centre, entry)), std::sqrt(nearest) + 4 * std::sqrt(3.0))
                    << std::hex << rgb;
            }
        }
    exactError /= static_cast<double>(frame.size());
    cellError /= static_cast<double>(frame.size());
    EXPECT_LT(cellError, exactError + 1.0) << "exact " << exactError;

    // A frame of a few colours keeps them exactly.
    std::vector<int32_t> few(300000, 0x00336699);
    for (size_t i = 0; i < few.size(); i += 3) few[i] = 0x00FF0000;
    few[100001] = 0x00FFFFFF;  // one pixel, likely not counted: mapped to its nearest
    cells.Choose(few, 255);
    std::vector<uint32_t> colors = cells.Colors;
    std::sort(colors.begin(), colors.end());
    EXPECT_EQ(colors[0], 0x336699u);
    EXPECT_EQ(colors[1], 0xFF0000u);
    indexes.resize(few.size());
    cells.IndexesTopDown(few, 1000, indexes.data());
    for (size_t i = 0; i < few.size(); i += 997) {
        const size_t t = i / 1000, x = i % 1000;
        const auto rgb = static_cast<uint32_t>(few[(299 - t) * 1000 + x]);
        if (rgb != 0xFFFFFFu) {
            EXPECT_EQ(cells.Colors[indexes[i]], rgb);
        }
    }
}

// The settings of a golden run.
StillRunSettings GoldenSettings(const testing::GoldenRun& g) {
    const Picture picture =
        std::string(g.Picture) == "pattern" ? testing::PatternPicture() : DecodePicture(kBackgroundJpeg.Bytes());
    const int32_t w = g.Width ? g.Width : picture.Width, h = g.Height ? g.Height : picture.Height;
    return {w, h, ComposeBackground(picture, w, h, 0x00C0FFC0), g.Seed, g.Frames};
}

// Every kernel of the step over outside frames must give the stored frames,
// not only the fastest: the stream's own steps (a drop burst for each drop
// tick of its pace due, then the step), each kernel in turn.
TEST(GoldenRuns, TheStepOverFramesGivesTheStoredHashesOnEveryKernel) {
    for (const StepKernel& kernel : StepKernels()) {
        for (const testing::GoldenRun& g : testing::GoldenRuns()) {
            const StillRunSettings run = GoldenSettings(g);
            RippleState water;
            SystemRandom random;
            LoadWater(water, random, run.W, run.H, run.seed);
            StreamPace pace;
            const ptrdiff_t stride = 4 * ptrdiff_t{run.W};
            std::vector<int32_t> frame(run.background.size());
            StillFrames times(run.background, run.frames);
            std::string hashes;
            int64_t micros = 0;
            for (int64_t n = 1; times.Next({}, micros); ++n) {
                for (int tick = pace.DropTicksBefore(micros); tick > 0; --tick) DropBurst(water, random, DropRule::Design);
                kernel.stepFrames(water, {run.background.data(), run.W, run.H, stride, RowOrder::BottomFirst},
                                  {frame.data(), run.W, run.H, stride, RowOrder::BottomFirst});
                hashes += HashLine(n, frame);
            }
            EXPECT_EQ(hashes, g.Hashes) << kernel.name << ": " << g.Picture << " " << run.W << "x" << run.H
                                        << " seed " << g.Seed;
        }
    }
}

// And so must the tool's pipeline, its frame step on several threads,
// however many: 8 threads cut the smallest run, 61x47, into bands of five
// or six rows.
TEST(GoldenRuns, StillRunsGiveTheStoredHashesOnEveryThreadCount) {
    for (unsigned threads = 1; threads <= 8; ++threads) {
        for (const testing::GoldenRun& g : testing::GoldenRuns()) {
            StillRunSettings run = GoldenSettings(g);
            run.threads = threads;
            std::string hashes;
            for (const Captured::Written& f : RunStill(run)) hashes += HashLine(f.frame, f.pixels);
            EXPECT_EQ(hashes, g.Hashes) << threads << " threads: " << g.Picture << " " << run.W << "x" << run.H
                                        << " seed " << g.Seed;
        }
    }
}

// Moving pictures' core, fed the golden runs' still picture as frames 50 ms
// apart, top row first, gives exactly the stored frames: the stream's pace
// is the window's schedule, and the step over outside frames is the step.
TEST(GoldenRuns, StreamOfTheStillPictureGivesTheStoredHashes) {
    for (unsigned threads : {1u, 3u}) {
        for (const testing::GoldenRun& g : testing::GoldenRuns()) {
            const StillRunSettings run = GoldenSettings(g);
            const int32_t w = run.W, h = run.H;
            StreamSettings settings;
            settings.Width = w;
            settings.Height = h;
            settings.Seed = g.Seed;
            settings.Threads = threads;
            settings.Rule = DropRule::Design;
            StreamRipples stream(settings);
            // The background is bottom row first; a video frame is top first.
            const auto row = [w](auto& pixels, int32_t y) { return pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(w); };
            std::vector<int32_t> source(run.background.size()), frame(source.size()), bottomFirst(source.size());
            for (int32_t y = 0; y < h; ++y) std::copy_n(row(run.background, h - 1 - y), w, row(source, y));
            const ptrdiff_t stride = 4 * ptrdiff_t{w};
            std::string hashes;
            for (int64_t n = 1; n <= g.Frames; ++n) {
                stream.Step({source.data(), w, h, stride, RowOrder::TopFirst}, {frame.data(), w, h, stride, RowOrder::TopFirst},
                            (n - 1) * 50'000);
                for (int32_t y = 0; y < h; ++y) std::copy_n(row(frame, h - 1 - y), w, row(bottomFirst, y));
                hashes += HashLine(n, bottomFirst);
            }
            EXPECT_EQ(hashes, g.Hashes) << threads << " threads: " << g.Picture << " " << w << "x" << h << " seed " << g.Seed;
        }
    }
}

}  // namespace
}  // namespace ondel
