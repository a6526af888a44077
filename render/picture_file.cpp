#include "render/picture_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "render/io.h"

namespace ondel {
namespace {

using Bytes = std::span<const unsigned char>;

bool StartsWith(Bytes file, std::initializer_list<unsigned char> prefix) {
    return file.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), file.begin());
}

// Walks the markers from SOI on: segments are skipped by their length, and
// the entropy-coded data after SOS, where a 0xFF data byte is always followed
// by 0x00 and restart markers carry no length, up to the next real marker.
// An EOI inside a segment (an embedded thumbnail) is skipped with it.
bool JpegReachesEoi(Bytes b) {
    size_t i = 2;  // past SOI
    for (;;) {
        while (i < b.size() && b[i] != 0xFF) ++i;  // data bytes
        while (i < b.size() && b[i] == 0xFF) ++i;  // the marker's 0xFF, with any fill bytes
        if (i >= b.size()) return false;
        const unsigned char code = b[i++];
        if (code == 0xD9) return true;                                         // EOI
        if (code == 0x00 || code == 0x01 || (code >= 0xD0 && code <= 0xD7)) continue;  // no length
        if (b.size() - i < 2) return false;
        const size_t length = size_t{b[i]} << 8 | b[i + 1];
        if (length < 2) return true;  // malformed, not short: the decoder judges it
        if (b.size() - i < length) return false;
        i += length;
    }
}

// Walks the chunks after the signature: length, type, data, CRC.
bool PngReachesIend(Bytes b) {
    size_t i = 8;
    while (b.size() - i >= 12) {
        const size_t length = size_t{b[i]} << 24 | size_t{b[i + 1]} << 16 | size_t{b[i + 2]} << 8 | b[i + 3];
        if (std::memcmp(&b[i + 4], "IEND", 4) == 0) return true;
        if (b.size() - i - 12 < length) return false;
        i += 12 + length;
    }
    return false;
}

std::vector<unsigned char> ReadFile(const std::string& path) {
    const auto fail = [&](int err) {
        return std::runtime_error("cannot read picture " + Quoted(path) + ": " + std::strerror(err));
    };
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw fail(errno);
    std::vector<unsigned char> bytes;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) bytes.reserve(static_cast<size_t>(st.st_size));
    unsigned char chunk[1 << 16];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            close(fd);
            throw fail(err);
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    close(fd);
    return bytes;
}

}  // namespace

std::string_view CutShortFormat(Bytes file) {
    if (StartsWith(file, {0xFF, 0xD8, 0xFF})) return JpegReachesEoi(file) ? "" : "JPEG";
    if (StartsWith(file, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'})) return PngReachesIend(file) ? "" : "PNG";
    return "";
}

Picture LoadPictureFile(const std::string& path) {
    const std::vector<unsigned char> file = ReadFile(path);
    if (file.empty()) throw std::runtime_error("picture " + Quoted(path) + " is empty");
    if (const std::string_view format = CutShortFormat(file); !format.empty())
        throw std::runtime_error("picture " + Quoted(path) + " is truncated: its " + std::string(format) +
                                 " data stops before the end marker");
    StderrCapture capture;  // libpng prints its complaints there
    try {
        return DecodePicture(file);
    } catch (const std::runtime_error& e) {
        const std::string said = capture.Finish();
        throw std::runtime_error("picture " + Quoted(path) + " cannot be used: " + e.what() +
                                 (said.empty() ? "" : " (" + said + ")"));
    }
}

}  // namespace ondel
