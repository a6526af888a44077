#include "render/io.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

// Where sanitizers write their reports, when the program is built with one.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace ondel {
namespace {

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The files pending at any moment, for the thread that takes the signals.
// Never destroyed: that thread may still need it while the program exits.
struct PendingFiles {
    std::mutex lock;
    std::vector<std::string> paths;
};
PendingFiles& Pending() {
    static auto* pending = new PendingFiles;
    return *pending;
}

}  // namespace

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
        return;
    }
    if (__sanitizer_set_report_fd != nullptr)
        __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(saved_)));
}

StderrCapture::~StderrCapture() { Finish(); }

std::string StderrCapture::Finish() {
    if (file_ == nullptr) return {};
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    if (__sanitizer_set_report_fd != nullptr)
        __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(STDERR_FILENO)));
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


PendingFile::PendingFile(std::string pattern) : path_(std::move(pattern)) {
    PendingFiles& pending = Pending();
    const std::lock_guard held(pending.lock);
    fd_ = mkstemp(path_.data());
    if (fd_ >= 0) pending.paths.push_back(path_);
}

PendingFile::~PendingFile() {
    if (fd_ < 0 || moved_) return;
    PendingFiles& pending = Pending();
    const std::lock_guard held(pending.lock);
    unlink(path_.c_str());
    std::erase(pending.paths, path_);
}

bool PendingFile::MoveTo(const std::string& target) {
    PendingFiles& pending = Pending();
    const std::lock_guard held(pending.lock);
    if (std::rename(path_.c_str(), target.c_str()) != 0) return false;
    moved_ = true;
    std::erase(pending.paths, path_);
    return true;
}

void RemovePendingFileOnSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kCleanupSignals) {
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) sigaddset(&set, sig);
    }
    // Held off in this thread and so in every thread started from it: they
    // wait for the one below, which may take locks as a handler may not.
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    std::thread([set] {
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        // Kept locked: no file is made or moved into place any more.
        Pending().lock.lock();
        for (const std::string& path : Pending().paths) unlink(path.c_str());
        std::signal(sig, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        raise(sig);  // ends the program as the signal would have
        _exit(128 + sig);
    }).detach();
}

}  // namespace ondel
