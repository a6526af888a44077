/*
 * Picks a picture's format from its first bytes and hands the file to that format's decoder,
 * either for the header alone or for all its pixels. ReadPictureHeader and DecodePicture both go
 * through Decode, which sniffs the format and builds the request. CheckPictureSize is what the
 * JPEG and PNG decoders call after reading a header, to refuse a picture with no pixels or with
 * more than the limit.
 */
#include "picture/picture.h"

#include <algorithm>
#include <initializer_list>
#include <string>

#include "decoders.h"

namespace ondel {

using detail::Bytes;

std::string_view PictureFormatName(PictureFormat format) {
    switch (format) {
        case PictureFormat::Jpeg: return "JPEG";
        case PictureFormat::Png: return "PNG";
        case PictureFormat::Bmp: return "BMP";
        case PictureFormat::Gif: return "GIF";
    }
    return "?";
}

// Only whole prefixes match, so a file shorter than every prefix, an empty one included, gives
// nullopt.
std::optional<PictureFormat> SniffPictureFormat(Bytes file) {
    const auto startsWith = [&](std::initializer_list<unsigned char> prefix) {
        return file.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), file.begin());
    };
    if (startsWith({0xFF, 0xD8, 0xFF})) return PictureFormat::Jpeg;
    if (startsWith({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'})) return PictureFormat::Png;
    if (startsWith({'B', 'M'})) return PictureFormat::Bmp;
    if (startsWith({'G', 'I', 'F', '8', '7', 'a'}) || startsWith({'G', 'I', 'F', '8', '9', 'a'}))
        return PictureFormat::Gif;
    return std::nullopt;
}

namespace {

// The JPEG and PNG decoders fill decodingBytes only for a header-only request with a non-null
// pointer.
Picture Decode(Bytes file, int64_t maxPixels, bool headerOnly, int64_t* decodingBytes = nullptr) {
    const std::optional<PictureFormat> format = SniffPictureFormat(file);
    if (!format) throw PictureError("not a JPEG, PNG, BMP or GIF picture");
    const detail::DecodeRequest request{file, maxPixels, headerOnly, decodingBytes};
    switch (*format) {
        case PictureFormat::Jpeg: return detail::DecodeJpeg(request);
        case PictureFormat::Png: return detail::DecodePng(request);
        case PictureFormat::Bmp: return detail::DecodeBmp(request);
        case PictureFormat::Gif: return detail::DecodeGif(request);
    }
    // Reached only when the enum holds a value outside its named ones.
    throw PictureError("unknown picture format");
}

}  // namespace

PictureHeader ReadPictureHeader(Bytes file, int64_t maxPixels) {
    int64_t decoding = 0;
    const Picture p = Decode(file, maxPixels, true, &decoding);
    // Decode has already thrown for a file of unknown format, so sniffing again here always yields
    // a value.
    return {*SniffPictureFormat(file), p.Width, p.Height, static_cast<int64_t>(file.size()), decoding};
}

Picture DecodePicture(Bytes file, int64_t maxPixels) { return Decode(file, maxPixels, false); }

namespace detail {

void CheckPictureSize(std::string_view format, int64_t width, int64_t height, int64_t maxPixels) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    // Refusing a height below 1 first keeps the division below from dividing by zero. For example,
    // with maxPixels 100, a 10x11 picture is refused because 10 > 100/11 = 9, while 10x10 passes
    // because 10 > 10 is false.
    if (width < 1 || height < 1) throw PictureError(std::string(format) + " picture of " + size + " pixels: it has none");
    // Compared by division: a header may claim sides whose product overflows.
    if (width > maxPixels / height)
        throw PictureError(std::string(format) + " picture of " + size + " pixels: more than the " +
                           std::to_string(maxPixels) + " a picture may have");
}

}  // namespace detail
}  // namespace ondel
