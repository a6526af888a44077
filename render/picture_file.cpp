#include "render/picture_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "render/io.h"

namespace ondel {
namespace {

// Closes the descriptor when the reading ends, however it ends.
struct FileDescriptor {
    int fd;
    ~FileDescriptor() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

std::vector<unsigned char> ReadPictureFile(const std::string& path) {
    const auto fail = [&](int err) {
        return std::runtime_error("cannot read picture " + Quoted(path) + ": " + std::strerror(err));
    };
    const auto tooLarge = [&] {
        return std::runtime_error("picture " + Quoted(path) + " is larger than " +
                                  std::to_string(kMaxPictureFileBytes >> 20) + " MiB, the most a picture file may have");
    };
    const FileDescriptor file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) throw fail(errno);
    std::vector<unsigned char> bytes;
    struct stat st {};
    if (fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (st.st_size > kMaxPictureFileBytes) throw tooLarge();
        bytes.reserve(static_cast<size_t>(st.st_size));
    }
    // The signatures are 8 bytes at most: the reading stops at once when the
    // file starts like none of them (an endless device such as /dev/zero
    // among them), and decoding refuses what was read.
    constexpr size_t kSignature = 8;
    bool sniffed = false;
    unsigned char chunk[1 << 16];
    for (;;) {
        const ssize_t n = read(file.fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw fail(errno);
        }
        if (n == 0) break;
        if (static_cast<int64_t>(bytes.size()) + n > kMaxPictureFileBytes) throw tooLarge();
        bytes.insert(bytes.end(), chunk, chunk + n);
        if (!sniffed && bytes.size() >= kSignature) {
            sniffed = true;
            if (!SniffPictureFormat(bytes)) break;
        }
    }
    if (bytes.empty()) throw std::runtime_error("picture " + Quoted(path) + " is empty");
    return bytes;
}

Picture LoadPictureFile(const std::string& path, const std::function<void(const PictureHeader&)>& beforeDecoding) {
    const std::vector<unsigned char> file = ReadPictureFile(path);
    try {
        const PictureHeader header = ReadPictureHeader(file);
        if (beforeDecoding) beforeDecoding(header);
        return DecodePicture(file);
    } catch (const PictureError& e) {
        throw std::runtime_error("picture " + Quoted(path) + ": " + e.what());
    }
}

}  // namespace ondel
