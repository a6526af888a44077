// The picture decoder: every layout of the four formats decodes as a second
// decoder (SDL2_image) sees it, and files that are cut, damaged, too large or
// of another format are refused with a reason, before any large allocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "animation/assets.h"
#include "picture/picture.h"
#include "picture_fixtures.h"
#include "sdl_image_decode.h"

namespace ondel {
namespace {

using testing::Bytes;
using testing::Claiming;
using testing::GifImage;
using testing::PngChunkAt;
using testing::PutLittleEndian;
using testing::TestPicture;

Bytes Concat(Bytes a, std::initializer_list<unsigned char> b) {
    a.insert(a.end(), b);
    return a;
}

Bytes Text(std::string_view s) { return {s.begin(), s.end()}; }

// The message of the PictureError that decoding `file` throws, or "" when it
// decodes. Fails the test for any other exception.
std::string Refusal(const Bytes& file, int64_t maxPixels = kMaxPicturePixels) {
    try {
        DecodePicture(file, maxPixels);
    } catch (const PictureError& e) {
        const std::string said = e.what();
        EXPECT_FALSE(said.empty());
        EXPECT_EQ(said.find('\n'), std::string::npos) << said;
        EXPECT_FALSE(said.ends_with(": ") || said.ends_with(":")) << said;
        return said.empty() ? "(no reason)" : said;
    }
    return "";
}

bool Contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

struct ValidFile {
    const char* name;
    PictureFormat format;
    int tolerance;  // largest difference from SDL2_image in any channel
};

// 16-bit BMP channels are widened with rounding here, where SDL's converter
// rounds some values down: one step apart at most.
const ValidFile kValid[] = {
    {"baseline.jpg", PictureFormat::Jpeg, 0},   {"progressive.jpg", PictureFormat::Jpeg, 0},
    {"444.jpg", PictureFormat::Jpeg, 0},        {"grey.jpg", PictureFormat::Jpeg, 0},
    {"rgb.png", PictureFormat::Png, 0},         {"rgba.png", PictureFormat::Png, 0},
    {"palette.png", PictureFormat::Png, 0},     {"palette-trns.png", PictureFormat::Png, 0},
    {"grey.png", PictureFormat::Png, 0},        {"grey1.png", PictureFormat::Png, 0},
    {"grey16.png", PictureFormat::Png, 0},      {"grey-alpha.png", PictureFormat::Png, 0},
    {"rgb16.png", PictureFormat::Png, 0},       {"interlaced.png", PictureFormat::Png, 0},
    {"rgb24.bmp", PictureFormat::Bmp, 0},       {"rgba32.bmp", PictureFormat::Bmp, 0},
    {"palette8.bmp", PictureFormat::Bmp, 0},    {"palette4.bmp", PictureFormat::Bmp, 0},
    {"bilevel1.bmp", PictureFormat::Bmp, 0},    {"rgb555.bmp", PictureFormat::Bmp, 1},
    {"rgb565.bmp", PictureFormat::Bmp, 1},      {"os2.bmp", PictureFormat::Bmp, 0},
    {"still.gif", PictureFormat::Gif, 0},       {"interlaced.gif", PictureFormat::Gif, 0},
    {"animated.gif", PictureFormat::Gif, 0},
};

void ExpectClose(const Picture& ours, const Picture& theirs, int tolerance, const std::string& what) {
    ASSERT_EQ(ours.Width, theirs.Width) << what;
    ASSERT_EQ(ours.Height, theirs.Height) << what;
    ASSERT_EQ(ours.Pixels.size(), static_cast<size_t>(ours.Width) * static_cast<size_t>(ours.Height)) << what;
    for (size_t i = 0; i < ours.Pixels.size(); ++i) {
        for (int shift = 0; shift < 32; shift += 8) {
            const int a = ours.Pixels[i] >> shift & 0xFF, b = theirs.Pixels[i] >> shift & 0xFF;
            ASSERT_LE(std::abs(a - b), shift < 24 ? tolerance : 0)
                << what << ": pixel " << i << ", bits " << shift << ": " << a << " against " << b;
        }
    }
}

TEST(DecodePicture, EveryLayoutDecodesAsSdlImageDecodesIt) {
    for (const ValidFile& v : kValid) {
        const Bytes file = TestPicture(v.name);
        const Picture ours = DecodePicture(file);
        EXPECT_EQ(ours.Width, 13) << v.name;
        EXPECT_EQ(ours.Height, 9) << v.name;
        ExpectClose(ours, testing::DecodeWithSdlImage(file), v.tolerance, v.name);
    }
    // The built-in picture too: the golden runs rest on its exact pixels.
    ExpectClose(DecodePicture(kBackgroundJpeg.Bytes()), testing::DecodeWithSdlImage(kBackgroundJpeg.Bytes()), 0,
                "built-in picture");
}

TEST(DecodePicture, CmykJpegKeepsItsColours) {
    // Adobe stores CMYK inverted; read the wrong way round, every colour
    // would be far from the original's. The original is the lossless PNG.
    ExpectClose(DecodePicture(TestPicture("cmyk.jpg")), DecodePicture(TestPicture("rgb.png")), 24, "cmyk.jpg");
}

TEST(DecodePicture, BmpRowsBottomUpTopDownAndDefaultMasksAgree) {
    // Top-down: the rows in the other order and a negative height.
    const Bytes bottomUp = TestPicture("rgb24.bmp");
    Bytes topDown = bottomUp;
    const size_t offset = 54, stride = (13 * 3 + 3) / 4 * 4;
    for (size_t r = 0; r < 9; ++r)
        std::copy_n(bottomUp.begin() + static_cast<ptrdiff_t>(offset + (8 - r) * stride), stride,
                    topDown.begin() + static_cast<ptrdiff_t>(offset + r * stride));
    const int32_t negative = -9;
    for (size_t i = 0; i < 4; ++i) topDown[22 + i] = static_cast<unsigned char>(static_cast<uint32_t>(negative) >> (8 * i));
    EXPECT_EQ(DecodePicture(topDown).Pixels, DecodePicture(bottomUp).Pixels);

    // 16 bits without masks mean 5-5-5, the masks rgb555.bmp spells out.
    const Bytes masked = TestPicture("rgb555.bmp");
    Bytes plain = masked;
    plain[30] = 0;  // compression: none
    EXPECT_EQ(DecodePicture(plain).Pixels, DecodePicture(masked).Pixels);
}

TEST(ReadPictureHeader, GivesFormatAndSizeFromTheHeaderAlone) {
    for (const ValidFile& v : kValid) {
        const PictureHeader h = ReadPictureHeader(TestPicture(v.name));
        EXPECT_EQ(h.Format, v.format) << v.name;
        EXPECT_EQ(h.Width, 13) << v.name;
        EXPECT_EQ(h.Height, 9) << v.name;
    }
    // What decoding will hold: a progressive JPEG keeps every coefficient,
    // 2 bytes each; the built-in picture, 540 x 405 in 4:2:0, has 68 x 52
    // luma blocks and 34 x 26 of each chroma. A sequential one keeps rows.
    const auto builtIn = kBackgroundJpeg.Bytes();
    const Bytes sequential(builtIn.begin(), builtIn.end());
    const Bytes progressive = damage::RecodeJpeg(sequential, {.Progressive = true});
    const PictureHeader p = ReadPictureHeader(progressive);
    EXPECT_EQ(p.FileBytes, static_cast<int64_t>(progressive.size()));
    EXPECT_GE(p.DecodingBytes, (68 * 52 + 2 * 34 * 26) * 64 * 2);
    EXPECT_LT(ReadPictureHeader(sequential).DecodingBytes, p.DecodingBytes / 10);

    // Headers and nothing after: the size is known, the pixels are not.
    const Bytes png = TestPicture("rgb.png");
    const Bytes pngHead(png.begin(), png.begin() + static_cast<ptrdiff_t>(PngChunkAt(png, "IDAT") + 8));
    const Bytes bmp = TestPicture("rgb24.bmp");
    const Bytes bmpHead(bmp.begin(), bmp.begin() + 54);
    for (const Bytes& head : {pngHead, bmpHead}) {
        EXPECT_EQ(ReadPictureHeader(head).Width, 13);
        EXPECT_TRUE(Contains(Refusal(head), "truncated")) << Refusal(head);
    }
}

TEST(DecodePicture, RefusesEveryCutOfEveryFile) {
    for (const ValidFile& v : kValid) {
        const Bytes file = TestPicture(v.name);
        for (size_t n = 0; n < file.size(); ++n) {
            const Bytes cut(file.begin(), file.begin() + static_cast<ptrdiff_t>(n));
            ASSERT_NE(Refusal(cut), "") << v.name << " cut to " << n << " of " << file.size() << " bytes";
        }
    }
    const auto jpeg = kBackgroundJpeg.Bytes();
    EXPECT_TRUE(Contains(Refusal(Bytes(jpeg.begin(), jpeg.end() - 2)), "truncated JPEG"));
    // Bytes after the end marker do no harm.
    EXPECT_EQ(Refusal(Concat(Bytes(jpeg.begin(), jpeg.end()), {0x00, 0x12, 0xFF})), "");
}

TEST(DecodePicture, RefusesJpegCutAndClosedWithAnEndMarker) {
    // Cut anywhere in the picture data and given its end marker again: the
    // decoder would fill the rest with grey.
    const auto builtIn = kBackgroundJpeg.Bytes();
    const Bytes whole(builtIn.begin(), builtIn.end());
    const size_t data = damage::JpegScanStarts(whole).at(0) + 20;
    for (size_t cut = data; cut < whole.size() - 2; cut += 997) {
        const std::string said = Refusal(Concat(Bytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(cut)), {0xFF, 0xD9}));
        ASSERT_TRUE(Contains(said, "truncated JPEG")) << "cut at " << cut << ": " << said;
    }
    // A progressive JPEG closed between two scans is well formed, but the
    // scans it lost leave coefficients out.
    const Bytes progressive = TestPicture("progressive.jpg");
    const std::vector<size_t> scans = damage::JpegScanStarts(progressive);
    ASSERT_GE(scans.size(), 4u);
    for (size_t s = 1; s < scans.size(); ++s) {
        const Bytes closed = Concat(Bytes(progressive.begin(), progressive.begin() + static_cast<ptrdiff_t>(scans[s])), {0xFF, 0xD9});
        EXPECT_TRUE(Contains(Refusal(closed), "scans end before the whole picture")) << "before scan " << s + 1;
    }
}

TEST(DecodePicture, RefusesOtherFormatsByTheirFirstBytes) {
    const Bytes others[] = {
        Text("FORM\0\0\0\x46ILBMBMHD\0\0\0\x14"),                    // IFF ILBM
        Text("/* XPM */\nstatic char *x[] = {\"2 2 1 1\", \"a c #ff0000\", \"a\", \"aa\"};\n"),
        Text("qoif\0\0\0\x02\0\0\0\x02\x03\x00"),                    // QOI
        Text("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"9\""),  // SVG
        Text("II*\0\x08\0\0\0"),                                      // TIFF
        Text("RIFF\x1a\0\0\0WEBPVP8 "),                               // WebP
        Bytes(kIconIco.Bytes().begin(), kIconIco.Bytes().end()),     // ICO
        Text("a picture of the sea\n"),
        Text("B"),
        Bytes{},
    };
    for (const Bytes& file : others) {
        const std::string start(file.begin(), file.begin() + static_cast<ptrdiff_t>(std::min<size_t>(file.size(), 8)));
        EXPECT_EQ(Refusal(file), "not a JPEG, PNG, BMP or GIF picture") << start;
        EXPECT_THROW(ReadPictureHeader(file), PictureError) << start;
    }
}

TEST(DecodePicture, RefusesPicturesOverThePixelLimitFromTheHeader) {
    // Each claims far more than the limit; decoding it would take gigabytes.
    const struct {
        const char* name;
        uint32_t width, height;
    } large[] = {
        {"rgb.png", 30000, 30000}, {"interlaced.png", 20000, 20000}, {"baseline.jpg", 65000, 65000},
        {"progressive.jpg", 20000, 20000}, {"rgb24.bmp", 100000, 100000}, {"still.gif", 65535, 65535},
        {"interlaced.gif", 20000, 20000}, {"rgb24.bmp", 0x7FFFFFFF, 0x7FFFFFFF},
    };
    for (const auto& c : large) {
        const std::string said = Refusal(Claiming(c.name, c.width, c.height));
        EXPECT_TRUE(Contains(said, "more than the 268435456 a picture may have")) << c.name << ": " << said;
    }
    // The limit itself: 13 x 9 is 117 pixels.
    for (const ValidFile& v : kValid) {
        EXPECT_EQ(Refusal(TestPicture(v.name), 117), "") << v.name;
        EXPECT_TRUE(Contains(Refusal(TestPicture(v.name), 116), "more than the 116")) << v.name;
    }
}

TEST(DecodePicture, RefusesLargeClaimsOfSmallFilesQuickly) {
    // Under the limit, but the data for all those rows is missing: refused
    // at the first row that is not there. (Run under the sanitizers too:
    // decoding all rows of such a picture would take many seconds there.)
    const struct {
        const char* name;
        uint32_t width, height;
    } claims[] = {
        {"rgb.png", 16000, 16000}, {"baseline.jpg", 2000, 46341}, {"progressive.jpg", 16000, 16000},
        {"rgb24.bmp", 16000, 16000}, {"still.gif", 16000, 16000}, {"bilevel1.bmp", 16000, 16000},
    };
    for (const auto& c : claims) {
        const std::string said = Refusal(Claiming(c.name, c.width, c.height));
        EXPECT_NE(said, "") << c.name;
    }
}

// A GIF of one pixel with a colour table of two entries and the LZW code
// size 2 whose only code is `index`: clear (4), index, end (5), 3 bits each.
Bytes OnePixelGif(unsigned index) {
    const unsigned codes = 4u | index << 3 | 5u << 6;
    return {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0,
            0, 0, 0, 0xFF, 0xFF, 0xFF,                      // black, white
            0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0,                 // the image: 1 x 1 at 0, 0
            2, 2, static_cast<unsigned char>(codes), static_cast<unsigned char>(codes >> 8), 0, 0x3B};
}

TEST(DecodePicture, RefusesDamagedData) {
    Bytes codeSize8 = TestPicture("still.gif");  // the LZW minimum code size after the image descriptor
    codeSize8[GifImage(codeSize8) + 10] = 8;

    Bytes fewColours = TestPicture("palette8.bmp");  // a colour table of 2 for pixels up to 39
    PutLittleEndian(fewColours, 46, 2, 4);

    Bytes badCrc = TestPicture("rgb.png");  // a byte of the first IDAT chunk's data
    badCrc[PngChunkAt(badCrc, "IDAT") + 10] ^= 0x01;

    // Bytes between the picture data and the end marker: libjpeg skips them
    // with a warning of corrupt data. (It does not notice every damaged
    // byte inside the data: most decode to some other valid code.)
    const auto builtIn = kBackgroundJpeg.Bytes();
    Bytes extraneous(builtIn.begin(), builtIn.end() - 2);
    extraneous.insert(extraneous.end(), 40, 0x01);
    extraneous.insert(extraneous.end(), {0xFF, 0xD9});

    ASSERT_EQ(DecodePicture(OnePixelGif(1)).Pixels, std::vector<int32_t>{0xFFFFFF});
    const struct {
        const char* what;
        Bytes file;
        const char* said;
    } cases[] = {
        {"GIF with LZW code size 8", codeSize8, "GIF"},
        {"GIF pixel beyond the colour table", OnePixelGif(3), "damaged GIF: a pixel uses a colour missing"},
        {"BMP pixel beyond the colour table", fewColours, "damaged BMP: a pixel uses a colour missing"},
        {"BMP compressed with RLE", TestPicture("rle8.bmp"), "unsupported BMP: compressed (RLE)"},
        {"PNG with a bad CRC", badCrc, "damaged PNG: IDAT: CRC error"},
        {"JPEG with stray bytes before its end", extraneous, "damaged JPEG: Corrupt JPEG data:"},
    };
    for (const auto& c : cases) EXPECT_TRUE(Contains(Refusal(c.file), c.said)) << c.what << ": " << Refusal(c.file);
}

// The built-in picture coded anew, then cut in the middle of the data of the
// scan and restart interval that end it, and closed with an end marker.
Bytes BuiltInCutAndClosed(const damage::JpegCoding& coding) {
    const auto builtIn = kBackgroundJpeg.Bytes();
    const Bytes jpeg = damage::RecodeJpeg(Bytes(builtIn.begin(), builtIn.end()), coding);
    EXPECT_EQ(Refusal(jpeg), "") << "the whole file";
    const damage::Span data = damage::JpegScanData(jpeg, damage::JpegScanStarts(jpeg).back());
    size_t start = data.Begin;  // of the last restart interval
    for (size_t i = data.Begin; i + 1 < data.End; ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] >= 0xD0 && jpeg[i + 1] <= 0xD7) start = i + 2;
    return damage::CutAndClose(jpeg, (start + data.End) / 2);
}

// A 44-byte PNG: the signature, IHDR, and the start of a chunk of the type
// that claims 2^31 - 1 bytes.
Bytes ClaimingChunk(const char* type) {
    Bytes png = damage::Cut(TestPicture("rgb.png"), 33);
    png.insert(png.end(), {0x7F, 0xFF, 0xFF, 0xFF});
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), {'a', 'b', 'c'});
    return png;
}

TEST(DecodePicture, RefusesDamageThatOnlyTheFilesMeaningShows) {
    // Each row was once shown as if whole (a campaign of crafted files and
    // the damage generator, fuzz/picture_damage.cpp, found them); all are
    // built here from the valid test pictures.
    using namespace damage;
    const Bytes png = TestPicture("rgb.png");
    const std::vector<PngChunk> chunks = ReadPngChunks(png);
    const Bytes rows = PngRows(chunks);
    const auto withChunks = [&](auto change) {
        std::vector<PngChunk> c = chunks;
        change(c);
        return WritePng(c);
    };
    const auto lastIdat = [](std::vector<PngChunk>& c) { return c.end() - 1; };  // IEND follows the last IDAT
    Bytes rowsAndMore = rows;
    rowsAndMore.insert(rowsAndMore.end(), 40, 7);

    const Bytes bmp = TestPicture("rgb24.bmp");
    const auto bmpWith = [](Bytes b, size_t at, uint32_t v, size_t bytes) {
        PutLittleEndian(b, at, v, bytes);
        return b;
    };
    const Bytes gif = TestPicture("animated.gif");
    const Bytes still = TestPicture("still.gif");

    const struct {
        const char* what;
        Bytes file;
        const char* said;
    } cases[] = {
        {"arithmetic JPEG cut and closed", BuiltInCutAndClosed({.Arithmetic = true}), "truncated JPEG"},
        {"arithmetic grey JPEG cut and closed", BuiltInCutAndClosed({.Arithmetic = true, .Grey = true}), "truncated JPEG"},
        {"arithmetic JPEG with restart markers cut and closed in its last interval",
         BuiltInCutAndClosed({.Arithmetic = true, .RestartInterval = 512}), "truncated JPEG"},
        {"arithmetic progressive JPEG cut and closed in its last scan",
         BuiltInCutAndClosed({.Arithmetic = true, .Progressive = true}), "truncated JPEG"},

        {"PNG at 4 bits, a palette of 2, index 3", PalettePng(5, 3, 4, 2, {0, 1, 3}), "damaged PNG: a pixel uses a colour missing"},
        {"PNG at 8 bits, a palette of 2, index 200", PalettePng(5, 3, 8, 2, {0, 1, 200}), "damaged PNG: a pixel uses a colour missing"},
        {"PNG with compressed data past its image", WritePng(WithIdat(chunks, Deflate(rowsAndMore))), "damaged PNG: IDAT: Too much image data"},
        {"PNG with an IDAT after its image data",
         withChunks([&](auto& c) { c.insert(lastIdat(c), {"IDAT", Deflate(Bytes(10, 0))}); }), "damaged PNG: image data after"},
        {"PNG with its last IDAT twice", withChunks([&](auto& c) { c.insert(lastIdat(c), *(lastIdat(c) - 1)); }),
         "damaged PNG: image data after"},
        {"PNG with bytes after the stream in its last IDAT",
         withChunks([&](auto& c) { (lastIdat(c) - 1)->Data.push_back(0); }), "damaged PNG: IDAT: Extra compressed data"},
        {"PNG whose IEND has data", withChunks([](auto& c) { c.back().Data = {1, 2, 3}; }), "damaged PNG: IEND: invalid"},
        {"44-byte PNG whose tEXt claims 2^31 - 1 bytes", ClaimingChunk("tEXt"), "truncated PNG: its tEXt chunk runs past"},
        {"44-byte PNG whose zTXt claims 2^31 - 1 bytes", ClaimingChunk("zTXt"), "truncated PNG: its zTXt chunk runs past"},
        {"44-byte PNG whose iTXt claims 2^31 - 1 bytes", ClaimingChunk("iTXt"), "truncated PNG: its iTXt chunk runs past"},

        {"BMP whose pixels start at 0", bmpWith(bmp, kBmpPixelOffset, 0, 4), "damaged BMP: its pixel data starts at byte 0, inside its headers"},
        {"BMP whose pixels start at 13", bmpWith(bmp, kBmpPixelOffset, 13, 4), "inside its headers"},
        {"BMP whose pixels start at 53", bmpWith(bmp, kBmpPixelOffset, 53, 4), "inside its headers"},
        {"BMP with a V5 header whose pixels start inside it", bmpWith(TestPicture("rgba32.bmp"), kBmpPixelOffset, 80, 4),
         "inside its headers"},
        {"24-bit BMP said to be 1-bit", bmpWith(bmp, kBmpBitCount, 1, 2), "damaged BMP: its pixel data starts at byte 54, inside its colour table"},
        {"BMP with a header of 41 bytes", bmpWith(bmp, kBmpHeaderSize, 41, 4), "unsupported BMP: a header of 41 bytes"},
        {"BMP with a header of 44 bytes", bmpWith(bmp, kBmpHeaderSize, 44, 4), "unsupported BMP: a header of 44 bytes"},
        {"BMP with a header of 109 bytes", bmpWith(bmp, kBmpHeaderSize, 109, 4), "unsupported BMP: a header of 109 bytes"},
        {"BMP of 0 planes", bmpWith(bmp, kBmpPlanes, 0, 2), "damaged BMP: 0 colour planes, not 1"},
        {"BMP of 2 planes", bmpWith(bmp, kBmpPlanes, 2, 2), "damaged BMP: 2 colour planes, not 1"},

        {"GIF with a graphic control extension of 200 bytes", ResizeGifExtension(gif, GifExtension(gif, 0xF9), 200),
         "damaged GIF: an extension block of 200 bytes where its kind has 4"},
        {"GIF with an application extension of 5 bytes", ResizeGifExtension(gif, GifExtension(gif, 0xFF), 5),
         "damaged GIF: an extension block of 5 bytes where its kind has 11"},
        {"GIF cut right after its image descriptor", Cut(still, GifImage(still) + 10), "truncated GIF"},
    };
    for (const auto& c : cases) EXPECT_TRUE(Contains(Refusal(c.file), c.said)) << c.what << ": " << Refusal(c.file);

    // And what they were made from decodes: the table shows damage, not a
    // way of making files that were never valid.
    EXPECT_EQ(Refusal(PalettePng(5, 3, 4, 3, {0, 1, 2})), "");
    EXPECT_EQ(Refusal(WritePng(WithIdat(chunks, Deflate(rows)))), "");
    // Image data split anyhow among IDATs is whole: the last may hold only
    // the stream's Adler-32, after the rows are complete.
    const Bytes stream = Deflate(rows);
    std::vector<PngChunk> split = WithIdat(chunks, Cut(stream, stream.size() - 4));
    split.insert(split.end() - 1, {"IDAT", Bytes(stream.end() - 4, stream.end())});
    EXPECT_EQ(Refusal(WritePng(split)), "");
    split = WithIdat(chunks, {});
    for (unsigned char byte : stream) split.insert(split.end() - 1, {"IDAT", {byte}});
    EXPECT_EQ(Refusal(WritePng(split)), "");
    EXPECT_EQ(Refusal(ResizeGifExtension(gif, GifExtension(gif, 0xF9), 4)), "");
}

}  // namespace
}  // namespace ondel
