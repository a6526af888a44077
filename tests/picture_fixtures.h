// Small pictures for the decoder's tests: the valid files in pictures/ (see
// scripts/make-test-pictures), and the same with a header that claims
// another size.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace ondel::testing {

using Bytes = std::vector<unsigned char>;

inline Bytes TestPicture(const std::string& name) {
    std::ifstream f(std::string(ONDEL_TEST_PICTURES) + "/" + name, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(f)), {});
    if (bytes.empty()) ADD_FAILURE() << "missing test picture " << name;
    return bytes;
}

// Where the first chunk of the type starts in a PNG file (its length field).
inline size_t PngChunk(const Bytes& png, std::string_view type) {
    size_t at = 8;
    while (std::string_view(reinterpret_cast<const char*>(&png.at(at + 4)), 4) != type)
        at += 12 + (size_t{png[at]} << 24 | size_t{png[at + 1]} << 16 | size_t{png[at + 2]} << 8 | png[at + 3]);
    return at;
}

// Where the first image descriptor of a GIF starts, past the colour table
// and any extension blocks.
inline size_t GifImage(const Bytes& gif) {
    size_t at = 13 + (gif[10] & 0x80 ? 3 * (size_t{2} << (gif[10] & 7)) : 0);
    while (gif.at(at) == 0x21) {
        at += 2;
        while (gif.at(at) != 0) at += 1 + size_t{gif[at]};
        ++at;
    }
    return at;
}

inline uint32_t Crc32(const unsigned char* data, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = crc >> 1 ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

inline void PutBigEndian32(Bytes& b, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
inline void PutLittleEndian(Bytes& b, size_t at, uint32_t v, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// The test pictures with their header claiming width x height.
inline Bytes Claiming(const std::string& name, uint32_t width, uint32_t height) {
    Bytes b = TestPicture(name);
    if (name.ends_with(".png")) {  // IHDR's data at 16, its CRC after it
        PutBigEndian32(b, 16, width);
        PutBigEndian32(b, 20, height);
        PutBigEndian32(b, 29, Crc32(&b[12], 17));
    } else if (name.ends_with(".bmp")) {
        PutLittleEndian(b, 18, width, 4);
        PutLittleEndian(b, 22, height, 4);
    } else if (name.ends_with(".gif")) {  // the screen, and the first image
        const size_t image = GifImage(b);
        PutLittleEndian(b, 6, width, 2);
        PutLittleEndian(b, 8, height, 2);
        EXPECT_EQ(b[image], 0x2C) << name;
        PutLittleEndian(b, image + 5, width, 2);
        PutLittleEndian(b, image + 7, height, 2);
    } else {  // JPEG: the frame header's height and width
        size_t i = 2;
        while (!(b[i + 1] >= 0xC0 && b[i + 1] <= 0xC2)) i += 2 + (size_t{b[i + 2]} << 8 | b[i + 3]);
        b[i + 5] = static_cast<unsigned char>(height >> 8), b[i + 6] = static_cast<unsigned char>(height);
        b[i + 7] = static_cast<unsigned char>(width >> 8), b[i + 8] = static_cast<unsigned char>(width);
    }
    return b;
}

}  // namespace ondel::testing
