#include "render/io.h"

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// Where sanitizers write their reports, when the program is built with one.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace ondel {
namespace {

// The one pending file, for the signal handler: its name and whether it is
// set. Changed only while the signals are held off, so the handler never
// sees half a name.
char g_pendingPath[PATH_MAX];
volatile sig_atomic_t g_pendingSet = 0;
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Holds off the cleanup signals while it lives.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : kCleanupSignals) sigaddset(&set, sig);
        sigprocmask(SIG_BLOCK, &set, &saved_);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t saved_;
};

extern "C" void RemovePendingAndDie(int sig) {
    if (g_pendingSet) unlink(g_pendingPath);
    signal(sig, SIG_DFL);
    raise(sig);  // delivered with the default action once this handler returns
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
    const SignalsHeld held;
    fd_ = mkstemp(path_.data());
    if (fd_ < 0) return;
    if (path_.size() < sizeof g_pendingPath) {
        std::memcpy(g_pendingPath, path_.c_str(), path_.size() + 1);
        g_pendingSet = 1;
    }
}

PendingFile::~PendingFile() {
    if (fd_ < 0 || moved_) return;
    const SignalsHeld held;
    unlink(path_.c_str());
    g_pendingSet = 0;
}

bool PendingFile::MoveTo(const std::string& target) {
    const SignalsHeld held;
    if (std::rename(path_.c_str(), target.c_str()) != 0) return false;
    moved_ = true;
    g_pendingSet = 0;
    return true;
}

void RemovePendingFileOnSignals() {
    for (int sig : kCleanupSignals) {
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = RemovePendingAndDie;
        sigemptyset(&action.sa_mask);
        for (int other : kCleanupSignals) sigaddset(&action.sa_mask, other);
        sigaction(sig, &action, nullptr);
    }
}

}  // namespace ondel
