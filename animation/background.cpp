/*
 * Builds the window's background as one pixel buffer: ComposeBackground fills W x H with the
 * background colour, top byte cleared, and copies the picture's overlapping rows over it.
 * RenderBackground decodes the description's picture and passes it in.
 */
#include "animation/background.h"

#include <algorithm>

namespace ondel {

std::vector<int32_t> ComposeBackground(const Picture& picture, int32_t W, int32_t H,
                                       uint32_t backColor) {
    std::vector<int32_t> image(static_cast<size_t>(W) * static_cast<size_t>(H),
                               static_cast<int32_t>(backColor & 0x00FFFFFFu));
    const int32_t cols = std::min(W, picture.Width);
    const int32_t rows = std::min(H, picture.Height);
    for (int32_t t = 0; t < rows; ++t) {  // t counts from the top; image rows from the bottom
        const int32_t* src = picture.Pixels.data() + static_cast<ptrdiff_t>(t) * picture.Width;
        // Picture row t lands in image row H - 1 - t: with H = 402, row 0 goes to image row 401.
        std::copy(src, src + cols, image.begin() + static_cast<ptrdiff_t>(H - 1 - t) * W);
    }
    return image;
}

std::vector<int32_t> RenderBackground(int32_t W, int32_t H, const WindowDescription& description) {
    return ComposeBackground(DecodePicture(description.Picture->Bytes()), W, H, description.BackColor);
}

}  // namespace ondel
