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
#include <cstdlib>
#include <iterator>
#include <span>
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

// An encoder by FFmpeg's name for it and its codec's, and its controls.
struct Codec {
    const char* Encoder;
    std::string_view Alias;  // the codec's name, "" where it is the encoder's
    int MaxCrf;              // 0: no CRF, bitrate or preset
    std::span<const std::string_view> Presets;
};

// libx264's presets; libvpx's deadlines, which FFmpeg's -deadline takes.
constexpr std::string_view kX264Presets[] = {"ultrafast", "superfast", "veryfast", "faster", "fast",
                                             "medium",    "slow",      "slower",   "veryslow", "placebo"};
constexpr std::string_view kVpxDeadlines[] = {"realtime", "good", "best"};

constexpr Codec kX264{"libx264", "h264", 51, kX264Presets};
constexpr Codec kVp9{"libvpx-vp9", "vp9", 63, kVpxDeadlines};
constexpr Codec kVp8{"libvpx", "vp8", 63, kVpxDeadlines};
constexpr Codec kGif{"gif", "", 0, {}};

constexpr const Codec* kMp4Codecs[] = {&kX264};
constexpr const Codec* kWebMCodecs[] = {&kVp9, &kVp8};
constexpr const Codec* kMatroskaCodecs[] = {&kX264, &kVp9, &kVp8};
constexpr const Codec* kGifCodecs[] = {&kGif};

struct Container {
    VideoFileKind Kind;
    std::string_view Extension;
    const char* Muxer;
    std::span<const Codec* const> Codecs;  // the first by default
    AudioEncoding Audio;  // its What names the container in messages
};

constexpr Container kContainers[] = {
    {VideoFileKind::Mp4, ".mp4", "mp4", kMp4Codecs, {"aac", "AAC", "MP4 video"}},
    {VideoFileKind::WebM, ".webm", "webm", kWebMCodecs, {"libopus", "Opus", "WebM video"}},
    {VideoFileKind::Matroska, ".mkv", "matroska", kMatroskaCodecs, {"aac", "AAC", "Matroska video"}},
    {VideoFileKind::Gif, ".gif", "gif", kGifCodecs, {nullptr, "", "an animated GIF"}},
};

// The container's encoder named `name` by itself or its codec, the first for "".
const Codec* CodecNamed(const Container& c, std::string_view name) {
    if (name.empty()) return c.Codecs[0];
    for (const Codec* codec : c.Codecs)
        if (name == codec->Encoder || (!codec->Alias.empty() && name == codec->Alias)) return codec;
    return nullptr;
}

// "a, b or c"
template <typename Range, typename Name>
std::string ListOf(const Range& items, Name name) {
    std::string text;
    for (size_t i = 0; i < std::size(items); ++i) {
        if (i > 0) text += i + 1 == std::size(items) ? " or " : ", ";
        text += name(items[i]);
    }
    return text;
}

std::string Quote(std::string_view text) {
    std::string quoted = "'";
    quoted.append(text).append("'");
    return quoted;
}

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

std::string VideoCodecsOf(VideoFileKind kind) {
    return ListOf(ContainerOf(kind).Codecs, [](const Codec* c) {
        std::string name = c->Encoder;
        if (!c->Alias.empty()) name.append(" (").append(c->Alias).append(")");
        return name;
    });
}

std::string VideoEncodingProblem(VideoFileKind kind, const VideoEncoding& e) {
    const Container& c = ContainerOf(kind);
    const Codec* codec = CodecNamed(c, e.Codec);
    if (codec == nullptr)
        return "--codec for " + std::string(c.Extension) + " takes " + VideoCodecsOf(kind) + ", not " + Quote(e.Codec);
    if (codec->MaxCrf == 0) {
        if (e.Crf || e.BitsPerSecond > 0 || !e.Preset.empty())
            return std::string(c.Audio.What) + " takes no --crf, --bitrate or --preset: its colours are a palette";
        return {};
    }
    if (e.Crf && (*e.Crf < 0 || *e.Crf > codec->MaxCrf))
        return "--crf for " + std::string(codec->Encoder) + " takes a whole number from 0 to " +
               std::to_string(codec->MaxCrf) + ", not " + Quote(std::to_string(*e.Crf));
    if (!e.Preset.empty() && std::find(codec->Presets.begin(), codec->Presets.end(), e.Preset) == codec->Presets.end())
        return "--preset for " + std::string(codec->Encoder) + " takes " +
               ListOf(codec->Presets, [](std::string_view p) { return std::string(p); }) + ", not " + Quote(e.Preset);
    return {};
}

std::optional<int64_t> ParseBitrate(std::string_view text) {
    if (text.empty()) return std::nullopt;
    double scale = 1;
    const char last = text.back();
    if (last == 'k' || last == 'K') scale = 1e3;
    if (last == 'm' || last == 'M') scale = 1e6;
    if (scale > 1) text.remove_suffix(1);
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos ||
        std::count(text.begin(), text.end(), '.') > 1 || text == ".")
        return std::nullopt;
    const double bits = std::strtod(std::string(text).c_str(), nullptr) * scale;
    // FFmpeg keeps a bitrate in 64 bits; a terabit a second is past any encoder.
    if (bits < 1000 || bits > 1e12) return std::nullopt;
    return static_cast<int64_t>(bits);
}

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
// GIF also keeps its palette's table of 2^24 entries; over a video, each
// encoding thread its cells (CellPalette: 16 bytes a cell to count them,
// 2 to map them, and the cells held, 36 bytes each at most).
VideoWriterMemory VideoWriterMemoryOf(VideoFileKind kind, int64_t W, int64_t H) {
    const int64_t processors = ProcessorCount();
    const int64_t pixels = W * H;
    VideoWriterMemory m;
    if (kind == VideoFileKind::Gif) {
        // Each frame's palette and indexes are its own work: on every processor.
        m.EncodeThreads = static_cast<int>(processors);
        m.EncodedFrame = pixels + 4 * AVPALETTE_COUNT;
        m.PerEncodeThread = (16 + 2 + 36) * int64_t{CellPalette::kCells};
        m.Own = 7 * pixels + (int64_t{2} << 20) + (int64_t{1} << 24);
        m.Threads = 1 + m.EncodeThreads;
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
        const VideoEncoding& wanted = settings.Encoding;
        const Codec* named = CodecNamed(container, wanted.Codec);
        if (named == nullptr) throw VideoWriteError(VideoEncodingProblem(container.Kind, wanted));
        const AVCodec* encoder = avcodec_find_encoder_by_name(named->Encoder);
        if (encoder == nullptr) FailWriting(std::string("this FFmpeg has no encoder ") + named->Encoder);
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
            const std::string bits = std::to_string(wanted.BitsPerSecond);
            if (named == &kX264) {
                // veryfast: quick enough for 1920 x 1080 in real time on two
                // cores; at libx264's own CRF, 23, its files are no larger
                // than those of libx264's defaults (medium) for the frames
                // of a run, and their detail the same to the eye.
                av_dict_set(&options, "preset", wanted.Preset.empty() ? "veryfast" : wanted.Preset.c_str(), 0);
                if (wanted.Crf || wanted.BitsPerSecond == 0)
                    av_dict_set(&options, "crf", std::to_string(wanted.Crf.value_or(23)).c_str(), 0);
                if (wanted.BitsPerSecond > 0 && wanted.Crf) {
                    // A CRF under a ceiling: the rate at most, over a buffer of two seconds.
                    av_dict_set(&options, "maxrate", bits.c_str(), 0);
                    av_dict_set(&options, "bufsize", std::to_string(2 * wanted.BitsPerSecond).c_str(), 0);
                } else if (wanted.BitsPerSecond > 0) {
                    codec->bit_rate = wanted.BitsPerSecond;
                }
            } else {
                // libvpx's slower deadlines take seconds a frame at 1920 x 1080.
                const std::string deadline = wanted.Preset.empty() ? "realtime" : wanted.Preset;
                av_dict_set(&options, "deadline", deadline.c_str(), 0);
                if (deadline == "realtime") av_dict_set(&options, "cpu-used", "8", 0);
                if (named == &kVp9) av_dict_set(&options, "row-mt", "1", 0);
                // Constant quality (VP9: a CRF with no bitrate), or constrained
                // under the bitrate given; VP8 takes its CRF under a ceiling
                // only, by default 10 Mbit/s.
                const bool vp8 = named == &kVp8;
                if (wanted.Crf || wanted.BitsPerSecond == 0)
                    av_dict_set(&options, "crf", std::to_string(wanted.Crf.value_or(vp8 ? 10 : 30)).c_str(), 0);
                const int64_t ceiling = wanted.BitsPerSecond > 0 ? wanted.BitsPerSecond : vp8 ? 10'000'000 : 0;
                av_dict_set(&options, "b", std::to_string(ceiling).c_str(), 0);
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
        out.resize(pixels.size() + (p.ownColors ? sizeof p.palette : 0));
        unsigned char* dst = out.data();
        if (!p.ownColors) {
            for (const int32_t* row = top; dst != out.data() + pixels.size(); row -= W)
                for (size_t c = 0; c < W; ++c) *dst++ = p.index[static_cast<uint32_t>(row[c]) & 0xFFFFFFu];
            return;
        }
        thread_local CellPalette own;
        own.Choose(pixels, kGifColors);
        own.IndexesTopDown(pixels, W, dst);
        uint32_t colors[AVPALETTE_COUNT] = {};
        for (size_t i = 0; i < own.Colors.size(); ++i) colors[i] = 0xFF000000u | own.Colors[i];
        std::memcpy(dst + pixels.size(), colors, sizeof colors);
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
