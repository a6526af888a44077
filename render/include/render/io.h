// Small I/O helpers of the tool: one-line error text, catching what libraries
// print on standard error, and whole writes to a file descriptor.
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

}  // namespace ondel
