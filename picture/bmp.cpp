// BMP, read here: the format is a header and rows of plain pixels, and a
// parser of its own can check every field against the file before it
// allocates anything. Takes the headers that files have: Windows' of 40,
// 52, 56, 108 and 124 bytes, OS/2's of 12 and 64; 1, 4 and 8 bits a pixel
// through a colour table, 16, 24 and 32 bits with the standard layouts or
// bit masks; rows bottom-up or top-down. Compressed BMPs (RLE, embedded
// JPEG or PNG, OS/2's Huffman) are refused, and so is a file whose fields
// no writer sets: a header of another size, planes other than 1, pixel
// data that starts inside the headers or the colour table.
#include <bit>
#include <string>
#include <vector>

#include "decoders.h"

namespace ondel::detail {
namespace {

constexpr size_t kFileHeader = 14;

uint32_t U16(Bytes b, size_t at) { return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8; }
uint32_t U32(Bytes b, size_t at) { return U16(b, at) | U16(b, at + 2) << 16; }

[[noreturn]] void Damaged(const std::string& why) { throw PictureError("damaged BMP: " + why); }

// One colour channel given by a bit mask: where it sits and how wide it is.
struct Channel {
    uint32_t mask = 0;
    int shift = 0;
    int bits = 0;

    explicit Channel(uint32_t m) : mask(m) {
        if (m == 0) return;
        shift = std::countr_zero(m);
        bits = std::popcount(m);
        if (bits < 32 && (m >> shift) != (uint32_t{1} << bits) - 1) Damaged("a colour mask with gaps");
    }

    // The channel's value on 8 bits: wider ones keep their top 8 bits,
    // narrower ones are scaled to the nearest, their largest becoming 255.
    uint32_t Get(uint32_t pixel) const {
        if (bits == 0) return 0;
        const uint32_t v = (pixel & mask) >> shift;
        if (bits >= 8) return v >> (bits - 8);
        const uint32_t most = (1u << bits) - 1;
        return (v * 255 + most / 2) / most;
    }
};

struct Layout {
    int64_t width = 0, height = 0;  // height as stored: negative for top-down rows
    uint32_t bitCount = 0;
    uint32_t compression = 0;
    uint32_t colourCount = 0;
    size_t headerEnd = 0;  // where the colour table (or the masks) start
    size_t paletteEntry = 4;
    size_t paletteEnd = 0;  // where the colour table ends
    uint32_t masks[3] = {};
};

enum : uint32_t { kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3, kJpeg = 4, kPng = 5, kAlphaBitFields = 6 };

Layout ReadLayout(Bytes file) {
    if (file.size() < kFileHeader + 4) throw PictureError("truncated BMP: the file ends inside its header");
    const uint32_t headerSize = U32(file, kFileHeader);
    if (headerSize != 12 && headerSize != 40 && headerSize != 52 && headerSize != 56 && headerSize != 64 &&
        headerSize != 108 && headerSize != 124)
        throw PictureError("unsupported BMP: a header of " + std::to_string(headerSize) + " bytes");
    if (file.size() < kFileHeader + headerSize) throw PictureError("truncated BMP: the file ends inside its header");
    const size_t h = kFileHeader;
    Layout l;
    l.headerEnd = h + headerSize;
    if (headerSize == 12) {  // OS/2 1.x: 16-bit sizes, 3-byte colour entries
        l.width = U16(file, h + 4);
        l.height = U16(file, h + 6);
        l.bitCount = U16(file, h + 10);
        l.paletteEntry = 3;
        if (U16(file, h + 8) != 1) Damaged(std::to_string(U16(file, h + 8)) + " colour planes, not 1");
    } else {
        if (U16(file, h + 12) != 1) Damaged(std::to_string(U16(file, h + 12)) + " colour planes, not 1");
        l.width = static_cast<int32_t>(U32(file, h + 4));
        l.height = static_cast<int32_t>(U32(file, h + 8));
        l.bitCount = U16(file, h + 14);
        l.compression = U32(file, h + 16);
        l.colourCount = U32(file, h + 32);
        // OS/2's own compression types 3 and 4 are Huffman and RLE24.
        if (headerSize == 64 && (l.compression == kBitFields || l.compression == kJpeg))
            throw PictureError("unsupported BMP: OS/2 compression type " + std::to_string(l.compression));
        if (l.compression == kBitFields || l.compression == kAlphaBitFields) {
            // In a 40-byte header the masks follow it; longer ones hold them.
            const size_t at = headerSize >= 52 ? h + 40 : l.headerEnd;
            if (file.size() < at + 12) throw PictureError("truncated BMP: the file ends inside its colour masks");
            for (int i = 0; i < 3; ++i) l.masks[i] = U32(file, at + 4 * static_cast<size_t>(i));
            if (headerSize < 52) l.headerEnd += l.compression == kAlphaBitFields ? 16 : 12;
        }
    }
    switch (l.compression) {
        case kRgb: break;
        case kBitFields:
        case kAlphaBitFields:
            if (l.bitCount != 16 && l.bitCount != 32) Damaged("colour masks for " + std::to_string(l.bitCount) + " bits a pixel");
            break;
        case kRle8:
        case kRle4: throw PictureError("unsupported BMP: compressed (RLE)");
        case kJpeg:
        case kPng: throw PictureError("unsupported BMP: holds a JPEG or PNG");
        default: throw PictureError("unsupported BMP: compression type " + std::to_string(l.compression));
    }
    switch (l.bitCount) {
        case 1: case 4: case 8: case 16: case 24: case 32: break;
        default: throw PictureError("unsupported BMP: " + std::to_string(l.bitCount) + " bits a pixel");
    }
    l.paletteEnd = l.headerEnd;
    if (l.bitCount <= 8) {
        const uint32_t most = uint32_t{1} << l.bitCount;
        l.colourCount = l.colourCount == 0 || l.colourCount > most ? most : l.colourCount;
        l.paletteEnd += l.colourCount * l.paletteEntry;
    }
    return l;
}

}  // namespace

Picture DecodeBmp(const DecodeRequest& request) {
    const Bytes file = request.File;
    const Layout l = ReadLayout(file);
    const bool topDown = l.height < 0;
    const int64_t rows = topDown ? -l.height : l.height;
    CheckPictureSize("BMP", l.width, rows, request.MaxPixels);
    Picture p;
    p.Width = static_cast<int32_t>(l.width);
    p.Height = static_cast<int32_t>(rows);
    if (request.HeaderOnly) return p;

    std::vector<int32_t> palette;
    if (l.bitCount <= 8) {
        if (file.size() < l.paletteEnd) throw PictureError("truncated BMP: the file ends inside its colour table");
        for (uint32_t i = 0; i < l.colourCount; ++i) {
            const size_t at = l.headerEnd + i * l.paletteEntry;
            palette.push_back(Rgb(file[at + 2], file[at + 1], file[at]));
        }
    }

    // Rows are padded to whole 4-byte words; every row must be in the file.
    const size_t W = static_cast<size_t>(l.width), H = static_cast<size_t>(rows);
    const size_t stride = (W * l.bitCount + 31) / 32 * 4;
    const size_t offset = U32(file, 10);
    if (offset < l.paletteEnd) {
        Damaged("its pixel data starts at byte " + std::to_string(offset) + ", inside its " +
                (offset < l.headerEnd ? "headers" : "colour table"));
    }
    if (offset > file.size() || (file.size() - offset) / stride < H)
        throw PictureError("truncated BMP: the file ends before its last row");

    uint32_t masks[3] = {l.masks[0], l.masks[1], l.masks[2]};
    if (l.compression == kRgb && l.bitCount == 16) masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
    if (l.compression == kRgb && l.bitCount == 32) masks[0] = 0xFF0000, masks[1] = 0x00FF00, masks[2] = 0x0000FF;
    const Channel red(masks[0]), green(masks[1]), blue(masks[2]);

    p.Pixels.resize(W * H);
    for (size_t r = 0; r < H; ++r) {
        const unsigned char* src = file.data() + offset + r * stride;
        int32_t* out = p.Pixels.data() + (topDown ? r : H - 1 - r) * W;
        for (size_t x = 0; x < W; ++x) {
            switch (l.bitCount) {
                case 24: out[x] = Rgb(src[3 * x + 2], src[3 * x + 1], src[3 * x]); break;
                case 16:
                case 32: {
                    const uint32_t v = l.bitCount == 16 ? U16(Bytes(src, stride), 2 * x) : U32(Bytes(src, stride), 4 * x);
                    out[x] = Rgb(red.Get(v), green.Get(v), blue.Get(v));
                    break;
                }
                default: {  // 1, 4 or 8 bits, the leftmost pixel in the highest bits
                    const size_t bit = x * l.bitCount;
                    const uint32_t index = (src[bit / 8] >> (8 - l.bitCount - bit % 8)) & ((1u << l.bitCount) - 1);
                    if (index >= palette.size()) Damaged("a pixel uses a colour missing from its colour table");
                    out[x] = palette[index];
                }
            }
        }
    }
    return p;
}

}  // namespace ondel::detail
