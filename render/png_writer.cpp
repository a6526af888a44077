// --png DIR: one PNG file a frame. Frames are encoded on every processor at
// once and written in order, each under a temporary name and renamed when
// whole.
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "render/io.h"
#include "render/options.h"
#include "render/output.h"
#include "ondel/stepper.h"

namespace ondel {

std::string FrameFileName(int64_t frame) {
    char name[40];
    std::snprintf(name, sizeof name, "frame-%06lld.png", static_cast<long long>(frame));
    return name;
}

namespace {

// Measured on frames of photographs at 1920 x 1080 (bench/render_bench.cpp,
// doc/performance.md): compression takes nearly all the time. libdeflate's level 1 over
// rows with the Up filter is about twice as fast as zlib's level 1, itself
// 5 to 8 times as fast as libpng's defaults (level 6, the best of five
// filters for each row), and its files stay within 1.3 times the size of
// those defaults.
constexpr int kDeflateLevel = 1;
constexpr unsigned char kFilterUp = 2;
constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr size_t kChunkFrame = 12;  // length, type and CRC around a chunk's data

unsigned char* Put32(unsigned char* p, uint32_t v) {  // big-endian, as PNG's numbers are
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
    return p + 4;
}

// Frames the `length` data bytes already at p + 8 as a chunk of `type`;
// returns the end of the chunk.
unsigned char* CloseChunk(unsigned char* p, const char (&type)[5], size_t length) {
    Put32(p, static_cast<uint32_t>(length));
    std::memcpy(p + 4, type, 4);
    return Put32(p + 8 + length, libdeflate_crc32(0, p + 4, 4 + length));
}

// What one encoding thread keeps from frame to frame: the compressor and
// the filtered rows, so that a frame allocates nothing once the size is set.
struct Deflater {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(kDeflateLevel);
    std::vector<unsigned char> rows;
    ~Deflater() { libdeflate_free_compressor(compressor); }
};

class PngWriter final : public FrameWriter {
public:
    explicit PngWriter(std::string folder) : folder_(std::move(folder)) {
        std::error_code ec;
        std::filesystem::create_directories(folder_, ec);
        if (ec) throw std::runtime_error("cannot create output folder " + Quoted(folder_) + ": " + ec.message());
        if (!std::filesystem::is_directory(folder_, ec))
            throw std::runtime_error("output folder " + Quoted(folder_) + " is not a folder");
        const mode_t mask = umask(0);
        umask(mask);
        fileMode_ = 0666u & ~static_cast<unsigned>(mask);
    }

    int EncodeThreads() const override { return static_cast<int>(ProcessorCount()); }

    void Encode(const Frame& frame, std::vector<unsigned char>& out) override { EncodePng(frame, out); }

    void Write(int64_t frame, int64_t, std::span<const unsigned char> encoded) override {
        const std::string name = FrameFileName(frame);
        const std::string target = (std::filesystem::path(folder_) / name).string();
        // mkstemp: a fresh name that no one else's file or link can occupy.
        PendingFile temp((std::filesystem::path(folder_) / ("." + name + ".XXXXXX")).string());
        const int fd = temp.Fd();
        if (fd < 0)
            throw std::runtime_error("cannot write in output folder " + Quoted(folder_) + ": " + std::strerror(errno));
        const auto fail = [&] {
            return std::runtime_error("cannot write " + Quoted(target) + ": " + std::strerror(errno));
        };
        if (fchmod(fd, fileMode_) != 0) {
            const auto error = fail();
            close(fd);
            throw error;  // the pending file goes with `temp`
        }
        try {
            ondel::WriteAll(fd, encoded, Quoted(target));
        } catch (...) {
            close(fd);
            throw;
        }
        // Closing may report the last write's failure on some file systems.
        if (close(fd) != 0 || !temp.MoveTo(target)) throw fail();
    }

    void Finish() override {}

private:
    std::string folder_;
    unsigned fileMode_;  // 0666 less the umask, as for any new file
};

}  // namespace

void EncodePng(const Frame& frame, std::vector<unsigned char>& out) {
    thread_local Deflater deflater;
    if (deflater.compressor == nullptr) throw std::bad_alloc();
    const auto W = static_cast<size_t>(frame.Width), H = static_cast<size_t>(frame.Height);
    const size_t stride = 1 + 3 * W;  // the filter byte, then red, green, blue a pixel
    // Rows top row first, each the bytewise difference from the row above
    // it (Up), the top row's from nothing.
    deflater.rows.resize(stride * H);
    for (size_t t = 0; t < H; ++t) {
        const int32_t* row = frame.Pixels.data() + (H - 1 - t) * W;
        const int32_t* above = t == 0 ? nullptr : row + W;
        unsigned char* d = deflater.rows.data() + t * stride;
        *d++ = kFilterUp;
        for (size_t c = 0; c < W; ++c, d += 3) {
            const auto v = static_cast<uint32_t>(row[c]);
            const uint32_t u = above != nullptr ? static_cast<uint32_t>(above[c]) : 0u;
            d[0] = static_cast<unsigned char>((v >> 16) - (u >> 16));
            d[1] = static_cast<unsigned char>((v >> 8) - (u >> 8));
            d[2] = static_cast<unsigned char>(v - u);
        }
    }

    const size_t bound = libdeflate_zlib_compress_bound(deflater.compressor, deflater.rows.size());
    out.resize(sizeof kSignature + (kChunkFrame + 13) + (kChunkFrame + bound) + kChunkFrame);
    unsigned char* p = std::copy(std::begin(kSignature), std::end(kSignature), out.data());
    unsigned char* header = Put32(Put32(p + 8, static_cast<uint32_t>(W)), static_cast<uint32_t>(H));
    const unsigned char rest[5] = {8, 2, 0, 0, 0};  // 8-bit RGB, deflate, filtered by row, not interlaced
    std::copy(std::begin(rest), std::end(rest), header);
    p = CloseChunk(p, "IHDR", 13);
    const size_t packed =
        libdeflate_zlib_compress(deflater.compressor, deflater.rows.data(), deflater.rows.size(), p + 8, bound);
    // The engine's sizes keep a frame below 2^31 compressed bytes, a chunk's limit.
    if (packed == 0 || packed > 0x7fffffff) throw std::runtime_error("cannot encode a PNG frame: it does not fit");
    p = CloseChunk(p, "IDAT", packed);
    p = CloseChunk(p, "IEND", 0);
    out.resize(static_cast<size_t>(p - out.data()));
}

extern const OutputFormat kPngOutput = {
    "--png", "DIR",
    "DIR/frame-000001.png, ... (made if missing; frames replaced)",
    [](std::string_view value) {
        if (value.empty()) throw UsageError("--png needs a folder");
    },
    [](const OutputTarget& target) -> std::unique_ptr<FrameWriter> {
        return std::make_unique<PngWriter>(target.Value);
    },
    // An encoded frame is the compressor's bound, 3 bytes a pixel and a
    // little; each encoding thread keeps its filtered rows, as many, and
    // libdeflate's compressor (about 0.5 MB at level 1).
    [](std::string_view, int64_t W, int64_t H) {
        const int threads = static_cast<int>(ProcessorCount());
        const int64_t rows = (3 * W + 1) * H;
        return WriterMemory{.EncodeThreads = threads, .EncodedFrame = rows + rows / 64 + 4096,
                            .PerEncodeThread = rows + (1 << 19), .Threads = threads};
    },
};

}  // namespace ondel
