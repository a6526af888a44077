// --raw -: the frames as raw BGRA rows on standard output, for a pipe into
// another program.
#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <stdexcept>

#include "render/io.h"
#include "render/options.h"
#include "render/output.h"

namespace ondel {

void FrameToBgra(const Frame& frame, std::span<unsigned char> out) {
    const auto W = static_cast<size_t>(frame.Width), H = static_cast<size_t>(frame.Height);
    if (out.size() != 4 * W * H || frame.Pixels.size() != W * H)
        throw std::invalid_argument("FrameToBgra: buffer size");
    for (size_t t = 0; t < H; ++t) {  // t counts from the top; buffer rows from the bottom
        const int32_t* row = frame.Pixels.data() + (H - 1 - t) * W;
        unsigned char* dst = out.data() + 4 * W * t;
        if constexpr (std::endian::native == std::endian::little) {
            // A pixel's bytes are already blue, green, red, top byte: the
            // top byte becomes 255, in a loop the compiler vectorises.
            for (size_t c = 0; c < W; ++c) {
                const uint32_t v = static_cast<uint32_t>(row[c]) | 0xFF000000u;
                std::memcpy(dst + 4 * c, &v, 4);
            }
        } else {
            for (size_t c = 0; c < W; ++c) {
                const auto v = static_cast<uint32_t>(row[c]);
                dst[4 * c] = static_cast<unsigned char>(v);
                dst[4 * c + 1] = static_cast<unsigned char>(v >> 8);
                dst[4 * c + 2] = static_cast<unsigned char>(v >> 16);
                dst[4 * c + 3] = 0xFF;
            }
        }
    }
}

namespace {

class RawWriter final : public FrameWriter {
public:
    RawWriter() {
        // A pipe's 64 KiB would take a frame of 538 x 402 in 14 writes: a
        // larger one lets the reader take more at a time. Only a wish.
        fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
    }

    void Encode(const Frame& frame, std::vector<unsigned char>& out) override {
        out.resize(4 * static_cast<size_t>(frame.Width) * static_cast<size_t>(frame.Height));
        FrameToBgra(frame, out);
    }

    void Write(int64_t, int64_t, std::span<const unsigned char> encoded) override {
        ondel::WriteAll(STDOUT_FILENO, encoded, "standard output");  // the whole frame at once
    }

    void Finish() override {}
};

}  // namespace

extern const OutputFormat kRawOutput = {
    "--raw", "-",
    "frames on standard output: BGRA, top row first",
    [](std::string_view value) {
        if (value != "-") throw UsageError("--raw writes to standard output only: --raw -");
    },
    [](const OutputTarget&) -> std::unique_ptr<FrameWriter> { return std::make_unique<RawWriter>(); },
    // Encoded on the writing thread into one frame of BGRA.
    [](std::string_view, int64_t W, int64_t H) { return WriterMemory{.EncodedFrame = 4 * W * H}; },
};

}  // namespace ondel
