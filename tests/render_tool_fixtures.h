// Shared by the tests that run ondel-render as a program: the program
// started with its output caught, and videos read back as a player would.
#pragma once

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
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace ondel {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string rather than failing, which `Finish` meets
// whenever standard output went to a pipe or another file and no ".stdout" was made.
inline std::string ReadAll(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

inline void WriteAll(const fs::path& path, std::string_view bytes) {
    // The stream is a temporary closed at the end of the statement, and a failed write is not
    // reported.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void WriteAll(const fs::path& path, const std::vector<unsigned char>& bytes) {
    // Views the same bytes as chars, so both overloads write identically.
    WriteAll(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

inline std::vector<std::string> FilesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // Sorted so tests can compare against a fixed list whatever order the directory gives; a
    // missing folder makes `directory_iterator` throw.
    std::sort(names.begin(), names.end());
    return names;
}

struct Result {
    // Exactly one of `exitCode` and `signal` is set by `Finish`, from the wait status.
    int exitCode = -1;  // -1 when a signal ended it
    int signal = 0;
    double seconds = 0;
    // From `ru_maxrss`, which Linux gives in KiB.
    int64_t peakBytes = 0;  // resident at most
    std::string out, err;
};

struct ChildSetup {
    // Takes precedence over `stdoutFile`; every write then meets a pipe with no reader.
    bool stdoutReaderGone = false;  // stdout a pipe whose reading end is closed
    bool stdoutClosed = false;
    // Opened without O_CREAT or O_TRUNC, so the file must already exist and is written from its
    // start.
    const char* stdoutFile = nullptr;  // stdout this file, such as /dev/full
    rlim_t fileSizeLimit = RLIM_INFINITY;
    rlim_t addressSpaceLimit = RLIM_INFINITY;
    // Relative arguments then resolve from this folder.
    std::string workingDir;  // else the test's own
};

class RenderTool : public ::testing::Test {
protected:
    // Each test gets its own fresh folder; `mkdtemp` fills in the XXXXXX of `pattern` in place,
    // and a failed ASSERT here stops the test before it runs.
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "ondel-render-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        // Owner rights go back on every folder first, because a test may leave one read-only and
        // `remove_all` could then not delete inside it; the error_code overloads keep teardown
        // from ever throwing.
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        for (const auto& e : fs::recursive_directory_iterator(dir_, ec))
            if (e.is_directory()) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    // Starts the tool with its standard output and error caught in files.
    pid_t Start(const std::vector<std::string>& args, const ChildSetup& setup = {}) {
        // Names are built before `fork`, so the child only opens, duplicates, sets limits and
        // execs.
        const std::string outPath = Path(".stdout"), errPath = Path(".stderr");
        int pipeEnds[2] = {-1, -1};
        if (setup.stdoutReaderGone) {
            if (pipe(pipeEnds) != 0) ADD_FAILURE() << "pipe";
            // With its read end closed at once, the child inherits only a write end nobody reads.
            close(pipeEnds[0]);
        }
        // argv points into `args`' strings; `execv` copies them into the new image, and
        // `ONDEL_RENDER_EXE` is also argv[0].
        std::vector<char*> argv{const_cast<char*>(ONDEL_RENDER_EXE)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);

        // Stamped before `fork`, so the time limit and `seconds` include process start-up.
        started_ = std::chrono::steady_clock::now();
        const pid_t pid = fork();
        if (pid == 0) {
            const int out = setup.stdoutReaderGone ? pipeEnds[1]
                            : setup.stdoutFile     ? open(setup.stdoutFile, O_WRONLY)
                                                   : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // Exit codes 126 (setup failed) and 127 (exec failed) lie outside the 0, 1 and 2 the
            // tool is expected to give, so a broken setup never passes as the tool's result.
            if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
            // Closed after the dup2s, so the tool starts with descriptor 1 closed while standard
            // error is still caught.
            if (setup.stdoutClosed) close(1);
            if (!setup.workingDir.empty() && chdir(setup.workingDir.c_str()) != 0) _exit(126);
            if (setup.fileSizeLimit != RLIM_INFINITY) {
                const rlimit limit{setup.fileSizeLimit, setup.fileSizeLimit};
                // Ignored, SIGXFSZ makes a write past the limit fail with EFBIG instead.
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0 || std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) _exit(126);
            }
            if (setup.addressSpaceLimit != RLIM_INFINITY) {
                const rlimit limit{setup.addressSpaceLimit, setup.addressSpaceLimit};
                // Bounds the child's whole virtual address space, so large allocations fail
                // instead of the machine running short.
                if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
            }
            execv(ONDEL_RENDER_EXE, argv.data());
            _exit(127);
        }
        // The parent drops its copy, so only the child holds the pipe.
        if (setup.stdoutReaderGone) close(pipeEnds[1]);
        return pid;
    }

    // Waits for the tool to end, killing it after `limit`, and collects what it wrote.
    Result Finish(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(120)) const {
        int status = 0;
        pid_t done = 0;
        rusage usage{};
        // Polls every 5 ms; `wait4` also returns this child's own resource use, so `peakBytes` is
        // its peak and not the test's.
        while ((done = wait4(pid, &status, WNOHANG, &usage)) == 0) {
            if (std::chrono::steady_clock::now() - started_ > limit) {
                ADD_FAILURE() << "still running after " << limit.count() << " s: killed";
                kill(pid, SIGKILL);
                // A blocking wait after SIGKILL reaps the child, so no zombie is left and its
                // status is still read.
                done = wait4(pid, &status, 0, &usage);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(done, pid);
        Result r;
        r.peakBytes = int64_t{usage.ru_maxrss} * 1024;
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        // A killed run leaves `exitCode` at -1 and `signal` at 9.
        if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
        r.out = ReadAll(Path(".stdout"));
        r.err = ReadAll(Path(".stderr"));
        // Removed so that `FilesIn(dir_)` in a test lists only what the tool made.
        fs::remove(Path(".stdout"));
        fs::remove(Path(".stderr"));
        return r;
    }

    Result Run(const std::vector<std::string>& args, const ChildSetup& setup = {}) {
        return Finish(Start(args, setup));
    }

    // Shared by `Start` and `Finish`: one child at a time per fixture, since a second `Start`
    // moves the first one's clock.
    std::chrono::steady_clock::time_point started_;
    fs::path dir_;
};

// A video file as a player sees it, read with FFmpeg's libraries.
struct Video {
    std::string codec;
    int width = 0, height = 0;
    // Stays {0, 1} if the container gives no average.
    AVRational rate{0, 1};      // frames a second, on average
    double seconds = 0;         // the file's duration
    std::vector<double> times;  // each frame's, in seconds
    // Native int32 pixels with the top byte cleared.
    std::vector<std::vector<int32_t>> frames;  // 0x00RRGGBB, top row first
    std::vector<std::string> audio;  // each audio stream's codec
    // Both stay 0 when there is no audio stream or no packet with a timestamp.
    double audioStart = 0, audioEnd = 0;  // of the first audio stream's packets, in seconds
};

// Opens the file, decodes every frame of its best video stream to RGB, and scans every packet for
// the first audio stream's span; any failure is a test failure that returns what was gathered so
// far, never an exception.
inline Video ReadVideo(const std::string& path) {
    Video v;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return v;
    }
    const AVCodec* decoder = nullptr;
    // Fills in codec parameters and rates for containers whose headers lack them.
    avformat_find_stream_info(format, nullptr);
    const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    AVCodecContext* codec = avcodec_alloc_context3(decoder);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // `index < 0` is checked first so `streams[index]` is never read for a file with no video.
    if (index < 0 || avcodec_parameters_to_context(codec, format->streams[index]->codecpar) < 0 ||
        avcodec_open2(codec, decoder, nullptr) < 0) {
        ADD_FAILURE() << "cannot decode " << path;
    } else {
        const AVStream* stream = format->streams[index];
        v.codec = avcodec_get_name(stream->codecpar->codec_id);
        v.width = stream->codecpar->width;
        v.height = stream->codecpar->height;
        v.rate = stream->avg_frame_rate;
        v.seconds = static_cast<double>(format->duration) / AV_TIME_BASE;
        // Drains every frame the decoder has ready; it is called after each packet and after the
        // flush, so frames come in output order.
        const auto receive = [&] {
            while (avcodec_receive_frame(codec, frame) == 0) {
                v.times.push_back(static_cast<double>(frame->best_effort_timestamp) * av_q2d(stream->time_base));
                // To RGB as a player would, by the colours the file is tagged with.
                SwsContext* toRgb =
                    sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), frame->width,
                                   frame->height, AV_PIX_FMT_0RGB32, SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT,
                                   nullptr, nullptr, nullptr);
                // An untagged frame falls back to swscale's default matrix, as a player would.
                const int colorspace = frame->colorspace == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT : frame->colorspace;
                // Source range full only when tagged JPEG range; RGB out is full range; brightness
                // 0, contrast and saturation 1<<16, which is 1.0 in 16.16 fixed point.
                sws_setColorspaceDetails(toRgb, sws_getCoefficients(colorspace), frame->color_range == AVCOL_RANGE_JPEG,
                                         sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
                std::vector<int32_t> rgb(static_cast<size_t>(frame->width) * static_cast<size_t>(frame->height));
                uint8_t* planes[1] = {reinterpret_cast<uint8_t*>(rgb.data())};
                // Rows packed at 4 bytes a pixel, matching the `rgb` vector.
                const int strides[1] = {4 * frame->width};
                sws_scale(toRgb, frame->data, frame->linesize, 0, frame->height, planes, strides);
                sws_freeContext(toRgb);
                for (int32_t& p : rgb) p &= 0xFFFFFF;
                v.frames.push_back(std::move(rgb));
            }
        };
        // -1 when there is no audio, which no packet's stream index matches.
        int firstAudio = -1;
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            if (format->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
            if (firstAudio < 0) firstAudio = static_cast<int>(i);
            v.audio.push_back(avcodec_get_name(format->streams[i]->codecpar->codec_id));
        }
        bool audioSeen = false;
        while (av_read_frame(format, packet) >= 0) {
            if (packet->stream_index == firstAudio && packet->pts != AV_NOPTS_VALUE) {
                const double base = av_q2d(format->streams[firstAudio]->time_base);
                const double start = static_cast<double>(packet->pts) * base;
                // The flag makes the first packet set the start, since packets may come out of
                // order: at 0.5 then 0.3 s the start is 0.3, where a min with the initial 0 would
                // keep 0.
                v.audioStart = audioSeen ? std::min(v.audioStart, start) : start;
                v.audioEnd = std::max(v.audioEnd, static_cast<double>(packet->pts + packet->duration) * base);
                audioSeen = true;
            }
            // Only video packets reach the decoder; a failed send is not checked and shows up as
            // missing frames.
            if (packet->stream_index == index) avcodec_send_packet(codec, packet);
            av_packet_unref(packet);
            receive();
        }
        // A null packet flushes the decoder, so frames it still holds, such as reordered ones,
        // come out.
        avcodec_send_packet(codec, nullptr);
        receive();
    }
    // Freed on both paths; each free call accepts the null left by a failed allocation or open.
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    return v;
}

// The mean of each channel of a picture: red, green, blue.
inline std::array<double, 3> MeanColor(const std::vector<int32_t>& pixels) {
    std::array<double, 3> sum{};
    for (int32_t p : pixels)
        for (size_t c = 0; c < 3; ++c) sum[c] += p >> (16 - 8 * c) & 0xFF;
    // An empty picture divides 0 by 0 and gives NaN for each channel.
    for (double& s : sum) s /= static_cast<double>(pixels.size());
    return sum;
}

// The mean difference of two pictures' channels, 0 to 255.
inline double MeanDifference(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
    double sum = 0;
    // Loops over `a` only, so `b` must have at least as many pixels; a single pixel 0x000000
    // against 0x0000FF gives 255 / 3 = 85.
    for (size_t i = 0; i < a.size(); ++i)
        for (int shift = 0; shift < 24; shift += 8) sum += std::abs((a[i] >> shift & 0xFF) - (b[i] >> shift & 0xFF));
    return sum / (3.0 * static_cast<double>(a.size()));
}

// One line on standard error, and nothing else.
inline void ExpectOneLine(const Result& r) {
    EXPECT_TRUE(r.err.starts_with("ondel-render: ")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
    // A line ending in a colon would mean its reason was empty.
    EXPECT_FALSE(r.err.ends_with(": \n") || r.err.ends_with(":\n")) << "a reason left out: " << r.err;
}

}  // namespace ondel
