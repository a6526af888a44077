/*
 * Opens an input and decides from its first bytes whether it is a picture or a video. A picture is
 * read whole into memory, under kMaxPictureFileBytes. A video returns with only its 16 signature
 * bytes read and its descriptor still open for the video reader. InputFile owns that descriptor:
 * moves pass it on, and the destructor closes it unless TakeFd has handed it out. A GIF with more
 * than one image counts as a video. DecodePictureFile shows the header to a callback before the
 * full decode, and rewraps picture errors with the path.
 */
#include "render/picture_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "render/io.h"

namespace ondel {
namespace {

// Enough for the signatures of every picture and video read.
constexpr size_t kSignatureBytes = 16;

}  // namespace

InputFile::InputFile(InputFile&& other) noexcept
    : Bytes(std::move(other.Bytes)),
      Video(other.Video),
      Identity(other.Identity),
      fd_(std::exchange(other.fd_, -1)) {}

// Closes this object's own descriptor before taking the other's, so it is not leaked. A self-move
// leaves everything as it was.
InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        Bytes = std::move(other.Bytes);
        Video = other.Video;
        Identity = other.Identity;
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

InputFile::~InputFile() {
    if (fd_ >= 0) close(fd_);
}

// After this the caller must close the descriptor; the destructor sees -1 and leaves it alone.
int InputFile::TakeFd() { return std::exchange(fd_, -1); }

InputFile OpenInput(const std::string& path) {
    const auto fail = [&](int err) { return std::runtime_error("cannot read " + Quoted(path) + ": " + std::strerror(err)); };
    const auto tooLarge = [&] {
        return std::runtime_error("picture " + Quoted(path) + " is larger than " +
                                  std::to_string(kMaxPictureFileBytes >> 20) + " MiB, the most a picture file may have");
    };
    const auto neither = [&] {
        return std::runtime_error(Quoted(path) +
                                  " is not a JPEG, PNG, BMP or GIF picture, nor an MP4, Matroska, WebM or AVI video");
    };
    InputFile input;
    input.fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (input.fd_ < 0) throw fail(errno);
    std::vector<unsigned char>& bytes = input.Bytes;
    struct stat st {};
    const bool regular = fstat(input.fd_, &st) == 0 && S_ISREG(st.st_mode);
    // Only regular files get a device and inode identity, so a pipe or device input has none.
    if (regular) input.Identity.emplace(st.st_dev, st.st_ino);

    // First the signatures, then the rest of a picture; a video's rest is
    // the reader's.
    bool sniffed = false;
    unsigned char chunk[1 << 16];
    for (;;) {
        // Until sniffed, each read asks only for the bytes still missing from the 16, so a video's
        // stream is left at exactly byte 16.
        const size_t want = sniffed ? sizeof chunk : kSignatureBytes - bytes.size();
        const ssize_t n = read(input.fd_, chunk, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw fail(errno);
        }
        if (n == 0) break;
        // Checked on every chunk because a non-regular file has no size to check in advance.
        if (static_cast<int64_t>(bytes.size()) + n > kMaxPictureFileBytes) throw tooLarge();
        bytes.insert(bytes.end(), chunk, chunk + n);
        if (!sniffed && bytes.size() >= kSignatureBytes) {
            sniffed = true;
            if (!SniffPictureFormat(bytes)) {
                input.Video = SniffVideo(bytes);
                if (!input.Video) throw neither();
                return input;
            }
            // A regular picture's size is known, so an oversized one is refused at once and the
            // buffer grows only once.
            if (regular && st.st_size > kMaxPictureFileBytes) throw tooLarge();
            if (regular) bytes.reserve(static_cast<size_t>(st.st_size));
        }
    }
    close(input.TakeFd());
    // A file shorter than 16 bytes ends up here unsniffed. An empty one is refused, and a short
    // one must still match a picture signature.
    if (bytes.empty()) throw std::runtime_error(Quoted(path) + " is empty");
    if (!SniffPictureFormat(bytes)) throw neither();
    // With atMost 2, the count stops at the second image, which is enough to tell an animation.
    if (SniffPictureFormat(bytes) == PictureFormat::Gif && CountGifImages(bytes, 2) > 1)
        input.Video = VideoContainer::Gif;
    return input;
}

std::vector<unsigned char> ReadPictureFile(const std::string& path) { return OpenInput(path).Bytes; }

// Walks the GIF blocks and counts whole images, stopping at the trailer, an unknown byte, or
// truncation. A colour table flag 0x87 (bit 7 set, size 7) means 3 × 256 = 768 table bytes.
int CountGifImages(std::span<const unsigned char> gif, int atMost) {
    size_t at = 13;  // the signature and the logical screen
    if (gif.size() < at) return 0;
    const auto table = [](unsigned char flags) { return flags & 0x80 ? 3 * (size_t{2} << (flags & 7)) : 0; };
    at += table(gif[10]);
    // Sub-blocks, each its length and its bytes, up to an empty one.
    const auto skipBlocks = [&] {
        while (at < gif.size() && gif[at] != 0) at += size_t{1} + gif[at];
        // Steps over the zero-length terminator. This returns false when the blocks ran past the
        // end.
        ++at;
        return at <= gif.size();
    };
    int images = 0;
    while (at < gif.size() && images < atMost) {
        const unsigned char kind = gif[at++];
        if (kind == 0x21) {  // an extension: its label, then its blocks
            ++at;
            if (!skipBlocks()) break;
        } else if (kind == 0x2C) {  // an image: its descriptor, colours, code size and data
            if (at + 9 > gif.size()) break;
            // The 9-byte descriptor has its flags in its last byte. After it come any local table
            // and the one code-size byte.
            at += 9 + table(gif[at + 8]) + 1;
            if (!skipBlocks()) break;
            ++images;
        } else {
            break;  // the trailer, or damage
        }
    }
    return images;
}

Picture DecodePictureFile(const std::string& path, std::span<const unsigned char> file,
                          const std::function<void(const PictureHeader&)>& beforeDecoding) {
    try {
        const PictureHeader header = ReadPictureHeader(file);
        // The callback gets the header before the full decode, so a throw from it stops the
        // decode.
        if (beforeDecoding) beforeDecoding(header);
        return DecodePicture(file);
    } catch (const PictureError& e) {
        throw std::runtime_error("picture " + Quoted(path) + ": " + e.what());
    }
}

Picture LoadPictureFile(const std::string& path, const std::function<void(const PictureHeader&)>& beforeDecoding) {
    return DecodePictureFile(path, ReadPictureFile(path), beforeDecoding);
}

}  // namespace ondel
