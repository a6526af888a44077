// The video reader: FFmpeg's demuxers and decoders behind allowlists, over
// bytes it reads itself (a file, a pipe or memory), so that no name in a
// file can make FFmpeg open anything else.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include "ffmpeg.h"
#include "video_edge.h"

namespace ondel {
namespace {

// 64 KiB, the buffer handed to avio_alloc_context in Open; ~Edge frees it through io->buffer.
constexpr int kIoBufferBytes = 1 << 16;
// Audio read ahead of the frames waits for the writer; a file whose audio
// runs this far ahead of its video is refused rather than held.
constexpr int64_t kMaxAudioQueueBytes = int64_t{64} << 20;
// A file that goes on this far without a frame (an endless pipe of nothing
// a demuxer can use) is refused rather than searched to its end.
constexpr int64_t kMaxBytesWithoutFrame = int64_t{256} << 20;
// The microsecond time base: av_rescale_q with it turns a stream's stamps into the run's
// microseconds.
constexpr AVRational kMicros{1, 1000000};

// Each container the reader takes, with the FFmpeg demuxer forced for it in Open and the name its
// messages use.
struct ContainerKind {
    VideoContainer Container;
    const char* Demuxer;
    std::string_view Name;
};

constexpr ContainerKind kContainers[] = {
    {VideoContainer::Mp4, "mov", "MP4"},
    {VideoContainer::Matroska, "matroska", "Matroska"},
    {VideoContainer::Avi, "avi", "AVI"},
    {VideoContainer::Gif, "gif", "GIF"},
};

// A linear search of kContainers; a value missing from it falls back to the first entry, MP4.
const ContainerKind& KindOf(VideoContainer container) {
    for (const ContainerKind& k : kContainers)
        if (k.Container == container) return k;
    return kContainers[0];
}

// The video codecs read, each by the decoder named.
struct VideoCodec {
    AVCodecID Id;
    const char* Decoder;
    int Frames;  // the most frames its decoder holds for reference, beside its threads'
};

// Frames feeds DecoderFrames in OpenDecoder. AV1 is decoded by libdav1d, the only decoder here
// whose name differs from its codec's.
constexpr VideoCodec kVideoCodecs[] = {
    {AV_CODEC_ID_H264, "h264", 16},  {AV_CODEC_ID_HEVC, "hevc", 16},  {AV_CODEC_ID_VP8, "vp8", 4},
    {AV_CODEC_ID_VP9, "vp9", 8},     {AV_CODEC_ID_AV1, "libdav1d", 8}, {AV_CODEC_ID_MPEG4, "mpeg4", 3},
    {AV_CODEC_ID_MJPEG, "mjpeg", 1}, {AV_CODEC_ID_GIF, "gif", 2},
};

// False, not a read past the end, when `bytes` is too short to hold `text` at `at`.
bool Is(std::span<const unsigned char> bytes, size_t at, std::string_view text) {
    return bytes.size() >= at + text.size() && std::memcmp(bytes.data() + at, text.data(), text.size()) == 0;
}

// 1500000 micros gives "1.500 s".
std::string Seconds(int64_t micros) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(micros) / 1e6);
    return text;
}

// A nested open, by a demuxer that follows a name inside the file (a
// playlist's entries, a QuickTime reference): always refused.
int RefuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

}  // namespace

// An MP4 box starts with a four-byte size and then its type, so the box names are compared at
// offset 4. Matroska is known by its first four bytes, and AVI by "RIFF" at 0 with "AVI " at 8.
std::optional<VideoContainer> SniffVideo(std::span<const unsigned char> start) {
    for (const char* box : {"ftyp", "moov", "mdat", "free", "skip", "wide"})
        if (Is(start, 4, box)) return VideoContainer::Mp4;
    if (Is(start, 0, "\x1A\x45\xDF\xA3")) return VideoContainer::Matroska;
    if (Is(start, 0, "RIFF") && Is(start, 8, "AVI ")) return VideoContainer::Avi;
    if (Is(start, 0, "GIF87a") || Is(start, 0, "GIF89a")) return VideoContainer::Gif;
    return std::nullopt;
}

std::string_view VideoContainerName(VideoContainer container) { return KindOf(container).Name; }

// One reader's state: its source of bytes, every FFmpeg object, the conversion, the frame count
// and cuts, and the audio queue. The queue alone is reached from other threads, under audioLock.
struct VideoReader::Edge {
    // Where the bytes come from.
    int fd = -1;
    // Set only by the fd constructor, and only for a regular file; a pipe keeps false and -1.
    bool seekable = false;
    int64_t fileSize = -1;
    // Consulted only for a pipe: Read replays these bytes before it reads fd. A regular file is
    // read with pread from `position`, which takes these bytes from the file again.
    std::vector<unsigned char> start;   // read from fd before the reader began
    std::span<const unsigned char> memory;
    bool inMemory = false;
    // The offset of the next byte FFmpeg gets; Read advances it and Seek sets it.
    int64_t position = 0;
    bool hitEnd = false;  // a read met the end of the data since the header
    int64_t sinceFrame = 0;  // bytes read since the last frame was handed out
    bool tooFar = false;     // and they passed kMaxBytesWithoutFrame
    unsigned char head[64] = {};  // the file's first bytes, as FFmpeg read them
    size_t headBytes = 0;

    VideoLimits limits;
    VideoInfo info;
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    AVCodecContext* decoder = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    SwsContext* scaler = nullptr;
    // The index of the one video stream decoded, -1 until Open finds it.
    int video = -1;
    std::vector<int> audio;  // stream indices
    const VideoCodec* codec = nullptr;

    // The conversion of the frames: to W x H after the rotation.
    int32_t outW = 0, outH = 0;
    // Where a rotated or mirrored frame is scaled before its pixels are moved into place.
    std::vector<int32_t> unrotated;
    AVColorSpace colorspace = AVCOL_SPC_UNSPECIFIED;
    AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
    // What the scaler was built for; Convert builds it again only when a frame differs in one of
    // these.
    int scalerFormat = -1, scalerW = 0, scalerH = 0;

    bool primed = false;  // `frame` holds a decoded frame not yet handed out
    bool draining = false, ended = false;
    int64_t handedOut = 0;
    int64_t lastMicros = 0, firstMicros = 0;
    std::optional<int64_t> maxFrames, maxMicros;

    // Audio packets read, each with the frames handed out before it.
    enum class Audio { Undecided, Kept, Skipped } audioWanted = Audio::Undecided;
    // Guards audioQueue and audioBytes between QueueAudio on the reading thread and TakeAudio on
    // any thread.
    std::mutex audioLock;
    // Each packet is tagged with handedOut at the moment it was read; TakeAudio gives it out only
    // for a later frame number.
    std::deque<std::pair<int64_t, AVPacket*>> audioQueue;
    int64_t audioBytes = 0;

    // Queued packets go first. The io buffer is freed on its own, because avio_context_free frees
    // only the context; format is closed before io, and with custom IO it leaves io to this
    // destructor.
    ~Edge() {
        for (auto& [tag, p] : audioQueue) av_packet_free(&p);
        sws_freeContext(scaler);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&decoder);
        avformat_close_input(&format);
        if (io != nullptr) av_freep(&io->buffer);
        avio_context_free(&io);
        if (fd >= 0) close(fd);
    }

    std::string Container() const { return std::string(KindOf(info.Container).Name); }

    // The byte cap comes first, because FFmpeg then reports only the EFBIG that Read returned.
    // Otherwise the message is `what`, then the text of `code`, then FFmpeg's own line in
    // parentheses when it differs; with no code, that line stands alone.
    [[noreturn]] void Fail(const std::string& what, int code = 0) {
        if (tooFar)
            throw VideoError("no frame in " + std::to_string(kMaxBytesWithoutFrame >> 20) + " MiB of its data " +
                             Where());
        std::string said = TakeFfmpegError();
        std::string reason = code != 0 ? FfmpegErrorText(code) : "";
        if (!said.empty() && said != reason) reason = reason.empty() ? said : reason + " (" + said + ")";
        throw VideoError(reason.empty() ? what : what + ": " + reason);
    }

    // Where the frames stand, for a line that says where the file broke.
    std::string Where() const {
        // After 3 frames, with lastMicros 2100000 and firstMicros 100000, this gives "after frame
        // 3 (at 2.000 s)".
        if (handedOut == 0) return "before its first frame";
        return "after frame " + std::to_string(handedOut) + " (at " + Seconds(lastMicros - firstMicros) + ")";
    }

    // ---- the bytes, for FFmpeg's reading

    static int Read(void* opaque, uint8_t* buffer, int size) {
        // FFmpeg's read callback; `opaque` is the Edge given to avio_alloc_context in Open.
        auto& e = *static_cast<Edge*>(opaque);
        // The cap is checked before reading, so a file gives up after about 256 MiB with no frame.
        // tooFar makes Fail say why.
        if (e.sinceFrame > kMaxBytesWithoutFrame) {
            e.tooFar = true;
            return AVERROR(EFBIG);
        }
        size_t n = 0;
        if (e.inMemory) {
            // After a seek past the end, `position` is clamped, so n is 0 and the read reports the
            // end.
            const auto at = static_cast<size_t>(std::min<int64_t>(e.position, static_cast<int64_t>(e.memory.size())));
            n = std::min(static_cast<size_t>(size), e.memory.size() - at);
            std::memcpy(buffer, e.memory.data() + at, n);
        } else if (!e.seekable && e.position < static_cast<int64_t>(e.start.size())) {
            const auto at = static_cast<size_t>(e.position);
            n = std::min(static_cast<size_t>(size), e.start.size() - at);
            std::memcpy(buffer, e.start.data() + at, n);
        } else {
            // A read cut short by a signal is tried again; any other failure reaches FFmpeg as
            // AVERROR(errno).
            for (;;) {
                const ssize_t got = e.seekable ? pread(e.fd, buffer, static_cast<size_t>(size), e.position)
                                               : read(e.fd, buffer, static_cast<size_t>(size));
                if (got >= 0) {
                    n = static_cast<size_t>(got);
                    break;
                }
                if (errno != EINTR) return AVERROR(errno);
            }
        }
        // The first 64 bytes are copied as they pass, for PromisedEnd. A read that crosses byte 64
        // keeps only its part below 64, and the max keeps headBytes from shrinking when FFmpeg
        // seeks back and reads again.
        if (e.position < static_cast<int64_t>(sizeof e.head)) {
            const auto at = static_cast<size_t>(e.position);
            const size_t kept = std::min(n, sizeof e.head - at);
            std::memcpy(e.head + at, buffer, kept);
            e.headBytes = std::max(e.headBytes, at + kept);
        }
        e.position += static_cast<int64_t>(n);
        e.sinceFrame += static_cast<int64_t>(n);
        // Once a read returns nothing this stays true, until Open resets it after the header.
        e.hitEnd = e.hitEnd || n == 0;
        return n == 0 ? AVERROR_EOF : static_cast<int>(n);
    }

    // FFmpeg's seek callback. A pipe refuses with ESPIPE. AVSEEK_SIZE returns the size of the
    // memory or the file. The AVSEEK_FORCE bit is ignored. A target before 0 is refused, but one
    // past the end is taken, and Read then returns the end.
    static int64_t Seek(void* opaque, int64_t offset, int whence) {
        auto& e = *static_cast<Edge*>(opaque);
        if (!e.inMemory && !e.seekable) return AVERROR(ESPIPE);
        const int64_t size = e.inMemory ? static_cast<int64_t>(e.memory.size()) : e.fileSize;
        switch (whence & ~AVSEEK_FORCE) {
            case AVSEEK_SIZE: return size;
            case SEEK_SET: break;
            case SEEK_CUR: offset += e.position; break;
            case SEEK_END: offset += size; break;
            default: return AVERROR(EINVAL);
        }
        if (offset < 0) return AVERROR(EINVAL);
        e.position = offset;
        return offset;
    }

    // ---- opening

    void Open() {
        // FFmpeg's errors are kept for Fail, and any left from before are cleared.
        KeepFfmpegErrors();
        TakeFfmpegError();
        // The container is sniffed from the bytes already at hand, so a pipe's `start` must hold
        // its opening bytes.
        const std::span<const unsigned char> first = inMemory ? memory : std::span<const unsigned char>(start);
        const std::optional<VideoContainer> container = SniffVideo(first);
        if (!container) throw VideoError("not a video ondel-render reads (MP4, Matroska, WebM, AVI or GIF)");
        info.Container = *container;

        packet = av_packet_alloc();
        frame = av_frame_alloc();
        format = avformat_alloc_context();
        auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
        // Once avio_alloc_context succeeds, io owns the buffer; if it fails, the buffer is freed
        // here before bad_alloc is thrown.
        if (buffer != nullptr) io = avio_alloc_context(buffer, kIoBufferBytes, 0, this, Read, nullptr, Seek);
        if (io == nullptr) av_free(buffer);
        if (packet == nullptr || frame == nullptr || format == nullptr || io == nullptr) throw std::bad_alloc();
        io->seekable = inMemory || seekable ? AVIO_SEEKABLE_NORMAL : 0;
        format->pb = io;
        // With the custom IO flag, closing the format leaves io alone. io_open refuses every
        // nested open, and the allowlists below limit which demuxers, protocols and decoders
        // FFmpeg may use, to at most 64 streams.
        format->flags |= AVFMT_FLAG_CUSTOM_IO;
        format->io_open = RefuseOpen;

        AVDictionary* options = nullptr;
        av_dict_set(&options, "format_whitelist", kVideoDemuxers, 0);
        av_dict_set(&options, "protocol_whitelist", kVideoProtocols, 0);
        av_dict_set(&options, "codec_whitelist", (std::string(kVideoDecoders) + "," + kAudioDecoders).c_str(), 0);
        av_dict_set(&options, "max_streams", "64", 0);
        // The URL is empty and the demuxer is the sniffed container's, so FFmpeg does not probe
        // for another.
        const int opened = avformat_open_input(&format, "", av_find_input_format(KindOf(*container).Demuxer), &options);
        av_dict_free(&options);
        if (opened < 0) {
            format = nullptr;  // freed by avformat_open_input
            Fail("damaged " + Container() + " header", opened);
        }

        hitEnd = false;  // the header may be read from the file's end
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            AVStream* stream = format->streams[i];
            const AVMediaType type = stream->codecpar->codec_type;
            // The first video stream that is not an attached picture, such as cover art, is the
            // one decoded. Every audio stream is kept for now, and every other stream is discarded
            // so the demuxer drops its packets.
            if (type == AVMEDIA_TYPE_VIDEO && video < 0 && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
                video = static_cast<int>(i);
            } else if (type == AVMEDIA_TYPE_AUDIO) {
                audio.push_back(static_cast<int>(i));
            } else {
                stream->discard = AVDISCARD_ALL;
            }
        }
        if (video < 0) throw VideoError("this " + Container() + " file holds no video");
        // The header is checked, then the index, before any decoding. One frame is then decoded,
        // so Describe can read its format; `primed` makes Next hand out that frame first.
        ReadHeader(*format->streams[video]);
        CheckIndex();
        OpenDecoder(*format->streams[video]);
        if (!Decode()) throw VideoError("this " + Container() + " file holds no frame");
        primed = true;
        Describe();
    }

    // What the header says, checked before anything is decoded.
    void ReadHeader(const AVStream& stream) {
        const AVCodecParameters& par = *stream.codecpar;
        for (const VideoCodec& c : kVideoCodecs)
            if (c.Id == par.codec_id) codec = &c;
        const char* name = avcodec_get_name(par.codec_id);
        if (codec == nullptr)
            throw VideoError(std::string("its video is ") + name +
                             ", not one ondel-render decodes (H.264, HEVC, VP8, VP9, AV1, MPEG-4, MJPEG or GIF)");
        info.Codec = name;
        if (par.width < 1 || par.height < 1) throw VideoError("its header gives no picture size");
        const int64_t pixels = int64_t{par.width} * par.height;
        // The pixel limit is checked from the header, and the decoder gets it as max_pixels too.
        if (pixels > limits.MaxPixels)
            throw VideoError("its frames are " + std::to_string(par.width) + "x" + std::to_string(par.height) + ", " +
                             std::to_string(pixels) + " pixels, more than the " + std::to_string(limits.MaxPixels) +
                             " a frame may have");
        info.StoredWidth = par.width;
        info.StoredHeight = par.height;

        // Rotation and mirroring as the display matrix gives them: mirrored
        // first, then turned clockwise by a multiple of 90 degrees.
        if (const uint8_t* data = av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr)) {
            int32_t matrix[9];
            std::memcpy(matrix, data, sizeof matrix);
            // A negative determinant of the matrix's upper 2x2 means a mirror; the matrix is
            // flipped back so that only a rotation is read from it.
            if (int64_t{matrix[0]} * matrix[4] - int64_t{matrix[1]} * matrix[3] < 0) {
                info.Mirrored = true;
                av_display_matrix_flip(matrix, 1, 0);
            }
            const double counterclockwise = av_display_rotation_get(matrix);
            if (std::isfinite(counterclockwise)) {
                // av_display_rotation_get gives counterclockwise degrees; they are negated,
                // rounded to quarter turns and brought into 0..270 clockwise. 270 counterclockwise
                // gives quarter -3, then ((-3 % 4) + 4) % 4 = 1, that is 90.
                const long quarter = std::lround(-counterclockwise / 90.0);
                info.Rotation = static_cast<int>(((quarter % 4) + 4) % 4) * 90;
            }
        }
        const bool turned = info.Rotation % 180 != 0;
        // A quarter turn swaps the sides: stored 1920x1080 turned 90 is shown as 1080x1920.
        info.Width = turned ? par.height : par.width;
        info.Height = turned ? par.width : par.height;
        // The output size is the shown size until ScaleTo changes it.
        outW = info.Width;
        outH = info.Height;

        info.TimeBaseNum = stream.time_base.num;
        info.TimeBaseDen = stream.time_base.den;
        // With no average rate in the stream, RateNum and RateDen keep what VideoInfo starts them
        // at.
        if (stream.avg_frame_rate.num > 0 && stream.avg_frame_rate.den > 0) {
            info.RateNum = stream.avg_frame_rate.num;
            info.RateDen = stream.avg_frame_rate.den;
        }
        // A frame count the container does not give is 0, and a negative one is clamped to 0.
        info.Frames = std::max<int64_t>(stream.nb_frames, 0);
        // The duration comes from the stream, in its time base, when it has one; else from the
        // container, in AV_TIME_BASE units.
        if (stream.duration > 0 && stream.time_base.num > 0) {
            info.DurationMicros = av_rescale_q(stream.duration, stream.time_base, kMicros);
        } else if (format->duration > 0) {
            info.DurationMicros = av_rescale(format->duration, 1000000, AV_TIME_BASE);
        }
        // A long video is refused from its header only when no cut was asked for; otherwise Next
        // counts frames as they come.
        if (info.Frames > limits.MaxFrames && !maxFrames && !maxMicros)
            throw VideoError("it has " + std::to_string(info.Frames) + " frames, more than the " +
                             std::to_string(limits.MaxFrames) + " a run may have");
        info.AudioStreams = static_cast<int>(audio.size());
    }

    // A file whose index (an MP4's) places data past its end is cut short:
    // refused before decoding, with the frame whose data is missing.
    void CheckIndex() {
        // Memory and a regular file have a size; a pipe's is -1.
        const int64_t size = inMemory ? static_cast<int64_t>(memory.size()) : fileSize;
        if (size < 0) return;  // a pipe: told when its data ends
        const auto end = [](AVStream* stream, int e) {
            const AVIndexEntry* entry = avformat_index_get_entry(stream, e);
            return entry->pos + entry->size;
        };
        int64_t promised = 0;
        // The furthest byte any stream's index reaches. When it lies past the data, the first
        // video entry past the end names the frame, counted from 1; if no video entry lies past
        // it, the missing data is another stream's.
        for (unsigned i = 0; i < format->nb_streams; ++i)
            for (int e = 0; e < avformat_index_get_entries_count(format->streams[i]); ++e)
                promised = std::max(promised, end(format->streams[i], e));
        if (promised <= size) return;
        const std::string where = " at byte " + std::to_string(size) + " of the " + std::to_string(promised) +
                                  " its index promises";
        AVStream* stream = format->streams[video];
        const int frames = avformat_index_get_entries_count(stream);
        for (int e = 0; e < frames; ++e)
            if (end(stream, e) > size)
                throw VideoError("cut short: its data ends within frame " + std::to_string(e + 1) + " of " +
                                 std::to_string(frames) + "," + where);
        throw VideoError("cut short: its data ends" + where);
    }

    void OpenDecoder(const AVStream& stream) {
        // The decoder is found by the name in kVideoCodecs, which the codec allowlist also admits.
        const AVCodec* found = avcodec_find_decoder_by_name(codec->Decoder);
        if (found == nullptr) throw VideoError(std::string("this FFmpeg has no decoder ") + codec->Decoder);
        decoder = avcodec_alloc_context3(found);
        if (decoder == nullptr) throw std::bad_alloc();
        if (const int r = avcodec_parameters_to_context(decoder, stream.codecpar); r < 0)
            Fail("cannot decode its " + info.Codec + " video", r);
        decoder->pkt_timebase = stream.time_base;
        decoder->max_pixels = limits.MaxPixels;
        // Damage is an error, never hidden by concealment.
        decoder->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER;
        AVDictionary* options = nullptr;
        av_dict_set(&options, "codec_whitelist", kVideoDecoders, 0);
        av_dict_set(&options, "threads", "auto", 0);
        const int r = avcodec_open2(decoder, found, &options);
        av_dict_free(&options);
        if (r < 0) Fail("cannot decode its " + info.Codec + " video", r);
        // Frames the decoder may hold: its references, one for each thread, and 2 more. H.264 on 8
        // threads gives 16 + 8 + 2 = 26.
        info.DecoderFrames = codec->Frames + std::max(decoder->thread_count, 1) + 2;
    }

    // The first frame tells the rest: its pixel format, depth and colours.
    void Describe() {
        const auto pixelFormat = static_cast<AVPixelFormat>(frame->format);
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(pixelFormat);
        info.PixelFormat = desc != nullptr ? desc->name : "unknown";
        if (desc != nullptr)
            for (int c = 0; c < desc->nb_components; ++c) info.BitDepth = std::max(info.BitDepth, desc->comp[c].depth);
        if (frame->color_trc == AVCOL_TRC_SMPTE2084) info.Hdr = "PQ";
        if (frame->color_trc == AVCOL_TRC_ARIB_STD_B67) info.Hdr = "HLG";
        const int bytes = av_image_get_buffer_size(pixelFormat, info.StoredWidth, info.StoredHeight, 1);
        // When FFmpeg cannot size the format, 8 bytes a pixel are counted.
        info.DecodedFrameBytes = bytes > 0 ? bytes : 8 * int64_t{info.StoredWidth} * info.StoredHeight;
    }

    // ---- decoding

    // The next decoded frame into `frame`; false at the end of the stream.
    bool Decode() {
        // A frame is asked for first, and a packet is read only on EAGAIN. While draining, EAGAIN
        // means the decoder wants data that will never come, so it is taken as damage.
        for (;;) {
            const int got = avcodec_receive_frame(decoder, frame);
            if (got == 0) {
                // A frame flagged corrupt, or one with decode errors, fails even though it was
                // returned.
                if ((frame->flags & AV_FRAME_FLAG_CORRUPT) || frame->decode_error_flags != 0)
                    Fail("damaged " + info.Codec + " video " + Where());
                return true;
            }
            if (got == AVERROR_EOF) return false;
            if (got != AVERROR(EAGAIN)) Fail("damaged " + info.Codec + " video " + Where(), got);
            if (draining) Fail("damaged " + info.Codec + " video " + Where());
            ReadPacket();
        }
    }

    // One packet from the file: a video packet goes to the decoder, an audio
    // packet to the queue; at the end the decoder is drained.
    void ReadPacket() {
        // At the end of the data, a null packet starts the decoder's drain, and Decode then takes
        // the frames it still holds.
        const int read = av_read_frame(format, packet);
        if (read == AVERROR_EOF) {
            draining = true;
            if (const int r = avcodec_send_packet(decoder, nullptr); r < 0 && r != AVERROR_EOF)
                Fail("damaged " + info.Codec + " video " + Where(), r);
            return;
        }
        // A read failure after a read met the end of the data is reported as a file cut short, not
        // as damage.
        if (read < 0 && hitEnd) Fail("cut short: its data ended " + Where(), read);
        if (read < 0) Fail("damaged " + Container() + " data " + Where(), read);
        if (packet->flags & AV_PKT_FLAG_CORRUPT) {
            av_packet_unref(packet);
            Fail("damaged " + Container() + " data " + Where());
        }
        if (packet->stream_index == video) {
            const int sent = avcodec_send_packet(decoder, packet);
            // The packet is unreferenced after sending, success or not, so `packet` is empty for
            // the next read.
            av_packet_unref(packet);
            if (sent < 0 && sent != AVERROR(EAGAIN)) Fail("damaged " + info.Codec + " video " + Where(), sent);
            // EAGAIN cannot come: frames are received before each packet.
            return;
        }
        QueueAudio();
    }

    void QueueAudio() {
        // When audio is skipped, or a packet starts past a time cut, it is dropped here instead of
        // queued.
        if (audioWanted == Audio::Skipped || (maxMicros && PastEnd(*packet))) {
            av_packet_unref(packet);
            return;
        }
        const std::lock_guard held(audioLock);
        audioBytes += packet->size;
        // The bound covers only packets still waiting, since TakeAudio subtracts what it hands
        // out.
        if (audioBytes > kMaxAudioQueueBytes)
            throw VideoError("its audio runs more than " + std::to_string(kMaxAudioQueueBytes >> 20) +
                             " MiB ahead of its video " + Where());
        AVPacket* kept = av_packet_alloc();
        if (kept == nullptr) throw std::bad_alloc();
        // The packet's data moves into a packet of its own, which leaves `packet` empty and ready
        // for the next read.
        av_packet_move_ref(kept, packet);
        audioQueue.emplace_back(handedOut, kept);
    }

    // Whether an audio packet starts at or after the cut.
    bool PastEnd(const AVPacket& p) const {
        // Before the first frame, firstMicros is unknown, so nothing counts as past the cut. With
        // maxMicros 5000000 and firstMicros 1000000, a packet at 6000000 gives 5000000 >= 5000000,
        // so it is past the cut.
        if (p.pts == AV_NOPTS_VALUE || handedOut == 0) return false;
        const AVStream& s = *format->streams[p.stream_index];
        return av_rescale_q(p.pts, s.time_base, kMicros) - firstMicros >= *maxMicros;
    }

    // The frame's best-effort stamp, in microseconds. Without one, the last frame's time plus one
    // frame at the average rate, or 40000 micros at the 25 fps fallback; the first frame is then
    // at 0.
    int64_t MicrosOf(const AVFrame& f) const {
        const AVRational base = format->streams[video]->time_base;
        const int64_t stamp = f.best_effort_timestamp;
        if (stamp != AV_NOPTS_VALUE) return av_rescale_q(stamp, base, kMicros);
        // No time at all: the frame after the last, at the average rate.
        const AVRational rate = info.RateNum > 0 ? AVRational{info.RateNum, info.RateDen} : AVRational{25, 1};
        return handedOut == 0 ? 0 : lastMicros + av_rescale_q(1, av_inv_q(rate), kMicros);
    }

    // Where the file says it ends, from its first bytes: a Matroska
    // file's Segment, an AVI file's first RIFF chunk; -1 when it does not say.
    int64_t PromisedEnd() const {
        const std::span<const unsigned char> h(head, headBytes);
        // An EBML number: its length from its first byte's leading zeros.
        size_t at = 0;
        const auto number = [&](bool keepMarker) -> std::optional<uint64_t> {
            if (at >= h.size() || h[at] == 0) return std::nullopt;
            // The length is counted from the leading zeros of the byte as a 32-bit unsigned: 0x80
            // has 24 and gives 1, 0x40 gives 2. A zero byte is refused above.
            const int length = std::countl_zero(static_cast<unsigned>(h[at])) - 23;
            if (at + static_cast<size_t>(length) > h.size()) return std::nullopt;
            // IDs keep the length's marker bit, and sizes drop it: a size byte 0x85 gives 5. A
            // size whose value bits are all ones, such as 0xFF, is unknown and gives nullopt.
            uint64_t value = keepMarker ? h[at] : h[at] & (0xFFu >> length);
            bool unknown = value == (0xFFu >> length);
            for (int i = 1; i < length; ++i) {
                value = value << 8 | h[at + static_cast<size_t>(i)];
                unknown = unknown && h[at + static_cast<size_t>(i)] == 0xFF;
            }
            at += static_cast<size_t>(length);
            if (!keepMarker && unknown) return std::nullopt;
            return value;
        };
        if (info.Container == VideoContainer::Matroska) {
            // The first element, whose ID must equal the file's first four bytes, is skipped by
            // its size, which must lie within the 64 bytes kept. The next must be the Segment; its
            // data ends at its offset plus its length.
            const auto id = number(true), size = number(false);
            if (id != 0x1A45DFA3u || !size || *size > h.size()) return -1;
            at += static_cast<size_t>(*size);
            const auto segment = number(true), length = number(false);
            // A length above 2^60 is treated as unknown.
            if (segment != 0x18538067u || !length || *length > (uint64_t{1} << 60)) return -1;
            return static_cast<int64_t>(at + *length);
        }
        if (info.Container == VideoContainer::Avi && h.size() >= 8) {
            // The little-endian size at bytes 4 to 7, plus the 8 bytes of the chunk's own header:
            // a size of 1000 promises 1008 bytes.
            const uint32_t size = uint32_t{h[4]} | uint32_t{h[5]} << 8 | uint32_t{h[6]} << 16 | uint32_t{h[7]} << 24;
            return 8 + int64_t{size};
        }
        return -1;
    }

    // After the last frame: the file read to its end, unless cut, and
    // checked against what its header promised.
    void End(bool cut) {
        ended = true;
        if (!cut) {
            // Only MP4 is checked against its header's frame count; for any container, a count of
            // 0 means unknown and is not checked.
            if (info.Frames > 0 && handedOut < info.Frames && info.Container == VideoContainer::Mp4)
                throw VideoError("cut short: its data ended " + Where() + ", where its header promised " +
                                 std::to_string(info.Frames) + " frames");
            // A pipe has been read to its end; a file or memory has its size.
            const int64_t size = inMemory ? static_cast<int64_t>(memory.size()) : seekable ? fileSize : position;
            // A file promises its end only for Matroska and AVI; PromisedEnd gives -1 otherwise,
            // which never exceeds the size.
            if (const int64_t promised = PromisedEnd(); promised > size)
                throw VideoError("cut short: its data ended " + Where() + ", at byte " + std::to_string(size) +
                                 " of the " + std::to_string(promised) + " its header promised");
            return;
        }
        // Audio up to the cut: the packets that come with the frames kept.
        if (audioWanted != Audio::Kept) return;
        const int64_t before = audioBytes;
        for (;;) {
            const int read = av_read_frame(format, packet);
            if (read < 0) break;
            if (packet->stream_index == video || PastEnd(*packet)) {
                const bool late = packet->stream_index != video;
                av_packet_unref(packet);
                // One audio packet past the cut ends it, for streams that
                // interleave within a second; the rest is of no use.
                if (late) break;
                continue;
            }
            QueueAudio();
            if (audioBytes - before > kMaxAudioQueueBytes) break;
        }
    }

    // ---- conversion to the engine's pixels

    void Convert(std::span<int32_t> pixels) {
        const auto fmt = static_cast<AVPixelFormat>(frame->format);
        const bool turned = info.Rotation % 180 != 0;
        // The scaler gives the stored shape at the output's size: an output of 1080x1920 turned 90
        // is scaled to 1920x1080, then turned.
        const int32_t w = turned ? outH : outW, h = turned ? outW : outH;  // before the rotation
        // Built on the first frame, then again only when a frame's colours, format or size change
        // partway through the stream.
        if (frame->colorspace != colorspace || frame->color_range != range || frame->format != scalerFormat ||
            frame->width != scalerW || frame->height != scalerH) {
            // BGR0 is 4 bytes a pixel, the size of one int32_t pixel.
            scaler = sws_getCachedContext(scaler, frame->width, frame->height, fmt, w, h, AV_PIX_FMT_BGR0, SWS_BILINEAR,
                                          nullptr, nullptr, nullptr);
            if (scaler == nullptr) throw VideoError("cannot convert its frames' colours (" + info.PixelFormat + ")");
            // Unmarked colours as players take them: BT.709 from 720 rows up, else BT.601.
            int space = frame->colorspace;
            if (space == AVCOL_SPC_UNSPECIFIED || space == AVCOL_SPC_RGB) space = frame->height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
            // Constant-luminance BT.2020 is converted with the non-constant coefficients.
            if (space == AVCOL_SPC_BT2020_CL) space = AVCOL_SPC_BT2020_NCL;
            const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(fmt);
            // Full range when the frame says so, when its format is RGB, or when its range is
            // unmarked and its format is a yuvj one.
            const bool full = frame->color_range == AVCOL_RANGE_JPEG ||
                              (desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_RGB)) ||
                              (frame->color_range == AVCOL_RANGE_UNSPECIFIED && desc != nullptr &&
                               std::string_view(desc->name).starts_with("yuvj"));
            int* inv = nullptr;
            int srcRange = 0, *table = nullptr, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
            sws_getColorspaceDetails(scaler, &inv, &srcRange, &table, &dstRange, &brightness, &contrast, &saturation);
            // The coefficients and input range are set only for YUV sources, with full range out;
            // RGB sources keep the scaler's defaults.
            if (desc != nullptr && !(desc->flags & AV_PIX_FMT_FLAG_RGB))
                sws_setColorspaceDetails(scaler, sws_getCoefficients(space), full ? 1 : 0, table, 1, brightness,
                                         contrast, saturation);
            colorspace = frame->colorspace;
            range = frame->color_range;
            scalerFormat = frame->format;
            scalerW = frame->width;
            scalerH = frame->height;
        }
        if (info.Rotation == 0 && !info.Mirrored) {
            // Bottom row first: the top row's place and a negative stride.
            uint8_t* dst[4] = {reinterpret_cast<uint8_t*>(pixels.data() + static_cast<size_t>(h - 1) * static_cast<size_t>(w))};
            // The first row goes to the last row of `pixels`, and each later row one row up: with
            // w 4 and h 3, writing starts at pixel 8.
            const int strides[4] = {-4 * w};
            sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, dst, strides);
            return;
        }
        unrotated.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
        uint8_t* dst[4] = {reinterpret_cast<uint8_t*>(unrotated.data())};
        const int strides[4] = {4 * w};
        sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, dst, strides);
        // Shown pixel (x, y), y from the top, comes from stored (sx, sy).
        const auto W = static_cast<size_t>(outW);
        for (int32_t y = 0; y < outH; ++y) {
            int32_t* row = pixels.data() + static_cast<size_t>(outH - 1 - y) * W;
            for (int32_t x = 0; x < outW; ++x) {
                int32_t sx = x, sy = y;
                switch (info.Rotation) {
                    // Turned 90 clockwise, shown (x, y) comes from stored (y, h - 1 - x): with
                    // stored 4x2, shown (0, 0) takes stored (0, 1), its bottom-left corner.
                    case 90: sx = y, sy = h - 1 - x; break;
                    case 180: sx = w - 1 - x, sy = h - 1 - y; break;
                    case 270: sx = w - 1 - y, sy = x; break;
                    default: break;
                }
                // The mirror applies to the stored column after the turn's mapping, as the header
                // reads it: mirrored first, then turned.
                if (info.Mirrored) sx = w - 1 - sx;
                row[x] = unrotated[static_cast<size_t>(sy) * static_cast<size_t>(w) + static_cast<size_t>(sx)];
            }
        }
    }
};

// A regular file is sized by fstat and read with pread; anything else is read in order, after
// `start`. The Edge owns fd and closes it, even when Open throws here.
VideoReader::VideoReader(int fd, std::vector<unsigned char> start, const VideoLimits& limits)
    : edge_(std::make_unique<Edge>()) {
    Edge& e = *edge_;
    e.fd = fd;
    e.start = std::move(start);
    e.limits = limits;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        e.seekable = true;
        e.fileSize = st.st_size;
    }
    e.Open();
}

// The span is kept, not copied: its bytes must outlive the reader.
VideoReader::VideoReader(std::span<const unsigned char> bytes, const VideoLimits& limits)
    : edge_(std::make_unique<Edge>()) {
    Edge& e = *edge_;
    e.memory = bytes;
    e.inMemory = true;
    e.limits = limits;
    e.Open();
}

VideoReader::~VideoReader() = default;

const VideoInfo& VideoReader::Info() const { return edge_->info; }

// Only records the size; Next checks each frame's span against it, and Convert scales to it.
void VideoReader::ScaleTo(int32_t W, int32_t H) {
    edge_->outW = W;
    edge_->outH = H;
}

// Either cut may be absent. A frame cut ends the run once `frames` frames are handed out; a time
// cut ends it at the first frame `micros` after the first frame.
void VideoReader::EndAt(std::optional<int64_t> frames, std::optional<int64_t> micros) {
    edge_->maxFrames = frames;
    edge_->maxMicros = micros;
}

int64_t VideoReader::FramesRead() const { return edge_->handedOut; }

// The checks run in this order: the end, the audio choice, the frame cut, decoding (skipped while
// primed), the time cut, the order of times, the frame limit and the span's size. Only then is the
// frame converted.
bool VideoReader::Next(std::span<int32_t> pixels, int64_t& micros) {
    Edge& e = *edge_;
    if (e.ended) return false;
    // A reader whose writer never chose drops its audio, so the queue cannot fill with packets no
    // one takes.
    if (e.audioWanted == Edge::Audio::Undecided) KeepAudio(*this, false);
    if (e.maxFrames && e.handedOut >= *e.maxFrames) {
        e.End(true);
        return false;
    }
    if (!e.primed && !e.Decode()) {
        e.End(false);
        return false;
    }
    e.primed = false;
    const int64_t t = e.MicrosOf(*e.frame);
    if (e.handedOut == 0) e.firstMicros = t;
    // With maxMicros 2000000 and firstMicros 500000, the first frame at or after 2500000 ends the
    // run.
    if (e.maxMicros && t - e.firstMicros >= *e.maxMicros) {
        av_frame_unref(e.frame);
        e.End(true);
        return false;
    }
    // Each frame must be timed after the one before; an equal time is refused too.
    if (e.handedOut > 0 && t <= e.lastMicros)
        throw VideoError("damaged: frame " + std::to_string(e.handedOut + 1) + " is timed at " +
                         Seconds(t - e.firstMicros) + ", not after the frame before it");
    if (e.handedOut >= e.limits.MaxFrames)
        throw VideoError("it has more than the " + std::to_string(e.limits.MaxFrames) + " frames a run may have");
    if (pixels.size() != static_cast<size_t>(e.outW) * static_cast<size_t>(e.outH))
        throw std::invalid_argument("VideoReader::Next: the frame's size");
    e.Convert(pixels);
    av_frame_unref(e.frame);
    e.lastMicros = t;
    // The byte cap counts again from each frame handed out.
    e.sinceFrame = 0;
    ++e.handedOut;
    micros = t;
    return true;
}

// Pointers into `format`'s streams, valid while the reader lives.
std::vector<const AVStream*> AudioStreamsOf(VideoReader& reader) {
    VideoReader::Edge& e = reader.Ffmpeg();
    std::vector<const AVStream*> streams;
    for (int i : e.audio) streams.push_back(e.format->streams[i]);
    return streams;
}

void KeepAudio(VideoReader& reader, bool keep) {
    VideoReader::Edge& e = reader.Ffmpeg();
    // Packets already queued are freed, and the audio streams are set to be discarded, so the
    // demuxer drops their packets from here on.
    e.audioWanted = keep ? VideoReader::Edge::Audio::Kept : VideoReader::Edge::Audio::Skipped;
    if (keep) return;
    const std::lock_guard held(e.audioLock);
    for (auto& [tag, p] : e.audioQueue) av_packet_free(&p);
    e.audioQueue.clear();
    for (int i : e.audio) e.format->streams[i]->discard = AVDISCARD_ALL;
}

AVPacket* TakeAudio(VideoReader& reader, int64_t frame) {
    VideoReader::Edge& e = reader.Ffmpeg();
    const std::lock_guard held(e.audioLock);
    // A packet read after 2 frames is tagged 2: TakeAudio for frame 2 gives nullptr, and for frame
    // 3 gives the packet.
    if (e.audioQueue.empty() || e.audioQueue.front().first >= frame) return nullptr;
    AVPacket* p = e.audioQueue.front().second;
    e.audioQueue.pop_front();
    // The bytes leave the count, so QueueAudio's bound covers only packets still waiting.
    e.audioBytes -= p->size;
    return p;
}

}  // namespace ondel
