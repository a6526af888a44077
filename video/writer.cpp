// The video writer: the container's muxer opened on the caller's file, the
// video encoder and the frames' colour conversion (or a GIF's palette), and
// the audio writer beside them.
#include "video/writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include "audio_writer.h"
#include "ondel/stepper.h"
#include "video/palette.h"
#include "writing.h"

namespace ondel {
namespace {

struct Container {
    VideoFileKind Kind;
    std::string_view Extension;
    const char* Muxer;
    const char* Encoder;
    AudioEncoding Audio;  // its What names the container in messages
};

constexpr Container kContainers[] = {
    {VideoFileKind::Mp4, ".mp4", "mp4", "libx264", {"aac", "AAC", "MP4 video (H.264)"}},
    {VideoFileKind::WebM, ".webm", "webm", "libvpx-vp9", {"libopus", "Opus", "WebM video (VP9)"}},
    {VideoFileKind::Matroska, ".mkv", "matroska", "libx264", {"aac", "AAC", "Matroska video (H.264)"}},
    {VideoFileKind::Gif, ".gif", "gif", "gif", {nullptr, "", "an animated GIF"}},
};

const Container& ContainerOf(VideoFileKind kind) {
    for (const Container& c : kContainers)
        if (c.Kind == kind) return c;
    return kContainers[0];
}

// Colours as in an HD video: BT.709, limited range.
void TagBt709(AVCodecContext* c) {
    c->color_range = AVCOL_RANGE_MPEG;
    c->colorspace = AVCOL_SPC_BT709;
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;
}

constexpr AVRational kMicros{1, 1000000};
constexpr AVRational kHundredths{1, 100};  // a GIF's own clock
constexpr int kGifColors = 255;  // and one left unused, for the encoder's transparency

AVRational Reduced(int num, int den) {
    AVRational r{0, 1};
    av_reduce(&r.num, &r.den, num, den, INT32_MAX);
    return r;
}

}  // namespace

std::optional<VideoFileKind> VideoFileKindOf(std::string_view name) {
    for (const Container& c : kContainers) {
        if (name.size() <= c.Extension.size()) continue;
        const std::string_view end = name.substr(name.size() - c.Extension.size());
        if (std::equal(end.begin(), end.end(), c.Extension.begin(), c.Extension.end(),
                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
            return c.Kind;
    }
    return std::nullopt;
}

// The encoders' own, from the peak resident memory of runs of 2000 x 1500
// against 64 x 64 once the encoders have filled up (40 frames and more), on
// one and on two processors, less the queue and the engine: libx264
// (veryfast) keeps about 40 bytes a pixel and 34 more for each processor
// (its frame threads each hold frames), libvpx-vp9 (real time) about 127 and
// FFmpeg's GIF encoder 7, besides some 25, 33 and 2 MiB whatever the size. A
// GIF also keeps its palette's table of 2^24 entries.
VideoWriterMemory VideoWriterMemoryOf(VideoFileKind kind, int64_t W, int64_t H) {
    const int64_t processors = ProcessorCount();
    const int64_t pixels = W * H;
    VideoWriterMemory m;
    if (kind == VideoFileKind::Gif) {
        m.EncodedFrame = pixels;
        m.Own = 7 * pixels + (int64_t{2} << 20) + (int64_t{1} << 24);
        m.Threads = 1;
        return m;
    }
    const int64_t w = W & ~1, h = H & ~1;  // as yuv420p takes them
    const auto padded = [](int64_t n) { return (n + 63) & ~int64_t{63}; };
    m.EncodedFrame = padded(w) * h + 2 * padded(w / 2) * (h / 2);
    if (kind == VideoFileKind::WebM) {
        m.Own = 127 * w * h + (int64_t{33} << 20);
        m.Threads = static_cast<int>(processors + 2);
    } else {
        m.Own = (40 + 34 * processors) * w * h + (int64_t{25} << 20);
        m.Threads = static_cast<int>(2 * processors + 2);
    }
    return m;
}

void FailWriting(const std::string& reason) {
    const std::string said = TakeFfmpegError();
    throw VideoWriteError(reason + (said.empty() || said == reason ? "" : " (" + said + ")"));
}

struct VideoWriter::Parts {
    Parts(const Container& c, const VideoWriterSettings& s)
        : container(c),
          gif(c.Kind == VideoFileKind::Gif),
          ownColors(s.Colors.empty()),
          frameWidth(s.Width),
          frameHeight(s.Height) {}

    ~Parts() {
        for (AVPacket* p : held) av_packet_free(&p);
        audio.reset();
        sws_freeContext(scaler);
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&codec);
        if (format != nullptr) avio_closep(&format->pb);
        avformat_free_context(format);
    }

    const Container& container;
    const bool gif;
    const bool ownColors;  // each frame has colours of its own: a video's
    const int32_t frameWidth, frameHeight;  // as given
    int width = 0, height = 0;              // as encoded
    int64_t lastPts = 0;
    int64_t frames = 0;
    int64_t previousDuration = 0;  // from the frame before the last to the last
    // Each frame lasts until the next one's time, so that the last keeps its
    // own too: the encoder's packets wait here, in the order they came,
    // until the duration of the frame they hold is known.
    std::map<int64_t, int64_t> durations;  // by the frame's pts, in the codec's time base
    std::deque<AVPacket*> held;
    AVFormatContext* format = nullptr;
    AVStream* stream = nullptr;
    AVCodecContext* codec = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    SwsContext* scaler = nullptr;
    std::optional<AudioWriter> audio;
    std::vector<uint8_t> index;  // the GIF's palette entry of each colour, by 0xRRGGBB
    uint32_t palette[AVPALETTE_COUNT] = {};

    void Open(int fd, const VideoWriterSettings& settings) {
        KeepFfmpegErrors();
        TakeFfmpegError();
        width = gif ? settings.Width : settings.Width & ~1;
        height = gif ? settings.Height : settings.Height & ~1;
        if (width < 1 || height < 1)
            throw VideoWriteError(std::string(container.Audio.What) + " needs a width and height of at least 2 pixels");
        // FFmpeg opens the file by a name of its own, twice for an MP4 whose
        // index moves to the front: this one is the caller's file itself,
        // whatever happens to its name meanwhile.
        const std::string url = "file:/proc/self/fd/" + std::to_string(fd);

        CheckWriting(avformat_alloc_output_context2(&format, nullptr, container.Muxer, url.c_str()));
        const AVCodec* encoder = avcodec_find_encoder_by_name(container.Encoder);
        if (encoder == nullptr) FailWriting(std::string("this FFmpeg has no encoder ") + container.Encoder);
        stream = avformat_new_stream(format, nullptr);
        codec = avcodec_alloc_context3(encoder);
        frame = av_frame_alloc();
        packet = av_packet_alloc();
        if (stream == nullptr || codec == nullptr || frame == nullptr || packet == nullptr) throw std::bad_alloc();

        // Each frame keeps its time exactly in the clock given; a GIF counts
        // a video's frames in hundredths of a second whatever it is given.
        const AVRational base = gif && ownColors ? kHundredths : Reduced(settings.TimeBaseNum, settings.TimeBaseDen);
        const AVRational rate = settings.RateNum > 0 ? Reduced(settings.RateNum, settings.RateDen) : AVRational{0, 1};
        codec->width = width;
        codec->height = height;
        codec->time_base = base;
        codec->framerate = rate;
        if (format->oformat->flags & AVFMT_GLOBALHEADER) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVDictionary* options = nullptr;
        if (gif) {
            codec->pix_fmt = AV_PIX_FMT_PAL8;
            if (!ownColors) {
                Palette chosen = MedianCutPalette(settings.Colors, kGifColors);
                index = std::move(chosen.Index);
                for (size_t i = 0; i < chosen.Colors.size(); ++i) palette[i] = 0xFF000000u | chosen.Colors[i];
            }
        } else {
            codec->pix_fmt = AV_PIX_FMT_YUV420P;
            TagBt709(codec);
            if (encoder->id == AV_CODEC_ID_H264) {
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
            scaler = sws_getContext(width, height, AV_PIX_FMT_0RGB32, width, height, AV_PIX_FMT_YUV420P, SWS_BILINEAR,
                                    nullptr, nullptr, nullptr);
            if (scaler == nullptr) FailWriting("cannot convert the colours");
            sws_setColorspaceDetails(scaler, sws_getCoefficients(SWS_CS_ITU709), 1, sws_getCoefficients(SWS_CS_ITU709),
                                     0, 0, 1 << 16, 1 << 16);
        }
        // The encoder's threads, as many as it finds useful, share the
        // processors with the step and the conversions.
        if (!gif) av_dict_set(&options, "threads", "auto", 0);
        const int opened = avcodec_open2(codec, encoder, &options);
        av_dict_free(&options);
        CheckWriting(opened);
        CheckWriting(avcodec_parameters_from_context(stream->codecpar, codec));
        stream->time_base = base;
        if (rate.num > 0) stream->avg_frame_rate = rate;
        if (settings.Audio != nullptr) audio.emplace(format, *settings.Audio, container.Audio, settings.Tell);

        CheckWriting(avio_open(&format->pb, url.c_str(), AVIO_FLAG_WRITE));
        AVDictionary* muxing = nullptr;
        if (container.Muxer == std::string_view("mp4")) av_dict_set(&muxing, "movflags", "+faststart", 0);
        if (gif) av_dict_set(&muxing, "loop", "0", 0);  // forever
        const int header = avformat_write_header(format, &muxing);
        av_dict_free(&muxing);
        CheckWriting(header);
    }

    void Send(const AVFrame* f) {
        CheckWriting(avcodec_send_frame(codec, f));
        for (;;) {
            const int got = avcodec_receive_packet(codec, packet);
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) break;
            CheckWriting(got);
            AVPacket* kept = av_packet_clone(packet);
            av_packet_unref(packet);
            if (kept == nullptr) throw std::bad_alloc();
            held.push_back(kept);
        }
        WriteHeld();
    }

    // The packets held whose frame's duration is known, in order.
    void WriteHeld() {
        while (!held.empty()) {
            AVPacket* p = held.front();
            const auto duration = durations.find(p->pts);
            if (duration == durations.end()) return;
            p->duration = duration->second;
            durations.erase(duration);
            held.pop_front();
            av_packet_rescale_ts(p, codec->time_base, stream->time_base);
            p->stream_index = stream->index;
            const int written = av_interleaved_write_frame(format, p);
            av_packet_free(&p);
            CheckWriting(written);
        }
    }

    // yuv420p in one buffer: the planes Y, U, V, each row padded to 64 bytes.
    size_t Stride(int plane) const {
        return (static_cast<size_t>(plane == 0 ? width : width / 2) + 63) & ~size_t{63};
    }
    size_t PlaneOffset(int plane) const {
        size_t offset = 0;
        for (int p = 0; p < plane; ++p) offset += Stride(p) * static_cast<size_t>(p == 0 ? height : height / 2);
        return offset;
    }
    void Planes(uint8_t* base, uint8_t** planes, int* strides) const {
        for (int p = 0; p < 3; ++p) {
            planes[p] = base + PlaneOffset(p);
            strides[p] = static_cast<int>(Stride(p));
        }
    }
};

VideoWriter::VideoWriter(int fd, VideoFileKind kind, const VideoWriterSettings& settings)
    : parts_(std::make_unique<Parts>(ContainerOf(kind), settings)) {
    parts_->Open(fd, settings);
}

VideoWriter::~VideoWriter() = default;

void VideoWriter::Encode(std::span<const int32_t> pixels, std::vector<unsigned char>& out) {
    const Parts& p = *parts_;
    const auto W = static_cast<size_t>(p.frameWidth);
    if (pixels.size() != W * static_cast<size_t>(p.frameHeight))
        throw std::invalid_argument("VideoWriter::Encode: the frame's size");
    const int32_t* top = pixels.data() + (static_cast<size_t>(p.frameHeight) - 1) * W;
    if (p.gif) {
        // Over a video each frame has colours of its own: its palette goes
        // after its pixels.
        std::optional<Palette> own;
        if (p.ownColors) own = MedianCutPalette(pixels, kGifColors);
        const std::vector<uint8_t>& index = own ? own->Index : p.index;
        out.resize(pixels.size() + (own ? sizeof p.palette : 0));
        unsigned char* dst = out.data();
        for (const int32_t* row = top; dst != out.data() + pixels.size(); row -= W)
            for (size_t c = 0; c < W; ++c) *dst++ = index[static_cast<uint32_t>(row[c]) & 0xFFFFFFu];
        if (own) {
            uint32_t colors[AVPALETTE_COUNT] = {};
            for (size_t i = 0; i < own->Colors.size(); ++i) colors[i] = 0xFF000000u | own->Colors[i];
            std::memcpy(dst, colors, sizeof colors);
        }
        return;
    }
    // Rows from the top down: the top row's address and a negative stride.
    const auto* source = reinterpret_cast<const uint8_t*>(top);
    const int sourceStride = -4 * p.frameWidth;
    out.resize(p.PlaneOffset(3));
    uint8_t* planes[3];
    int strides[3];
    p.Planes(out.data(), planes, strides);
    sws_scale(p.scaler, &source, &sourceStride, 0, p.height, planes, strides);
}

void VideoWriter::Write(int64_t frame, int64_t micros, std::span<const unsigned char> encoded) {
    Parts& p = *parts_;
    if (p.audio) p.audio->WriteBefore(frame);
    p.frame->format = p.codec->pix_fmt;
    p.frame->width = p.width;
    p.frame->height = p.height;
    // Each frame at its own time, and after the one before even where a
    // coarse time base would round two together.
    int64_t pts = av_rescale_q(micros, kMicros, p.codec->time_base);
    if (frame > 1 && pts <= p.lastPts) pts = p.lastPts + 1;
    if (frame > 1) p.durations[p.lastPts] = pts - p.lastPts;  // the frame before lasts until this one
    p.previousDuration = frame > 1 ? pts - p.lastPts : 0;
    p.frame->pts = p.lastPts = pts;
    p.frames = frame;
    // Not reference-counted: the encoder takes a copy of what it keeps.
    auto* bytes = const_cast<unsigned char*>(encoded.data());
    if (p.gif) {
        const size_t pixels = static_cast<size_t>(p.width) * static_cast<size_t>(p.height);
        if (encoded.size() > pixels) std::memcpy(p.palette, encoded.data() + pixels, sizeof p.palette);
        p.frame->data[0] = bytes;
        p.frame->linesize[0] = p.width;
        p.frame->data[1] = reinterpret_cast<uint8_t*>(p.palette);
        p.frame->linesize[1] = 0;
    } else {
        p.Planes(bytes, p.frame->data, p.frame->linesize);
    }
    p.Send(p.frame);
}

void VideoWriter::Finish() {
    Parts& p = *parts_;
    // The last frame lasts as long as the one before it; a single frame the
    // frames' average period, else one tick of the clock.
    if (p.frames > 0) {
        int64_t last = p.previousDuration;
        if (last <= 0 && p.codec->framerate.num > 0)
            last = av_rescale_q(1, av_inv_q(p.codec->framerate), p.codec->time_base);
        p.durations[p.lastPts] = std::max<int64_t>(last, 1);
    }
    p.Send(nullptr);  // drains the frames the encoder holds back
    if (p.audio) p.audio->Finish();
    CheckWriting(av_write_trailer(p.format));
    avio_flush(p.format->pb);
    if (p.format->pb->error < 0) CheckWriting(p.format->pb->error);
    CheckWriting(avio_closep(&p.format->pb));
}

}  // namespace ondel
