// A palette of at most 256 colours for a GIF: chosen once from a still
// picture's run (the ripples only move pixels, so every colour a frame holds
// is one of the source's), or for each frame of a video.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace ondel {

struct Palette {
    std::vector<uint32_t> Colors;  // 0x00RRGGBB, at most the number asked for
    // The entry of each colour of the picture, indexed by 0xRRGGBB; 0 for
    // colours the picture does not hold.
    std::vector<uint8_t> Index;

    uint8_t operator[](int32_t pixel) const { return Index[static_cast<uint32_t>(pixel) & 0xFFFFFFu]; }
};

// Median cut over the picture's colours, each weighted by how many pixels
// have it: the box of colours with the most pixels times the widest spread
// is split at its median along that spread, until there are `colors` boxes
// (1 to 256) or every box holds one colour; each box gives the mean of its
// pixels. Three rounds of Lloyd's refinement follow, and every colour maps
// to its nearest entry. A picture of no more colours than that keeps them
// all, exactly.
Palette MedianCutPalette(std::span<const int32_t> pixels, int colors);

// The same for a frame of a video, quickly enough for every frame: the
// colours of some 2^18 of its pixels (every k-th) counted in cells of 6
// bits a channel (64 x 64 x 64), each cell taken as the mean of its
// pixels, median cut and refined over the cells held, and every pixel
// given its cell's nearest entry. A pixel is then at most a cell's width (4 levels a channel) from
// where the exact palette would put it, which the eye does not tell apart;
// the work is a pass over the pixels and a few over at most 2^18 cells,
// where the exact palette sorts every pixel and fills a table of 2^24.
class CellPalette {
public:
    static constexpr uint32_t kCells = 1u << 18;
    static uint32_t CellOf(int32_t pixel) {
        const auto p = static_cast<uint32_t>(pixel);
        return (p >> 6 & 0x3F000u) | (p >> 4 & 0xFC0u) | (p >> 2 & 0x3Fu);
    }

    // Chooses at most `colors` (1 to 256) entries for the pixels.
    void Choose(std::span<const int32_t> pixels, int colors);

    // The entries of the pixels chosen for, rows of W bottom row first,
    // into `out` top row first.
    void IndexesTopDown(std::span<const int32_t> pixels, size_t W, uint8_t* out);

    std::vector<uint32_t> Colors;  // 0x00RRGGBB

private:
    static constexpr uint16_t kUnknown = 0xFFFF;
    std::vector<uint16_t> entries_;  // by cell, found once needed
};

}  // namespace ondel
