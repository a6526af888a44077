#include "audio_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/avstring.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <limits>
#include <new>

#include "allowlists.h"
#include "audio_packets.h"
#include "writing.h"

namespace ondel {
namespace {

// Whether the container's muxer takes the codec as it is, with no
// experimental flag: asked of the muxer itself, set up (never written) on
// output that goes nowhere. FFmpeg 5.1 lists FLAC for MP4, say, yet takes
// it only with '-strict -2'.
bool TakesAsItIs(const AVOutputFormat* container, const AVCodecParameters& codec) {
    if (avformat_query_codec(container, codec.codec_id, FF_COMPLIANCE_NORMAL) != 1) return false;
    AVFormatContext* probe = nullptr;
    if (avformat_alloc_output_context2(&probe, container, nullptr, nullptr) < 0) throw std::bad_alloc();
    constexpr int kBytes = 4096;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBytes));
    const auto nowhere = [](void*, uint8_t*, int size) { return size; };
    const auto stay = [](void*, int64_t offset, int) { return std::max<int64_t>(offset, 0); };
    AVIOContext* io = buffer != nullptr ? avio_alloc_context(buffer, kBytes, 1, nullptr, nullptr, nowhere, stay) : nullptr;
    AVStream* stream = io != nullptr ? avformat_new_stream(probe, nullptr) : nullptr;
    int made = stream != nullptr ? avcodec_parameters_copy(stream->codecpar, &codec) : AVERROR(ENOMEM);
    if (made >= 0) {
        stream->codecpar->codec_tag = 0;
        probe->pb = io;
        made = avformat_init_output(probe, nullptr);
    }
    avformat_free_context(probe);
    if (io != nullptr) av_freep(&io->buffer);
    else av_free(buffer);
    avio_context_free(&io);
    if (made == AVERROR(ENOMEM)) throw std::bad_alloc();
    return made >= 0;
}

}  // namespace

// One audio stream of the input in the output: its packets copied as they
// are, or decoded, resampled and encoded again.
struct AudioWriter::Track {
    const AudioStream* in = nullptr;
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

    ~Track() {
        av_frame_free(&chunk);
        av_frame_free(&resampled);
        av_frame_free(&decoded);
        av_audio_fifo_free(fifo);
        swr_free(&resampler);
        avcodec_free_context(&encoder);
        avcodec_free_context(&decoder);
    }

    // The decoder of the input's codec, behind the allowlist, and the
    // container's encoder.
    void OpenEncoding(const AVFormatContext& format, const AudioEncoding& encoding) {
        const AVCodecParameters& par = *in->Codec;
        const AVCodec* found = avcodec_find_decoder(par.codec_id);
        if (found == nullptr || av_match_list(found->name, kAudioDecoders, ',') <= 0)
            FailWriting(std::string("its audio is ") + avcodec_get_name(par.codec_id) +
                        ", which ondel-render does not decode");
        decoder = avcodec_alloc_context3(found);
        if (decoder == nullptr) throw std::bad_alloc();
        CheckWriting(avcodec_parameters_to_context(decoder, &par));
        decoder->pkt_timebase = in->TimeBase;
        AVDictionary* options = nullptr;
        av_dict_set(&options, "codec_whitelist", kAudioDecoders, 0);
        const int opened = avcodec_open2(decoder, found, &options);
        av_dict_free(&options);
        CheckWriting(opened);

        const AVCodec* made = avcodec_find_encoder_by_name(encoding.Encoder);
        if (made == nullptr) FailWriting(std::string("this FFmpeg has no encoder ") + encoding.Encoder);
        encoder = avcodec_alloc_context3(made);
        if (encoder == nullptr) throw std::bad_alloc();
        const bool opus = made->id == AV_CODEC_ID_OPUS;
        encoder->sample_rate = opus || par.sample_rate <= 0 ? 48000 : par.sample_rate;
        av_channel_layout_default(&encoder->ch_layout, par.ch_layout.nb_channels >= 2 ? 2 : 1);
        encoder->sample_fmt = made->sample_fmts != nullptr ? made->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
        encoder->bit_rate = opus ? 128000 : 160000;
        encoder->time_base = {1, encoder->sample_rate};
        if (format.oformat->flags & AVFMT_GLOBALHEADER) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        CheckWriting(avcodec_open2(encoder, made, nullptr));
        CheckWriting(avcodec_parameters_from_context(out->codecpar, encoder));
        out->time_base = encoder->time_base;
        fifo = av_audio_fifo_alloc(encoder->sample_fmt, encoder->ch_layout.nb_channels, 1);
        decoded = av_frame_alloc();
        resampled = av_frame_alloc();
        chunk = av_frame_alloc();
        if (fifo == nullptr || decoded == nullptr || resampled == nullptr || chunk == nullptr) throw std::bad_alloc();
    }
};

AudioWriter::AudioWriter(AVFormatContext* format, AudioQueue& queue, const AudioEncoding& encoding,
                         const std::function<void(const std::string&)>& tell)
    : format_(format), queue_(queue) {
    const std::vector<AudioStreamPtr>& streams = queue.Streams();
    if (streams.empty()) return;
    const auto say = [&](const std::string& line) {
        if (tell) tell(line);
    };
    if (encoding.Encoder == nullptr) {
        say("its audio is left out: " + std::string(encoding.What) + " holds none");
        return;
    }
    packet_ = av_packet_alloc();
    if (packet_ == nullptr) throw std::bad_alloc();
    std::string copied, encoded;
    for (const AudioStreamPtr& in : streams) {
        auto track = std::make_unique<Track>();
        track->in = in.get();
        track->out = avformat_new_stream(format_, nullptr);
        if (track->out == nullptr) throw std::bad_alloc();
        const char* name = avcodec_get_name(in->Codec->codec_id);
        if (TakesAsItIs(format_->oformat, *in->Codec)) {
            CheckWriting(avcodec_parameters_copy(track->out->codecpar, in->Codec));
            track->out->codecpar->codec_tag = 0;
            track->out->time_base = in->TimeBase;
            copied += (copied.empty() ? "" : ", ") + std::string(name);
        } else {
            track->OpenEncoding(*format_, encoding);
            encoded += (encoded.empty() ? "" : ", ") + std::string(name);
        }
        tracks_.push_back(std::move(track));
    }
    queue_.Accept();
    if (!copied.empty()) say("its audio (" + copied + ") is copied as it is");
    if (!encoded.empty())
        say("its audio (" + encoded + ") is encoded again as " + std::string(encoding.Name) + ": " +
            std::string(encoding.What) + " does not take it as it is");
}

AudioWriter::~AudioWriter() {
    tracks_.clear();
    av_packet_free(&packet_);
}

void AudioWriter::WriteBefore(int64_t frame) {
    if (tracks_.empty()) return;
    while (AudioPacketPtr taken = queue_.Take(frame)) {
        for (auto& track : tracks_) {
            if (track->in->Index != taken->Packet->stream_index) continue;
            if (track->encoder == nullptr) {
                Copy(*track, taken->Packet);
            } else {
                Decode(*track, taken->Packet);
            }
        }
    }
}

void AudioWriter::Finish() {
    WriteBefore(std::numeric_limits<int64_t>::max());
    for (auto& track : tracks_) {
        if (track->encoder == nullptr) continue;
        Decode(*track, nullptr);
        if (track->resampler != nullptr) Resample(*track, nullptr);
        Encode(*track, true);
    }
}

void AudioWriter::Copy(Track& t, AVPacket* packet) {
    // A stream that starts before 0 (by its encoder's delay) starts at 0
    // instead in a container that has no time before 0: its muxer would
    // move every stream, the video too, to make up for it. The sound comes
    // at most that delay late, a few tens of milliseconds.
    if (t.shift == AV_NOPTS_VALUE)
        t.shift = packet->pts != AV_NOPTS_VALUE && packet->pts < 0 && !(format_->oformat->flags & AVFMT_TS_NEGATIVE)
                      ? -packet->pts
                      : 0;
    if (packet->pts != AV_NOPTS_VALUE) packet->pts += t.shift;
    if (packet->dts != AV_NOPTS_VALUE) packet->dts += t.shift;
    av_packet_rescale_ts(packet, t.in->TimeBase, t.out->time_base);
    packet->stream_index = t.out->index;
    packet->pos = -1;
    CheckWriting(av_interleaved_write_frame(format_, packet));
}

// Decodes a packet (nullptr: the rest the decoder holds) into the track's
// queue of samples, and encodes what fills whole frames.
void AudioWriter::Decode(Track& t, const AVPacket* packet) {
    const int sent = avcodec_send_packet(t.decoder, packet);
    if (sent < 0 && sent != AVERROR_EOF) FailWriting("damaged audio in the input: " + FfmpegErrorText(sent));
    for (;;) {
        const int got = avcodec_receive_frame(t.decoder, t.decoded);
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
        if (got < 0) FailWriting("damaged audio in the input: " + FfmpegErrorText(got));
        if (t.nextPts == AV_NOPTS_VALUE) {
            // The encoder's first packet comes its padding early: it is
            // kept from starting before 0, where a muxer would move every
            // stream, the video too, to make up for it.
            const int64_t start = t.decoded->best_effort_timestamp;
            t.nextPts = start == AV_NOPTS_VALUE ? 0 : av_rescale_q(start, t.in->TimeBase, t.encoder->time_base);
            t.nextPts = std::max<int64_t>(t.nextPts, t.encoder->initial_padding);
        }
        // Channels of no stated layout (PCM from Matroska or AVI) take the
        // usual one of their count, on every frame: the resampler holds each
        // frame to the layout it was set up for.
        if (t.decoded->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
            const int channels = t.decoded->ch_layout.nb_channels;
            av_channel_layout_uninit(&t.decoded->ch_layout);
            av_channel_layout_default(&t.decoded->ch_layout, channels);
        }
        if (t.resampler == nullptr) {
            CheckWriting(swr_alloc_set_opts2(&t.resampler, &t.encoder->ch_layout, t.encoder->sample_fmt,
                                             t.encoder->sample_rate, &t.decoded->ch_layout,
                                             static_cast<AVSampleFormat>(t.decoded->format),
                                             t.decoded->sample_rate, 0, nullptr));
            CheckWriting(swr_init(t.resampler));
        }
        Resample(t, t.decoded);
        av_frame_unref(t.decoded);
        Encode(t, false);
    }
}

// Samples in the encoder's rate and format, onto the track's queue.
void AudioWriter::Resample(Track& t, const AVFrame* in) {
    av_frame_unref(t.resampled);
    t.resampled->sample_rate = t.encoder->sample_rate;
    t.resampled->format = t.encoder->sample_fmt;
    CheckWriting(av_channel_layout_copy(&t.resampled->ch_layout, &t.encoder->ch_layout));
    CheckWriting(swr_convert_frame(t.resampler, t.resampled, in));
    if (t.resampled->nb_samples > 0 &&
        av_audio_fifo_write(t.fifo, reinterpret_cast<void**>(t.resampled->extended_data), t.resampled->nb_samples) <
            t.resampled->nb_samples)
        throw std::bad_alloc();
}

// Whole frames of samples to the encoder; at the end the rest, and the
// encoder drained.
void AudioWriter::Encode(Track& t, bool last) {
    const int size = t.encoder->frame_size > 0 ? t.encoder->frame_size : 1024;
    while (av_audio_fifo_size(t.fifo) >= size || (last && av_audio_fifo_size(t.fifo) > 0)) {
        const bool small = t.encoder->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME;
        const int take = std::min(size, av_audio_fifo_size(t.fifo));
        av_frame_unref(t.chunk);
        t.chunk->nb_samples = small || t.encoder->frame_size == 0 ? take : size;
        t.chunk->format = t.encoder->sample_fmt;
        t.chunk->sample_rate = t.encoder->sample_rate;
        CheckWriting(av_channel_layout_copy(&t.chunk->ch_layout, &t.encoder->ch_layout));
        CheckWriting(av_frame_get_buffer(t.chunk, 0));
        CheckWriting(av_samples_set_silence(t.chunk->extended_data, 0, t.chunk->nb_samples,
                                            t.encoder->ch_layout.nb_channels, t.encoder->sample_fmt));
        av_audio_fifo_read(t.fifo, reinterpret_cast<void**>(t.chunk->extended_data), take);
        t.chunk->pts = t.nextPts;
        t.nextPts += t.chunk->nb_samples;
        Send(t, t.chunk);
    }
    if (last) Send(t, nullptr);
}

void AudioWriter::Send(Track& t, const AVFrame* frame) {
    CheckWriting(avcodec_send_frame(t.encoder, frame));
    for (;;) {
        const int got = avcodec_receive_packet(t.encoder, packet_);
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
        CheckWriting(got);
        av_packet_rescale_ts(packet_, t.encoder->time_base, t.out->time_base);
        packet_->stream_index = t.out->index;
        CheckWriting(av_interleaved_write_frame(format_, packet_));
    }
}

}  // namespace ondel
