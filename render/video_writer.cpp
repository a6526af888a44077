// --video FILE: the frames as one video or animated picture, 20 frames a
// second, through FFmpeg's libraries. The container comes from the name:
//   .mp4   H.264 (libx264), yuv420p, the index at the front for browsers
//   .mkv   H.264 likewise, in Matroska
//   .webm  VP9 (libvpx), yuv420p, tuned for speed
//   .gif   an animated GIF that loops forever, its palette chosen from the
//          run's source picture
// yuv420p needs an even width and height: an odd size loses its rightmost
// column or its bottom row. The file is written under a temporary name in
// its folder and renamed when whole.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "render/io.h"
#include "render/options.h"
#include "render/output.h"
#include "render/palette.h"
#include "ondel/stepper.h"

namespace ondel {
namespace {

struct Container {
    std::string_view Extension;
    const char* Muxer;
    const char* Encoder;
    std::string_view What;  // for messages
};

constexpr Container kContainers[] = {
    {".mp4", "mp4", "libx264", "MP4 video (H.264)"},
    {".webm", "webm", "libvpx-vp9", "WebM video (VP9)"},
    {".mkv", "matroska", "libx264", "Matroska video (H.264)"},
    {".gif", "gif", "gif", "an animated GIF"},
};

const Container* ContainerOf(std::string_view name) {
    for (const Container& c : kContainers) {
        if (name.size() <= c.Extension.size()) continue;
        const std::string_view end = name.substr(name.size() - c.Extension.size());
        if (std::equal(end.begin(), end.end(), c.Extension.begin(), c.Extension.end(),
                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
            return &c;
    }
    return nullptr;
}

// FFmpeg's libraries print their complaints themselves; the last error is
// kept instead, to end the one line that tells the failure. Encoders log
// from threads of their own.
std::mutex g_logLock;
std::string g_lastError;

void KeepErrors(void* object, int level, const char* format, va_list args) {
    if (level > AV_LOG_ERROR) return;
    char line[512];
    int prefix = 0;  // without "[libx264 @ 0x...] "
    av_log_format_line2(object, level, format, args, line, sizeof line, &prefix);
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    text.erase(0, text.find_first_not_of(' '));
    const std::lock_guard held(g_logLock);
    if (!text.empty()) g_lastError = text;
}

std::string TakeLastError() {
    const std::lock_guard held(g_logLock);
    return std::exchange(g_lastError, {});
}

// Colours as in an HD video: BT.709, limited range.
void TagBt709(AVCodecContext* c) {
    c->color_range = AVCOL_RANGE_MPEG;
    c->colorspace = AVCOL_SPC_BT709;
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;
}

constexpr AVRational kTimeBase{1, 20};  // a frame every 50 ms
constexpr int kGifColors = 255;          // and one left unused, for the encoder's transparency

class VideoWriter final : public FrameWriter {
public:
    VideoWriter(const std::string& file, const Container& container)
        : file_(file), gif_(container.Encoder == std::string_view("gif")) {}

    // Creates the file and starts the video. A failure throws, and what was
    // made goes with the writer.
    void Open(const Container& container, const Frame& source) {
        av_log_set_callback(KeepErrors);
        TakeLastError();
        width_ = gif_ ? source.Width : source.Width & ~1;
        height_ = gif_ ? source.Height : source.Height & ~1;
        if (width_ < 1 || height_ < 1)
            throw std::runtime_error("cannot write " + Quoted(file_) + ": " + std::string(container.What) +
                                     " needs a width and height of at least 2 pixels");
        std::error_code ec;
        if (std::filesystem::is_directory(file_, ec))
            throw std::runtime_error("cannot write " + Quoted(file_) + ": Is a directory");

        const std::filesystem::path path(file_);
        const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
        std::string name = ".";
        name.append(path.filename().string()).append(".XXXXXX");
        temp_.emplace((folder / name).string());
        fd_ = temp_->Fd();
        if (fd_ < 0) Fail(std::strerror(errno));
        const mode_t mask = umask(0);
        umask(mask);
        if (fchmod(fd_, 0666u & ~mask) != 0) Fail(std::strerror(errno));
        // FFmpeg opens the file by a name of its own, twice for an MP4 whose
        // index moves to the front: this one is the temporary file itself,
        // whatever happens to its name meanwhile.
        const std::string url = "file:/proc/self/fd/" + std::to_string(fd_);

        Check(avformat_alloc_output_context2(&format_, nullptr, container.Muxer, url.c_str()));
        const AVCodec* codec = avcodec_find_encoder_by_name(container.Encoder);
        if (codec == nullptr) Fail(std::string("this FFmpeg has no encoder ") + container.Encoder);
        stream_ = avformat_new_stream(format_, nullptr);
        codec_ = avcodec_alloc_context3(codec);
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        if (stream_ == nullptr || codec_ == nullptr || frame_ == nullptr || packet_ == nullptr) throw std::bad_alloc();

        codec_->width = width_;
        codec_->height = height_;
        codec_->time_base = kTimeBase;
        codec_->framerate = av_inv_q(kTimeBase);
        if (format_->oformat->flags & AVFMT_GLOBALHEADER) codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVDictionary* options = nullptr;
        if (gif_) {
            codec_->pix_fmt = AV_PIX_FMT_PAL8;
            Palette palette = MedianCutPalette(source.Pixels, kGifColors);
            index_ = std::move(palette.Index);
            for (size_t i = 0; i < palette.Colors.size(); ++i) palette_[i] = 0xFF000000u | palette.Colors[i];
        } else {
            codec_->pix_fmt = AV_PIX_FMT_YUV420P;
            TagBt709(codec_);
            if (codec->id == AV_CODEC_ID_H264) {
                // Quick enough for 1920 x 1080 in real time on two cores,
                // with a quality that hides no detail of the picture.
                av_dict_set(&options, "preset", "veryfast", 0);
                av_dict_set(&options, "crf", "20", 0);
            } else {
                // libvpx's slower modes take seconds a frame at 1920 x 1080.
                av_dict_set(&options, "deadline", "realtime", 0);
                av_dict_set(&options, "cpu-used", "8", 0);
                av_dict_set(&options, "row-mt", "1", 0);
                av_dict_set(&options, "crf", "30", 0);
                av_dict_set(&options, "b", "0", 0);
            }
            scaler_ = sws_getContext(width_, height_, AV_PIX_FMT_0RGB32, width_, height_, AV_PIX_FMT_YUV420P,
                                     SWS_BILINEAR, nullptr, nullptr, nullptr);
            if (scaler_ == nullptr) Fail("cannot convert the colours");
            sws_setColorspaceDetails(scaler_, sws_getCoefficients(SWS_CS_ITU709), 1,
                                     sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16);
        }
        const int opened = avcodec_open2(codec_, codec, &options);
        av_dict_free(&options);
        Check(opened);
        Check(avcodec_parameters_from_context(stream_->codecpar, codec_));
        stream_->time_base = kTimeBase;
        stream_->avg_frame_rate = av_inv_q(kTimeBase);

        Check(avio_open(&format_->pb, url.c_str(), AVIO_FLAG_WRITE));
        AVDictionary* muxing = nullptr;
        if (container.Muxer == std::string_view("mp4")) av_dict_set(&muxing, "movflags", "+faststart", 0);
        if (gif_) av_dict_set(&muxing, "loop", "0", 0);  // forever
        const int header = avformat_write_header(format_, &muxing);
        av_dict_free(&muxing);
        Check(header);
    }

    ~VideoWriter() override {
        sws_freeContext(scaler_);
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&codec_);
        if (format_ != nullptr) avio_closep(&format_->pb);
        avformat_free_context(format_);
        if (fd_ >= 0) close(fd_);  // and the pending file goes with temp_
    }

    // The colour conversion runs beside the encoder, which has threads of its own.
    int EncodeThreads() const override { return 1; }

    void Encode(const Frame& frame, std::vector<unsigned char>& out) override {
        const auto W = static_cast<size_t>(frame.Width);
        const int32_t* top = frame.Pixels.data() + (static_cast<size_t>(frame.Height) - 1) * W;
        if (gif_) {
            out.resize(W * static_cast<size_t>(frame.Height));
            unsigned char* dst = out.data();
            for (const int32_t* row = top; dst != out.data() + out.size(); row -= W)
                for (size_t c = 0; c < W; ++c) *dst++ = index_[static_cast<uint32_t>(row[c]) & 0xFFFFFFu];
            return;
        }
        // Rows from the top down: the top row's address and a negative stride.
        const auto* source = reinterpret_cast<const uint8_t*>(top);
        const int sourceStride = -4 * frame.Width;
        out.resize(PlaneOffset(3));
        uint8_t* planes[3];
        int strides[3];
        Planes(out.data(), planes, strides);
        sws_scale(scaler_, &source, &sourceStride, 0, height_, planes, strides);
    }

    void Write(int64_t frame, std::span<const unsigned char> encoded) override {
        frame_->format = codec_->pix_fmt;
        frame_->width = width_;
        frame_->height = height_;
        frame_->pts = frame - 1;
        // Not reference-counted: the encoder takes a copy of what it keeps.
        auto* bytes = const_cast<unsigned char*>(encoded.data());
        if (gif_) {
            frame_->data[0] = bytes;
            frame_->linesize[0] = width_;
            frame_->data[1] = reinterpret_cast<uint8_t*>(palette_);
            frame_->linesize[1] = 0;
        } else {
            Planes(bytes, frame_->data, frame_->linesize);
        }
        Send(frame_);
    }

    void Finish() override {
        Send(nullptr);  // drains the frames the encoder holds back
        Check(av_write_trailer(format_));
        avio_flush(format_->pb);
        if (format_->pb->error < 0) Check(format_->pb->error);
        Check(avio_closep(&format_->pb));
        const int closed = close(std::exchange(fd_, -1));
        if (closed != 0 || !temp_->MoveTo(file_)) Fail(std::strerror(errno));
    }

private:
    [[noreturn]] void Fail(const std::string& reason) {
        const std::string said = TakeLastError();
        throw std::runtime_error("cannot write " + Quoted(file_) + ": " + reason +
                                 (said.empty() || said == reason ? "" : " (" + said + ")"));
    }

    void Check(int result) {
        if (result >= 0) return;
        char text[AV_ERROR_MAX_STRING_SIZE];
        av_strerror(result, text, sizeof text);
        Fail(text);
    }

    void Send(const AVFrame* frame) {
        Check(avcodec_send_frame(codec_, frame));
        for (;;) {
            const int got = avcodec_receive_packet(codec_, packet_);
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
            Check(got);
            av_packet_rescale_ts(packet_, codec_->time_base, stream_->time_base);
            packet_->stream_index = stream_->index;
            Check(av_interleaved_write_frame(format_, packet_));
        }
    }

    // yuv420p in one buffer: the planes Y, U, V, each row padded to 64 bytes.
    size_t Stride(int plane) const {
        return (static_cast<size_t>(plane == 0 ? width_ : width_ / 2) + 63) & ~size_t{63};
    }
    size_t PlaneOffset(int plane) const {
        size_t offset = 0;
        for (int p = 0; p < plane; ++p) offset += Stride(p) * static_cast<size_t>(p == 0 ? height_ : height_ / 2);
        return offset;
    }
    void Planes(uint8_t* base, uint8_t** planes, int* strides) const {
        for (int p = 0; p < 3; ++p) {
            planes[p] = base + PlaneOffset(p);
            strides[p] = static_cast<int>(Stride(p));
        }
    }

    std::string file_;
    bool gif_;
    int width_ = 0, height_ = 0;
    std::optional<PendingFile> temp_;
    int fd_ = -1;  // temp_'s, until closed
    AVFormatContext* format_ = nullptr;
    AVStream* stream_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwsContext* scaler_ = nullptr;
    std::vector<uint8_t> index_;  // the GIF's palette entry of each colour, by 0xRRGGBB
    uint32_t palette_[AVPALETTE_COUNT] = {};
};

}  // namespace

extern const OutputFormat kVideoOutput = {
    "--video", "FILE",
    "a video at 20 frames a second, its kind from FILE's name:\n"
    ".mp4 (H.264, plays in browsers), .mkv (H.264), .webm (VP9)\n"
    "or .gif (animated, looping, 255 colours from the picture);\n"
    "an odd width or height loses its rightmost column or bottom\n"
    "row, except in a GIF. Written whole or not at all",
    [](std::string_view value) {
        if (value.empty()) throw UsageError("--video needs a file name");
        if (ContainerOf(value) == nullptr)
            throw UsageError("--video makes .mp4, .webm, .mkv or .gif files, not " + Quoted(value));
    },
    [](const OutputTarget& target) -> std::unique_ptr<FrameWriter> {
        const Container& container = *ContainerOf(target.Value);
        auto writer = std::make_unique<VideoWriter>(target.Value, container);
        writer->Open(container, target.Source);
        return writer;
    },
    // The encoders' own, from the peak resident memory of runs of 2000 x 1500
    // against 64 x 64 once the encoders have filled up (40 frames and more),
    // on one and on two processors, less the queue and the engine: libx264
    // (veryfast) keeps about 40 bytes a pixel and 34 more for each processor
    // (its frame threads each hold frames), libvpx-vp9 (real time) about 127
    // and FFmpeg's GIF encoder 7, besides some 25, 33 and 2 MiB whatever the
    // size. A GIF also keeps its palette's table of 2^24 entries.
    [](std::string_view value, int64_t W, int64_t H) {
        const Container& container = *ContainerOf(value);
        const int64_t processors = ProcessorCount();
        const int64_t pixels = W * H;
        WriterMemory m{.EncodeThreads = 1};
        if (container.Encoder == std::string_view("gif")) {
            m.EncodedFrame = pixels;
            m.Own = 7 * pixels + (int64_t{2} << 20) + (int64_t{1} << 24);
            m.Threads = 1;
            return m;
        }
        const int64_t w = W & ~1, h = H & ~1;  // as yuv420p takes them
        const auto padded = [](int64_t n) { return (n + 63) & ~int64_t{63}; };
        m.EncodedFrame = padded(w) * h + 2 * padded(w / 2) * (h / 2);
        if (container.Encoder == std::string_view("libx264")) {
            m.Own = (40 + 34 * processors) * w * h + (int64_t{25} << 20);
            m.Threads = static_cast<int>(2 * processors + 2);
        } else {
            m.Own = 127 * w * h + (int64_t{33} << 20);
            m.Threads = static_cast<int>(processors + 2);
        }
        return m;
    },
};

}  // namespace ondel
