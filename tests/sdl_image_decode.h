// Decoding through SDL2_image, a second decoder to hold ours against, and
// the one that still reads the icon (ICO, which the picture decoder does not
// take).
#pragma once

#include <SDL.h>
#include <SDL_image.h>

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "picture/picture.h"

namespace ondel::testing {

// The file's pixels as SDL2_image decodes them, alpha dropped. Throws
// std::runtime_error when SDL2_image cannot decode it.
inline Picture DecodeWithSdlImage(std::span<const unsigned char> file) {
    SDL_RWops* rw = SDL_RWFromConstMem(file.data(), static_cast<int>(file.size()));
    std::unique_ptr<SDL_Surface, void (*)(SDL_Surface*)> decoded(IMG_Load_RW(rw, 1), SDL_FreeSurface);
    if (!decoded) throw std::runtime_error(std::string("SDL2_image: ") + IMG_GetError());
    std::unique_ptr<SDL_Surface, void (*)(SDL_Surface*)> argb(
        SDL_ConvertSurfaceFormat(decoded.get(), SDL_PIXELFORMAT_ARGB8888, 0), SDL_FreeSurface);
    if (!argb) throw std::runtime_error(std::string("SDL: ") + SDL_GetError());
    Picture p{argb->w, argb->h, {}};
    for (int32_t row = 0; row < p.Height; ++row) {
        const auto* src = reinterpret_cast<const uint32_t*>(static_cast<const unsigned char*>(argb->pixels) +
                                                            static_cast<ptrdiff_t>(row) * argb->pitch);
        for (int32_t col = 0; col < p.Width; ++col) p.Pixels.push_back(static_cast<int32_t>(src[col] & 0x00FFFFFFu));
    }
    return p;
}

}  // namespace ondel::testing
