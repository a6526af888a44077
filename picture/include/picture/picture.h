// Pictures from files anyone may have made: JPEG, PNG, BMP and GIF, told
// apart by their first bytes. Each file's header is read and its size
// checked against the limits before any pixel is decoded, and a file that is
// cut short or damaged anywhere is refused rather than shown with made-up
// parts. Nothing is printed; every failure is a PictureError.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace ondel {

// A decoded picture, top row first, each pixel 0x00RRGGBB (blue lowest).
struct Picture {
    int32_t Width = 0;
    int32_t Height = 0;
    std::vector<int32_t> Pixels;
};

enum class PictureFormat { Jpeg, Png, Bmp, Gif };

// "JPEG", "PNG", "BMP" or "GIF".
std::string_view PictureFormatName(PictureFormat format);

// The most pixels a picture may have, 2^28 (16384 x 16384): 1 GiB decoded
// at 4 bytes a pixel.
inline constexpr int64_t kMaxPicturePixels = int64_t{1} << 28;

// JPEG files longer than this many scans are refused: every scan of a
// progressive JPEG passes over the whole picture again, so a small file with
// thousands of tiny scans would take minutes. Encoders write about ten.
inline constexpr int kMaxJpegScans = 100;

// Why a file cannot be used, in one line, starting with a lowercase word so
// that it can follow the file's name: "truncated PNG: ...".
struct PictureError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The format that `file` starts with the signature of, if any.
std::optional<PictureFormat> SniffPictureFormat(std::span<const unsigned char> file);

struct PictureHeader {
    PictureFormat Format;
    int32_t Width;
    int32_t Height;
    int64_t FileBytes = 0;  // the file's size
    // What decoding holds beside the file and the decoded picture, at most:
    // a progressive JPEG all its coefficients, an interlaced palette PNG all
    // its indexes, any picture a few rows.
    int64_t DecodingBytes = 0;
};

// Reads format and size from the header alone, decoding no pixel. Throws
// PictureError when the file is none of the four formats, its header is
// damaged or cut short, or the picture has no pixels or more than `maxPixels`.
PictureHeader ReadPictureHeader(std::span<const unsigned char> file, int64_t maxPixels = kMaxPicturePixels);

// Decodes the whole file after the checks of ReadPictureHeader. Missing or
// damaged data anywhere in the file, even past the first frame of a GIF, is
// an error. Transparency is ignored: every pixel keeps its colour. Memory
// grows with the rows actually decoded, so a short file that claims a large
// picture fails before it costs much.
Picture DecodePicture(std::span<const unsigned char> file, int64_t maxPixels = kMaxPicturePixels);

}  // namespace ondel
