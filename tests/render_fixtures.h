// Shared by the ondel-render tests: a picture that any test can write out as
// a file, the frames of a still picture's run as the core makes them, and
// the golden runs (golden_runs.h).
#pragma once

#include <SDL.h>
#include <SDL_image.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "animation/assets.h"
#include "animation/background.h"
#include "animation/stream.h"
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

// The frames of a still picture's run, bottom row first as the engine and
// --hash hold them: StreamRipples over `picture` (W x H, bottom row first)
// at every frame tick of the window's, from 0, with the drops' rule and the
// water's scale of the size unless they are given.
inline std::vector<std::vector<int32_t>> StillRun(const std::vector<int32_t>& picture, int32_t W, int32_t H,
                                                  uint64_t seed, int64_t frames,
                                                  std::optional<DropRule> rule = std::nullopt, unsigned threads = 1,
                                                  std::optional<int32_t> waterScale = std::nullopt) {
    StreamSettings settings;
    settings.Width = W;
    settings.Height = H;
    settings.Seed = seed;
    settings.Threads = threads;
    settings.Rule = rule;
    settings.WaterScale = waterScale;
    StreamRipples ripples(settings);
    const int64_t tick = int64_t{kFrmOndelTimers[1].Interval} * 1000;
    const ptrdiff_t stride = 4 * ptrdiff_t{W};
    std::vector<std::vector<int32_t>> out;
    for (int64_t n = 0; n < frames; ++n) {
        std::vector<int32_t>& frame = out.emplace_back(picture.size());
        ripples.Step({picture.data(), W, H, stride, RowOrder::BottomFirst},
                     {frame.data(), W, H, stride, RowOrder::BottomFirst}, n * tick);
    }
    return out;
}

}  // namespace ondel::testing
