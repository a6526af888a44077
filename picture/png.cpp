// PNG through libpng. Every colour type and bit depth becomes 8-bit red,
// green and blue (16-bit samples keep their high byte, alpha is dropped).
// libpng's errors longjmp back to Run. Its warnings and benign errors about
// ancillary chunks (colour profiles, text), which the picture does not use,
// are dropped; any other, about the image data or the chunks that carry it
// (a palette index beyond the palette, compressed data past the image, an
// IDAT after it, an IEND with data), is an error. A CRC error in any chunk is
// an error, and the file is read on to its IEND chunk, so a file cut short or
// damaged anywhere is refused. The chunks' lengths are checked against the
// file before libpng reads any: it allocates a chunk's claimed length before
// reading it.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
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
    std::string warning;  // the first that counts as an error
    bool truncated = false;
    Picture picture;
    std::vector<png_bytep> rows;
    std::vector<int32_t> palette;        // of a palette picture
    std::vector<unsigned char> indexes;  // its rows as read

    ~PngJob() {
        if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    }
};

void OnError(png_structp png, png_const_charp message) {
    auto& job = *static_cast<PngJob*>(png_get_error_ptr(png));
    if (job.reason.empty()) job.reason = message != nullptr ? message : "";
    png_longjmp(png, 1);
}

// libpng prefixes a chunk's warnings with its name; an ancillary chunk's
// name starts with a lowercase letter.
bool AboutAncillaryChunk(std::string_view message) {
    return message.size() > 6 && message[0] >= 'a' && message[0] <= 'z' && message.substr(4, 2) == ": ";
}

void OnWarning(png_structp png, png_const_charp message) {
    auto& job = *static_cast<PngJob*>(png_get_error_ptr(png));
    const std::string_view said = message != nullptr ? message : "";
    if (job.warning.empty() && !AboutAncillaryChunk(said)) job.warning = said.empty() ? "a warning without words" : said;
}

// Ends the decoding when libpng warned of more than an ancillary chunk.
void CheckWarnings(PngJob& job) {
    if (!job.warning.empty()) png_error(job.png, job.warning.c_str());
}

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

// The chunks as decoding reads them: up to the first IDAT for the header
// alone, else to IEND.
struct ChunkWalk {
    std::string pastTheEnd;  // the first chunk that runs past the end of the file
    std::vector<Bytes> imageData;  // the data of each IDAT chunk
};

ChunkWalk WalkChunks(Bytes file, bool headerOnly) {
    ChunkWalk walk;
    size_t at = 8;
    while (file.size() - at >= 8) {
        const size_t length = size_t{file[at]} << 24 | size_t{file[at + 1]} << 16 | size_t{file[at + 2]} << 8 | file[at + 3];
        const std::string type(reinterpret_cast<const char*>(file.data() + at + 4), 4);
        if (type == "IDAT" && headerOnly) break;
        if (length > file.size() - at - 8 || file.size() - at - 8 - length < 4) {
            // Named when its name is one, as a chunk's must be: four letters.
            const bool named = std::all_of(type.begin(), type.end(), [](char c) {
                return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
            });
            walk.pastTheEnd = named ? type + " chunk" : "chunk of no valid name";
            break;
        }
        if (type == "IDAT") walk.imageData.push_back(file.subspan(at + 8, length));
        if (type == "IEND") break;
        at += 12 + length;
    }
    return walk;  // a file cut inside a chunk's header: libpng meets the cut itself
}

// libpng stops reading the image data where the image ends, and skips the
// rest of its IDAT chunk and any IDAT after it. Inflated again to the end,
// the data of all IDAT chunks must be one zlib stream with nothing after it.
bool ImageDataEndsWithTheStream(const std::vector<Bytes>& imageData) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) throw std::bad_alloc();
    unsigned char scratch[1 << 16];
    int result = Z_OK;
    size_t piece = 0;
    for (; piece < imageData.size() && result == Z_OK; ++piece) {
        z.next_in = const_cast<unsigned char*>(imageData[piece].data());
        z.avail_in = static_cast<uInt>(imageData[piece].size());
        do {  // until the piece is taken and its output drained
            z.next_out = scratch;
            z.avail_out = sizeof scratch;
            result = inflate(&z, Z_NO_FLUSH);
        } while (result == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
        if (result == Z_BUF_ERROR) result = Z_OK;  // this piece is used up: on to the next
    }
    const bool ended = result == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    const bool nothingAfter = std::all_of(imageData.begin() + static_cast<ptrdiff_t>(piece), imageData.end(),
                                          [](Bytes b) { return b.empty(); });
    return ended && nothingAfter;
}

// Turns rows of 4-byte red, green, blue, filler into pixel values in place.
void PackRows(int32_t* pixels, size_t count) {
    auto* bytes = reinterpret_cast<const unsigned char*>(pixels);
    for (size_t i = 0; i < count; ++i, bytes += 4) pixels[i] = Rgb(bytes[0], bytes[1], bytes[2]);
}

// Turns rows of palette indexes, a byte each, into pixel values.
void LookUp(const PngJob& job, const unsigned char* indexes, int32_t* pixels, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (indexes[i] >= job.palette.size()) png_error(job.png, "a pixel uses a colour missing from its palette");
        pixels[i] = job.palette[indexes[i]];
    }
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
    png_set_check_for_invalid_index(png, 1);
    png_read_info(png, info);
    CheckWarnings(job);
    const png_uint_32 width = png_get_image_width(png, info), height = png_get_image_height(png, info);
    CheckPictureSize("PNG", width, height, request.MaxPixels);
    Picture& p = job.picture;
    p.Width = static_cast<int32_t>(width);
    p.Height = static_cast<int32_t>(height);
    if (request.HeaderOnly) {
        // libpng's rows (8 bytes a pixel at most, twice), and for an
        // interlaced palette picture all its indexes.
        const bool interlacedIndexes = png_get_color_type(png, info) == PNG_COLOR_TYPE_PALETTE &&
                                       png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
        if (request.DecodingBytes != nullptr)
            *request.DecodingBytes = 16 * int64_t{width} + 8 * int64_t{height} +
                                     (interlacedIndexes ? int64_t{width} * height : 0);
        return true;
    }

    // A palette picture is read as indexes, a byte each, and looked up here:
    // libpng would show an index beyond the palette as black.
    const bool indexed = png_get_color_type(png, info) == PNG_COLOR_TYPE_PALETTE;
    if (indexed) {
        png_colorp colours = nullptr;
        int count = 0;
        png_get_PLTE(png, info, &colours, &count);
        for (int i = 0; i < count; ++i) job.palette.push_back(Rgb(colours[i].red, colours[i].green, colours[i].blue));
        png_set_packing(png);
    } else {
        png_set_expand_gray_1_2_4_to_8(png);
        png_set_strip_16(png);
        png_set_strip_alpha(png);
        png_set_gray_to_rgb(png);
        png_set_filler(png, 0, PNG_FILLER_AFTER);
    }
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const size_t W = width, H = height;
    if (png_get_rowbytes(png, info) != (indexed ? W : 4 * W)) png_error(png, "unexpected row layout");

    if (passes == 1) {
        p.Pixels.reserve(W * H);  // address space only, until rows arrive
        if (indexed) job.indexes.resize(W);
        for (size_t y = 0; y < H; ++y) {
            p.Pixels.resize(p.Pixels.size() + W);
            int32_t* row = p.Pixels.data() + y * W;
            png_read_row(png, indexed ? job.indexes.data() : reinterpret_cast<png_bytep>(row), nullptr);
            CheckWarnings(job);
            if (indexed) {
                LookUp(job, job.indexes.data(), row, W);
            } else {
                PackRows(row, W);
            }
        }
    } else {
        // Each pass adds to rows all over the picture: all of them are needed.
        p.Pixels.resize(W * H);
        if (indexed) job.indexes.resize(W * H);
        job.rows.resize(H);
        for (size_t y = 0; y < H; ++y) {
            job.rows[y] = indexed ? job.indexes.data() + y * W : reinterpret_cast<png_bytep>(p.Pixels.data() + y * W);
        }
        png_read_image(png, job.rows.data());
        CheckWarnings(job);
        if (indexed) {
            LookUp(job, job.indexes.data(), p.Pixels.data(), W * H);
        } else {
            PackRows(p.Pixels.data(), W * H);
        }
    }
    // Checks the last CRCs and reads on to IEND; with the info, an IDAT
    // after another chunk is an error too.
    png_read_end(png, info);
    CheckWarnings(job);
    return true;
}

}  // namespace

Picture DecodePng(const DecodeRequest& request) {
    const ChunkWalk chunks = WalkChunks(request.File, request.HeaderOnly);
    if (!chunks.pastTheEnd.empty())
        throw PictureError("truncated PNG: its " + chunks.pastTheEnd + " runs past the end of the file");
    auto job = std::make_unique<PngJob>();
    job->request = &request;
    job->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, job.get(), OnError, OnWarning);
    if (job->png != nullptr) job->info = png_create_info_struct(job->png);
    if (job->png == nullptr || job->info == nullptr) throw PictureError("PNG decoder could not start: out of memory");
    if (!Run(*job)) {
        if (job->truncated) throw PictureError("truncated PNG: the file ends before its IEND chunk");
        throw PictureError("damaged PNG: " + (job->reason.empty() ? std::string("the decoder gave no reason") : job->reason));
    }
    if (!request.HeaderOnly && !ImageDataEndsWithTheStream(chunks.imageData))
        throw PictureError("damaged PNG: image data after the end of its compressed stream");
    return std::move(job->picture);
}

}  // namespace ondel::detail
