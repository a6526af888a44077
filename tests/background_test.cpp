#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "animation/assets.h"
#include "animation/background.h"
#include "animation/window_description.h"

namespace ondel {
namespace {

constexpr int32_t kBack = 0x00C0FFC0;

// Pixel (col, row) of an image `width` wide, rows counted as its layout has them.
int32_t At(const std::vector<int32_t>& image, int32_t width, int32_t col, int32_t row) {
    return image[static_cast<size_t>(row) * static_cast<size_t>(width) + static_cast<size_t>(col)];
}

TEST(ComposeBackground, LaysPictureTopLeftOverBackColorUnscaled) {
    // 3 x 2 picture, top row first.
    const Picture picture{3, 2, {0x11, 0x12, 0x13, 0x21, 0x22, 0x23}};
    const struct { int32_t w, h; std::vector<int32_t> image; } cases[] = {
        // Image rows bottom-up: the picture's top row lands on the last row.
        {3, 2, {0x21, 0x22, 0x23, 0x11, 0x12, 0x13}},
        {4, 3, {kBack, kBack, kBack, kBack, 0x21, 0x22, 0x23, kBack, 0x11, 0x12, 0x13, kBack}},
        {2, 1, {0x11, 0x12}},  // cut off right and below
        {1, 3, {kBack, 0x21, 0x11}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ComposeBackground(picture, c.w, c.h, kBack), c.image) << c.w << "x" << c.h;
}

TEST(RenderBackground, FillsTheWindowSizeWithTheBuiltInPicture) {
    const Picture picture = DecodePicture(kBackgroundJpeg.Bytes());
    ASSERT_EQ(picture.Width, 540);
    ASSERT_EQ(picture.Height, 405);
    const int32_t W = kFrmOndel.ClientWidth, H = kFrmOndel.ClientHeight;
    ASSERT_EQ(W, 538);
    ASSERT_EQ(H, 402);
    const std::vector<int32_t> image = RenderBackground(W, H);
    ASSERT_EQ(image.size(), size_t{538} * 402);
    EXPECT_EQ(std::count(image.begin(), image.end(), kBack), 0);
    EXPECT_EQ(image.front(), picture.Pixels[401 * 540]);      // bottom-left: column 0, row 401 from the top
    EXPECT_EQ(image.back(), picture.Pixels[537]);             // top-right: column 537, top row
    for (int32_t r = 0; r < H; ++r)
        for (int32_t c = 0; c < W; ++c)
            ASSERT_EQ(At(image, W, c, r), At(picture.Pixels, 540, c, 401 - r)) << c << "," << r;
    for (int32_t p : image) ASSERT_EQ(static_cast<uint32_t>(p) >> 24, 0u);
}

TEST(RenderBackground, ShowsBackColorBeyondThePicture) {
    const Picture picture = DecodePicture(kBackgroundJpeg.Bytes());
    const int32_t W = 600, H = 450;
    const std::vector<int32_t> image = RenderBackground(W, H);
    for (int32_t r = 0; r < H; ++r) {
        for (int32_t c = 0; c < W; ++c) {
            const int32_t expected = c >= 540 || r < 45 ? kBack : At(picture.Pixels, 540, c, 449 - r);
            ASSERT_EQ(At(image, W, c, r), expected) << c << "," << r;
        }
    }
    EXPECT_EQ(At(image, W, 0, 45), At(picture.Pixels, 540, 0, 404));  // the picture's bottom row on image row 45
}

TEST(DecodePicture, RejectsWhatIsNoPicture) {
    const unsigned char garbage[] = "not a picture at all";
    EXPECT_THROW(DecodePicture(garbage), std::runtime_error);
    const auto jpeg = kBackgroundJpeg.Bytes();
    EXPECT_THROW(DecodePicture(jpeg.first(200)), std::runtime_error);  // truncated
}

}  // namespace
}  // namespace ondel
