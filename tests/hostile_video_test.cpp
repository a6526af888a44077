// Videos crafted to break the reader, each refused by ondel-render in one
// line that names the fault (status 1, no file written): damage that once
// ended the process in FFmpeg's own assertion, frames that change size
// past the memory planned for them, containers whose damage FFmpeg passes
// over with frames lost, animated GIFs damaged after their first image.
// Each case is a valid test video (scripts/make-test-videos) or a small
// video made here, changed with the structure-aware damage of fuzz/, so
// that the same damage is what the video damage generator draws at random.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "render/io.h"
#include "render/picture_file.h"
#include "video/reader.h"
#include "render_tool_fixtures.h"
#include "test_videos.h"
#include "video_damage.h"

namespace ondel {
namespace {

using damage::Bytes;

Bytes Load(const std::string& path) {
    const std::string s = ReadAll(path);
    return Bytes(s.begin(), s.end());
}

int Ffmpeg(const std::string& args) {
    return std::system(("ffmpeg -nostdin -hide_banner -loglevel error -y " + args).c_str());
}

// The MPEG-4 Visual clip with the middle byte of its third frame inverted:
// libavcodec 5.1 aborts on it in an assertion when frame threads (two or
// more) meet its explode flag.
Bytes DamagedMpeg4(const Bytes& avi) {
    Bytes b = avi;
    const std::optional<damage::RiffChunk> third = damage::FindRiff(damage::RiffChunks(avi), "00dc", 2);
    if (!third) return {};
    b[third->At + 8 + third->Size / 2] ^= 0xFF;
    return b;
}

class HostileVideo : public RenderTool {
protected:
    struct Case {
        const char* name;
        std::function<Bytes()> make;
        std::vector<std::string> said;
    };

    // Each refused in one line naming the file and the fault, nothing written.
    void ExpectRefused(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const Bytes bytes = c.make();
            ASSERT_FALSE(bytes.empty());
            WriteAll(Path(c.name), bytes);
            const Result r = Run({Path(c.name), "--seed", "1", "--video", Path("out.mp4")});
            EXPECT_EQ(r.signal, 0) << r.err;
            EXPECT_EQ(r.exitCode, 1) << r.err;
            ExpectOneLine(r);
            EXPECT_NE(r.err.find(Quoted(Path(c.name))), std::string::npos) << r.err;
            for (const std::string& part : c.said)
                EXPECT_NE(r.err.find(part), std::string::npos) << part << " in " << r.err;
            EXPECT_FALSE(fs::exists(Path("out.mp4")));
            fs::remove(Path(c.name));
        }
    }
};

// Damage that aborted FFmpeg's mpeg4 (MPEG-4 Visual) decoder under frame threads is
// decoded on slice threads and refused; ffmpeg itself still aborts on it
// with frame threads, so the fixture does reach the assertion.
TEST_F(HostileVideo, DamageThatAbortsFrameThreadsIsRefused) {
    const Bytes damaged = DamagedMpeg4(Load(TestVideo("mpeg4.avi")));
    WriteAll(Path("threads.avi"), damaged);
    const int status =
        std::system(("ffmpeg -nostdin -loglevel quiet -threads 4 -err_detect explode -i " + Path("threads.avi") +
                     " -f null - 2>/dev/null")
                        .c_str());
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGABRT))
        << "ffmpeg no longer aborts on the fixture: status " << status;
    fs::remove(Path("threads.avi"));
    ExpectRefused({{"mpeg4.avi", [&] { return damaged; }, {"damaged mpeg4 video "}}});
}

// A frame size other than the header's is refused before it is converted,
// and one larger than the memory was planned for before it is allocated.
TEST_F(HostileVideo, FramesOfAnotherSizeThanTheHeadersAreRefused) {
    // 10 frames of 64x64, then a new sequence at 4096x4096, in Matroska
    // whose header says 64x64.
    const std::string small = Path("small.h264"), large = Path("large.h264");
    ASSERT_EQ(Ffmpeg("-f lavfi -i testsrc2=size=64x64:rate=25:duration=0.4 -c:v libx264 -preset ultrafast -f h264 " +
                     small),
              0);
    ASSERT_EQ(Ffmpeg("-f lavfi -i color=size=4096x4096:rate=25:duration=0.04 -c:v libx264 -preset ultrafast -f h264 " +
                     large),
              0);
    WriteAll(Path("both.h264"), ReadAll(small) + ReadAll(large));
    ASSERT_EQ(Ffmpeg("-r 25 -i " + Path("both.h264") + " -c copy " + Path("grown.mkv")), 0);
    const Bytes grown = Load(Path("grown.mkv"));
    // And 64x48 frames under a sample entry of 1x1, of 48x32, of 64x64.
    ASSERT_EQ(Ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=25:duration=0.2 -c:v libx264 -preset ultrafast " +
                     Path("64x48.mp4")),
              0);
    const Bytes mp4 = Load(Path("64x48.mp4"));
    const auto entry = [&](uint16_t w, uint16_t h) {
        Bytes b = mp4;
        damage::SetMp4EntrySize(b, w, h);
        return b;
    };
    for (const char* f : {"small.h264", "large.h264", "both.h264", "grown.mkv", "64x48.mp4"}) fs::remove(Path(f));

    // Within a macroblock smaller, the header crops the pictures, as
    // FFmpeg's H.264 decoder takes it: 24 frames of 90x63 from 96x64. Rows
    // of an odd width were once scaled past the end of the frame's memory.
    Bytes cropped = Load(TestVideo("24.mp4"));
    damage::SetMp4EntrySize(cropped, 90, 63);
    WriteAll(Path("cropped.mp4"), cropped);
    const Result r = Run({Path("cropped.mp4"), "--seed", "1", "--hash"});
    EXPECT_EQ(r.signal, 0);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 24);
    InputFile input = OpenInput(Path("cropped.mp4"));
    VideoReader reader(VideoContainer::Mp4, input.TakeFd(), std::move(input.Bytes));
    EXPECT_EQ(reader.Info().Width, 90);
    EXPECT_EQ(reader.Info().Height, 63);
    fs::remove(Path("cropped.mp4"));

    // The Matroska test video's sequence parameter set made 80 wide: 5
    // macroblocks where its header says 96.
    const auto narrower = [] {
        Bytes b = Load(TestVideo("30.mkv"));
        const damage::SpsSize at = damage::FindSpsSize(b);
        if (!at.Found || at.WidthMbs != 5) return Bytes{};
        damage::SetSpsSize(b, at, 4, at.HeightUnits);
        return b;
    };
    ExpectRefused({
        {"narrower.mkv", narrower, {"its frames are 80x64, not the 96x64 its header gives"}},
        {"grown.mkv", [&] { return grown; },
         {"its frames change size after frame 10 (at 0.360 s), from 64x64 to 4096x4096: a run takes one size"}},
        {"1x1.mp4", [&] { return entry(1, 1); }, {"its frames are 64x48, not the 1x1 its header gives"}},
        {"48x32.mp4", [&] { return entry(48, 32); }, {"its frames are 64x48, not the 48x32 its header gives"}},
        {"64x64.mp4", [&] { return entry(64, 64); }, {"its frames are 64x48, not the 64x64 its header gives"}},
    });
}

// The decoder's pictures are planned at their largest: the stored size
// rounded up to 64, as far as its blocks may pad them (97x61 VP9 to 128x64).
TEST(VideoMemory, PlansTheDecodersPicturesAtTheirLargest) {
    const std::string webm = ReadAll(TestVideo("60.webm"));
    VideoReader reader(VideoContainer::Matroska,
                       std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(webm.data()), webm.size()));
    EXPECT_EQ(reader.Info().StoredWidth, 97);
    EXPECT_EQ(reader.Info().PixelFormat, "yuv420p");
    EXPECT_EQ(reader.Info().DecodedFrameBytes, 128 * 64 + 2 * (64 * 32));
}

// Damage that FFmpeg's demuxers pass over with a warning and a resync,
// losing frames, and frames the container's index promised that never come.
TEST_F(HostileVideo, ContainerDamageThatLosesFramesIsRefused) {
    const Bytes mkv = Load(TestVideo("30.mkv")), avi = Load(TestVideo("odd.avi"));
    const auto block = [&](int n, uint64_t size) {
        Bytes b = mkv;
        damage::SetEbmlSize(b, *damage::FindEbml(damage::EbmlElements(mkv), damage::kEbmlSimpleBlock, n), size);
        return b;
    };
    const auto lastCluster = [&] {
        Bytes b = mkv;
        const damage::EbmlElement c = *damage::FindEbml(damage::EbmlElements(mkv), damage::kEbmlCluster, -1);
        damage::SetEbmlSize(b, c, c.Size - 1);
        return b;
    };
    const auto indexOffset = [&](size_t n) {
        Bytes b = avi;
        damage::PutLittleEndian(b, damage::AviIndexEntry(avi, n) + 8, 0xFFFFFFFF, 4);
        return b;
    };
    const auto junk = [&] {
        Bytes b = avi;
        const damage::RiffChunk j = *damage::FindRiff(damage::RiffChunks(avi), "JUNK");
        damage::SetRiffSize(b, j, 2 * j.Size);
        return b;
    };
    // A frame's chunk renamed: the demuxer passes over it in silence.
    const auto renamed = [&] {
        Bytes b = avi;
        const damage::RiffChunk c = *damage::FindRiff(damage::RiffChunks(avi), "00dc", 5);
        damage::PutLittleEndian(b, c.At, damage::FourCc("01dc"), 4);
        return b;
    };
    ExpectRefused({
        {"unknown-block.mkv", [&] { return block(3, std::numeric_limits<uint64_t>::max()); },
         {"damaged Matroska data after frame 1 (at 0.000 s): Unknown-sized element at "}},
        {"empty-block.mkv", [&] { return block(3, 0); },
         {"damaged Matroska data after frame 1 ", "invalid as first byte of an EBML number"}},
        {"short-cluster.mkv", lastCluster,
         {"damaged Matroska data after frame 30 ", "exceeds containing master element"}},
        {"index.avi", [&] { return indexOffset(1); },
         {"damaged AVI index: it places frame 2 of 25 at byte 4294", ", past the file's end at byte "}},
        {"junk.avi", junk, {"damaged AVI header: Something went wrong during header parsing"}},
        {"renamed.avi", renamed, {"it is cut: 24 of the 25 frames its index lists came"}},
    });
}

// An animated GIF's images after the first are checked as the first is:
// whole, within the screen, in colours of their table.
TEST_F(HostileVideo, AnimatedGifsDamagedAfterTheirFirstImageAreRefused) {
    const std::vector<unsigned char> a(16, 1), b = {0, 1, 2, 3, 3, 2, 1, 0, 0, 1, 2, 3, 3, 2, 1, 0};
    const Bytes gif = damage::AnimatedGif(4, 4, {a, b});
    // Whole, it plays both images.
    WriteAll(Path("whole.gif"), gif);
    Result r = Run({Path("whole.gif"), "--seed", "1", "--hash"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);
    fs::remove(Path("whole.gif"));

    const damage::GifImageBlock second = damage::GifImages(gif).at(1);
    const auto data = [&](const Bytes& lzw) { return damage::ReplaceGifImageData(gif, second, lzw); };
    const auto wide = [&] {  // 8x4 pixels on a screen of 4x4
        Bytes w = data(damage::GifLzw(std::vector<unsigned char>(32, 2), 2));
        damage::PutLittleEndian(w, second.At + 5, 8, 2);
        return w;
    };
    const auto noData = [&] {  // its descriptor, then the trailer
        Bytes n(gif.begin(), gif.begin() + static_cast<ptrdiff_t>(second.DataAt));
        n.push_back(0x3B);
        return n;
    };
    ExpectRefused({
        {"three-pixels.gif", [&] { return data(damage::GifLzw({1, 2, 3}, 2)); },
         {"damaged GIF: an image's data ends before its last pixel"}},
        {"garbage.gif", [&] { return data({2, 0xDE, 0xAD, 0xBE, 0xEF, 0x55, 0xAA, 0x12, 0x34}); }, {"damaged GIF"}},
        {"no-data.gif", noData, {"truncated GIF: the file ends before its trailer"}},
        {"wide.gif", wide, {"damaged GIF: its image 2, 8x4 at 0,0, lies outside its screen of 4x4"}},
    });
}

// The loudness of the first audio stream's samples, decoded as a player
// would: the root of their mean square, full scale 1; -1 when there is none.
double AudioLoudness(const std::string& path) {
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return -1;
    avformat_find_stream_info(format, nullptr);
    const AVCodec* decoder = nullptr;
    const int index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    AVCodecContext* codec = avcodec_alloc_context3(decoder);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    double sum = 0;
    int64_t samples = 0;
    if (index >= 0 && avcodec_parameters_to_context(codec, format->streams[index]->codecpar) >= 0 &&
        avcodec_open2(codec, decoder, nullptr) >= 0) {
        const auto take = [&] {
            while (avcodec_receive_frame(codec, frame) == 0) {
                const auto fmt = static_cast<AVSampleFormat>(frame->format);
                const int channels = frame->ch_layout.nb_channels;
                for (int i = 0; i < frame->nb_samples; ++i)
                    for (int c = 0; c < channels; ++c) {
                        double v = 0;
                        if (fmt == AV_SAMPLE_FMT_FLTP) v = reinterpret_cast<const float*>(frame->extended_data[c])[i];
                        if (fmt == AV_SAMPLE_FMT_FLT) v = reinterpret_cast<const float*>(frame->data[0])[i * channels + c];
                        if (fmt == AV_SAMPLE_FMT_S16) v = reinterpret_cast<const int16_t*>(frame->data[0])[i * channels + c] / 32768.0;
                        sum += v * v;
                        ++samples;
                    }
            }
        };
        while (av_read_frame(format, packet) >= 0) {
            if (packet->stream_index == index && avcodec_send_packet(codec, packet) >= 0) take();
            av_packet_unref(packet);
        }
        avcodec_send_packet(codec, nullptr);
        take();
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    return samples > 0 ? std::sqrt(sum / static_cast<double>(samples)) : -1;
}

// Audio a container takes only as an experiment (FLAC in MP4), or whose
// channels have no stated layout (PCM from Matroska or AVI), is encoded
// again as the container's own, and sounds: its 440 Hz tone at an eighth of
// full scale has a loudness of 0.088.
TEST_F(HostileVideo, AudioTheOutputDoesNotTakeAsItIsIsEncodedAgainAndSounds) {
    const struct {
        const char* video;
        const char* out;
        const char* codec;
        const char* said;
    } cases[] = {
        {"pcm.mkv", "out.mp4", "aac", "its audio (pcm_s16le) is encoded again as AAC"},
        {"pcm.mkv", "out.webm", "opus", "its audio (pcm_s16le) is encoded again as Opus"},
        {"pcm.avi", "out.mp4", "aac", "its audio (pcm_s16le) is encoded again as AAC"},
        {"pcm.avi", "out.webm", "opus", "its audio (pcm_s16le) is encoded again as Opus"},
        {"flac.mkv", "out.mp4", "aac", "its audio (flac) is encoded again as AAC"},
        {"flac.mkv", "out.mkv", "flac", "its audio (flac) is copied as it is"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.video) + " to " + c.out);
        const Result r = Run({TestVideo(c.video), "--seed", "1", "--video", Path(c.out)});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        const Video in = ReadVideo(TestVideo(c.video)), out = ReadVideo(Path(c.out));
        EXPECT_EQ(out.audio, std::vector<std::string>{c.codec});
        EXPECT_EQ(out.frames.size(), in.frames.size());
        EXPECT_NEAR(out.audioEnd - out.audioStart, in.audioEnd - in.audioStart, 0.05);
        const double loudness = AudioLoudness(Path(c.out));
        EXPECT_NEAR(loudness, AudioLoudness(TestVideo(c.video)), 0.01);
        EXPECT_GT(loudness, 0.08);
        fs::remove(Path(c.out));
    }
}

}  // namespace
}  // namespace ondel
