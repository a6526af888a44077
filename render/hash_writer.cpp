// --hash: one line a frame on standard output, its number and a hash of its
// pixels, for golden tests.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "render/io.h"
#include "render/output.h"
#include "ondel/stepper.h"

namespace ondel {

namespace {

std::string Line(int64_t frame, uint64_t hash) {
    char line[48];
    std::snprintf(line, sizeof line, "%lld %016llx\n", static_cast<long long>(frame),
                  static_cast<unsigned long long>(hash));
    return line;
}

class HashWriter final : public FrameWriter {
public:
    // A byte at a time, the hash costs more than the frame step: it is
    // worked out on every processor.
    int EncodeThreads() const override { return static_cast<int>(ProcessorCount()); }

    void Encode(const Frame& frame, std::vector<unsigned char>& out) override {
        const uint64_t hash = HashColors(frame.Pixels);
        out.resize(sizeof hash);
        std::memcpy(out.data(), &hash, sizeof hash);
    }

    void Write(int64_t frame, int64_t, std::span<const unsigned char> encoded) override {
        uint64_t hash = 0;
        std::memcpy(&hash, encoded.data(), sizeof hash);
        text_ += Line(frame, hash);
        if (text_.size() >= (1 << 16)) Flush();
    }

    void Finish() override { Flush(); }

private:
    void Flush() {
        ondel::WriteAll(STDOUT_FILENO, {reinterpret_cast<const unsigned char*>(text_.data()), text_.size()},
                        "standard output");
        text_.clear();
    }

    std::string text_;  // lines not yet written
};

}  // namespace

std::string HashLine(int64_t frame, std::span<const int32_t> pixels) { return Line(frame, HashColors(pixels)); }

extern const OutputFormat kHashOutput = {
    "--hash", "",
    "a line a frame: its number and its 64-bit hash, in hex",
    [](std::string_view) {},
    [](const OutputTarget&) -> std::unique_ptr<FrameWriter> { return std::make_unique<HashWriter>(); },
    [](std::string_view, int64_t, int64_t) {
        const int threads = static_cast<int>(ProcessorCount());
        return WriterMemory{.EncodeThreads = threads, .EncodedFrame = 8, .Own = 1 << 17, .Threads = threads};
    },
};

}  // namespace ondel
