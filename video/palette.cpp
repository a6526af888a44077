#include "video/palette.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <stdexcept>

namespace ondel {
namespace {

struct Color {
    uint32_t rgb;
    uint64_t count;
};

int Channel(uint32_t rgb, int axis) { return static_cast<int>(rgb >> (16 - 8 * axis) & 0xFF); }

struct Box {
    size_t begin, end;  // into the sorted colours
    uint64_t pixels = 0;
    int axis = 0;       // the channel of the widest spread: 0 red, 1 green, 2 blue
    int spread = 0;
};

Box Measure(const std::vector<Color>& colors, size_t begin, size_t end) {
    Box box{begin, end};
    std::array<int, 3> low{255, 255, 255}, high{0, 0, 0};
    for (size_t i = begin; i < end; ++i) {
        box.pixels += colors[i].count;
        for (int a = 0; a < 3; ++a) {
            low[static_cast<size_t>(a)] = std::min(low[static_cast<size_t>(a)], Channel(colors[i].rgb, a));
            high[static_cast<size_t>(a)] = std::max(high[static_cast<size_t>(a)], Channel(colors[i].rgb, a));
        }
    }
    for (int a = 0; a < 3; ++a) {
        const int spread = high[static_cast<size_t>(a)] - low[static_cast<size_t>(a)];
        if (spread > box.spread) {
            box.spread = spread;
            box.axis = a;
        }
    }
    return box;
}

uint32_t Mean(const std::vector<Color>& colors, size_t begin, size_t end) {
    std::array<uint64_t, 3> sum{};
    uint64_t pixels = 0;
    for (size_t i = begin; i < end; ++i) {
        for (int a = 0; a < 3; ++a)
            sum[static_cast<size_t>(a)] += static_cast<uint64_t>(Channel(colors[i].rgb, a)) * colors[i].count;
        pixels += colors[i].count;
    }
    uint32_t mean = 0;
    for (uint64_t s : sum) mean = mean << 8 | static_cast<uint32_t>((s + pixels / 2) / pixels);
    return mean;
}

// The entry nearest to a colour, by squared distance in RGB. The entries are
// searched outwards from the colour's green, so that most are never looked
// at: once the green alone is farther off than the best so far, the rest are
// too.
class Nearest {
public:
    explicit Nearest(const std::vector<uint32_t>& entries) {
        for (size_t e = 0; e < entries.size(); ++e)
            byGreen_.push_back({Channel(entries[e], 0), Channel(entries[e], 1), Channel(entries[e], 2),
                                static_cast<uint32_t>(e)});
        std::sort(byGreen_.begin(), byGreen_.end(), [](const Entry& a, const Entry& b) { return a.g < b.g; });
    }

    uint32_t operator()(uint32_t rgb) const {
        const int r = Channel(rgb, 0), g = Channel(rgb, 1), b = Channel(rgb, 2);
        const auto start = std::lower_bound(byGreen_.begin(), byGreen_.end(), g,
                                            [](const Entry& e, int green) { return e.g < green; });
        int best = INT32_MAX;
        uint32_t found = 0;
        const auto consider = [&](const Entry& e) {
            const int dg = (e.g - g) * (e.g - g);
            if (dg >= best) return false;
            const int d = (e.r - r) * (e.r - r) + dg + (e.b - b) * (e.b - b);
            if (d < best) {
                best = d;
                found = e.index;
            }
            return true;
        };
        for (auto up = start; up != byGreen_.end() && consider(*up); ++up) {
        }
        for (auto down = start; down != byGreen_.begin() && consider(*(down - 1)); --down) {
        }
        return found;
    }

private:
    struct Entry {
        int r, g, b;
        uint32_t index;
    };
    std::vector<Entry> byGreen_;
};

// Median cut over `distinct` (each colour once, with its pixels), then
// Lloyd's refinement: the palette's entries.
std::vector<uint32_t> MedianCut(std::vector<Color>& distinct, int colors) {
    std::vector<Box> boxes;
    if (!distinct.empty()) boxes.push_back(Measure(distinct, 0, distinct.size()));
    while (boxes.size() < static_cast<size_t>(colors)) {
        // The box that weighs most: its pixels times its widest spread.
        const auto widest = std::max_element(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) {
            return a.pixels * static_cast<uint64_t>(a.spread) < b.pixels * static_cast<uint64_t>(b.spread);
        });
        if (widest->spread == 0) break;  // every box is one colour
        const Box box = *widest;
        const auto first = distinct.begin() + static_cast<ptrdiff_t>(box.begin);
        const auto last = distinct.begin() + static_cast<ptrdiff_t>(box.end);
        std::sort(first, last, [&](const Color& a, const Color& b) {
            return Channel(a.rgb, box.axis) < Channel(b.rgb, box.axis);
        });
        // The median pixel, kept off both ends so that each half holds a colour.
        uint64_t seen = 0;
        size_t cut = box.begin + 1;
        for (size_t i = box.begin; i + 1 < box.end; ++i) {
            seen += distinct[i].count;
            cut = i + 1;
            if (2 * seen >= box.pixels) break;
        }
        *widest = Measure(distinct, box.begin, cut);
        boxes.push_back(Measure(distinct, cut, box.end));
    }

    // Each box's mean, then a few rounds of Lloyd's refinement: every colour
    // goes to its nearest entry and each entry moves to the mean of its own.
    std::vector<uint32_t> entries;
    for (const Box& box : boxes) entries.push_back(Mean(distinct, box.begin, box.end));
    std::vector<uint32_t> owner(distinct.size());
    for (int round = 0; round < 3; ++round) {
        const Nearest nearest(entries);
        for (size_t i = 0; i < distinct.size(); ++i) owner[i] = nearest(distinct[i].rgb);
        std::vector<std::array<uint64_t, 4>> sums(entries.size());  // red, green, blue, pixels
        for (size_t i = 0; i < distinct.size(); ++i) {
            auto& sum = sums[owner[i]];
            for (int a = 0; a < 3; ++a)
                sum[static_cast<size_t>(a)] += static_cast<uint64_t>(Channel(distinct[i].rgb, a)) * distinct[i].count;
            sum[3] += distinct[i].count;
        }
        for (size_t e = 0; e < entries.size(); ++e) {
            if (sums[e][3] == 0) continue;  // no colour is nearest: it stays
            uint32_t mean = 0;
            const uint64_t count = sums[e][3];
            for (size_t a = 0; a < 3; ++a) mean = mean << 8 | static_cast<uint32_t>((sums[e][a] + count / 2) / count);
            entries[e] = mean;
        }
    }
    return entries;
}

void CheckColors(int colors) {
    if (colors < 1 || colors > 256) throw std::invalid_argument("MedianCutPalette: 1 to 256 colours");
}

}  // namespace

Palette MedianCutPalette(std::span<const int32_t> pixels, int colors) {
    CheckColors(colors);
    std::vector<uint32_t> sorted(pixels.size());
    std::transform(pixels.begin(), pixels.end(), sorted.begin(),
                   [](int32_t p) { return static_cast<uint32_t>(p) & 0xFFFFFFu; });
    std::sort(sorted.begin(), sorted.end());
    std::vector<Color> distinct;
    for (uint32_t rgb : sorted) {
        if (distinct.empty() || distinct.back().rgb != rgb) distinct.push_back({rgb, 0});
        ++distinct.back().count;
    }
    sorted = {};
    const std::vector<uint32_t> entries = MedianCut(distinct, colors);

    Palette palette;
    palette.Colors = entries;
    palette.Index.assign(size_t{1} << 24, 0);
    const Nearest nearest(entries);
    for (const Color& c : distinct) palette.Index[c.rgb] = static_cast<uint8_t>(nearest(c.rgb));
    return palette;
}

}  // namespace ondel

namespace ondel {

void CellPalette::Choose(std::span<const int32_t> pixels, int colors) {
    CheckColors(colors);
    // Some 2^18 pixels tell the colours' shares as well as all of them: every
    // k-th, k odd so that the columns taken move from row to row. At most
    // 2^19 pixels are counted, so a cell's sums stay within 32 bits.
    const size_t k = pixels.size() >> 18 | 1;
    // Each cell's pixels and the sums of their channels; all zero between calls.
    struct Cell {
        uint32_t pixels, r, g, b;
    };
    thread_local std::vector<Cell> cells(kCells);
    std::vector<uint32_t> where;  // the cells counted in, in the order first met
    for (size_t i = 0; i < pixels.size(); i += k) {
        const auto rgb = static_cast<uint32_t>(pixels[i]);
        const uint32_t at = CellOf(pixels[i]);
        Cell& c = cells[at];
        if (c.pixels++ == 0) where.push_back(at);
        c.r += rgb >> 16 & 0xFF;
        c.g += rgb >> 8 & 0xFF;
        c.b += rgb & 0xFF;
    }
    // The cells held, each as the mean of its pixels, in the cells' order.
    std::sort(where.begin(), where.end());
    std::vector<Color> held;
    held.reserve(where.size());
    for (const uint32_t at : where) {
        Cell& c = cells[at];
        const uint32_t n = c.pixels;
        const auto mean = [&](uint32_t sum) { return (sum + n / 2) / n; };
        held.push_back({mean(c.r) << 16 | mean(c.g) << 8 | mean(c.b), n});
        c = {};
    }
    // Median cut sorts its colours: the cells are found again by their place.
    std::vector<Color> sorted = held;
    Colors = MedianCut(sorted, colors);
    entries_.assign(kCells, kUnknown);
    const Nearest nearest(Colors);
    for (size_t i = 0; i < held.size(); ++i) entries_[where[i]] = static_cast<uint16_t>(nearest(held[i].rgb));
}

void CellPalette::IndexesTopDown(std::span<const int32_t> pixels, size_t W, uint8_t* out) {
    const Nearest nearest(Colors);
    const size_t H = W > 0 ? pixels.size() / W : 0;
    for (size_t t = 0; t < H; ++t) {
        const int32_t* row = pixels.data() + (H - 1 - t) * W;
        for (size_t c = 0; c < W; ++c) {
            uint16_t& entry = entries_[CellOf(row[c])];
            // A cell none of the pixels counted was in: its centre's nearest.
            if (entry == kUnknown) {
                const uint32_t centre = (static_cast<uint32_t>(row[c]) & 0xFCFCFCu) | 0x020202u;
                entry = static_cast<uint16_t>(nearest(centre));
            }
            *out++ = static_cast<uint8_t>(entry);
        }
    }
}

}  // namespace ondel
