// ondel-render over videos, run as a program: every frame stepped at its own
// time by the same core the library runs, each output read back, and files
// from strangers refused in one line. The videos come from
// scripts/make-test-videos, made once for the test run (a CTest fixture).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "animation/stream.h"
#include "animation/window_description.h"
#include "ondel/stepper.h"
#include "render/io.h"
#include "render/memory_plan.h"
#include "render/output.h"
#include "render/picture_file.h"
#include "render/pipeline.h"
#include "render_tool_fixtures.h"
#include "test_videos.h"
#include "video/reader.h"

namespace ondel {
namespace {

std::unique_ptr<VideoReader> OpenReader(const std::string& path, InputFile& input) {
    input = OpenInput(path);
    if (*input.Video == VideoContainer::Gif)
        return std::make_unique<VideoReader>(VideoContainer::Gif, std::span<const unsigned char>(input.Bytes));
    return std::make_unique<VideoReader>(*input.Video, input.TakeFd(), std::move(input.Bytes));
}

struct Decoded {
    int32_t W = 0, H = 0;
    std::vector<std::vector<int32_t>> frames;  // bottom row first, as the reader gives them
    std::vector<int64_t> micros;
};

// The frames of a video as the tool's reader decodes them.
Decoded Decode(const std::string& path, std::optional<std::pair<int32_t, int32_t>> size = {}) {
    InputFile input;
    const std::unique_ptr<VideoReader> reader = OpenReader(path, input);
    Decoded d;
    d.W = size ? size->first : reader->Info().Width;
    d.H = size ? size->second : reader->Info().Height;
    reader->ScaleTo(d.W, d.H);
    std::vector<int32_t> pixels(static_cast<size_t>(d.W) * static_cast<size_t>(d.H));
    for (int64_t t = 0; reader->Next(pixels, t);) {
        d.frames.push_back(pixels);
        d.micros.push_back(t);
    }
    return d;
}

// The --hash lines that StreamRipples gives over those frames at their times.
std::string StreamHashes(const Decoded& d, uint64_t seed, DropsFrom from) {
    StreamSettings settings;
    settings.Width = d.W;
    settings.Height = d.H;
    settings.Seed = seed;
    settings.Threads = 1;
    settings.From = from;
    StreamRipples ripples(settings);
    std::vector<int32_t> out(static_cast<size_t>(d.W) * static_cast<size_t>(d.H));
    const ptrdiff_t stride = 4 * ptrdiff_t{d.W};
    std::string hashes;
    for (size_t f = 0; f < d.frames.size(); ++f) {
        ripples.Step({d.frames[f].data(), d.W, d.H, stride, RowOrder::BottomFirst},
                     {out.data(), d.W, d.H, stride, RowOrder::BottomFirst}, d.micros[f]);
        hashes += HashLine(static_cast<int64_t>(f) + 1, out);
    }
    return hashes;
}

// Every kind of input, each frame through the tool exactly as through the
// core over the reader's frames, at the frames' own times (a wrong time
// gives other drop ticks, a frame out of order or dropped another hash).
TEST_F(RenderTool, VideoFramesAreStreamRipplesOverTheDecodedFrames) {
    const struct {
        const char* video;
        size_t frames;
        const char* from;
        std::vector<std::string> extra;
    } cases[] = {
        {"24.mp4", 24, "rain", {}},
        {"30.mkv", 30, "motion", {}},
        {"60.webm", 60, "both", {"--threads", "3"}},
        {"vfr.mkv", 35, "rain", {}},
        {"rotated.mp4", 30, "both", {}},
        {"10bit.mp4", 25, "rain", {}},
        {"odd.avi", 25, "rain", {}},
        {"hevc.mp4", 25, "rain", {}},
        {"anim.gif", 10, "both", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.video);
        std::vector<std::string> args = {TestVideo(c.video), "--seed", "5", "--drops-from", c.from, "--hash"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Result r = Run(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const Decoded d = Decode(TestVideo(c.video));
        ASSERT_EQ(d.frames.size(), c.frames);
        const DropsFrom from = c.from == std::string("rain") ? DropsFrom::Rain
                               : c.from == std::string("motion") ? DropsFrom::Motion
                                                                 : DropsFrom::Both;
        EXPECT_EQ(r.out, StreamHashes(d, 5, from));
        // The drops do reach the frames.
        EXPECT_NE(r.out, StreamHashes(d, 6, from));
    }
}

// The frames come as the file shows them: the reader's are FFmpeg's own
// decoding, turned upright as ffmpeg turns them, at odd sizes too.
TEST_F(RenderTool, VideoFramesAreTheFilesPicturesUpright) {
    for (const char* name : {"rotated.mp4", "60.webm", "odd.avi", "anim.gif"}) {
        SCOPED_TRACE(name);
        const Video player = ReadVideo(TestVideo(name));  // ffmpeg's libraries, but not turned
        const std::string raw = Path("frames.raw");
        const std::string command = std::string("ffmpeg -nostdin -loglevel error -y -i ") + TestVideo(name) +
                                    " -f rawvideo -pix_fmt bgr0 -fps_mode passthrough " + raw;
        ASSERT_EQ(std::system(command.c_str()), 0);
        const Decoded d = Decode(TestVideo(name));
        ASSERT_EQ(d.frames.size(), player.frames.size());
        const std::string shown = ReadAll(raw);
        const size_t frameBytes = 4 * static_cast<size_t>(d.W) * static_cast<size_t>(d.H);
        ASSERT_EQ(shown.size(), frameBytes * d.frames.size()) << d.W << "x" << d.H;
        if (std::string(name) == "rotated.mp4") {
            EXPECT_EQ(d.W * 16, d.H * 9);  // 192x108 stored, upright
        }
        double worst = 0;
        for (size_t f = 0; f < d.frames.size(); ++f) {
            std::vector<int32_t> want(d.frames[f].size()), got(d.frames[f].size());
            for (int32_t y = 0; y < d.H; ++y)
                for (int32_t x = 0; x < d.W; ++x) {
                    const size_t top = static_cast<size_t>(y) * static_cast<size_t>(d.W) + static_cast<size_t>(x);
                    int32_t p = 0;
                    std::memcpy(&p, shown.data() + f * frameBytes + 4 * top, 4);
                    want[top] = p & 0xFFFFFF;
                    got[top] = d.frames[f][static_cast<size_t>(d.H - 1 - y) * static_cast<size_t>(d.W) +
                                           static_cast<size_t>(x)] & 0xFFFFFF;
                }
            worst = std::max(worst, MeanDifference(got, want));
        }
        // Scalers round and place chroma differently; a turn or a flip the
        // wrong way is tens off.
        EXPECT_LT(worst, 5.0);
        EXPECT_EQ(d.micros.front(), static_cast<int64_t>(std::llround(player.times.front() * 1e6)));
    }
}

// Each output keeps every frame at its own time and the display size; a
// video keeps the audio, copied where the container takes it.
TEST_F(RenderTool, VideoOutputsKeepFramesTimesAndAudio) {
    const struct {
        const char* video;
        const char* out;
        std::vector<std::string> audio;
        const char* said;  // on standard error about the audio
    } cases[] = {
        {"24.mp4", "out.mp4", {"aac"}, "its audio (aac) is copied as it is"},
        {"24.mp4", "out.webm", {"opus"}, "its audio (aac) is encoded again as Opus"},
        {"60.webm", "out.mkv", {"opus"}, "its audio (opus) is copied as it is"},
        {"30.mkv", "out.gif", {}, "its audio is left out: an animated GIF holds none"},
        {"vfr.mkv", "out.mp4", {}, nullptr},
        {"rotated.mp4", "out.mkv", {}, nullptr},
        {"anim.gif", "out.gif", {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.video) + " to " + c.out);
        const Result r = Run({TestVideo(c.video), "--seed", "2", "--video", Path(c.out)});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(FilesIn(dir_), std::vector<std::string>{c.out});
        if (c.said != nullptr) {
            EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        }
        const Video in = ReadVideo(TestVideo(c.video)), out = ReadVideo(Path(c.out));
        const bool gif = std::string(c.out).ends_with(".gif");
        const Decoded d = Decode(TestVideo(c.video));
        EXPECT_EQ(out.width, gif ? d.W : d.W & ~1);
        EXPECT_EQ(out.height, gif ? d.H : d.H & ~1);
        ASSERT_EQ(out.times.size(), in.times.size());
        // A GIF holds each frame's time from the first, in hundredths.
        const double from = gif ? in.times[0] : 0;
        for (size_t f = 0; f < in.times.size(); ++f)
            EXPECT_NEAR(out.times[f], in.times[f] - from, gif ? 0.006 : 0.0011) << "frame " << f + 1;
        EXPECT_EQ(out.audio, c.audio);
        if (!c.audio.empty()) {
            EXPECT_NEAR(out.audioStart, in.audioStart, 0.03);
            EXPECT_NEAR(out.audioEnd, in.audioEnd, 0.03);
        }
        fs::remove(Path(c.out));
    }
}

// What the ffmpeg program's ffprobe says of a file: `entries` of its video
// stream, "nb_read_frames=10\nduration=1.000000\n".
std::string Probe(const std::string& path, const std::string& entries) {
    const std::string command = "ffprobe -v error -count_frames -select_streams v:0 -show_entries " + entries +
                                " -of default=noprint_wrappers=1 '" + path + "'";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, pipe) != nullptr) out += line;
        EXPECT_EQ(pclose(pipe), 0) << command;
    }
    return out;
}

// A phone's clip, stored sideways with the turn in its metadata, at a size
// of the other shape: upright and unsquashed by default (contain), bars of
// the window's background colour beside it; each fit lays it out its way.
TEST_F(RenderTool, FitsKeepASidewaysClipsShape) {
    // A white disc of radius 60 on black, stored 320 x 180, shown 180 x 320.
    const std::string upright = Path("upright.mp4"), side = Path("side.mp4");
    const std::string make =
        "ffmpeg -nostdin -v error -y -f lavfi -i \"color=black:s=320x180:d=0.3:r=10,format=yuv420p,"
        "geq=lum='if(lt(hypot(X-160\\,Y-90)\\,60)\\,235\\,16)':cb=128:cr=128\" -c:v libx264 -preset ultrafast '" +
        upright + "' && ffmpeg -nostdin -v error -y -i '" + upright + "' -c copy -metadata:s:v:0 rotate=90 '" + side + "'";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    const uint32_t back = kFrmOndel.BackColor & 0xFFFFFF;
    constexpr int32_t W = 1280, H = 720;
    struct Seen {
        int32_t top = H, bottom = -1, left = W, right = -1;  // the disc's extent through the middle
        int32_t bars = 0;                                      // the background colour along the middle row
    };
    const auto run = [&](std::vector<std::string> fit) {
        std::vector<std::string> args = {side, "--size", "1280x720", "--frames", "1", "--seed", "1", "--raw", "-"};
        args.insert(args.end(), fit.begin(), fit.end());
        const Result r = Run(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        Seen seen;
        if (r.out.size() != size_t{4} * W * H) {
            ADD_FAILURE() << r.out.size() << " bytes";
            return seen;
        }
        const auto pixel = [&](int32_t x, int32_t y) {
            const auto* p = reinterpret_cast<const unsigned char*>(r.out.data()) + 4 * static_cast<size_t>(y * W + x);
            return uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
        };
        const auto white = [](uint32_t rgb) { return (rgb >> 16 & 0xFF) > 200 && (rgb & 0xFF) > 200; };
        // Through the disc's centre: the frame's, or the clip's own at the top-left.
        const bool own = !fit.empty() && fit[1] == "none";
        const int32_t cx = own ? 90 : W / 2, cy = own ? 160 : H / 2;
        for (int32_t y = 0; y < H; ++y) {
            if (!white(pixel(cx, y))) continue;
            seen.top = std::min(seen.top, y);
            seen.bottom = std::max(seen.bottom, y);
        }
        for (int32_t x = 0; x < W; ++x) {
            if (white(pixel(x, cy))) {
                seen.left = std::min(seen.left, x);
                seen.right = std::max(seen.right, x);
            }
            seen.bars += pixel(x, cy) == back ? 1 : 0;
        }
        return seen;
    };
    // Scaled by 720 / 320: a disc 270 across, the picture 405 wide between
    // bars of 437 and 438.
    for (const auto& fit : {std::vector<std::string>{}, {"--fit", "contain"}}) {
        const Seen s = run(fit);
        EXPECT_NEAR(s.bottom - s.top, 270, 6);
        EXPECT_NEAR(s.right - s.left, 270, 6);
        EXPECT_NEAR((s.left + s.right) / 2, W / 2, 3);
        EXPECT_EQ(s.bars, W - 405);
    }
    // Stretched: 1280 / 180 across, 720 / 320 down.
    const Seen fill = run({"--fit", "fill"});
    EXPECT_NEAR(fill.right - fill.left, 853, 12);
    EXPECT_NEAR(fill.bottom - fill.top, 270, 6);
    EXPECT_EQ(fill.bars, 0);
    // Scaled by 1280 / 180 and cut: the disc 853 across, taller than the frame.
    const Seen cover = run({"--fit", "cover"});
    EXPECT_NEAR(cover.right - cover.left, 853, 12);
    EXPECT_EQ(cover.bottom - cover.top, H - 1);
    EXPECT_EQ(cover.bars, 0);
    // At its own size from the top-left corner, 180 x 320, as the window lays a picture out.
    const Seen none = run({"--fit", "none"});
    EXPECT_NEAR(none.right - none.left, 120, 4);
    EXPECT_NEAR(none.bottom - none.top, 120, 4);
    EXPECT_NEAR((none.left + none.right) / 2, 90, 3);
    EXPECT_EQ(none.bars, W - 180);
}

// Pixels stored twice as wide as tall (a sample aspect ratio of 2:1) are
// shown so: the run takes the shape the file is shown with.
TEST_F(RenderTool, StoredPixelShapeIsShown) {
    const std::string clip = Path("wide-pixels.mp4");
    const std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=96x64:r=10:d=0.3,setsar=2 "
                             "-c:v libx264 -preset ultrafast -pix_fmt yuv420p '" + clip + "'";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    Result r = Run({clip, "--seed", "1", "--video", Path("out.mp4")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Video v = ReadVideo(Path("out.mp4"));
    EXPECT_EQ(v.width, 192);
    EXPECT_EQ(v.height, 64);
    // In a square, 3:1 between bars above and below: rows 32 of 96.
    r = Run({clip, "--seed", "1", "--size", "96x96", "--frames", "1", "--raw", "-"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(r.out.size(), 4u * 96 * 96);
    const uint32_t back = kFrmOndel.BackColor & 0xFFFFFF;
    int32_t barRows = 0;
    for (int32_t y = 0; y < 96; ++y) {
        bool bar = true;
        for (int32_t x = 0; x < 96 && bar; ++x) {
            const auto* p = reinterpret_cast<const unsigned char*>(r.out.data()) + 4 * static_cast<size_t>(y * 96 + x);
            bar = (uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]) == back;
        }
        barRows += bar ? 1 : 0;
    }
    EXPECT_EQ(barRows, 96 - 32);
}

// Every frame keeps its duration, the last too: ten frames of a GIF at 10
// a second last a second in every container, each 100 ms.
TEST_F(RenderTool, LastFrameKeepsItsDuration) {
    const std::string gif = Path("ten.gif");
    const std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=96x64:rate=10:duration=1 '" + gif + "'";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    ASSERT_EQ(Probe(gif, "stream=nb_read_frames"), "nb_read_frames=10\n");
    for (const char* out : {"ten.mp4", "ten.webm", "ten.mkv", "ten-again.gif"}) {
        SCOPED_TRACE(out);
        const Result r = Run({gif, "--seed", "4", "--video", Path(out)});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(Probe(Path(out), "stream=nb_read_frames"), "nb_read_frames=10\n");
        const Video v = ReadVideo(Path(out));
        EXPECT_NEAR(v.seconds, 1.0, 0.0015);
        ASSERT_EQ(v.times.size(), 10u);
        for (size_t f = 0; f < v.times.size(); ++f) EXPECT_NEAR(v.times[f], 0.1 * static_cast<double>(f), 0.0015);
    }
}

// The rippled frames in a lossy video are the stream's frames, near enough;
// 10-bit HDR comes out 8-bit, said once.
TEST_F(RenderTool, VideoOutputHoldsTheRippledFrames) {
    for (const char* name : {"24.mp4", "10bit.mp4"}) {
        SCOPED_TRACE(name);
        const Result r = Run({TestVideo(name), "--seed", "4", "--video", Path("out.mp4")});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const bool ten = std::string(name) == "10bit.mp4";
        EXPECT_EQ(r.err.find("is 10-bit (yuv420p10le) with high dynamic range (PQ): its frames become 8-bit") !=
                      std::string::npos,
                  ten)
            << r.err;
        const Video out = ReadVideo(Path("out.mp4"));
        const Decoded d = Decode(TestVideo(name));
        ASSERT_EQ(out.frames.size(), d.frames.size());
        StreamSettings settings;
        settings.Width = d.W;
        settings.Height = d.H;
        settings.Seed = 4;
        StreamRipples ripples(settings);
        std::vector<int32_t> stepped(d.frames[0].size()), frame(stepped.size()), flipped(stepped.size());
        double error = 0, flippedError = 0;
        for (size_t f = 0; f < d.frames.size(); ++f) {
            SCOPED_TRACE("frame " + std::to_string(f + 1));
            const ptrdiff_t stride = 4 * ptrdiff_t{d.W};
            ripples.Step({d.frames[f].data(), d.W, d.H, stride, RowOrder::BottomFirst},
                         {stepped.data(), d.W, d.H, stride, RowOrder::BottomFirst}, d.micros[f]);
            // Top row first, as a player shows it; and upside down.
            const auto W = static_cast<size_t>(d.W), H = static_cast<size_t>(d.H);
            for (size_t y = 0; y < H; ++y)
                for (size_t x = 0; x < W; ++x) {
                    frame[y * W + x] = stepped[(H - 1 - y) * W + x] & 0xFFFFFF;
                    flipped[y * W + x] = stepped[y * W + x] & 0xFFFFFF;
                }
            // 4:2:0 and the quantizer blur the test pattern's sharp edges of
            // pure colours, and clip a little, but keep the colours: a wrong
            // matrix or range would shift them by more.
            const std::array<double, 3> got = MeanColor(out.frames[f]), wanted = MeanColor(frame);
            for (size_t ch = 0; ch < 3; ++ch) EXPECT_NEAR(got[ch], wanted[ch], 4) << "channel " << ch;
            error += MeanDifference(out.frames[f], frame);
            flippedError += MeanDifference(out.frames[f], flipped);
        }
        error /= static_cast<double>(d.frames.size());
        flippedError /= static_cast<double>(d.frames.size());
        EXPECT_LT(error, 20);
        EXPECT_GT(flippedError, 2 * error);
        fs::remove(Path("out.mp4"));
    }
}

// --size scales the frames, --frames and --seconds cut the first of them
// (and the audio with them).
TEST_F(RenderTool, VideoSizeFramesAndSecondsScaleAndCut) {
    // Stretched to the size, as the reader scales.
    const Decoded scaled = Decode(TestVideo("vfr.mkv"), std::pair{48, 30});
    Result r = Run({TestVideo("vfr.mkv"), "--size", "48x30", "--fit", "fill", "--seed", "1", "--hash"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, StreamHashes(scaled, 1, DropsFrom::Rain));

    const Decoded whole = Decode(TestVideo("vfr.mkv"));
    const std::string all = StreamHashes(whole, 1, DropsFrom::Rain);
    const auto lines = [](const std::string& text, size_t n) {
        size_t end = 0;
        for (size_t i = 0; i < n; ++i) end = text.find('\n', end) + 1;
        return text.substr(0, end);
    };
    r = Run({TestVideo("vfr.mkv"), "--frames", "5", "--seed", "1", "--hash"});
    EXPECT_EQ(r.out, lines(all, 5));
    // 0, 30, 60, 70, 90, 120 ms ...: 0.09 s holds the first four.
    r = Run({TestVideo("vfr.mkv"), "--seconds", "0.09", "--seed", "1", "--hash"});
    EXPECT_EQ(r.out, lines(all, 4));

    r = Run({TestVideo("24.mp4"), "--seconds", "0.5", "--seed", "1", "--video", Path("cut.mp4")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Video cut = ReadVideo(Path("cut.mp4"));
    EXPECT_EQ(cut.frames.size(), 12u);
    EXPECT_EQ(cut.audio, std::vector<std::string>{"aac"});
    // Whole AAC packets of 1024 samples, 21 ms, each starting before the cut.
    EXPECT_LT(cut.audioEnd, 0.5 + 0.025);
    EXPECT_GT(cut.audioEnd, 0.5 - 0.025);
}

// Patches 16 bits big-endian at `at`.
void Put16(std::string& bytes, size_t at, unsigned value) {
    bytes[at] = static_cast<char>(value >> 8);
    bytes[at + 1] = static_cast<char>(value);
}

TEST_F(RenderTool, HostileVideosEndWithOneLineAndNoFile) {
    const std::string mp4 = ReadAll(TestVideo("24.mp4")), mkv = ReadAll(TestVideo("30.mkv"));
    // The MP4 with its index moved to the front, so that a cut keeps it.
    ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -y -i " + TestVideo("24.mp4") +
                           " -c copy -movflags +faststart " + Path("front.mp4"))
                              .c_str()),
              0);
    const std::string front = ReadAll(Path("front.mp4"));
    fs::remove(Path("front.mp4"));
    const auto damaged = [](std::string bytes) {
        for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 600; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
        return bytes;
    };
    std::string huge = mp4;  // the sample entry's width and height, 65535 x 65535
    const size_t entry = huge.find("avc1", huge.find("stsd"));
    Put16(huge, entry + 28, 0xFFFF);
    Put16(huge, entry + 30, 0xFFFF);
    // A FIFO that any playlist names: opening it would block, reading it
    // would take its bytes.
    const std::string secret = Path("secret.mp4");
    ASSERT_EQ(mkfifo(secret.c_str(), 0600), 0);
    const int held = open(secret.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(held, 0);
    ASSERT_EQ(write(held, mp4.data(), 4096), 4096);

    const struct {
        const char* name;
        std::string bytes;
        std::vector<std::string> said;
    } cases[] = {
        {"cut.mp4", front.substr(0, front.size() * 2 / 3), {"cut short: its data ends within frame ", " of 24, at byte"}},
        {"index-cut.mp4", mp4.substr(0, mp4.size() * 2 / 3), {"damaged MP4 header", "moov atom not found"}},
        {"cut.mkv", mkv.substr(0, mkv.size() * 2 / 3), {"cut short: its data ended after frame", "its header promised"}},
        {"damaged.mp4", damaged(front), {"damaged h264 video after frame"}},
        {"damaged.mkv", damaged(mkv), {"damaged h264 video after frame"}},
        {"huge.mp4", huge, {"its frames are 65535x65535, 4294836225 pixels, more than the 268435456"}},
        {"playlist.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + secret + "\n#EXT-X-ENDLIST\n",
         {"is not a JPEG, PNG, BMP or GIF picture, nor an MP4, Matroska, WebM or AVI video"}},
        {"concat.mp4", "ffconcat version 1.0\nfile '" + secret + "'\n", {"nor an MP4, Matroska, WebM or AVI video"}},
        {"sequence.mkv", "file:" + Path("frame-%03d.png"), {"nor an MP4"}},
        {"no-frame.mp4", front.substr(0, front.find("mdat") - 4) + std::string("\0\0\0\x08mdat", 8),
         {"cut short: its data ends within frame 1 of 24"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteAll(Path(c.name), c.bytes);
        const Result r = Run({Path(c.name), "--seed", "1", "--video", Path("out.mp4")});
        EXPECT_EQ(r.exitCode, 1);
        ExpectOneLine(r);
        for (const std::string& part : c.said) EXPECT_NE(r.err.find(part), std::string::npos) << part << " in " << r.err;
        EXPECT_NE(r.err.find(Quoted(Path(c.name))), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(Path("out.mp4")));
        fs::remove(Path(c.name));
    }
    // Nothing opened the FIFO to read it: its bytes are all still there.
    char back[8192];
    EXPECT_EQ(read(held, back, sizeof back), 4096);
    close(held);
    EXPECT_EQ(FilesIn(dir_), std::vector<std::string>{"secret.mp4"});  // and no temporary file left
}

// A video from a pipe is read as it comes, with no seeking back: whole, it
// gives the file's frames; cut short, the header's promise tells; endless
// with nothing a demuxer can use, it ends at the bound.
TEST_F(RenderTool, VideoFromAPipe) {
    const std::string mkv = ReadAll(TestVideo("30.mkv"));
    const std::string fifo = Path("in.mkv");
    const struct {
        const char* name;
        std::string bytes;
        bool endless;  // zeros after the bytes until the tool stops reading
        int exitCode;
        const char* said;
    } cases[] = {
        {"whole", mkv, false, 0, nullptr},
        {"cut", mkv.substr(0, mkv.size() * 2 / 3), false, 1, "cut short: its data ended after frame "},
        {"endless", mkv.substr(0, 60), true, 1, "no frame in 256 MiB of its data before its first frame"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const pid_t tool = Start({fifo, "--seed", "3", "--hash"});
        std::thread feed([&] {
            const int fd = open(fifo.c_str(), O_WRONLY);
            if (fd < 0) return;
            std::signal(SIGPIPE, SIG_IGN);
            bool open = write(fd, c.bytes.data(), c.bytes.size()) == static_cast<ssize_t>(c.bytes.size());
            const std::vector<char> zeros(1 << 16, 0);
            while (open && c.endless) open = write(fd, zeros.data(), zeros.size()) > 0;
            close(fd);
        });
        const Result r = Finish(tool, std::chrono::seconds(60));
        feed.join();
        fs::remove(fifo);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        if (c.said == nullptr) {
            EXPECT_EQ(r.out, StreamHashes(Decode(TestVideo("30.mkv")), 3, DropsFrom::Rain));
        } else {
            ExpectOneLine(r);
            EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        }
    }
}

TEST_F(RenderTool, VideoOptionsThatCannotBe) {
    const struct {
        std::vector<std::string> args;
        const char* said;
    } cases[] = {
        {{"--drops-from", "motion", "--hash"}, "--drops-from rain is all a still picture takes"},
        {{"--drops-from", "wind", "--hash"}, "--drops-from takes rain, motion or both, not 'wind'"},
        {{"--seconds", "0.02", "--hash"}, "--seconds holds no frame of a picture's run"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        const Result r = Run(c.args);
        EXPECT_EQ(r.exitCode, 2);
        ExpectOneLine(r);
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
    // For a video, 0.02 s holds its first frame.
    const Result r = Run({TestVideo("24.mp4"), "--seconds", "0.02", "--seed", "1", "--hash"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
}

// Limits the reader is given hold before decoding (the size) and while it
// decodes (the frames).
TEST(VideoReader, RefusesWhatPassesItsLimits) {
    const std::string bytes = ReadAll(TestVideo("24.mp4"));
    const std::span<const unsigned char> file(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    try {
        VideoReader reader(VideoContainer::Mp4, file, {96 * 64 - 1, kMaxVideoFrames});
        ADD_FAILURE() << "a frame over the limit was taken";
    } catch (const VideoError& e) {
        EXPECT_STREQ(e.what(), "its frames are 96x64, 6144 pixels, more than the 6143 a frame may have");
    }
    try {
        VideoReader reader(VideoContainer::Mp4, file, {kMaxPicturePixels, 10});
        ADD_FAILURE() << "a video of more frames than the limit was taken";
    } catch (const VideoError& e) {
        EXPECT_STREQ(e.what(), "it has 24 frames, more than the 10 a run may have");
    }
    // A Matroska file does not say: the frames are counted as they come.
    const std::string mkv = ReadAll(TestVideo("30.mkv"));
    VideoReader reader(VideoContainer::Matroska,
                       std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(mkv.data()), mkv.size()),
                       {kMaxPicturePixels, 10});
    std::vector<int32_t> pixels(96 * 64);
    int64_t t = 0;
    for (int f = 0; f < 10; ++f) ASSERT_TRUE(reader.Next(pixels, t));
    EXPECT_THROW(reader.Next(pixels, t), VideoError);
}

// The audio goes to the writer through the reader's queue: taken as the
// frames come, all of it passes a small bound; left waiting, it passes the
// bound and the video is refused; not accepted by a writer, it is skipped
// unread.
TEST(VideoReader, HandsTheAudioOverThroughItsQueue) {
    const std::string mkv = ReadAll(TestVideo("30.mkv"));  // 30 frames, 1 s of AAC at 64 kbit/s
    const std::span<const unsigned char> file(reinterpret_cast<const unsigned char*>(mkv.data()), mkv.size());
    struct Read {
        int64_t frames = 0, packets = 0;
        std::string error;
    };
    const auto read = [&](bool accept, bool takeAsFramesCome, int64_t bound) {
        Read r;
        try {
            VideoReader reader(VideoContainer::Matroska, file, {.MaxAudioAhead = bound});
            AudioQueue& audio = reader.Audio();
            if (accept) audio.Accept();
            std::vector<int32_t> pixels(96 * 64);
            int64_t t = 0;
            while (reader.Next(pixels, t)) {
                ++r.frames;
                // What was read before the next frame, and none of what comes after it.
                while (takeAsFramesCome && audio.Take(r.frames + 1)) ++r.packets;
            }
            while (audio.Take(r.frames + 1)) ++r.packets;
        } catch (const VideoError& e) {
            r.error = e.what();
        }
        return r;
    };
    const Read all = read(true, false, kMaxAudioAheadBytes);
    EXPECT_EQ(all.error, "");
    EXPECT_EQ(all.frames, 30);
    EXPECT_GE(all.packets, 45);  // 1024 samples of 48 kHz each

    const Read taken = read(true, true, 4096);
    EXPECT_EQ(taken.error, "");
    EXPECT_EQ(taken.packets, all.packets);

    const Read waiting = read(true, false, 4096);
    EXPECT_TRUE(waiting.error.starts_with("its audio runs more than 0 MiB ahead of its video after frame ")) << waiting.error;

    const Read skipped = read(false, false, 4096);
    EXPECT_EQ(skipped.error, "");
    EXPECT_EQ(skipped.frames, 30);
    EXPECT_EQ(skipped.packets, 0);
}

TEST(VideoMemory, PlansFramesInFlightTheDecoderAndTheWriter) {
    VideoInfo info;
    info.DecoderFrames = 20;
    info.DecodedFrameBytes = 3110400;  // 1920 x 1080 yuv420p
    const int64_t pixels = 1920 * 1080;
    const WriterMemory writer{.EncodeThreads = 1, .EncodedFrame = 3 * pixels / 2, .PerEncodeThread = 1000,
                              .Own = 5000, .Threads = 3};
    const InputMemory input = VideoInput(info, 1920, 1080);
    EXPECT_EQ(input.Running, 20 * 3110400);
    EXPECT_EQ(input.PerFrame, 4 * pixels);
    const MemoryPlan plan = PlanRunMemory(1920, 1080, input, writer, 2, 1);  // a cell under every pixel
    // Each slot a decoded frame, a stepped one and an encoded one; one slot
    // more than a still picture's, for the frame being decoded.
    const int slots = QueueSlots(1, 8 * pixels, true);
    EXPECT_EQ(slots, QueueSlots(1, 8 * pixels, false) + 1);
    EXPECT_EQ(plan.Queue, slots * (8 * pixels + 3 * pixels / 2));
    EXPECT_EQ(plan.Heights, 8 * pixels);
    EXPECT_EQ(plan.Writer, 6000);
    EXPECT_EQ(plan.Need(), input.Running + plan.Heights + plan.Queue + plan.Writer);
    EXPECT_EQ(plan.Reading, input.Running);  // the reader is open from the start
    // The main thread, the step's and its helper, the writer's, the reader's
    // and its decoder's.
    EXPECT_EQ(plan.Threads, 2 + 1 + 3 + 1 + static_cast<int>(ProcessorCount()));
    info.Rotation = 90;  // and the conversion's frame before its turn
    EXPECT_EQ(VideoInput(info, 1920, 1080).Running, 20 * 3110400 + 4 * pixels);
    // At 3840 x 2160 the queue stays within its bound.
    EXPECT_LE(PlanRunMemory(3840, 2160, VideoInput(info, 3840, 2160), WriterMemory{.EncodeThreads = 2}, 2).Queue,
              kQueueBytes * 3 / 2);
}

#if !defined(__SANITIZE_ADDRESS__)
// A run too large for the memory left is refused before it starts.
TEST_F(RenderTool, VideoRunTooLargeForTheMemoryIsRefused) {
    ChildSetup small;
    small.addressSpaceLimit = rlim_t{1} << 30;
    const Result r = Run({TestVideo("24.mp4"), "--size", "8000x8000", "--seed", "1", "--video", Path("out.mp4")}, small);
    EXPECT_EQ(r.exitCode, 1);
    ExpectOneLine(r);
    EXPECT_NE(r.err.find("at 8000x8000 with --video (frames on their way "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("that the address-space limit (ulimit -v) leaves"), std::string::npos) << r.err;
    EXPECT_EQ(FilesIn(dir_), std::vector<std::string>{});
}
#endif

}  // namespace
}  // namespace ondel
