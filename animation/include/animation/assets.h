// The files built into the program: the background picture and the icon.
// Their bytes are compiled in from assets/ (see cmake/EmbedFile.cmake); the
// program reads no file at run time.
#pragma once

#include <cstddef>
#include <span>

namespace ondel {

struct Asset {
    const unsigned char* Data;
    size_t Size;
    std::span<const unsigned char> Bytes() const { return {Data, Size}; }
};

extern const Asset kBackgroundJpeg;  // assets/background.jpg
extern const Asset kIconIco;         // assets/icon.ico

}  // namespace ondel
