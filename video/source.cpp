/*
 * Feeds a video's bytes to FFmpeg through a custom I/O context whose read and seek callbacks serve
 * them from memory, from a regular file by offset, or from a pipe after first replaying the bytes
 * already sniffed from it. Open binds that context to the one demuxer its container names, refuses
 * nested opens and picks the streams; DescribeVideo then reads the video stream's header, and Read
 * hands out packets. While reading, the callbacks track the position, the first 64 bytes and the
 * bytes since the last frame. CheckIndex and CheckEnd later compare these against the sizes that
 * the index and header promise.
 */
#include "source.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>

#include "allowlists.h"

namespace ondel {
namespace {

// The read buffer handed to avio_alloc_context; the destructor frees it through io_->buffer, not
// through the pointer allocated here.
constexpr int kIoBufferBytes = 1 << 16;
constexpr AVRational kMicros{1, 1000000};

// Ties each container to the FFmpeg demuxer that Open forces and to the name used in messages.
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

// An unlisted value falls back to the first entry, MP4.
const ContainerKind& KindOf(VideoContainer container) {
    for (const ContainerKind& k : kContainers)
        if (k.Container == container) return k;
    return kContainers[0];
}

// A span shorter than at + text.size() gives false rather than a read past its end.
bool Is(std::span<const unsigned char> bytes, size_t at, std::string_view text) {
    return bytes.size() >= at + text.size() && std::memcmp(bytes.data() + at, text.data(), text.size()) == 0;
}

// A nested open, by a demuxer that follows a name inside the file (a
// playlist's entries, a QuickTime reference): always refused.
int RefuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

}  // namespace

// Sniffs the first bytes: an MP4 by one of several box types at offset 4, after the box size;
// Matroska by a fixed 4-byte signature at 0; an AVI by RIFF at 0 with its form type at 8; and a
// GIF by either version signature.
std::optional<VideoContainer> SniffVideo(std::span<const unsigned char> start) {
    for (const char* box : {"ftyp", "moov", "mdat", "free", "skip", "wide"})
        if (Is(start, 4, box)) return VideoContainer::Mp4;
    if (Is(start, 0, "\x1A\x45\xDF\xA3")) return VideoContainer::Matroska;
    if (Is(start, 0, "RIFF") && Is(start, 8, "AVI ")) return VideoContainer::Avi;
    if (Is(start, 0, "GIF87a") || Is(start, 0, "GIF89a")) return VideoContainer::Gif;
    return std::nullopt;
}

std::string_view VideoContainerName(VideoContainer container) { return KindOf(container).Name; }

InputSource::InputSource(VideoContainer container, int fd, std::vector<unsigned char> start)
    : container_(container), fd_(fd), start_(std::move(start)) {
    struct stat st {};
    // Only a regular file counts as seekable and gets a size; a pipe keeps fileSize_ at -1 and is
    // read in sequence after start_.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        seekable_ = true;
        fileSize_ = st.st_size;
    }
}

// fd_ stays -1, so the destructor closes nothing.
InputSource::InputSource(VideoContainer container, std::span<const unsigned char> memory)
    : container_(container), memory_(memory), inMemory_(true) {}

// The format context goes first, then the read buffer, the I/O context and last the descriptor;
// io_ is checked before its buffer is reached, for an Open that failed early.
InputSource::~InputSource() {
    avformat_close_input(&format_);
    if (io_ != nullptr) av_freep(&io_->buffer);
    avio_context_free(&io_);
    if (fd_ >= 0) close(fd_);
}

std::string InputSource::ContainerName() const { return std::string(KindOf(container_).Name); }

int64_t InputSource::Size() const { return inMemory_ ? static_cast<int64_t>(memory_.size()) : fileSize_; }

// ---- the bytes, for FFmpeg's reading

int InputSource::ReadBytes(void* opaque, uint8_t* buffer, int size) {
    auto& s = *static_cast<InputSource*>(opaque);
    // Checked before reading: once sinceFrame_ passes the cap, every read fails with EFBIG and
    // sets tooFar_ until FrameHandedOut resets the count.
    if (s.sinceFrame_ > kMaxBytesWithoutFrame) {
        s.tooFar_ = true;
        return AVERROR(EFBIG);
    }
    size_t n = 0;
    if (s.inMemory_) {
        // A seek may leave position_ past the end; clamping gives n = 0 and so AVERROR_EOF.
        const auto at = static_cast<size_t>(std::min<int64_t>(s.position_, static_cast<int64_t>(s.memory_.size())));
        n = std::min(static_cast<size_t>(size), s.memory_.size() - at);
        std::memcpy(buffer, s.memory_.data() + at, n);
    } else if (!s.seekable_ && s.position_ < static_cast<int64_t>(s.start_.size())) {
        const auto at = static_cast<size_t>(s.position_);
        n = std::min(static_cast<size_t>(size), s.start_.size() - at);
        std::memcpy(buffer, s.start_.data() + at, n);
    } else {
        for (;;) {
            // A file reads at position_ with pread, so Seek need only move position_. A read
            // interrupted by EINTR is retried; any other error is returned as FFmpeg's code.
            const ssize_t got = s.seekable_ ? pread(s.fd_, buffer, static_cast<size_t>(size), s.position_)
                                            : read(s.fd_, buffer, static_cast<size_t>(size));
            if (got >= 0) {
                n = static_cast<size_t>(got);
                break;
            }
            if (errno != EINTR) return AVERROR(errno);
        }
    }
    // Keeps whatever of this read falls in the first 64 bytes for PromisedEnd: 100 bytes read at
    // position 40 keep 24. Taking the max means a re-read after a seek back never shrinks
    // headBytes_.
    if (s.position_ < static_cast<int64_t>(sizeof s.head_)) {
        const auto at = static_cast<size_t>(s.position_);
        const size_t kept = std::min(n, sizeof s.head_ - at);
        std::memcpy(s.head_ + at, buffer, kept);
        s.headBytes_ = std::max(s.headBytes_, at + kept);
    }
    s.position_ += static_cast<int64_t>(n);
    s.sinceFrame_ += static_cast<int64_t>(n);
    // Latches on the first empty read; Open clears it once the header is read.
    s.hitEnd_ = s.hitEnd_ || n == 0;
    return n == 0 ? AVERROR_EOF : static_cast<int>(n);
}

int64_t InputSource::Seek(void* opaque, int64_t offset, int whence) {
    auto& s = *static_cast<InputSource*>(opaque);
    // A pipe refuses every seek, even the size query.
    if (!s.inMemory_ && !s.seekable_) return AVERROR(ESPIPE);
    const int64_t size = s.Size();
    // AVSEEK_FORCE is masked off, and AVSEEK_SIZE reports the size without moving.
    switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE: return size;
        case SEEK_SET: break;
        case SEEK_CUR: offset += s.position_; break;
        case SEEK_END: offset += size; break;
        default: return AVERROR(EINVAL);
    }
    // Offsets past the end are accepted; the next read then gives EOF.
    if (offset < 0) return AVERROR(EINVAL);
    s.position_ = offset;
    return offset;
}

// ---- opening

int InputSource::Open() {
    format_ = avformat_alloc_context();
    // The buffer is freed here only when the I/O context could not be made; otherwise io_ owns it.
    // A failed allocation throws, leaving what exists for the destructor.
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
    if (buffer != nullptr) io_ = avio_alloc_context(buffer, kIoBufferBytes, 0, this, ReadBytes, nullptr, Seek);
    if (io_ == nullptr) av_free(buffer);
    if (format_ == nullptr || io_ == nullptr) throw std::bad_alloc();
    io_->seekable = inMemory_ || seekable_ ? AVIO_SEEKABLE_NORMAL : 0;
    format_->pb = io_;
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    // With custom I/O, FFmpeg reads only through pb; io_open turns away any further open a demuxer
    // attempts.
    format_->io_open = RefuseOpen;

    AVDictionary* options = nullptr;
    // Restricts demuxers, protocols and decoders to the allowlists, and caps the number of streams
    // at 64.
    av_dict_set(&options, "format_whitelist", kVideoDemuxers, 0);
    av_dict_set(&options, "protocol_whitelist", kVideoProtocols, 0);
    av_dict_set(&options, "codec_whitelist", (std::string(kVideoDecoders) + "," + kAudioDecoders).c_str(), 0);
    av_dict_set(&options, "max_streams", "64", 0);
    // The empty URL is not opened, since pb is set, and naming the demuxer skips probing for
    // another.
    const int opened = avformat_open_input(&format_, "", av_find_input_format(KindOf(container_).Demuxer), &options);
    av_dict_free(&options);
    if (opened < 0) {
        format_ = nullptr;  // freed by avformat_open_input
        return opened;
    }

    hitEnd_ = false;  // the header may be read from the file's end
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
        AVStream* stream = format_->streams[i];
        const AVMediaType type = stream->codecpar->codec_type;
        // A second video stream, or cover art marked as an attached picture, falls to the last
        // branch and is discarded.
        if (type == AVMEDIA_TYPE_VIDEO && video_ < 0 && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            video_ = static_cast<int>(i);
        } else if (type == AVMEDIA_TYPE_AUDIO) {
            audio_.push_back(static_cast<int>(i));
        } else {
            stream->discard = AVDISCARD_ALL;
        }
    }
    return 0;
}

void InputSource::DescribeVideo(VideoInfo& info) const {
    // Call only after Open succeeded with a video stream, that is, with video_ at 0 or more.
    const AVStream& stream = *format_->streams[video_];
    const AVCodecParameters& par = *stream.codecpar;
    info.StoredWidth = par.width;
    info.StoredHeight = par.height;

    // Rotation and mirroring as the display matrix gives them: mirrored
    // first, then turned clockwise by a multiple of 90 degrees.
    if (const uint8_t* data = av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr)) {
        int32_t matrix[9];
        std::memcpy(matrix, data, sizeof matrix);
        // A negative determinant of the upper-left 2 by 2 block is a reflection; flipping it
        // leaves a pure rotation to measure.
        if (int64_t{matrix[0]} * matrix[4] - int64_t{matrix[1]} * matrix[3] < 0) {
            info.Mirrored = true;
            av_display_matrix_flip(matrix, 1, 0);
        }
        const double counterclockwise = av_display_rotation_get(matrix);
        if (std::isfinite(counterclockwise)) {
            // The angle is counterclockwise in degrees, so negating it and rounding to quarters
            // gives clockwise turns, wrapped into 0..3. For example, 90 gives quarter -1, then (-1
            // % 4 + 4) % 4 = 3, which is a Rotation of 270.
            const long quarter = std::lround(-counterclockwise / 90.0);
            info.Rotation = static_cast<int>(((quarter % 4) + 4) % 4) * 90;
        }
    }
    const bool turned = info.Rotation % 180 != 0;
    // A turn of 90 or 270 swaps the sides shown: 1920 by 1080 stored with Rotation 90 shows as
    // 1080 by 1920.
    info.Width = turned ? par.height : par.width;
    info.Height = turned ? par.width : par.height;
    // A stored pixel's shape, from the stream or else the codec's header.
    const AVRational sar = av_guess_sample_aspect_ratio(format_, const_cast<AVStream*>(&stream), nullptr);
    // An unknown aspect ratio such as 0/1 leaves info's ratio as it was.
    if (sar.num > 0 && sar.den > 0) {
        info.SarNum = sar.num;
        info.SarDen = sar.den;
    }

    info.TimeBaseNum = stream.time_base.num;
    info.TimeBaseDen = stream.time_base.den;
    if (stream.avg_frame_rate.num > 0 && stream.avg_frame_rate.den > 0) {
        info.RateNum = stream.avg_frame_rate.num;
        info.RateDen = stream.avg_frame_rate.den;
    }
    info.Frames = std::max<int64_t>(stream.nb_frames, 0);
    if (stream.duration > 0 && stream.time_base.num > 0) {
        // The stream's own duration comes first. For example, 900000 ticks at 1/90000 gives
        // 10000000 microseconds; otherwise the container's duration is used, in AV_TIME_BASE
        // units.
        info.DurationMicros = av_rescale_q(stream.duration, stream.time_base, kMicros);
    } else if (format_->duration > 0) {
        info.DurationMicros = av_rescale(format_->duration, 1000000, AV_TIME_BASE);
    }
    info.AudioStreams = static_cast<int>(audio_.size());
}

int InputSource::Read(AVPacket* packet) { return av_read_frame(format_, packet); }

// ---- where the data ends

void InputSource::CheckIndex() const {
    const int64_t size = Size();
    if (size < 0) return;  // a pipe: told when its data ends
    // The end byte of index entry e: its offset plus its size.
    const auto end = [](AVStream* stream, int e) {
        const AVIndexEntry* entry = avformat_index_get_entry(stream, e);
        return entry->pos + entry->size;
    };
    // The furthest byte that any stream's index refers to; an index that stays within the size
    // passes.
    int64_t promised = 0;
    for (unsigned i = 0; i < format_->nb_streams; ++i)
        for (int e = 0; e < avformat_index_get_entries_count(format_->streams[i]); ++e)
            promised = std::max(promised, end(format_->streams[i], e));
    if (promised <= size) return;
    const std::string where =
        " at byte " + std::to_string(size) + " of the " + std::to_string(promised) + " its index promises";
    AVStream* stream = format_->streams[video_];
    const int frames = avformat_index_get_entries_count(stream);
    // Whole as its header says, the file's index points past it.
    const int64_t whole = PromisedEnd();
    // When the header's own size fits in the bytes present, the file is whole and its index
    // damaged; otherwise it is cut short. For example, with size 5000, a header end of 4800 means
    // damaged, while 9000 or -1 means cut short.
    const bool damaged = whole > 0 && whole <= size;
    // Names the first video frame, counting from 1, whose data runs past the end. When none does,
    // some other stream's entry ran past, and no frame is named.
    for (int e = 0; e < frames; ++e)
        if (end(stream, e) > size) {
            const std::string frame = std::to_string(e + 1) + " of " + std::to_string(frames);
            if (damaged)
                throw VideoError("damaged " + ContainerName() + " index: it places frame " + frame + " at byte " +
                                 std::to_string(avformat_index_get_entry(stream, e)->pos) + ", past the file's end at byte " +
                                 std::to_string(size));
            throw VideoError("cut short: its data ends within frame " + frame + "," + where);
        }
    if (damaged) throw VideoError("damaged " + ContainerName() + " index: it places data past the file's end");
    throw VideoError("cut short: its data ends" + where);
}

int64_t InputSource::PromisedEnd() const {
    // Answers from head_ alone, the first 64 bytes FFmpeg read.
    const std::span<const unsigned char> h(head_, headBytes_);
    // An EBML number: its length from its first byte's leading zeros.
    size_t at = 0;
    const auto number = [&](bool keepMarker) -> std::optional<uint64_t> {
        if (at >= h.size() || h[at] == 0) return std::nullopt;
        // countl_zero counts over 32 bits, so subtracting 23 gives the byte's leading zeros plus
        // one: a first byte of 0x1A gives length 4, and 0x81 gives length 1. A zero byte is
        // refused above.
        const int length = std::countl_zero(static_cast<unsigned>(h[at])) - 23;
        if (at + static_cast<size_t>(length) > h.size()) return std::nullopt;
        // A size drops its length-marker bit, so 0x81 reads as 1; an ID keeps it and is compared
        // whole.
        uint64_t value = keepMarker ? h[at] : h[at] & (0xFFu >> length);
        // A size whose value bits are all ones means unknown and gives nullopt.
        bool unknown = value == (0xFFu >> length);
        for (int i = 1; i < length; ++i) {
            value = value << 8 | h[at + static_cast<size_t>(i)];
            unknown = unknown && h[at + static_cast<size_t>(i)] == 0xFF;
        }
        at += static_cast<size_t>(length);
        if (!keepMarker && unknown) return std::nullopt;
        return value;
    };
    // A Matroska file's Segment, an AVI file's first RIFF chunk.
    if (container_ == VideoContainer::Matroska) {
        // The first element is skipped by its own size, which must lie within head_; the next
        // element's offset plus its size is the promised end.
        const auto id = number(true), size = number(false);
        if (id != 0x1A45DFA3u || !size || *size > h.size()) return -1;
        at += static_cast<size_t>(*size);
        const auto segment = number(true), length = number(false);
        // Sizes over 2^60 are refused, so the sum stays within int64_t.
        if (segment != 0x18538067u || !length || *length > (uint64_t{1} << 60)) return -1;
        return static_cast<int64_t>(at + *length);
    }
    if (container_ == VideoContainer::Avi && h.size() >= 8) {
        // The little-endian chunk size in bytes 4..7 counts what follows the 8-byte chunk header.
        const uint32_t size = uint32_t{h[4]} | uint32_t{h[5]} << 8 | uint32_t{h[6]} << 16 | uint32_t{h[7]} << 24;
        return 8 + int64_t{size};
    }
    return -1;
}

void InputSource::CheckEnd(const std::string& where, int64_t frames, int64_t promised, int64_t packets) const {
    // Only an MP4 is held to its header's frame count; a promised count of 0 skips this check.
    if (promised > 0 && frames < promised && container_ == VideoContainer::Mp4)
        throw VideoError("cut short: its data ended " + where + ", where its header promised " +
                         std::to_string(promised) + " frames");
    // The frames of data an AVI index lists, each of which the demuxer
    // hands out unless it lost it.
    if (container_ == VideoContainer::Avi) {
        AVStream* stream = format_->streams[video_];
        int64_t listed = 0;
        // Entries of size 0 carry no data and are not counted: 100 entries with 2 empty ones
        // expect 98 packets.
        for (int e = 0; e < avformat_index_get_entries_count(stream); ++e)
            if (avformat_index_get_entry(stream, e)->size > 0) ++listed;
        if (packets < listed)
            throw VideoError("it is cut: " + std::to_string(packets) + " of the " + std::to_string(listed) +
                             " frames its index lists came");
    }
    // A pipe has been read to its end; a file or memory has its size.
    const int64_t size = inMemory_ || seekable_ ? Size() : position_;
    // A header that says nothing gives -1, which never exceeds the size.
    if (const int64_t end = PromisedEnd(); end > size)
        throw VideoError("cut short: its data ended " + where + ", at byte " + std::to_string(size) + " of the " +
                         std::to_string(end) + " its header promised");
}

}  // namespace ondel
