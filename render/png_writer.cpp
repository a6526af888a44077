// --png DIR: one PNG file a frame. Frames are encoded on every processor at
// once and written in order, each under a temporary name and renamed when
// whole.
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "render/io.h"
#include "render/options.h"
#include "render/output.h"
#include "render/pipeline.h"

namespace ondel {

std::string FrameFileName(int64_t frame) {
    char name[40];
    std::snprintf(name, sizeof name, "frame-%06lld.png", static_cast<long long>(frame));
    return name;
}

// Measured on frames of photographs at 1920 x 1080 (bench/render_bench.cpp,
// README): zlib spends nearly all the time, and its level 1 with the Up
// filter alone is the quickest choice whose files stay within 1.3 times
// the size of libpng's defaults (level 6, the best of five filters for each
// row), 1.0 to 1.26 times on the pictures measured, at 5 to 8 times the
// speed. Run-length matching is quicker still on photographs but makes
// files of drawn pictures three times larger.
extern const PngCompression kPngCompression = {1, -1, PNG_FILTER_UP};

namespace {

struct PngEncoding {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::vector<unsigned char>* out = nullptr;
    std::string error;

    ~PngEncoding() { png_destroy_write_struct(&png, &info); }
};

void OnError(png_structp png, png_const_charp message) {
    auto& job = *static_cast<PngEncoding*>(png_get_error_ptr(png));
    job.error = message != nullptr ? message : "libpng failed";
    png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

void AddBytes(png_structp png, png_bytep data, size_t length) {
    auto& job = *static_cast<PngEncoding*>(png_get_io_ptr(png));
    job.out->insert(job.out->end(), data, data + length);
}

void Flush(png_structp) {}

// Everything that can longjmp happens in here, and no local object lives
// across it.
bool Encode(PngEncoding& job, const Frame& frame, const PngCompression& how) {
    if (setjmp(png_jmpbuf(job.png)) != 0) return false;
    png_structp png = job.png;
    png_set_write_fn(png, &job, AddBytes, Flush);
    if (how.Level >= 0) png_set_compression_level(png, how.Level);
    if (how.Strategy >= 0) png_set_compression_strategy(png, how.Strategy);
    if (how.Filters >= 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, how.Filters);
    png_set_compression_buffer_size(png, 1 << 16);
    png_set_IHDR(png, job.info, static_cast<png_uint_32>(frame.Width), static_cast<png_uint_32>(frame.Height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, job.info);
    // Each pixel is 0x00RRGGBB: in memory blue, green, red, 0 on a
    // little-endian machine.
    if constexpr (std::endian::native == std::endian::little) {
        png_set_bgr(png);
        png_set_filler(png, 0, PNG_FILLER_AFTER);
    } else {
        png_set_filler(png, 0, PNG_FILLER_BEFORE);
    }
    const auto W = static_cast<size_t>(frame.Width);
    for (size_t t = 0; t < static_cast<size_t>(frame.Height); ++t) {  // top row first
        const int32_t* row = frame.Pixels.data() + (static_cast<size_t>(frame.Height) - 1 - t) * W;
        png_write_row(png, reinterpret_cast<png_const_bytep>(row));
    }
    png_write_end(png, nullptr);
    return true;
}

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

    int EncodeThreads() const override { return UsableCores(); }

    void Encode(const Frame& frame, std::vector<unsigned char>& out) override { EncodePng(frame, out); }

    void Write(int64_t frame, std::span<const unsigned char> encoded) override {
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

void EncodePng(const Frame& frame, std::vector<unsigned char>& out, const PngCompression& how) {
    out.clear();
    PngEncoding job;
    job.out = &out;
    job.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &job, OnError, OnWarning);
    if (job.png != nullptr) job.info = png_create_info_struct(job.png);
    if (job.info == nullptr) throw std::bad_alloc();
    if (!Encode(job, frame, how)) throw std::runtime_error("cannot encode a PNG frame: " + job.error);
}

extern const OutputFormat kPngOutput = {
    "--png", "DIR",
    "one PNG per frame, DIR/frame-000001.png, ..., top row first;\n"
    "DIR is created if missing, existing frames are replaced",
    [](std::string_view value) {
        if (value.empty()) throw UsageError("--png needs a folder");
    },
    [](const OutputTarget& target) -> std::unique_ptr<FrameWriter> {
        return std::make_unique<PngWriter>(target.Value);
    },
};

}  // namespace ondel
