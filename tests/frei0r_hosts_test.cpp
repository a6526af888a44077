// The frei0r filter ondel in the hosts people use it in, found in the build
// folder through FREI0R_PATH: ffmpeg's frei0r filter gives the frames
// ondel-render gives over the same decoded frames and times, hash for hash,
// and tells a bad value and a refused size without crashing; melt renders a
// clip through it, the same frames again.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "animation/frame_hash.h"

namespace ondel {
namespace {

namespace fs = std::filesystem;

// The clips' size: rows of a multiple of 64 pixels, which ffmpeg 5.1 passes
// to the filter with their time, and of another width, which it passes
// with none where it pads its rows to 64 pixels.
constexpr int32_t kW = 128, kH = 64, kOddW = 96;

struct Ran {
    int status = -1;  // the exit status; -1 when a signal ended it
    std::string out, err;
};

std::string ReadFile(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// A shell command line, its standard output and error caught, with the
// plugin found in the build folder only.
Ran Shell(const std::string& command, const fs::path& dir) {
    const fs::path out = dir / "stdout", err = dir / "stderr";
    const std::string line = "export FREI0R_PATH='" + std::string(ONDEL_FREI0R_DIR) + "'; (" + command + ") > '" +
                             out.string() + "' 2> '" + err.string() + "' < /dev/null";
    const int status = std::system(line.c_str());
    Ran r;
    if (status != -1 && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    return r;
}

// The hash of each W x H RGBA frame of raw video, as --hash prints them.
std::vector<std::string> RgbaHashes(const std::string& raw, int32_t w = kW, int32_t h = kH) {
    const size_t size = 4 * static_cast<size_t>(w) * static_cast<size_t>(h);
    EXPECT_EQ(raw.size() % size, 0u);
    std::vector<std::string> hashes;
    for (size_t at = 0; at + size <= raw.size(); at += size) {
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx",
                      static_cast<unsigned long long>(
                          HashFrame({raw.data() + at, w, h, 4 * ptrdiff_t{w}, RowOrder::TopFirst}, kRgba)));
        hashes.emplace_back(hex);
    }
    return hashes;
}

// The hashes of `ondel-render --hash`'s lines ("N HASH").
std::vector<std::string> RenderHashes(const std::string& lines) {
    std::vector<std::string> hashes;
    std::istringstream in(lines);
    for (std::string number, hash; in >> number >> hash;) hashes.push_back(hash);
    return hashes;
}

class Frei0rHosts : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "a plugin built with AddressSanitizer loads only into a host whose runtime it is: "
                        "ffmpeg and melt are not (the plugin itself is run under it by frei0r_tests)";
#endif
    }

    // The clips: FFmpeg's moving test pattern, lossless RGB H.264 (so that
    // every decoder and converter gives the same pixels). clip.mkv at
    // variable times, every third frame of 100 a second and the seventh:
    // steps of 30 and 10 ms; odd.mkv 96 pixels wide, 20 frames a second.
    static void SetUpTestSuite() {
        std::string pattern = ::testing::TempDir() + "ondel-frei0r-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        const Ran made = Shell(
            "ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc2=size=128x64:rate=100:duration=1 "
            "-vf \"select='not(mod(n\\,3))+eq(n\\,7)',settb=1/1000\" -fps_mode vfr -c:v libx264rgb -preset "
            "ultrafast -qp 0 '" + Clip() + "'",
            dir_);
        ASSERT_EQ(made.status, 0) << made.err;
        const Ran odd = Shell("ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "
                              "testsrc2=size=96x64:rate=20:duration=1 -c:v libx264rgb -preset ultrafast -qp 0 '" +
                                  OddClip() + "'",
                              dir_);
        ASSERT_EQ(odd.status, 0) << odd.err;
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    static std::string Clip() { return (dir_ / "clip.mkv").string(); }
    static std::string OddClip() { return (dir_ / "odd.mkv").string(); }

    // ffmpeg through the filter with these parameters: its frames as RGBA.
    static Ran FFmpeg(const std::string& params, const std::string& input = "-i '" + Clip() + "'") {
        return Shell("ffmpeg -nostdin -hide_banner -loglevel error " + input + " -vf 'frei0r=ondel:" + params +
                         "' -fps_mode passthrough -f rawvideo -pix_fmt rgba -",
                     dir_);
    }

    static inline fs::path dir_;
};

// ffmpeg gives the filter each frame's time in milliseconds, where frei0r
// says seconds: the filter takes it so, and its frames are ondel-render's,
// at every step of a variable frame rate, rain and motion.
TEST_F(Frei0rHosts, FFmpegGivesTheFramesOfOndelRender) {
    for (const std::string from : {"rain", "motion", "both"}) {
        SCOPED_TRACE(from);
        const Ran render = Shell(std::string(ONDEL_RENDER_EXE) + " '" + Clip() + "' --seed 7 --drops-from " + from +
                                     " --hash",
                                 dir_);
        ASSERT_EQ(render.status, 0) << render.err;
        const std::vector<std::string> expected = RenderHashes(render.out);
        ASSERT_EQ(expected.size(), 35u);
        const Ran ffmpeg = FFmpeg("7|" + from);
        ASSERT_EQ(ffmpeg.status, 0) << ffmpeg.err;
        EXPECT_EQ(ffmpeg.err, "");
        EXPECT_EQ(RgbaHashes(ffmpeg.out), expected);
    }
}

// Every parameter through ffmpeg, positionally, and a skipped one ("||")
// at its default.
TEST_F(Frei0rHosts, FFmpegTakesEveryParameter) {
    const Ran all = FFmpeg("7|both|steady|2|on");
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.err, "");
    const Ran skipped = FFmpeg("7||steady");
    ASSERT_EQ(skipped.status, 0) << skipped.err;
    const Ran render = Shell(std::string(ONDEL_RENDER_EXE) + " '" + Clip() + "' --seed 7 --drops steady --hash", dir_);
    EXPECT_EQ(RgbaHashes(skipped.out), RenderHashes(render.out));
    EXPECT_NE(RgbaHashes(all.out), RenderHashes(render.out));
}

// Where ffmpeg gives no time with the frames, they come 50 ms apart, by the
// core's rule for untimed frames: those of a clip of 20 frames a second.
TEST_F(Frei0rHosts, FFmpegWithoutTimesTakesTheFramesAFrameTickApart) {
    const Ran render = Shell(std::string(ONDEL_RENDER_EXE) + " '" + OddClip() + "' --seed 7 --hash", dir_);
    ASSERT_EQ(render.status, 0) << render.err;
    ASSERT_EQ(RenderHashes(render.out).size(), 20u);
    const Ran ffmpeg = FFmpeg("7", "-i '" + OddClip() + "'");
    ASSERT_EQ(ffmpeg.status, 0) << ffmpeg.err;
    // (How far ffmpeg pads rows depends on the processor: where it gives
    // this width its time, the clip's times are the same.)
    if (!ffmpeg.err.empty()) {
        EXPECT_EQ(ffmpeg.err, "ondel: the host gives the frames no time: each is taken 50 ms after the one before\n");
    }
    EXPECT_EQ(RgbaHashes(ffmpeg.out, kOddW, kH), RenderHashes(render.out));
}

// A bad value is told in one line and ignored; the run goes on with the
// value before, the default.
TEST_F(Frei0rHosts, FFmpegTellsABadValueAndGoesOn) {
    const Ran bad = FFmpeg("7|sideways");
    ASSERT_EQ(bad.status, 0) << bad.err;
    EXPECT_EQ(bad.err, "ondel: drops-from takes rain, motion or both, not 'sideways': it stays rain\n");
    EXPECT_EQ(RgbaHashes(bad.out), RgbaHashes(FFmpeg("7|rain").out));
}

// A size whose water the memory does not hold: ffmpeg ends with the reason
// and its own line after it, status 1, no crash. (ffmpeg refuses the sizes
// the water does not take itself.) Under an address space of 2.4 GiB,
// which holds ffmpeg and its 16000 x 16000 frame (0.4 GiB in YUV) but not
// the two RGBA frames (1.9 GiB) it would take on top.
TEST_F(Frei0rHosts, FFmpegEndsWithTheReasonForASizeItCannotHold) {
    const Ran refused = Shell("ulimit -v 2500000 && ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "
                              "color=size=16000x16000:duration=0.04 -vf frei0r=ondel -f null -",
                              dir_);
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_TRUE(refused.err.starts_with("ondel: water for 16000x16000 frames needs about ")) << refused.err;
    EXPECT_NE(refused.err.find("that the address-space limit (ulimit -v) leaves\n"), std::string::npos) << refused.err;
}

// melt renders a clip through the filter into an MP4 file, frame for frame,
// and its frames are not those it renders without; into a lossless file
// its frames are ondel-render's, hash for hash (MLT gives the frame's
// time in seconds: its position over the frame rate). real_time=-1 renders
// on one thread and drops no frame when the machine is busy, as melt's
// default, 1, may.
TEST_F(Frei0rHosts, MeltRendersAClip) {
    const std::string clip = (dir_ / "25.mkv").string();
    ASSERT_EQ(Shell("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=128x64:rate=25:duration=1 -c:v "
                    "libx264rgb -preset ultrafast -qp 0 '" + clip + "'",
                    dir_)
                  .status,
              0);
    const auto melt = [&](const std::string& filter, const std::string& out, const std::string& encoder) {
        const Ran ran = Shell("melt -quiet '" + clip + "' " + filter + " -consumer avformat:'" + (dir_ / out).string() +
                                  "' " + encoder + " an=1 real_time=-1",
                              dir_);
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(ran.err, "");
        const Ran read = Shell("ffmpeg -nostdin -loglevel error -i '" + (dir_ / out).string() +
                                   "' -fps_mode passthrough -f rawvideo -pix_fmt rgba -",
                               dir_);
        EXPECT_EQ(read.status, 0) << read.err;
        return RgbaHashes(read.out);
    };
    const std::string filter = "-filter frei0r.ondel seed=7 drops-from=both";
    const auto plain = melt("", "plain.mp4", "vcodec=libx264 crf=10");
    const auto rippled = melt(filter, "rippled.mp4", "vcodec=libx264 crf=10");
    ASSERT_EQ(plain.size(), 25u);
    ASSERT_EQ(rippled.size(), 25u);
    int differ = 0;
    for (size_t i = 0; i < 25; ++i) differ += plain[i] != rippled[i];
    EXPECT_GE(differ, 24) << "frames rippled";

    const Ran render = Shell(std::string(ONDEL_RENDER_EXE) + " '" + clip + "' --seed 7 --drops-from both --hash", dir_);
    ASSERT_EQ(render.status, 0) << render.err;
    EXPECT_EQ(melt(filter, "lossless.mkv", "vcodec=libx264rgb qp=0 preset=ultrafast pix_fmt=rgb24"),
              RenderHashes(render.out));
}

}  // namespace
}  // namespace ondel
