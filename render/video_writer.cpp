// --video FILE: the frames as one video or animated picture through
// FFmpeg's libraries. The container comes from the name:
//   .mp4   H.264 (libx264), yuv420p, the index at the front for browsers
//   .mkv   H.264 likewise, in Matroska
//   .webm  VP9 (libvpx), yuv420p, tuned for speed
//   .gif   an animated GIF that loops forever, its palette chosen from the
//          run's source picture (from each frame, over a video)
// A still picture's frames come 20 a second; a video's each at its own
// time, in its stream's time base, with its audio streams copied where the
// container takes them and encoded again otherwise (AAC, or Opus for WebM).
// yuv420p needs an even width and height: an odd size loses its rightmost
// column or its bottom row. The file is written under a temporary name in
// its folder and renamed when whole.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/avstring.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "ffmpeg.h"
#include "video_edge.h"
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
    const char* AudioEncoder;  // for audio it does not take as it is; nullptr: no audio
    const char* AudioName;
};

constexpr Container kContainers[] = {
    {".mp4", "mp4", "libx264", "MP4 video (H.264)", "aac", "AAC"},
    {".webm", "webm", "libvpx-vp9", "WebM video (VP9)", "libopus", "Opus"},
    {".mkv", "matroska", "libx264", "Matroska video (H.264)", "aac", "AAC"},
    {".gif", "gif", "gif", "an animated GIF", nullptr, nullptr},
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

// Colours as in an HD video: BT.709, limited range.
void TagBt709(AVCodecContext* c) {
    c->color_range = AVCOL_RANGE_MPEG;
    c->colorspace = AVCOL_SPC_BT709;
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;
}

constexpr AVRational kStillTimeBase{1, 20};  // a still picture's frame every 50 ms
constexpr AVRational kMicros{1, 1000000};
constexpr int kGifColors = 255;  // and one left unused, for the encoder's transparency

// One audio stream of the input in the output: its packets copied as they
// are, or decoded, resampled and encoded again.
struct AudioTrack {
    const AVStream* in = nullptr;
    AVStream* out = nullptr;
    AVCodecContext* decoder = nullptr;  // the rest only when encoded again
    AVCodecContext* encoder = nullptr;
    SwrContext* resampler = nullptr;
    AVAudioFifo* fifo = nullptr;
    AVFrame* decoded = nullptr;
    AVFrame* resampled = nullptr;
    AVFrame* chunk = nullptr;
    int64_t nextPts = AV_NOPTS_VALUE;  // in the encoder's samples
    int64_t shift = AV_NOPTS_VALUE;    // of a copied stream's timestamps, in its time base

    ~AudioTrack() {
        av_frame_free(&chunk);
        av_frame_free(&resampled);
        av_frame_free(&decoded);
        av_audio_fifo_free(fifo);
        swr_free(&resampler);
        avcodec_free_context(&encoder);
        avcodec_free_context(&decoder);
    }
};

class VideoWriter final : public FrameWriter {
public:
    VideoWriter(const std::string& file, const Container& container)
        : file_(file), gif_(container.Encoder == std::string_view("gif")) {}

    // Creates the file and starts the video. A failure throws, and what was
    // made goes with the writer.
    void Open(const Container& container, const OutputTarget& target) {
        const Frame& source = target.Source;
        input_ = target.Input;
        KeepFfmpegErrors();
        TakeFfmpegError();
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

        // A video keeps its own time base, so that every frame keeps its
        // time exactly; a GIF counts in hundredths of a second whatever it is given.
        AVRational base = kStillTimeBase, rate = av_inv_q(kStillTimeBase);
        if (input_ != nullptr) {
            const VideoInfo& in = input_->Info();
            base = gif_ ? AVRational{1, 100} : AVRational{in.TimeBaseNum, in.TimeBaseDen};
            rate = in.RateNum > 0 ? AVRational{in.RateNum, in.RateDen} : AVRational{0, 1};
        }
        codec_->width = width_;
        codec_->height = height_;
        codec_->time_base = base;
        codec_->framerate = rate;
        if (format_->oformat->flags & AVFMT_GLOBALHEADER) codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVDictionary* options = nullptr;
        if (gif_) {
            codec_->pix_fmt = AV_PIX_FMT_PAL8;
            if (input_ == nullptr) {
                Palette palette = MedianCutPalette(source.Pixels, kGifColors);
                index_ = std::move(palette.Index);
                for (size_t i = 0; i < palette.Colors.size(); ++i) palette_[i] = 0xFF000000u | palette.Colors[i];
            }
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
        // The encoder's threads, as many as it finds useful, share the
        // processors with the step and the conversions.
        if (!gif_) av_dict_set(&options, "threads", "auto", 0);
        const int opened = avcodec_open2(codec_, codec, &options);
        av_dict_free(&options);
        Check(opened);
        Check(avcodec_parameters_from_context(stream_->codecpar, codec_));
        stream_->time_base = base;
        if (rate.num > 0) stream_->avg_frame_rate = rate;
        if (input_ != nullptr) OpenAudio(container, target.Tell);

        Check(avio_open(&format_->pb, url.c_str(), AVIO_FLAG_WRITE));
        AVDictionary* muxing = nullptr;
        if (container.Muxer == std::string_view("mp4")) av_dict_set(&muxing, "movflags", "+faststart", 0);
        if (gif_) av_dict_set(&muxing, "loop", "0", 0);  // forever
        const int header = avformat_write_header(format_, &muxing);
        av_dict_free(&muxing);
        Check(header);
    }

    ~VideoWriter() override {
        tracks_.clear();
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
            // Over a video each frame has colours of its own: its palette
            // goes after its pixels.
            const size_t pixels = W * static_cast<size_t>(frame.Height);
            std::optional<Palette> own;
            if (input_ != nullptr) own = MedianCutPalette(frame.Pixels, kGifColors);
            const std::vector<uint8_t>& index = own ? own->Index : index_;
            out.resize(pixels + (own ? sizeof palette_ : 0));
            unsigned char* dst = out.data();
            for (const int32_t* row = top; dst != out.data() + pixels; row -= W)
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
        const int sourceStride = -4 * frame.Width;
        out.resize(PlaneOffset(3));
        uint8_t* planes[3];
        int strides[3];
        Planes(out.data(), planes, strides);
        sws_scale(scaler_, &source, &sourceStride, 0, height_, planes, strides);
    }

    void Write(int64_t frame, int64_t micros, std::span<const unsigned char> encoded) override {
        PassAudio(frame);
        frame_->format = codec_->pix_fmt;
        frame_->width = width_;
        frame_->height = height_;
        // Each frame at its own time, and after the one before even where
        // a coarse time base would round two together.
        int64_t pts = av_rescale_q(micros, kMicros, codec_->time_base);
        if (frame > 1 && pts <= lastPts_) pts = lastPts_ + 1;
        frame_->pts = lastPts_ = pts;
        // Not reference-counted: the encoder takes a copy of what it keeps.
        auto* bytes = const_cast<unsigned char*>(encoded.data());
        if (gif_) {
            const size_t pixels = static_cast<size_t>(width_) * static_cast<size_t>(height_);
            if (encoded.size() > pixels) std::memcpy(palette_, encoded.data() + pixels, sizeof palette_);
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
        PassAudio(std::numeric_limits<int64_t>::max());
        for (auto& track : tracks_)
            if (track->encoder != nullptr) FlushAudio(*track);
        Check(av_write_trailer(format_));
        avio_flush(format_->pb);
        if (format_->pb->error < 0) Check(format_->pb->error);
        Check(avio_closep(&format_->pb));
        const int closed = close(std::exchange(fd_, -1));
        if (closed != 0 || !temp_->MoveTo(file_)) Fail(std::strerror(errno));
    }

private:
    [[noreturn]] void Fail(const std::string& reason) {
        const std::string said = TakeFfmpegError();
        throw std::runtime_error("cannot write " + Quoted(file_) + ": " + reason +
                                 (said.empty() || said == reason ? "" : " (" + said + ")"));
    }

    void Check(int result) {
        if (result < 0) Fail(FfmpegErrorText(result));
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

    // ---- audio

    // A stream for each of the input's audio streams: copied where the
    // container takes its codec, else encoded again. Tells which.
    void OpenAudio(const Container& container, const std::function<void(const std::string&)>& tell) {
        const std::vector<const AVStream*> streams = AudioStreamsOf(*input_);
        KeepAudio(*input_, container.AudioEncoder != nullptr && !streams.empty());
        if (streams.empty()) return;
        const auto say = [&](const std::string& line) {
            if (tell) tell(line);
        };
        if (container.AudioEncoder == nullptr) {
            say("its audio is left out: " + std::string(container.What) + " holds none");
            return;
        }
        std::string copied, encoded;
        for (const AVStream* in : streams) {
            auto track = std::make_unique<AudioTrack>();
            track->in = in;
            track->out = avformat_new_stream(format_, nullptr);
            if (track->out == nullptr) throw std::bad_alloc();
            const char* name = avcodec_get_name(in->codecpar->codec_id);
            if (avformat_query_codec(format_->oformat, in->codecpar->codec_id, FF_COMPLIANCE_NORMAL) == 1) {
                Check(avcodec_parameters_copy(track->out->codecpar, in->codecpar));
                track->out->codecpar->codec_tag = 0;
                track->out->time_base = in->time_base;
                copied += (copied.empty() ? "" : ", ") + std::string(name);
            } else {
                OpenEncoding(*track, container);
                encoded += (encoded.empty() ? "" : ", ") + std::string(name);
            }
            tracks_.push_back(std::move(track));
        }
        if (!copied.empty()) say("its audio (" + copied + ") is copied as it is");
        if (!encoded.empty())
            say("its audio (" + encoded + ") is encoded again as " + container.AudioName + ": " +
                std::string(container.What) + " does not take it as it is");
    }

    void OpenEncoding(AudioTrack& t, const Container& container) {
        const AVCodecParameters& par = *t.in->codecpar;
        const AVCodec* decoder = avcodec_find_decoder(par.codec_id);
        if (decoder == nullptr || av_match_list(decoder->name, kAudioDecoders, ',') <= 0)
            Fail(std::string("its audio is ") + avcodec_get_name(par.codec_id) + ", which ondel-render does not decode");
        t.decoder = avcodec_alloc_context3(decoder);
        if (t.decoder == nullptr) throw std::bad_alloc();
        Check(avcodec_parameters_to_context(t.decoder, &par));
        t.decoder->pkt_timebase = t.in->time_base;
        AVDictionary* options = nullptr;
        av_dict_set(&options, "codec_whitelist", kAudioDecoders, 0);
        const int opened = avcodec_open2(t.decoder, decoder, &options);
        av_dict_free(&options);
        Check(opened);

        const AVCodec* encoder = avcodec_find_encoder_by_name(container.AudioEncoder);
        if (encoder == nullptr) Fail(std::string("this FFmpeg has no encoder ") + container.AudioEncoder);
        t.encoder = avcodec_alloc_context3(encoder);
        if (t.encoder == nullptr) throw std::bad_alloc();
        const bool opus = encoder->id == AV_CODEC_ID_OPUS;
        t.encoder->sample_rate = opus || par.sample_rate <= 0 ? 48000 : par.sample_rate;
        av_channel_layout_default(&t.encoder->ch_layout, par.ch_layout.nb_channels >= 2 ? 2 : 1);
        t.encoder->sample_fmt = encoder->sample_fmts != nullptr ? encoder->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
        t.encoder->bit_rate = opus ? 128000 : 160000;
        t.encoder->time_base = {1, t.encoder->sample_rate};
        if (format_->oformat->flags & AVFMT_GLOBALHEADER) t.encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        Check(avcodec_open2(t.encoder, encoder, nullptr));
        Check(avcodec_parameters_from_context(t.out->codecpar, t.encoder));
        t.out->time_base = t.encoder->time_base;
        t.fifo = av_audio_fifo_alloc(t.encoder->sample_fmt, t.encoder->ch_layout.nb_channels, 1);
        t.decoded = av_frame_alloc();
        t.resampled = av_frame_alloc();
        t.chunk = av_frame_alloc();
        if (t.fifo == nullptr || t.decoded == nullptr || t.resampled == nullptr || t.chunk == nullptr)
            throw std::bad_alloc();
    }

    // The audio the reader read before frame `frame`, into the file.
    void PassAudio(int64_t frame) {
        if (input_ == nullptr) return;
        while (AVPacket* taken = TakeAudio(*input_, frame)) {
            std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(taken, [](AVPacket* p) { av_packet_free(&p); });
            for (auto& track : tracks_) {
                if (track->in->index != packet->stream_index) continue;
                if (track->encoder == nullptr) {
                    // A stream that starts before 0 (by its encoder's delay)
                    // starts at 0 instead in a container that has no time
                    // before 0: its muxer would move every stream, the video
                    // too, to make up for it. The sound comes at most that
                    // delay late, a few tens of milliseconds.
                    if (track->shift == AV_NOPTS_VALUE)
                        track->shift = packet->pts != AV_NOPTS_VALUE && packet->pts < 0 &&
                                               !(format_->oformat->flags & AVFMT_TS_NEGATIVE)
                                           ? -packet->pts
                                           : 0;
                    if (packet->pts != AV_NOPTS_VALUE) packet->pts += track->shift;
                    if (packet->dts != AV_NOPTS_VALUE) packet->dts += track->shift;
                    av_packet_rescale_ts(packet.get(), track->in->time_base, track->out->time_base);
                    packet->stream_index = track->out->index;
                    packet->pos = -1;
                    Check(av_interleaved_write_frame(format_, packet.get()));
                } else {
                    DecodeAudio(*track, packet.get());
                }
            }
        }
    }

    // Decodes a packet (nullptr: the rest the decoder holds) into the
    // track's queue of samples, and encodes what fills whole frames.
    void DecodeAudio(AudioTrack& t, const AVPacket* packet) {
        const int sent = avcodec_send_packet(t.decoder, packet);
        if (sent < 0 && sent != AVERROR_EOF) Fail("damaged audio in the input: " + FfmpegErrorText(sent));
        for (;;) {
            const int got = avcodec_receive_frame(t.decoder, t.decoded);
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
            if (got < 0) Fail("damaged audio in the input: " + FfmpegErrorText(got));
            if (t.nextPts == AV_NOPTS_VALUE) {
                // The encoder's first packet comes its padding early: it is
                // kept from starting before 0, where a muxer would move every
                // stream, the video too, to make up for it.
                const int64_t start = t.decoded->best_effort_timestamp;
                t.nextPts = start == AV_NOPTS_VALUE ? 0 : av_rescale_q(start, t.in->time_base, t.encoder->time_base);
                t.nextPts = std::max<int64_t>(t.nextPts, t.encoder->initial_padding);
            }
            if (t.resampler == nullptr) {
                AVChannelLayout layout{};
                if (t.decoded->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
                    av_channel_layout_default(&layout, t.decoded->ch_layout.nb_channels);
                } else {
                    Check(av_channel_layout_copy(&layout, &t.decoded->ch_layout));
                }
                const int made = swr_alloc_set_opts2(&t.resampler, &t.encoder->ch_layout, t.encoder->sample_fmt,
                                                     t.encoder->sample_rate, &layout,
                                                     static_cast<AVSampleFormat>(t.decoded->format),
                                                     t.decoded->sample_rate, 0, nullptr);
                av_channel_layout_uninit(&layout);
                Check(made);
                Check(swr_init(t.resampler));
            }
            Resample(t, t.decoded);
            av_frame_unref(t.decoded);
            EncodeAudio(t, false);
        }
    }

    // Samples in the encoder's rate and format, onto the track's queue.
    void Resample(AudioTrack& t, const AVFrame* in) {
        av_frame_unref(t.resampled);
        t.resampled->sample_rate = t.encoder->sample_rate;
        t.resampled->format = t.encoder->sample_fmt;
        Check(av_channel_layout_copy(&t.resampled->ch_layout, &t.encoder->ch_layout));
        Check(swr_convert_frame(t.resampler, t.resampled, in));
        if (t.resampled->nb_samples > 0 &&
            av_audio_fifo_write(t.fifo, reinterpret_cast<void**>(t.resampled->extended_data), t.resampled->nb_samples) <
                t.resampled->nb_samples)
            throw std::bad_alloc();
    }

    // Whole frames of samples to the encoder; at the end the rest, and the
    // encoder drained.
    void EncodeAudio(AudioTrack& t, bool last) {
        const int size = t.encoder->frame_size > 0 ? t.encoder->frame_size : 1024;
        while (av_audio_fifo_size(t.fifo) >= size || (last && av_audio_fifo_size(t.fifo) > 0)) {
            const bool small = t.encoder->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME;
            const int take = std::min(size, av_audio_fifo_size(t.fifo));
            av_frame_unref(t.chunk);
            t.chunk->nb_samples = small || t.encoder->frame_size == 0 ? take : size;
            t.chunk->format = t.encoder->sample_fmt;
            t.chunk->sample_rate = t.encoder->sample_rate;
            Check(av_channel_layout_copy(&t.chunk->ch_layout, &t.encoder->ch_layout));
            Check(av_frame_get_buffer(t.chunk, 0));
            Check(av_samples_set_silence(t.chunk->extended_data, 0, t.chunk->nb_samples, t.encoder->ch_layout.nb_channels,
                                         t.encoder->sample_fmt));
            av_audio_fifo_read(t.fifo, reinterpret_cast<void**>(t.chunk->extended_data), take);
            t.chunk->pts = t.nextPts;
            t.nextPts += t.chunk->nb_samples;
            SendAudio(t, t.chunk);
        }
        if (last) SendAudio(t, nullptr);
    }

    void SendAudio(AudioTrack& t, const AVFrame* frame) {
        Check(avcodec_send_frame(t.encoder, frame));
        for (;;) {
            const int got = avcodec_receive_packet(t.encoder, packet_);
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
            Check(got);
            av_packet_rescale_ts(packet_, t.encoder->time_base, t.out->time_base);
            packet_->stream_index = t.out->index;
            Check(av_interleaved_write_frame(format_, packet_));
        }
    }

    void FlushAudio(AudioTrack& t) {
        DecodeAudio(t, nullptr);
        if (t.resampler != nullptr) Resample(t, nullptr);
        EncodeAudio(t, true);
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
    VideoReader* input_ = nullptr;
    int width_ = 0, height_ = 0;
    int64_t lastPts_ = 0;
    std::optional<PendingFile> temp_;
    int fd_ = -1;  // temp_'s, until closed
    AVFormatContext* format_ = nullptr;
    AVStream* stream_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwsContext* scaler_ = nullptr;
    std::vector<std::unique_ptr<AudioTrack>> tracks_;
    std::vector<uint8_t> index_;  // the GIF's palette entry of each colour, by 0xRRGGBB
    uint32_t palette_[AVPALETTE_COUNT] = {};
};

}  // namespace

extern const OutputFormat kVideoOutput = {
    "--video", "FILE",
    "a video at 20 frames a second (over a video, each frame at\n"
    "its own time, with its audio), its kind from FILE's name:\n"
    ".mp4 (H.264, plays in browsers), .mkv (H.264), .webm (VP9)\n"
    "or .gif (animated, looping, 255 colours from the picture,\n"
    "or from each frame); an odd width or height loses its\n"
    "rightmost column or bottom row, except in a GIF. Written\n"
    "whole or not at all",
    [](std::string_view value) {
        if (value.empty()) throw UsageError("--video needs a file name");
        if (ContainerOf(value) == nullptr)
            throw UsageError("--video makes .mp4, .webm, .mkv or .gif files, not " + Quoted(value));
    },
    [](const OutputTarget& target) -> std::unique_ptr<FrameWriter> {
        const Container& container = *ContainerOf(target.Value);
        auto writer = std::make_unique<VideoWriter>(target.Value, container);
        writer->Open(container, target);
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
