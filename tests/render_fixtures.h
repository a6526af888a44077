// Shared by the ondel-render tests: a picture that any test can write out as
// a file, and the golden runs (golden_runs.h).
#pragma once

#include <SDL.h>
#include <SDL_image.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "animation/assets.h"
#include "animation/background.h"
#include "golden_runs.h"

namespace ondel::testing {

// Saves a picture (top row first) as a BMP file if the path ends in ".bmp",
// else as a PNG file.
inline void SavePicture(const Picture& p, const std::string& path) {
    std::unique_ptr<SDL_Surface, void (*)(SDL_Surface*)> surface(
        SDL_CreateRGBSurfaceWithFormat(0, p.Width, p.Height, 32, SDL_PIXELFORMAT_XRGB8888), SDL_FreeSurface);
    if (!surface) throw std::runtime_error(SDL_GetError());
    for (int32_t t = 0; t < p.Height; ++t)
        std::memcpy(static_cast<unsigned char*>(surface->pixels) + t * surface->pitch,
                    p.Pixels.data() + t * p.Width, 4 * static_cast<size_t>(p.Width));
    const bool bmp = path.ends_with(".bmp");
    if ((bmp ? SDL_SaveBMP(surface.get(), path.c_str()) : IMG_SavePNG(surface.get(), path.c_str())) != 0)
        throw std::runtime_error(SDL_GetError());
}

}  // namespace ondel::testing
