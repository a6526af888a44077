// The video reader: the input source, the decoder and the frame conversion
// put together, and one loop that routes every packet of the file: a video
// packet to the decoder, an audio packet to the hand-over queue.
#include "video/reader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstdio>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "animation/pace.h"
#include "audio_packets.h"
#include "convert.h"
#include "decoder.h"
#include "ffmpeg.h"
#include "source.h"

namespace ondel {
namespace {

constexpr AVRational kMicros{1, 1000000};

std::string Seconds(int64_t micros) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(micros) / 1e6);
    return text;
}

}  // namespace

struct VideoReader::Parts {
    template <typename... Bytes>
    Parts(const VideoLimits& l, VideoContainer container, Bytes&&... bytes)
        : source(container, std::forward<Bytes>(bytes)...), audio(l.MaxAudioAhead), limits(l) {}

    ~Parts() {
        av_frame_free(&frame);
        av_packet_free(&packet);
    }

    InputSource source;
    VideoDecoder decoder;
    std::optional<FrameConverter> converter;
    AudioQueue audio;
    const VideoLimits limits;
    VideoInfo info;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;

    bool primed = false;  // `frame` holds a decoded frame not yet handed out
    bool draining = false, ended = false;
    int64_t handedOut = 0;
    int64_t videoPackets = 0;  // of data, read from the file
    int64_t lastMicros = 0, firstMicros = 0;
    std::optional<int64_t> maxFrames, maxMicros;
    enum class Audio { Undecided, Kept, Skipped } audioWanted = Audio::Undecided;

    std::string Container() const { return source.ContainerName(); }

    // Where the frames stand, for a line that says where the file broke.
    std::string Where() const {
        if (handedOut == 0) return "before its first frame";
        return "after frame " + std::to_string(handedOut) + " (at " + Seconds(lastMicros - firstMicros) + ")";
    }

    [[noreturn]] void Fail(const std::string& what, int code = 0) {
        if (source.TooFar())
            throw VideoError("no frame in " + std::to_string(kMaxBytesWithoutFrame >> 20) + " MiB of its data " +
                             Where());
        if (!decoder.SizeChange().empty()) SizeChanged(decoder.SizeChange());
        std::string said = TakeFfmpegError();
        if (code == AVERROR(ENOMEM))
            throw VideoError("not enough memory to decode its " + info.Codec + " frames " + Where());
        std::string reason = code != 0 ? FfmpegErrorText(code) : "";
        if (!said.empty() && said != reason) reason = reason.empty() ? said : reason + " (" + said + ")";
        throw VideoError(reason.empty() ? what : what + ": " + reason);
    }

    // A picture of another size than the header's, which the memory was
    // planned for and the frames are scaled from: refused, never squeezed.
    [[noreturn]] void SizeChanged(const std::string& size) const {
        const std::string header = std::to_string(info.StoredWidth) + "x" + std::to_string(info.StoredHeight);
        if (handedOut == 0)
            throw VideoError("its frames are " + size + ", not the " + header + " its header gives");
        throw VideoError("its frames change size " + Where() + ", from " + header + " to " + size +
                         ": a run takes one size");
    }

    // ---- opening

    void Open() {
        KeepFfmpegErrors();
        TakeFfmpegError();
        info.Container = source.Container();
        packet = av_packet_alloc();
        frame = av_frame_alloc();
        if (packet == nullptr || frame == nullptr) throw std::bad_alloc();
        if (const int opened = source.Open(); opened < 0) Fail("damaged " + Container() + " header", opened);
        if (const std::string damage = TakeDemuxerDamage(); !damage.empty())
            throw VideoError("damaged " + Container() + " header: " + damage);
        if (source.VideoStream() < 0) throw VideoError("this " + Container() + " file holds no video");
        const AVStream& stream = *source.Format()->streams[source.VideoStream()];
        const VideoCodec& codec = ReadHeader(stream);
        source.CheckIndex();
        if (const int r = decoder.Open(stream, codec, limits.MaxPixels); r < 0)
            Fail("cannot decode its " + info.Codec + " video", r);
        info.DecoderFrames = decoder.HeldFrames();
        DescribeAudio();
        if (!Decode()) throw VideoError("this " + Container() + " file holds no frame");
        primed = true;
        DescribeFrames(*frame, info);
    }

    // What the header says, checked before anything is decoded.
    const VideoCodec& ReadHeader(const AVStream& stream) {
        const AVCodecParameters& par = *stream.codecpar;
        const VideoCodec* codec = FindVideoCodec(par.codec_id);
        const char* name = avcodec_get_name(par.codec_id);
        if (codec == nullptr)
            throw VideoError(std::string("its video is ") + name +
                             ", not one ondel-render decodes (H.264, HEVC, VP8, VP9, AV1, MPEG-4, MJPEG or GIF)");
        info.Codec = name;
        if (par.width < 1 || par.height < 1) throw VideoError("its header gives no picture size");
        const int64_t pixels = int64_t{par.width} * par.height;
        if (pixels > limits.MaxPixels)
            throw VideoError("its frames are " + std::to_string(par.width) + "x" + std::to_string(par.height) + ", " +
                             std::to_string(pixels) + " pixels, more than the " + std::to_string(limits.MaxPixels) +
                             " a frame may have");
        source.DescribeVideo(info);
        if (info.Frames > limits.MaxFrames)
            throw VideoError("it has " + std::to_string(info.Frames) + " frames, more than the " +
                             std::to_string(limits.MaxFrames) + " a run may have");
        converter.emplace(info.Rotation, info.Mirrored, info.Width, info.Height);
        return *codec;
    }

    // The audio streams as they are now, for the writer.
    void DescribeAudio() {
        std::vector<AudioStreamPtr> streams;
        for (int i : source.AudioStreams()) {
            const AVStream& in = *source.Format()->streams[i];
            AudioStreamPtr s(new AudioStream);
            s->Index = i;
            s->TimeBase = in.time_base;
            s->Codec = avcodec_parameters_alloc();
            if (s->Codec == nullptr || avcodec_parameters_copy(s->Codec, in.codecpar) < 0) throw std::bad_alloc();
            streams.push_back(std::move(s));
        }
        audio.Describe(std::move(streams));
    }

    // ---- the packets

    // The next decoded frame into `frame`; false at the end of the stream.
    bool Decode() {
        for (;;) {
            const int got = decoder.Receive(frame);
            if (got == 0) {
                if (VideoDecoder::Damaged(*frame)) Fail("damaged " + info.Codec + " video " + Where());
                if (frame->width != info.StoredWidth || frame->height != info.StoredHeight)
                    SizeChanged(std::to_string(frame->width) + "x" + std::to_string(frame->height));
                return true;
            }
            if (got == AVERROR_EOF) return false;
            if (got != AVERROR(EAGAIN)) Fail("damaged " + info.Codec + " video " + Where(), got);
            if (draining) Fail("damaged " + info.Codec + " video " + Where());
            RoutePacket();
        }
    }

    // One packet from the file: a video packet goes to the decoder, an audio
    // packet to the queue; at the end the decoder is drained.
    void RoutePacket() {
        const int read = source.Read(packet);
        // Damage the demuxer passed over has lost what stood there.
        if (const std::string damage = TakeDemuxerDamage(); !damage.empty()) {
            av_packet_unref(packet);
            throw VideoError("damaged " + Container() + " data " + Where() + ": " + damage);
        }
        if (read == AVERROR_EOF) {
            draining = true;
            if (const int r = decoder.Send(nullptr); r < 0 && r != AVERROR_EOF)
                Fail("damaged " + info.Codec + " video " + Where(), r);
            return;
        }
        if (read < 0 && source.HitEnd()) Fail("cut short: its data ended " + Where(), read);
        if (read < 0) Fail("damaged " + Container() + " data " + Where(), read);
        if (packet->flags & AV_PKT_FLAG_CORRUPT) {
            av_packet_unref(packet);
            Fail("damaged " + Container() + " data " + Where());
        }
        if (packet->stream_index == source.VideoStream()) {
            if (packet->size > 0) ++videoPackets;
            const int sent = decoder.Send(packet);
            av_packet_unref(packet);
            // EAGAIN cannot come: frames are received before each packet.
            if (sent < 0 && sent != AVERROR(EAGAIN)) Fail("damaged " + info.Codec + " video " + Where(), sent);
            return;
        }
        QueueAudio();
    }

    void QueueAudio() {
        if (audioWanted == Audio::Skipped || (maxMicros && PastEnd(*packet))) {
            av_packet_unref(packet);
            return;
        }
        const int64_t bytes = packet->size;
        AudioPacketPtr kept(new AudioPacket);
        kept->Packet = av_packet_alloc();
        if (kept->Packet == nullptr) throw std::bad_alloc();
        av_packet_move_ref(kept->Packet, packet);
        if (!audio.Push(handedOut, std::move(kept), bytes))
            throw VideoError("its audio runs more than " + std::to_string(limits.MaxAudioAhead >> 20) +
                             " MiB ahead of its video " + Where());
    }

    // The writer takes the audio, or it is skipped unread from here on.
    void DecideAudio() {
        audioWanted = audio.Accepted() ? Audio::Kept : Audio::Skipped;
        if (audioWanted == Audio::Kept) return;
        audio.Clear();
        for (int i : source.AudioStreams()) source.Format()->streams[i]->discard = AVDISCARD_ALL;
    }

    // Whether an audio packet starts at or after the cut.
    bool PastEnd(const AVPacket& p) const {
        if (p.pts == AV_NOPTS_VALUE || handedOut == 0) return false;
        const AVStream& s = *source.Format()->streams[p.stream_index];
        return av_rescale_q(p.pts, s.time_base, kMicros) - firstMicros >= *maxMicros;
    }

    int64_t MicrosOf(const AVFrame& f) const {
        const AVRational base = source.Format()->streams[source.VideoStream()]->time_base;
        const int64_t stamp = f.best_effort_timestamp;
        if (stamp != AV_NOPTS_VALUE) return av_rescale_q(stamp, base, kMicros);
        // No time at all: after the last by the rule every surface follows,
        // the frame's duration, else the average rate's period, else a frame tick.
        const int64_t duration = f.pkt_duration > 0 ? av_rescale_q(f.pkt_duration, base, kMicros) : 0;
        const int64_t period =
            info.RateNum > 0 ? av_rescale_q(1, av_inv_q(AVRational{info.RateNum, info.RateDen}), kMicros) : 0;
        return handedOut == 0 ? 0 : lastMicros + UntimedFrameStep(duration, period);
    }

    // After the last frame: the file checked against what its container
    // promised; or, cut before its end, read on for the audio that comes
    // with the frames kept.
    void End(bool cut) {
        ended = true;
        if (!cut) {
            source.CheckEnd(Where(), handedOut, info.Frames, videoPackets);
            return;
        }
        if (audioWanted != Audio::Kept) return;
        for (;;) {
            if (source.Read(packet) < 0) break;
            if (packet->stream_index == source.VideoStream() || PastEnd(*packet)) {
                const bool late = packet->stream_index != source.VideoStream();
                av_packet_unref(packet);
                // One audio packet past the cut ends it, for streams that
                // interleave within a second; the rest is of no use.
                if (late) break;
                continue;
            }
            QueueAudio();
        }
    }
};

VideoReader::VideoReader(VideoContainer container, int fd, std::vector<unsigned char> start, const VideoLimits& limits)
    : parts_(std::make_unique<Parts>(limits, container, fd, std::move(start))) {
    parts_->Open();
}

VideoReader::VideoReader(VideoContainer container, std::span<const unsigned char> bytes, const VideoLimits& limits)
    : parts_(std::make_unique<Parts>(limits, container, bytes)) {
    parts_->Open();
}

VideoReader::~VideoReader() = default;

const VideoInfo& VideoReader::Info() const { return parts_->info; }

void VideoReader::ScaleTo(int32_t W, int32_t H) { parts_->converter->ScaleTo(W, H); }

void VideoReader::EndAt(std::optional<int64_t> frames, std::optional<int64_t> micros) {
    parts_->maxFrames = frames;
    parts_->maxMicros = micros;
}

AudioQueue& VideoReader::Audio() { return parts_->audio; }

int64_t VideoReader::FramesRead() const { return parts_->handedOut; }

bool VideoReader::Next(std::span<int32_t> pixels, int64_t& micros) {
    Parts& p = *parts_;
    if (p.ended) return false;
    if (p.audioWanted == Parts::Audio::Undecided) p.DecideAudio();
    if (p.maxFrames && p.handedOut >= *p.maxFrames) {
        p.End(true);
        return false;
    }
    if (!p.primed && !p.Decode()) {
        p.End(false);
        return false;
    }
    p.primed = false;
    const int64_t t = p.MicrosOf(*p.frame);
    if (p.handedOut == 0) p.firstMicros = t;
    if (p.maxMicros && t - p.firstMicros >= *p.maxMicros) {
        av_frame_unref(p.frame);
        p.End(true);
        return false;
    }
    if (p.handedOut > 0 && t <= p.lastMicros)
        throw VideoError("damaged: frame " + std::to_string(p.handedOut + 1) + " is timed at " +
                         Seconds(t - p.firstMicros) + ", not after the frame before it");
    if (p.handedOut >= p.limits.MaxFrames)
        throw VideoError("it has more than the " + std::to_string(p.limits.MaxFrames) + " frames a run may have");
    if (pixels.size() != static_cast<size_t>(p.converter->Width()) * static_cast<size_t>(p.converter->Height()))
        throw std::invalid_argument("VideoReader::Next: the frame's size");
    p.converter->Convert(*p.frame, pixels, p.info.PixelFormat);
    av_frame_unref(p.frame);
    p.lastMicros = t;
    p.source.FrameHandedOut();
    ++p.handedOut;
    micros = t;
    return true;
}

}  // namespace ondel
