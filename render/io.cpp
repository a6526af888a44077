#include "render/io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ondel {

std::string Quoted(std::string_view text) {
    std::string q = "'";
    for (char c : text) q += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
    return q + "'";
}

StderrCapture::StderrCapture() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    if (file_ == nullptr) return;  // nothing caught then, but nothing lost either
    saved_ = dup(STDERR_FILENO);
    if (saved_ < 0 || dup2(fileno(file_), STDERR_FILENO) < 0) {
        if (saved_ >= 0) close(saved_);
        saved_ = -1;
        std::fclose(file_);
        file_ = nullptr;
    }
}

StderrCapture::~StderrCapture() { Finish(); }

std::string StderrCapture::Finish() {
    if (file_ == nullptr) return {};
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
    std::string text;
    std::rewind(file_);
    for (int c; (c = std::fgetc(file_)) != EOF;) text += static_cast<char>(c);
    std::fclose(file_);
    file_ = nullptr;

    std::string joined;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        if (!line.empty()) joined += (joined.empty() ? "" : "; ") + std::string(line);
        start = end + 1;
    }
    return joined;
}

void WriteAll(int fd, std::span<const unsigned char> bytes, std::string_view what) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE) throw BrokenPipe();
            throw std::runtime_error("cannot write " + std::string(what) + ": " + std::strerror(errno));
        }
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
}

}  // namespace ondel
