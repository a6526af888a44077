#include "animation/background.h"

#include <SDL.h>
#include <SDL_image.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

namespace ondel {

Picture DecodePicture(std::span<const unsigned char> file) {
    SDL_RWops* rw = SDL_RWFromConstMem(file.data(), static_cast<int>(file.size()));
    if (rw == nullptr) throw std::runtime_error(std::string("cannot read picture: ") + SDL_GetError());
    std::unique_ptr<SDL_Surface, decltype(&SDL_FreeSurface)> decoded(IMG_Load_RW(rw, 1),
                                                                     SDL_FreeSurface);
    if (!decoded) throw std::runtime_error(std::string("cannot decode picture: ") + IMG_GetError());
    // ARGB8888 is a 32-bit value with blue in the lowest byte, the pixel format we use.
    std::unique_ptr<SDL_Surface, decltype(&SDL_FreeSurface)> argb(
        SDL_ConvertSurfaceFormat(decoded.get(), SDL_PIXELFORMAT_ARGB8888, 0), SDL_FreeSurface);
    if (!argb) throw std::runtime_error(std::string("cannot convert picture: ") + SDL_GetError());

    Picture p;
    p.Width = argb->w;
    p.Height = argb->h;
    p.Pixels.resize(static_cast<size_t>(p.Width) * static_cast<size_t>(p.Height));
    for (int32_t row = 0; row < p.Height; ++row) {
        const auto* src = reinterpret_cast<const uint32_t*>(static_cast<const unsigned char*>(argb->pixels) +
                                                            static_cast<ptrdiff_t>(row) * argb->pitch);
        int32_t* dst = p.Pixels.data() + static_cast<ptrdiff_t>(row) * p.Width;
        for (int32_t col = 0; col < p.Width; ++col) dst[col] = static_cast<int32_t>(src[col] & 0x00FFFFFFu);
    }
    return p;
}

std::vector<int32_t> ComposeBackground(const Picture& picture, int32_t W, int32_t H,
                                       uint32_t backColor) {
    std::vector<int32_t> image(static_cast<size_t>(W) * static_cast<size_t>(H),
                               static_cast<int32_t>(backColor & 0x00FFFFFFu));
    const int32_t cols = std::min(W, picture.Width);
    const int32_t rows = std::min(H, picture.Height);
    for (int32_t t = 0; t < rows; ++t) {  // t counts from the top; image rows from the bottom
        const int32_t* src = picture.Pixels.data() + static_cast<ptrdiff_t>(t) * picture.Width;
        std::copy(src, src + cols, image.begin() + static_cast<ptrdiff_t>(H - 1 - t) * W);
    }
    return image;
}

std::vector<int32_t> RenderBackground(int32_t W, int32_t H, const WindowDescription& description) {
    return ComposeBackground(DecodePicture(description.Picture->Bytes()), W, H, description.BackColor);
}

}  // namespace ondel
