// Small I/O helpers of the tool: one-line error text, catching what libraries
// print on standard error, whole writes to a file descriptor, and temporary
// files that an interrupt does not leave behind.
#pragma once

#include <cstdio>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ondel {

// A path or argument quoted for a one-line message: control characters,
// newlines among them, become '?'.
std::string Quoted(std::string_view text);

// Libraries such as libpng print their errors on standard error themselves.
// While a capture lives, what is written to file descriptor 2 goes to a
// temporary file instead, so the failure can still be told in one line.
// A sanitizer's report still goes to the real standard error.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Ends the capture and returns what was caught, its lines joined by "; ".
    std::string Finish();

private:
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

// The reader of a pipe went away.
struct BrokenPipe : std::runtime_error {
    BrokenPipe() : std::runtime_error("broken pipe") {}
};

// Writes all bytes to `fd`, retrying short writes. Throws BrokenPipe on
// EPIPE and std::runtime_error naming `what` on any other failure.
void WriteAll(int fd, std::span<const unsigned char> bytes, std::string_view what);

// A file written under a temporary name and renamed into place when whole.
// While it exists, SIGINT, SIGTERM or SIGHUP removes it before ending the
// program (see RemovePendingFileOnSignals). Any thread may hold some.
class PendingFile {
public:
    // Creates the file with mkstemp from `pattern` ("folder/.name.XXXXXX").
    // On failure Fd() is -1 and errno tells why. The caller closes Fd().
    explicit PendingFile(std::string pattern);
    ~PendingFile();  // removes the file unless it was moved into place
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    int Fd() const { return fd_; }
    // Renames the file to `target`. On failure returns false with errno set,
    // and the file stays pending.
    bool MoveTo(const std::string& target);

private:
    std::string path_;
    int fd_ = -1;
    bool moved_ = false;
};

// Makes SIGINT, SIGTERM and SIGHUP remove the pending files, if there are
// any, and then end the program as they would have. A signal that was
// ignored when the program started stays ignored. Call it before starting
// any thread: the signals are held off in the caller and so in every thread
// started from it, and taken by a thread of their own.
void RemovePendingFileOnSignals();

}  // namespace ondel
