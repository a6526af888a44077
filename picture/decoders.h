// The decoder of each format, behind DecodePicture and ReadPictureHeader.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "picture/picture.h"

namespace ondel::detail {

using Bytes = std::span<const unsigned char>;

// What a decoder is asked for: the whole picture, or only its size (a
// Picture without pixels) and, if asked, what decoding it would hold beside
// the picture (PictureHeader::DecodingBytes).
struct DecodeRequest {
    Bytes File;
    int64_t MaxPixels;
    bool HeaderOnly;
    int64_t* DecodingBytes = nullptr;
};

Picture DecodeJpeg(const DecodeRequest& request);
Picture DecodePng(const DecodeRequest& request);
Picture DecodeBmp(const DecodeRequest& request);
Picture DecodeGif(const DecodeRequest& request);

// Throws PictureError unless a picture of width x height has at least one
// pixel and at most maxPixels.
void CheckPictureSize(std::string_view format, int64_t width, int64_t height, int64_t maxPixels);

// The pixel value of 8-bit red, green and blue.
constexpr int32_t Rgb(uint32_t r, uint32_t g, uint32_t b) { return static_cast<int32_t>(r << 16 | g << 8 | b); }

}  // namespace ondel::detail
