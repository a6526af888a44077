// ondel-render run as a program: its outputs, and what it does with bad input.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "render/io.h"
#include "render/memory_plan.h"
#include "render/output.h"
#include "animation/assets.h"
#include "animation/background.h"
#include "animation/settings.h"
#include "animation/water.h"
#include "animation/window_description.h"
#include "picture_fixtures.h"
#include "render_fixtures.h"
#include "render_tool_fixtures.h"
#include "surface_rules.h"
#include "video/palette.h"

namespace ondel {
namespace {

// The frames of a run of the built-in picture in the test's own process.
std::vector<std::vector<int32_t>> Frames(int32_t w, int32_t h, uint64_t seed, int64_t frames) {
    return testing::StillRun(RenderBackground(w, h), w, h, seed, frames);
}

TEST_F(RenderTool, HashOutputIsTheGoldenRuns) {
    testing::SavePicture(testing::PatternPicture(), Path("pattern.png"));
    for (size_t i = 0; i < testing::GoldenRuns().size(); ++i) {
        const testing::GoldenRun& g = testing::GoldenRuns()[i];
        std::vector<std::string> args;
        if (std::string(g.Picture) == "pattern") args.push_back(Path("pattern.png"));
        if (i % 2 == 1) args.insert(args.end(), {"--threads", std::to_string(i)});  // else one per processor
        if (i % 3 == 1) args.insert(args.end(), {"--water-scale", "1"});  // what auto gives at these sizes
        if (g.Width) args.insert(args.end(), {"--size", std::to_string(g.Width) + "x" + std::to_string(g.Height)});
        args.insert(args.end(), {"--seed", std::to_string(g.Seed), "--frames", std::to_string(g.Frames), "--hash"});
        const Result r = Run(args);
        std::string line;
        for (const auto& a : args) line += a + " ";
        SCOPED_TRACE(line);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, g.Hashes);
        // Standard error: just the closing line with the speed.
        EXPECT_TRUE(r.err.starts_with("ondel-render: " + std::to_string(g.Frames) + " frames in ")) << r.err;
        EXPECT_NE(r.err.find(" frames/s, mean frame step "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(", water scale 1, light off\n"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// The water's scale and light as the core parses them: scale 1 is the
// design's frames at any size, scale 2 other frames that repeat, and the
// closing line says what the stream chose.
TEST_F(RenderTool, WaterScaleAndLight) {
    const auto run = [&](std::vector<std::string> water) {
        std::vector<std::string> args = {"--size", "600x400", "--seed", "9", "--frames", "12", "--hash"};
        args.insert(args.end(), water.begin(), water.end());
        return Run(args);
    };
    // The window's water at this size, a cell for every pixel.
    const auto frames = testing::StillRun(RenderBackground(600, 400), 600, 400, 9, 12, std::nullopt, 1, 1);
    std::string design;
    for (size_t i = 0; i < frames.size(); ++i) design += HashLine(static_cast<int64_t>(i + 1), frames[i]);
    const Result one = run({"--water-scale", "1"});
    ASSERT_EQ(one.exitCode, 0) << one.err;
    EXPECT_EQ(one.out, design);
    EXPECT_NE(one.err.find(", water scale 1, light off, steady drops\n"), std::string::npos) << one.err;

    const Result two = run({"--water-scale", "2"}), again = run({"--water-scale=2"});
    ASSERT_EQ(two.exitCode, 0) << two.err;
    EXPECT_EQ(two.out, again.out);
    EXPECT_NE(two.out, one.out);
    EXPECT_EQ(std::count(two.out.begin(), two.out.end(), '\n'), 12);
    EXPECT_NE(two.err.find(", water scale 2, light on\n"), std::string::npos) << two.err;
    // Auto is 2 at this size; the light off is other frames again.
    EXPECT_EQ(run({}).out, two.out);
    const Result dark = run({"--water-scale", "2", "--light", "off"});
    EXPECT_NE(dark.out, two.out);
    EXPECT_NE(dark.err.find(", water scale 2, light off\n"), std::string::npos) << dark.err;

    // The light asked for where it cannot be drawn: one notice, the frames the design's.
    const Result unlit = run({"--water-scale", "1", "--light", "on"});
    EXPECT_EQ(unlit.out, one.out);
    EXPECT_EQ(unlit.err.find("ondel-render: --light on draws nothing at water scale 1"), 0u) << unlit.err;
    EXPECT_EQ(std::count(unlit.err.begin(), unlit.err.end(), '\n'), 2) << unlit.err;

    for (const auto& [option, value, sentence] :
         {std::tuple{"--water-scale", "0", WaterScaleError("--water-scale", "0")},
          {"--water-scale", "17", WaterScaleError("--water-scale", "17")},
          {"--water-scale", "2x", WaterScaleError("--water-scale", "2x")},
          {"--light", "yes", LightError("--light", "yes")}}) {
        const Result bad = run({option, value});
        EXPECT_EQ(bad.exitCode, 2);
        EXPECT_EQ(bad.err, "ondel-render: " + sentence + " (see ondel-render --help)\n");
        EXPECT_EQ(bad.out, "");
    }
}

// The table every surface judges alike: the tool takes the same sizes and
// seeds, and refuses the others with the core's sentence.
TEST_F(RenderTool, JudgesTheSurfaceRulesAsEverySurface) {
    for (const testing::SurfaceRule& rule : testing::SurfaceRules()) {
        const std::string size = std::to_string(rule.Width) + "x" + std::to_string(rule.Height);
        const std::string scale = rule.Scale ? std::to_string(rule.Scale) : "auto";
        SCOPED_TRACE(size + " seed " + std::to_string(rule.Seed) + " water scale " + scale + " light " + rule.Light);
        const Result r = Run({"--size", size, "--seed", std::to_string(rule.Seed), "--frames",
                              std::to_string(std::max<int64_t>(rule.Frames, 1)), "--hash", "--water-scale", scale,
                              "--light", rule.Light});
        if (rule.Accepted) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(r.out, rule.Hashes);
        } else {
            EXPECT_EQ(r.exitCode, 2);
            const auto waterScale = rule.Scale ? std::optional(rule.Scale) : std::nullopt;
            EXPECT_EQ(r.err, "ondel-render: --size: " + WaterSizeProblem(rule.Width, rule.Height, waterScale) +
                                 " (see ondel-render --help)\n");
        }
    }
}

TEST_F(RenderTool, PngFramesReadBackAsTheFramesTopRowFirst) {
    const int32_t W = 97, H = 61;
    const Result r = Run({"--size", "97x61", "--seed", "9", "--frames", "3", "--png", Path("out") + "/"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(FilesIn(dir_ / "out"),
              (std::vector<std::string>{"frame-000001.png", "frame-000002.png", "frame-000003.png"}));
    const std::vector<std::vector<int32_t>> frames = Frames(W, H, 9, 3);
    for (int f = 1; f <= 3; ++f) {
        const std::string file = ReadAll(dir_ / "out" / ("frame-00000" + std::to_string(f) + ".png"));
        const Picture png = DecodePicture({reinterpret_cast<const unsigned char*>(file.data()), file.size()});
        ASSERT_EQ(png.Width, W);
        ASSERT_EQ(png.Height, H);
        const std::vector<int32_t>& out = frames[static_cast<size_t>(f - 1)];
        for (int32_t t = 0; t < H; ++t)
            for (int32_t c = 0; c < W; ++c)
                ASSERT_EQ(png.Pixels[static_cast<size_t>(t * W + c)], out[static_cast<size_t>((H - 1 - t) * W + c)])
                    << "frame " << f << ", column " << c << ", row " << t << " from the top";
    }
    EXPECT_NE(frames[2], RenderBackground(W, H));  // the frames hold ripples
}

TEST_F(RenderTool, RawFramesAreTopRowFirstBgra) {
    const Result r = Run({"--size", "97x61", "--seed", "9", "--frames", "3", "--raw", "-"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string expected;
    for (const std::vector<int32_t>& frame : Frames(97, 61, 9, 3)) {
        std::vector<unsigned char> bgra(4 * 97 * 61);
        FrameToBgra({97, 61, frame}, bgra);
        expected.append(bgra.begin(), bgra.end());
    }
    EXPECT_TRUE(r.out == expected) << r.out.size() << " bytes, expected " << expected.size();
}

// Every format at an odd size: the frame count, 20 frames a second, and the
// pictures themselves, top row first. 4:2:0 video drops the rightmost
// column and the bottom row; a GIF keeps them, and its colours are those of
// the palette chosen from the picture, exactly.
TEST_F(RenderTool, VideoFilesHoldEveryFrameAt20ASecond) {
    const int32_t W = 97, H = 61;
    const int frames = 30;
    const std::vector<std::vector<int32_t>> expected = Frames(W, H, 9, frames);
    const Palette palette = MedianCutPalette(RenderBackground(W, H), 255);
    const struct {
        const char* name;
        const char* codec;
        bool exact;         // a GIF: the palette's colours, exactly
        double worstError;  // else the mean difference of a frame's channels, at most
    } cases[] = {
        {"out.mp4", "h264", false, 9},
        {"out.MKV", "h264", false, 9},
        {"out.webm", "vp9", false, 9},
        {"out.gif", "gif", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--size", "97x61", "--seed", "9", "--frames", std::to_string(frames)};
        // H.264 finer than its default, so that the frames stand far from
        // their upside-down selves at this small size.
        if (std::string(c.codec) == "h264") args.insert(args.end(), {"--crf", "20"});
        args.insert(args.end(), {"--video", Path(c.name)});
        const Result r = Run(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(FilesIn(dir_), std::vector<std::string>{c.name});  // no temporary left beside it
        const Video v = ReadVideo(Path(c.name));
        EXPECT_EQ(v.codec, c.codec);
        const int32_t w = c.exact ? W : W - 1, h = c.exact ? H : H - 1;
        EXPECT_EQ(v.width, w);
        EXPECT_EQ(v.height, h);
        EXPECT_EQ(v.rate.num, 20 * v.rate.den);
        EXPECT_NEAR(v.seconds, frames / 20.0, 1e-3);
        ASSERT_EQ(v.frames.size(), static_cast<size_t>(frames));
        double worst = 0, flippedBest = 255;
        for (size_t f = 0; f < v.frames.size(); ++f) {
            SCOPED_TRACE("frame " + std::to_string(f + 1));
            EXPECT_NEAR(v.times[f], static_cast<double>(f) / 20, 1e-3);
            // The engine's frame top row first, cut to the video's size; and
            // the same upside down, which a wrong row order would give.
            std::vector<int32_t> want, flipped;
            const std::vector<int32_t>& out = expected[f];
            for (int32_t t = 0; t < h; ++t) {
                for (int32_t col = 0; col < w; ++col) {
                    const int32_t p = out[static_cast<size_t>((H - 1 - t) * W + col)];
                    want.push_back(c.exact ? static_cast<int32_t>(palette.Colors[palette[p]]) : p);
                    flipped.push_back(out[static_cast<size_t>(t * W + col)]);
                }
            }
            ASSERT_EQ(v.frames[f].size(), want.size());
            if (c.exact) {
                EXPECT_TRUE(v.frames[f] == want);
            }
            worst = std::max(worst, MeanDifference(v.frames[f], want));
            // Compression blurs detail but keeps the colours: a wrong colour
            // matrix or range would shift them.
            const std::array<double, 3> got = MeanColor(v.frames[f]), wanted = MeanColor(want);
            for (size_t ch = 0; ch < 3; ++ch) EXPECT_NEAR(got[ch], wanted[ch], 2.5) << "channel " << ch;
            flippedBest = std::min(flippedBest, MeanDifference(v.frames[f], flipped));
        }
        EXPECT_LE(worst, c.worstError);
        EXPECT_GT(flippedBest, 3 * std::max(worst, 1.0)) << "worst " << worst;
        fs::remove(Path(c.name));
    }
}

TEST_F(RenderTool, ClockSeedIsPrintedAndRepeatsTheRun) {
    const Result first = Run({"--size", "97x61", "--frames", "20", "--hash"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    const std::string prefix = "ondel-render: seed ";
    ASSERT_TRUE(first.err.starts_with(prefix)) << first.err;
    const std::string seed = first.err.substr(prefix.size(), first.err.find(' ', prefix.size()) - prefix.size());
    const Result again = Run({"--size", "97x61", "--frames", "20", "--hash", "--seed", seed});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.out, first.out);
    EXPECT_EQ(std::count(first.out.begin(), first.out.end(), '\n'), 20);
}

TEST_F(RenderTool, AutomaticDropsAreTheDesignsBelowWidthPlusHeight1000AndSteadyFrom) {
    // Of the water's field: at the largest water scale, 160x15824 has a
    // field of 10x989 cells and 160x15825 one of 10x990, either side of the
    // line; the frames of 40 frames, each run with the rule named or left to
    // --drops auto.
    const auto run = [&](const char* size, const char* drops) {
        std::vector<std::string> args = {"--size", size, "--seed", "3", "--frames", "40", "--hash"};
        if (drops != nullptr) args.insert(args.end(), {"--drops", drops});
        const Result r = Run(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r;
    };
    const Result below = run("160x15824", nullptr), above = run("160x15825", nullptr);
    EXPECT_EQ(below.out, run("160x15824", "design").out);
    EXPECT_EQ(above.out, run("160x15825", "steady").out);
    EXPECT_NE(above.out, run("160x15825", "design").out);  // the rules do differ there
    // The closing line names the rule only when it is not the window's.
    EXPECT_EQ(below.err.find("steady"), std::string::npos) << below.err;
    EXPECT_NE(above.err.find(", steady drops\n"), std::string::npos) << above.err;
}

TEST_F(RenderTool, BadInputGetsOneLineAndWritesNothing) {
    const auto jpeg = kBackgroundJpeg.Bytes();
    WriteAll(Path("cut.jpg"), {reinterpret_cast<const char*>(jpeg.data()), jpeg.size() / 2});
    testing::SavePicture(testing::PatternPicture(), Path("whole.png"));
    testing::SavePicture(testing::PatternPicture(), Path("whole.bmp"));
    for (const char* name : {"png", "bmp"}) {
        const std::string bytes = ReadAll(Path(std::string("whole.") + name));
        WriteAll(Path(std::string("cut.") + name), bytes.substr(0, bytes.size() * 2 / 3));
    }
    WriteAll(Path("notes.txt"), "a picture of the sea\n");
    WriteAll(Path("empty.png"), "");
    WriteAll(Path("afile"), "x");
    fs::create_directory(Path("folder"));

    const struct {
        std::vector<std::string> args;
        int exitCode;
        std::vector<std::string> said;
    } cases[] = {
        {{Path("missing.png")}, 1, {"cannot read", "missing.png", "No such file"}},
        {{Path("folder")}, 1, {"cannot read", "folder", "Is a directory"}},
        {{Path("notes.txt")}, 1, {"notes.txt", "not a JPEG, PNG, BMP or GIF picture"}},
        {{Path("empty.png")}, 1, {"empty.png", "is empty"}},
        {{""}, 2, {"the picture's name is empty"}},
        {{Path("cut.jpg")}, 1, {"cut.jpg", "truncated", "JPEG"}},
        {{Path("cut.png")}, 1, {"cut.png", "truncated", "PNG"}},
        {{Path("cut.bmp")}, 1, {"cut.bmp", "truncated BMP"}},
        {{"--size", "0x5"}, 2, {"--size 0x5", "below 1x1"}},
        {{"--size", "23171x23171"}, 2, {"--size: 23171x23171 is too large for the water"}},
        {{"--frames", "0"}, 2, {"--frames"}},
        {{"--png", Path("afile")}, 1, {"afile", "output folder"}},
        {{"--png", Path("afile/out")}, 1, {"cannot create output folder", "afile/out", "Not a directory"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        // Every case but the folder ones would write its frames into "out".
        if (std::find(args.begin(), args.end(), "--png") == args.end())
            args.insert(args.end(), {"--png", Path("out")});
        args.insert(args.end(), {"--seed", "1", "--frames", "2"});
        SCOPED_TRACE(args.front());
        const Result r = Run(args);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("ondel-render: ")) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
        for (const std::string& part : c.said) EXPECT_NE(r.err.find(part), std::string::npos) << part << " in " << r.err;
        EXPECT_FALSE(fs::exists(Path("out")));
    }
    EXPECT_EQ(ReadAll(Path("afile")), "x");
}

TEST_F(RenderTool, HostilePicturesEndQuicklyWithOneLine) {
    using testing::Bytes;
    using testing::Claiming;
    const auto text = [](std::string_view t) { return Bytes(t.begin(), t.end()); };
    const auto cut = [](Bytes b, size_t n) {
        b.resize(n);
        return b;
    };
    const auto jpeg = kBackgroundJpeg.Bytes();
    Bytes closedEarly(jpeg.begin(), jpeg.begin() + static_cast<ptrdiff_t>(jpeg.size() / 2));
    closedEarly.insert(closedEarly.end(), {0xFF, 0xD9});
    Bytes codeSize8 = testing::TestPicture("still.gif");
    codeSize8[testing::GifImage(codeSize8) + 10] = 8;
    Bytes lbm(70, 0xAA);
    const std::string_view form = "FORM\0\0\0\x3eILBMBMHD\0\0\0\x14\x01\x00\x01\x00\0\0\0\0\xff\0\0\0\0\0\x0a\x0b";
    std::copy(form.begin(), form.end(), lbm.begin());
    Bytes rle = Claiming("rle8.bmp", 40000, 40000);
    Bytes bmpBomb = cut(Claiming("rgb24.bmp", 15000, 15000), 88);

    const struct {
        const char* name;
        Bytes file;
        const char* said;
        bool ownSize = false;  // run at the picture's own size, not --size 97x61
    } cases[] = {
        {"huge.png", Claiming("rgb.png", 30000, 30000), "more than the 268435456 a picture may have"},
        {"bomb.png", Claiming("interlaced.png", 20000, 20000), "more than the 268435456"},
        {"planes.lbm", lbm, "not a JPEG, PNG, BMP or GIF picture"},
        {"short.xpm", text("/* XPM */\nstatic char *x[] = {\n\"4 2 2 1\",\n\"a c #000000\",\n\"b c #ffffff\",\n\"ab\",\n\"zz\"};\n"),
         "not a JPEG, PNG, BMP or GIF picture"},
        {"codesize8.gif", codeSize8, "GIF"},
        {"cut.gif", cut(testing::TestPicture("animated.gif"), 400), "truncated GIF"},
        {"cut.qoi", text("qoif\0\0\0\x10\0\0\0\x10\x04\x00\xfe\x10"), "not a JPEG, PNG, BMP or GIF picture"},
        {"cut.svg", text("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"90\" height=\"90\"><rect "),
         "not a JPEG, PNG, BMP or GIF picture"},
        {"closed-early.jpg", closedEarly, "truncated JPEG"},
        {"tall.jpg", Claiming("baseline.jpg", 2000, 46341), "truncated JPEG"},
        {"tall-own-size.jpg", Claiming("baseline.jpg", 2000, 46341), "truncated JPEG", true},  // a size the water takes
        {"rle-bomb.bmp", rle, "unsupported BMP: compressed (RLE)"},
        {"bomb.bmp", bmpBomb, "truncated BMP"},
        {"thin.png", Claiming("rgb.png", 1, 20000000), "1x20000000 is too large for the water", true},
    };
    const std::string sparse = Path("huge-sparse.png");
    WriteAll(sparse, testing::TestPicture("rgb.png"));
    fs::resize_file(sparse, (uintmax_t{1} << 32) + 138);  // no disk space: a hole

    std::vector<std::tuple<std::string, std::string, bool>> runs;  // path, what it says, own size
    for (const auto& c : cases) {
        WriteAll(Path(c.name), c.file);
        runs.emplace_back(Path(c.name), c.said, c.ownSize);
    }
    runs.emplace_back(sparse, "is larger than 256 MiB, the most a picture file may have", false);
    runs.emplace_back("/dev/zero", "not a JPEG, PNG, BMP or GIF picture", false);
    runs.emplace_back("/dev/urandom", "/dev/urandom", false);  // may start like a BMP, rarely

    for (const auto& [path, said, ownSize] : runs) {
        SCOPED_TRACE(path);
        std::vector<std::string> args = {path, "--seed", "1", "--frames", "2", "--hash"};
        if (!ownSize) args.insert(args.end(), {"--size", "97x61"});
        const Result r = Finish(Start(args), std::chrono::seconds(30));
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_LT(r.seconds, 10);
        EXPECT_EQ(r.out, "");
        ExpectOneLine(r);
        EXPECT_NE(r.err.find(said), std::string::npos) << said << " in " << r.err;
        EXPECT_NE(r.err.find(Quoted(path)), std::string::npos) << r.err;
    }
    // At scale 1 its drops would be too many: refused from its header.
    const Result fine = Run({Path("tall-own-size.jpg"), "--water-scale", "1", "--frames", "2", "--hash"});
    EXPECT_EQ(fine.exitCode, 1);
    ExpectOneLine(fine);
    EXPECT_NE(fine.err.find("its drops would take too long"), std::string::npos) << fine.err;
}

// AddressSanitizer reserves terabytes of address space, and its allocator
// and shadow memory change what a run holds: the memory limits are tried
// in the plain build only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The outputs, each with the value a run in `dir` gives it.
std::vector<std::vector<std::string>> EveryOutput(const std::string& dir) {
    return {{"--hash"}, {"--raw", "-"}, {"--png", dir + "/png"}, {"--video", dir + "/a.mp4"},
            {"--video", dir + "/a.webm"}, {"--video", dir + "/a.gif"}};
}

// The plan of a run of the built-in picture at W x H with that output.
MemoryPlan PlanOf(const std::vector<std::string>& output, int64_t W, int64_t H) {
    const OutputFormat* format = nullptr;
    for (const OutputFormat* f : OutputFormats())
        if (f->Option == output[0]) format = f;
    const std::string value = output.size() > 1 ? output[1] : "";
    return PlanRunMemory(W, H, PictureInput(ReadPictureHeader(kBackgroundJpeg.Bytes()), W, H),
                         format->Memory(value, W, H), 0);
}

TEST_F(RenderTool, RunsBeyondTheAddressSpaceLimitAreRefusedBeforeDecoding) {
    if (kSanitized) GTEST_SKIP() << "AddressSanitizer needs more address space than any limit here";
    ChildSetup limited;
    limited.addressSpaceLimit = rlim_t{1} << 30;

    // A 16384 x 16384 PNG (its header: no pixel follows) at its own size: the
    // plan refuses it (frames of 1 GiB, the water at scale 16), where a
    // decoder would have said truncated.
    WriteAll(Path("huge.png"), testing::Claiming("rgb.png", 16384, 16384));
    Result r = Run({Path("huge.png"), "--seed", "1", "--frames", "1", "--hash"}, limited);
    EXPECT_EQ(r.exitCode, 1);
    ExpectOneLine(r);
    EXPECT_TRUE(r.err.starts_with("ondel-render: a run of 16384x16384 with --hash needs about 3.0 GiB of memory, "
                                  "more than the ")) << r.err;
    EXPECT_NE(r.err.find(" that the address-space limit (ulimit -v) leaves"), std::string::npos) << r.err;
    EXPECT_LT(r.seconds, 5);

    // A 44-byte PNG whose tEXt chunk claims 2^31 - 1 bytes: refused as cut
    // short, with nothing allocated for it.
    testing::Bytes bomb = damage::Cut(testing::TestPicture("rgb.png"), 33);
    bomb.insert(bomb.end(), {0x7F, 0xFF, 0xFF, 0xFF, 't', 'E', 'X', 't', 'a', 'b', 'c'});
    WriteAll(Path("bomb.png"), bomb);
    r = Run({Path("bomb.png"), "--size", "97x61", "--seed", "1", "--frames", "1", "--hash"}, limited);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("truncated PNG: its tEXt chunk runs past the end of the file"), std::string::npos) << r.err;

    // Across the limit, with every output: a run either ends well or is
    // refused by its plan, never half-way for want of memory.
    for (const auto& output : EveryOutput(Path("out"))) {
        int done = 0, refused = 0;
        for (const char* size : {"1000x1000", "2000x2000", "3000x3000", "4000x4000", "5000x5000", "6000x6000"}) {
            std::vector<std::string> args = {"--size", size, "--seed", "1", "--frames", "2"};
            args.insert(args.end(), output.begin(), output.end());
            SCOPED_TRACE(args.back() + " at " + size);
            r = Run(args, limited);
            EXPECT_EQ(r.signal, 0);
            if (r.exitCode == 0) {
                ++done;
                continue;
            }
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_NE(r.err.find(" needs about "), std::string::npos) << r.err;
            ++refused;
        }
        EXPECT_GT(done, 0) << output.back();
        EXPECT_GT(refused, 0) << output.back();
    }
}

TEST_F(RenderTool, PlannedMemoryIsWhatARunHolds) {
    if (kSanitized) GTEST_SKIP() << "AddressSanitizer's allocator holds more than the run";
    // What a run of 1600 x 1200 holds beyond a run of 64 x 64 with the same
    // output (libraries, their first buffers), measured as the peak of the
    // memory resident, against the plans' difference.
    for (const auto& output : EveryOutput(Path("out"))) {
        SCOPED_TRACE(output.back());
        const auto peak = [&](const char* size) {
            // Enough frames for the video encoders to hold all they hold.
            const char* frames = output[0] == "--video" ? "40" : "8";
            std::vector<std::string> args = {"--size", size, "--seed", "1", "--frames", frames};
            args.insert(args.end(), output.begin(), output.end());
            const Result r = Run(args);
            EXPECT_EQ(r.exitCode, 0) << r.err;
            return r.peakBytes;
        };
        const int64_t measured = peak("1600x1200") - peak("64x64");
        const int64_t planned = PlanOf(output, 1600, 1200).Need() - PlanOf(output, 64, 64).Need();
        EXPECT_LE(measured, planned + planned / 10) << "measured " << measured << ", planned " << planned;
        EXPECT_GE(measured, planned - planned / 5) << "measured " << measured << ", planned " << planned;
    }
}

TEST_F(RenderTool, EndlessPipeStopsAtTheFileLimit) {
    // A pipe that starts like a PNG and never ends.
    const std::string fifo = Path("endless.png");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const pid_t tool = Start({fifo, "--seed", "1", "--frames", "2", "--hash"});
    std::thread writer([&] {
        const int fd = open(fifo.c_str(), O_WRONLY);
        if (fd < 0) return;
        std::signal(SIGPIPE, SIG_IGN);
        std::vector<unsigned char> chunk(1 << 16, 0);
        const testing::Bytes png = testing::TestPicture("rgb.png");
        std::copy(png.begin(), png.begin() + 33, chunk.begin());
        while (write(fd, chunk.data(), chunk.size()) > 0) std::fill_n(chunk.begin(), 33, 0);
        close(fd);
    });
    const Result r = Finish(tool, std::chrono::seconds(60));
    writer.join();
    EXPECT_EQ(r.exitCode, 1);
    ExpectOneLine(r);
    EXPECT_NE(r.err.find("is larger than 256 MiB"), std::string::npos) << r.err;
}

TEST_F(RenderTool, FailedPngWriteLeavesNoFile) {
    // A frame of the built-in picture is some 270 kB of PNG: it fails part-way.
    ChildSetup limited;
    limited.fileSizeLimit = 64 * 1024;
    const Result r = Run({"--seed", "1", "--frames", "2", "--png", Path("out")}, limited);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("frame-000001.png"), std::string::npos) << r.err;
    EXPECT_EQ(FilesIn(dir_ / "out"), std::vector<std::string>{});  // neither the frame nor its temporary
}

// The tool with standard error on a pseudo-terminal and standard output in
// `out`, no larger than `fileSizeLimit`: what the terminal got, its exit code.
std::pair<std::string, int> RunOnTerminal(const std::vector<std::string>& args, const std::string& out,
                                          rlim_t fileSizeLimit = RLIM_INFINITY) {
    std::vector<char*> argv{const_cast<char*>(ONDEL_RENDER_EXE)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid == 0) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
        const rlimit limit{fileSizeLimit, fileSizeLimit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0 || std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) _exit(126);
        execv(ONDEL_RENDER_EXE, argv.data());
        _exit(127);
    }
    EXPECT_GT(pid, 0);
    if (pid <= 0) return {"", -1};
    // Until the terminal's other end closes with the program's end.
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        pollfd ready{terminal, POLLIN, 0};
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "still running after 120 s: killed";
            kill(pid, SIGKILL);
            break;
        }
        if (poll(&ready, 1, 100) <= 0) continue;
        char bytes[4096];
        const ssize_t n = read(terminal, bytes, sizeof bytes);
        if (n <= 0) break;  // EIO once the program has ended
        said.append(bytes, static_cast<size_t>(n));
    }
    close(terminal);
    int status = 0;
    waitpid(pid, &status, 0);
    return {said, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// On a terminal the progress is one line redrawn in place, cleared before
// any other line and at the end, ending at 100% or saying where the run
// stopped; elsewhere there is none.
TEST_F(RenderTool, ProgressOnATerminalOnly) {
    const auto [done, code] = RunOnTerminal(
        {"--size", "200x150", "--frames", "60", "--hash", "--light", "on", "--water-scale", "1"}, Path("hashes"));
    EXPECT_EQ(code, 0) << done;
    // The seed first, then the line, then the notice and the closing line.
    const size_t first = done.find("\r\033[Kframe 1 of 60, ");
    const size_t last = done.rfind("\r\033[Kframe 60 of 60, ");
    ASSERT_NE(first, std::string::npos) << done;
    ASSERT_NE(last, std::string::npos) << done;
    EXPECT_LT(done.find("ondel-render: seed "), first) << done;
    const std::string end = done.substr(last);
    EXPECT_TRUE(end.starts_with("\r\033[Kframe 60 of 60, ")) << end;
    EXPECT_NE(end.find(" fps, 0 s left, 100%\r\033[Kondel-render: --light on draws nothing"), std::string::npos)
        << end;
    EXPECT_NE(end.find("\nondel-render: 60 frames in "), std::string::npos) << end;
    EXPECT_EQ(std::count(end.begin(), end.end(), '\033'), 2) << "drawn once more and cleared: " << end;
    // Every redraw clears the line before it.
    for (size_t at = done.find(" of 60, "); at != std::string::npos; at = done.find(" of 60, ", at + 1)) {
        const size_t line = done.rfind('\r', at);
        EXPECT_EQ(done.substr(line, 10), "\r\033[Kframe ") << done.substr(line, at - line);
    }

    // A run that fails part-way: the line goes and the failure says where.
    const auto [failed, failedCode] =
        RunOnTerminal({"--size", "200x150", "--frames", "60", "--seed", "1", "--raw", "-"}, Path("raw"), 1 << 20);
    EXPECT_EQ(failedCode, 1) << failed;
    const size_t stopped = failed.find("\r\033[Kondel-render: stopped at frame ");
    ASSERT_NE(stopped, std::string::npos) << failed;
    EXPECT_NE(failed.find(" of 60: ", stopped), std::string::npos) << failed;
    EXPECT_NE(failed.find("File too large", stopped), std::string::npos) << failed;

    // Standard error not a terminal: no progress at all.
    const Result piped = Run({"--size", "200x150", "--frames", "60", "--hash", "--seed", "1"});
    EXPECT_EQ(piped.exitCode, 0);
    EXPECT_EQ(piped.err.find_first_of("\r\033"), std::string::npos) << piped.err;
    EXPECT_EQ(std::count(piped.err.begin(), piped.err.end(), '\n'), 1) << piped.err;
}

TEST_F(RenderTool, FailedVideoWriteLeavesNoFile) {
    // Every file here runs past 64 KiB, so each fails part-way: while frames
    // are written, or at the end, when the MP4's index moves to the front.
    ChildSetup limited;
    limited.fileSizeLimit = 64 * 1024;
    fs::create_directory(Path("folder.mp4"));
    const struct {
        std::vector<std::string> args;
        const char* file;
        const char* said;
        ChildSetup setup;
    } cases[] = {
        {{"--frames", "40"}, "out.mp4", "File too large", limited},
        {{"--frames", "40"}, "out.webm", "File too large", limited},
        {{"--frames", "12"}, "out.gif", "File too large", limited},
        {{"--frames", "2"}, "missing/out.mkv", "No such file or directory", {}},
        {{"--frames", "2"}, "folder.mp4", "Is a directory", {}},
        {{"--frames", "2", "--size", "1x40"}, "thin.mp4", "needs a width and height of at least 2 pixels", {}},
        // Refused by FFmpeg once the encoder is being set up: its reason is told.
        {{"--frames", "2", "--size", "70000x2"}, "wide.gif", "GIF does not support resolutions above 65535x65535", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--seed", "1", "--video", Path(c.file)});
        const Result r = Run(args, c.setup);
        EXPECT_EQ(r.exitCode, 1);
        ExpectOneLine(r);
        EXPECT_TRUE(r.err.starts_with("ondel-render: cannot write " + Quoted(Path(c.file)) + ": ")) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(FilesIn(dir_), std::vector<std::string>{"folder.mp4"});  // neither the file nor its temporary
        EXPECT_EQ(FilesIn(Path("folder.mp4")), std::vector<std::string>{});
    }
}

// The encoder's controls in FFmpeg's terms: the CRF and the bitrate move
// the size the right way, each container takes its own codecs and refuses
// others in one line naming what it takes.
TEST_F(RenderTool, EncoderControls) {
    const auto size = [&](const std::string& name, std::vector<std::string> controls) -> int64_t {
        std::vector<std::string> args = {"--size", "240x180", "--seed", "6", "--frames", "40", "--video", Path(name)};
        args.insert(args.end(), controls.begin(), controls.end());
        const Result r = Run(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.exitCode == 0 ? static_cast<int64_t>(fs::file_size(Path(name))) : -1;
    };
    for (const char* out : {"q.mp4", "q.webm"}) {
        SCOPED_TRACE(out);
        const int64_t best = size(out, {"--crf", "10"}), usual = size(out, {}), worst = size(out, {"--crf=45"});
        EXPECT_GT(best, usual);
        EXPECT_GT(usual, worst);
        // A low bitrate under the usual file's: 100 kbit/s over 2 s is some 25 kB.
        EXPECT_LT(size(out, {"--bitrate", "100k"}), std::min<int64_t>(usual, 60000));
        // A ceiling on the CRF brings the size down too.
        EXPECT_LT(size(out, {"--crf", "10", "--bitrate", "100k"}), best);
    }
    EXPECT_NE(size("slow.mp4", {"--preset", "medium"}), size("quick.mp4", {"--preset", "ultrafast"}));
    EXPECT_GT(size("good.webm", {"--preset", "good"}), 0);

    const struct {
        const char* file;
        const char* codec;
        const char* read;  // the codec a player reads, or the line refusing it
    } codecs[] = {
        {"a.mp4", "h264", "h264"},
        {"a.mp4", "libx264", "h264"},
        {"a.mkv", "libvpx-vp9", "vp9"},
        {"a.mkv", "vp8", "vp8"},
        {"a.webm", "libvpx", "vp8"},
        {"a.webm", "vp9", "vp9"},
        {"a.mp4", "vp9", "--codec for .mp4 takes libx264 (h264), not 'vp9'"},
        {"a.webm", "libx264", "--codec for .webm takes libvpx-vp9 (vp9) or libvpx (vp8), not 'libx264'"},
        {"a.mkv", "mpeg4", "--codec for .mkv takes libx264 (h264), libvpx-vp9 (vp9) or libvpx (vp8), not 'mpeg4'"},
        {"a.gif", "h264", "--codec for .gif takes gif, not 'h264'"},
    };
    for (const auto& c : codecs) {
        SCOPED_TRACE(std::string(c.file) + " " + c.codec);
        const Result r = Run({"--size", "64x48", "--seed", "1", "--frames", "3", "--codec", c.codec, "--video", Path(c.file)});
        if (std::string(c.read).starts_with("--")) {
            EXPECT_EQ(r.exitCode, 2);
            EXPECT_EQ(r.err, "ondel-render: " + std::string(c.read) + " (see ondel-render --help)\n");
            EXPECT_FALSE(fs::exists(Path(c.file)));
            continue;
        }
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const Video v = ReadVideo(Path(c.file));
        EXPECT_EQ(v.codec, c.read);
        EXPECT_EQ(v.frames.size(), 3u);
        fs::remove(Path(c.file));
    }

    for (const auto& [args, said] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"--crf", "52", "--video", "x.mp4"}, "--crf for libx264 takes a whole number from 0 to 51, not '52'"},
             {{"--crf", "-1", "--video", "x.webm"}, "--crf for libvpx-vp9 takes a whole number from 0 to 63, not '-1'"},
             {{"--crf", "high", "--video", "x.mp4"}, "--crf takes a whole number, lower for better and larger files, not 'high'"},
             {{"--bitrate", "4G", "--video", "x.mp4"}, "--bitrate takes bits a second from 1k, like 4M or 800k, not '4G'"},
             {{"--bitrate", "0", "--video", "x.mp4"}, "--bitrate takes bits a second from 1k, like 4M or 800k, not '0'"},
             {{"--preset", "quick", "--video", "x.mp4"},
              "--preset for libx264 takes ultrafast, superfast, veryfast, faster, fast, medium, slow, slower, veryslow "
              "or placebo, not 'quick'"},
             {{"--preset", "veryfast", "--codec", "vp8", "--video", "x.mkv"},
              "--preset for libvpx takes realtime, good or best, not 'veryfast'"},
             {{"--crf", "20", "--video", "x.gif"},
              "an animated GIF takes no --crf, --bitrate or --preset: its colours are a palette"},
             {{"--bitrate", "1M", "--hash"}, "--bitrate is for --video only"},
         }) {
        const Result r = Run(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, "ondel-render: " + said + " (see ondel-render --help)\n");
    }
}

// The default MP4 is no larger than libx264's own defaults make of the same
// frames, given to the ffmpeg program as raw frames.
TEST_F(RenderTool, DefaultVideoNoLargerThanLibx264Defaults) {
    const std::vector<std::string> run = {"--size", "540x404", "--seed", "5", "--frames", "100"};
    std::vector<std::string> args = run;
    args.insert(args.end(), {"--video", Path("ours.mp4")});
    ASSERT_EQ(Run(args).exitCode, 0);
    args = run;
    args.insert(args.end(), {"--raw", "-"});
    ChildSetup raw;
    const std::string frames = Path("frames.bgra");
    raw.stdoutFile = frames.c_str();
    WriteAll(frames, std::string());
    ASSERT_EQ(Run(args, raw).exitCode, 0);
    ASSERT_EQ(fs::file_size(frames), 100u * 540 * 404 * 4);
    // yuv420p as ours: from BGRA, ffmpeg would choose libx264's 4:4:4.
    const std::string encode = "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt bgra -s 540x404 -r 20 -i '" + frames +
                               "' -c:v libx264 -pix_fmt yuv420p '" + Path("theirs.mp4") + "'";
    ASSERT_EQ(std::system(encode.c_str()), 0) << encode;
    const auto ours = static_cast<double>(fs::file_size(Path("ours.mp4")));
    const auto theirs = static_cast<double>(fs::file_size(Path("theirs.mp4")));
    EXPECT_LE(ours, 1.2 * theirs) << ours << " bytes against " << theirs;
    EXPECT_EQ(ReadVideo(Path("ours.mp4")).frames.size(), 100u);
}

// A picture laid out on another shape by each fit: the window's own layout
// by default, the same frames as before.
TEST_F(RenderTool, PictureFits) {
    // 80 x 40 of red on a 80 x 80 run.
    testing::SavePicture({80, 40, std::vector<int32_t>(80 * 40, 0xFF0000)}, Path("red.png"));
    const int32_t back = static_cast<int32_t>(kFrmOndel.BackColor & 0xFFFFFF);
    const struct {
        const char* fit;
        int32_t top, middle, bottom;  // the colour in the middle column at rows 8, 30 and 72
    } cases[] = {
        {nullptr, 0xFF0000, 0xFF0000, back},
        {"none", 0xFF0000, 0xFF0000, back},
        {"contain", back, 0xFF0000, back},
        {"cover", 0xFF0000, 0xFF0000, 0xFF0000},
        {"fill", 0xFF0000, 0xFF0000, 0xFF0000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fit != nullptr ? c.fit : "default");
        std::vector<std::string> args = {Path("red.png"), "--size", "80x80", "--frames", "1", "--seed", "2", "--raw", "-"};
        if (c.fit != nullptr) args.insert(args.end(), {"--fit", c.fit});
        const Result r = Run(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ASSERT_EQ(r.out.size(), 4u * 80 * 80);
        for (const auto& [row, want] : {std::pair{8, c.top}, {30, c.middle}, {72, c.bottom}}) {
            const auto* p = reinterpret_cast<const unsigned char*>(r.out.data()) + 4 * (row * 80 + 40);
            EXPECT_EQ(p[2] << 16 | p[1] << 8 | p[0], want) << "row " << row;
        }
    }
    const Result bad = Run({"--fit", "stretch", "--hash"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_EQ(bad.err, "ondel-render: --fit takes none, fill, contain or cover, not 'stretch' (see ondel-render --help)\n");
}

// The input is never written over, by whatever name the output gives it;
// any other file of the output's name is replaced whole.
TEST_F(RenderTool, OutputNeverOverTheInput) {
    fs::create_directories(Path("sub/frames"));
    const Result made = Run({"--size", "64x48", "--frames", "3", "--seed", "1", "--video", Path("sub/in.gif")});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::string input = ReadAll(Path("sub/in.gif"));
    fs::create_symlink("in.gif", Path("sub/link.gif"));
    fs::create_hard_link(Path("sub/in.gif"), Path("sub/hard.gif"));
    fs::create_hard_link(Path("sub/in.gif"), Path("sub/frames/frame-000002.png"));
    fs::create_directory(Path("other"));
    const auto names = [&] { return std::make_pair(FilesIn(Path("sub")), FilesIn(Path("sub/frames"))); };
    const auto before = names();

    const std::string gifInput = Path("sub/in.gif");
    ChildSetup inSub, inOther, appending;
    inSub.workingDir = Path("sub");
    inOther.workingDir = Path("other");
    appending.stdoutFile = gifInput.c_str();  // alive as long as the cases
    const struct {
        std::string output, value;
        ChildSetup setup;
    } cases[] = {
        {"--video", gifInput, {}},
        {"--video", "in.gif", inSub},
        {"--video", "./in.gif", inSub},
        {"--video", "../sub/in.gif", inOther},
        {"--video", Path("sub/../sub/./in.gif"), {}},
        {"--video", Path("sub/link.gif"), {}},  // a symbolic link to it
        {"--video", Path("sub/hard.gif"), {}},  // another name of the same file
        {"--png", Path("sub/frames"), {}},      // holding a frame's name linked to it
        {"--hash", "", appending},              // standard output appending to it
        {"--raw", "-", appending},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output + " " + c.value + (c.setup.workingDir.empty() ? "" : " in " + c.setup.workingDir));
        std::vector<std::string> args = {gifInput, "--seed", "1", c.output};
        if (!c.value.empty()) args.push_back(c.value);
        const Result r = Run(args, c.setup);
        EXPECT_EQ(r.exitCode, 1);
        ExpectOneLine(r);
        EXPECT_NE(r.err.find(": it is the input " + Quoted(gifInput) + ", which would be lost"), std::string::npos)
            << r.err;
        EXPECT_EQ(ReadAll(gifInput), input);
        EXPECT_EQ(names(), before);  // nothing made beside it
    }

    // Another file of that name is replaced whole, and a link by the frames.
    WriteAll(Path("sub/old.mp4"), std::string("not a video"));
    const Result replaced = Run({gifInput, "--seed", "1", "--video", Path("sub/old.mp4")});
    EXPECT_EQ(replaced.exitCode, 0) << replaced.err;
    EXPECT_EQ(ReadVideo(Path("sub/old.mp4")).frames.size(), 3u);
    EXPECT_EQ(ReadAll(gifInput), input);
}

TEST_F(RenderTool, UnwritableFolderFails) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
    fs::create_directory(Path("locked"));
    fs::permissions(Path("locked"), fs::perms::owner_read | fs::perms::owner_exec);
    const Result r = Run({"--seed", "1", "--frames", "2", "--png", Path("locked")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("cannot write in output folder"), std::string::npos) << r.err;
    EXPECT_EQ(FilesIn(Path("locked")), std::vector<std::string>{});
}

TEST_F(RenderTool, ClosedPipeEndsQuietlyAsBySigpipe) {
    ChildSetup gone;
    gone.stdoutReaderGone = true;
    for (const char* output : {"--raw", "--hash"}) {
        std::vector<std::string> args = {"--size", "97x61", "--seed", "1", "--frames", "5000", output};
        if (std::string(output) == "--raw") args.push_back("-");
        const Result r = Run(args, gone);
        EXPECT_EQ(r.signal, SIGPIPE) << output << " exit " << r.exitCode;
        EXPECT_EQ(r.err, "") << output;
    }
}

// An interrupt at any moment leaves whole files or none: --png frames are
// written in order, each renamed when whole; a video is one pending file.
TEST_F(RenderTool, InterruptedRunsLeaveNoPartialFile) {
    const auto files = [&](const std::string& folder) {
        std::error_code ec;
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
        return names;
    };
    const auto waitFor = [&](const std::string& folder, size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (files(folder).size() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return files(folder).size() >= count;
    };

    // Frames being encoded and written while the interrupt comes.
    fs::create_directory(Path("png"));
    pid_t tool = Start({"--size", "1200x1000", "--seed", "1", "--frames", "5000", "--png", Path("png")});
    ASSERT_TRUE(waitFor(Path("png"), 3)) << "no frames seen";
    kill(tool, SIGINT);
    Result r = Finish(tool);
    EXPECT_EQ(r.signal, SIGINT) << "exit " << r.exitCode << ": " << r.err;
    const std::vector<std::string> written = files(Path("png"));
    EXPECT_LT(written.size(), 5000u);
    for (size_t f = 1; f <= written.size(); ++f) {
        const std::string name = FrameFileName(static_cast<int64_t>(f));  // in order, none missing
        SCOPED_TRACE(name);
        ASSERT_TRUE(fs::exists(dir_ / "png" / name)) << written.size() << " files";
        const std::string file = ReadAll(dir_ / "png" / name);
        EXPECT_NO_THROW(DecodePicture({reinterpret_cast<const unsigned char*>(file.data()), file.size()}));
    }

    // A video is pending from its first frame to its last.
    fs::create_directory(Path("video"));
    tool = Start({"--size", "1200x1000", "--seed", "1", "--frames", "5000", "--video", Path("video/out.mp4")});
    ASSERT_TRUE(waitFor(Path("video"), 1)) << "no temporary file seen";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(tool, SIGTERM);
    r = Finish(tool);
    EXPECT_EQ(r.signal, SIGTERM) << "exit " << r.exitCode << ": " << r.err;
    EXPECT_EQ(files(Path("video")), std::vector<std::string>{});
}

TEST_F(RenderTool, HelpAndVersionFailWhenTheyCannotWrite) {
    for (const char* option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        ChildSetup full;
        full.stdoutFile = "/dev/full";
        Result r = Run({option}, full);
        EXPECT_EQ(r.exitCode, 1);
        ExpectOneLine(r);
        EXPECT_NE(r.err.find("cannot write standard output: No space left on device"), std::string::npos) << r.err;

        ChildSetup closed;
        closed.stdoutClosed = true;
        r = Run({option}, closed);
        EXPECT_EQ(r.exitCode, 1);
        ExpectOneLine(r);

        ChildSetup gone;
        gone.stdoutReaderGone = true;
        r = Run({option}, gone);
        EXPECT_EQ(r.signal, SIGPIPE);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(RenderTool, HelpAndVersion) {
    const Result help = Run({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("ffmpeg -f rawvideo -pix_fmt bgra -s 640x480 -r 20 -i - out.mkv"), std::string::npos);
    // Short, its lines within 80 columns, every option of the parser in it.
    EXPECT_LE(std::count(help.out.begin(), help.out.end(), '\n'), 45) << help.out;
    for (size_t start = 0, end; (end = help.out.find('\n', start)) != std::string::npos; start = end + 1)
        EXPECT_LE(end - start, 80u) << help.out.substr(start, end - start);
    for (const char* option : {"--size", "--fit", "--frames", "--seconds", "--seed", "--threads", "--water-scale",
                               "--light", "--drops ", "--drops-from", "--codec", "--crf", "--bitrate", "--preset",
                               "--png", "--raw", "--video", "--hash", "--help", "--version"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    EXPECT_EQ(help.err, "");
    const Result version = Run({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_TRUE(version.out.starts_with("ondel-render ")) << version.out;
}

}  // namespace
}  // namespace ondel
