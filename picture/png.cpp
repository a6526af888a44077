// PNG through libpng. Every colour type and bit depth becomes 8-bit red,
// green and blue (16-bit samples keep their high byte, alpha is dropped).
// libpng's errors longjmp back to Run; its warnings concern side chunks only
// (colour profiles, text) and are dropped. A CRC error in any chunk is an
// error, and the file is read on to its IEND chunk, so a file cut short or
// damaged anywhere is refused.
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decoders.h"

namespace ondel::detail {
namespace {

struct PngJob {
    png_structp png = nullptr;
    png_infop info = nullptr;
    const DecodeRequest* request = nullptr;
    size_t offset = 8;  // past the signature, which was sniffed already
    std::string reason;
    bool truncated = false;
    Picture picture;
    std::vector<png_bytep> rows;

    ~PngJob() {
        if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    }
};

void OnError(png_structp png, png_const_charp message) {
    auto& job = *static_cast<PngJob*>(png_get_error_ptr(png));
    if (job.reason.empty()) job.reason = message != nullptr ? message : "";
    png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

void ReadBytes(png_structp png, png_bytep data, size_t length) {
    auto& job = *static_cast<PngJob*>(png_get_io_ptr(png));
    const auto file = job.request->File;
    if (file.size() - job.offset < length) {
        job.truncated = true;
        png_error(png, "file ends too soon");
    }
    std::memcpy(data, file.data() + job.offset, length);
    job.offset += length;
}

// Turns rows of 4-byte red, green, blue, filler into pixel values in place.
void PackRows(int32_t* pixels, size_t count) {
    auto* bytes = reinterpret_cast<const unsigned char*>(pixels);
    for (size_t i = 0; i < count; ++i, bytes += 4) pixels[i] = Rgb(bytes[0], bytes[1], bytes[2]);
}

// Everything that can longjmp happens in here, and no local object lives
// across it: all state is in `job`, which the caller owns.
bool Run(PngJob& job) {
    if (setjmp(png_jmpbuf(job.png)) != 0) return false;
    png_structp png = job.png;
    png_infop info = job.info;
    const DecodeRequest& request = *job.request;
    png_set_read_fn(png, &job, ReadBytes);
    png_set_sig_bytes(png, 8);
    // Sizes are checked below, against our own limit.
    png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
    png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info), height = png_get_image_height(png, info);
    CheckPictureSize("PNG", width, height, request.MaxPixels);
    Picture& p = job.picture;
    p.Width = static_cast<int32_t>(width);
    p.Height = static_cast<int32_t>(height);
    if (request.HeaderOnly) return true;

    png_set_palette_to_rgb(png);
    png_set_expand_gray_1_2_4_to_8(png);
    png_set_strip_16(png);
    png_set_strip_alpha(png);
    png_set_gray_to_rgb(png);
    png_set_filler(png, 0, PNG_FILLER_AFTER);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const size_t W = width, H = height;
    if (png_get_rowbytes(png, info) != 4 * W) png_error(png, "unexpected row layout");

    if (passes == 1) {
        p.Pixels.reserve(W * H);  // address space only, until rows arrive
        for (size_t y = 0; y < H; ++y) {
            p.Pixels.resize(p.Pixels.size() + W);
            int32_t* row = p.Pixels.data() + y * W;
            png_read_row(png, reinterpret_cast<png_bytep>(row), nullptr);
            PackRows(row, W);
        }
    } else {
        // Each pass adds to rows all over the picture: all of them are needed.
        p.Pixels.resize(W * H);
        job.rows.resize(H);
        for (size_t y = 0; y < H; ++y) job.rows[y] = reinterpret_cast<png_bytep>(p.Pixels.data() + y * W);
        png_read_image(png, job.rows.data());
        PackRows(p.Pixels.data(), W * H);
    }
    png_read_end(png, nullptr);  // checks the last CRCs, reads on to IEND
    return true;
}

}  // namespace

Picture DecodePng(const DecodeRequest& request) {
    auto job = std::make_unique<PngJob>();
    job->request = &request;
    job->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, job.get(), OnError, OnWarning);
    if (job->png != nullptr) job->info = png_create_info_struct(job->png);
    if (job->png == nullptr || job->info == nullptr) throw PictureError("PNG decoder could not start: out of memory");
    if (!Run(*job)) {
        if (job->truncated) throw PictureError("truncated PNG: the file ends before its IEND chunk");
        throw PictureError("damaged PNG: " + (job->reason.empty() ? std::string("the decoder gave no reason") : job->reason));
    }
    return std::move(job->picture);
}

}  // namespace ondel::detail
