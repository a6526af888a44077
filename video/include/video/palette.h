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

}  // namespace ondel
