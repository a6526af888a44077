// Small pictures for the decoder's tests: the valid files in pictures/ (see
// scripts/make-test-pictures), and the same with a header that claims
// another size. Other damage comes from fuzz/damage.h.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "damage.h"

namespace ondel::testing {

using Bytes = damage::Bytes;

inline Bytes TestPicture(const std::string& name) {
    std::ifstream f(std::string(ONDEL_TEST_PICTURES) + "/" + name, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(f)), {});
    if (bytes.empty()) ADD_FAILURE() << "missing test picture " << name;
    return bytes;
}

using damage::GifImage;
using damage::PngChunkAt;
using damage::PutBigEndian32;
using damage::PutLittleEndian;

// The test pictures with their header claiming width x height.
inline Bytes Claiming(const std::string& name, uint32_t width, uint32_t height) {
    Bytes b = TestPicture(name);
    if (name.ends_with(".png")) {  // IHDR's data at 16, its CRC after it
        PutBigEndian32(b, 16, width);
        PutBigEndian32(b, 20, height);
        PutBigEndian32(b, 29, damage::Crc32(&b[12], 17));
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
