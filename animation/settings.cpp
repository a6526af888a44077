#include "animation/settings.h"

#include <array>
#include <charconv>

#include "animation/water.h"

namespace ondel {

std::span<const Named<std::optional<DropRule>>> DropRuleNames() {
    static constexpr std::array<Named<std::optional<DropRule>>, 3> kNames{{
        {"auto", std::nullopt, "design up to width + height 999, steady from 1000 on"},
        {"design", DropRule::Design,
         "the window's drops: a stamp overwrites the water under it; from width + height 1000 on, where the radii "
         "grow past 4, they feed on the waves they land on and the heights run away"},
        {"steady", DropRule::Steady,
         "from width + height 1000 on a stamp adds to the water under it, which keeps large frames bounded; design "
         "below"},
    }};
    return kNames;
}

std::span<const Named<DropsFrom>> DropsFromNames() {
    static constexpr std::array<Named<DropsFrom>, 3> kNames{{
        {"rain", DropsFrom::Rain, "the window's rain: a burst of drops every 45 ms of the stream's time"},
        {"motion", DropsFrom::Motion, "where the picture changes from one frame to the next"},
        {"both", DropsFrom::Both, "rain and motion"},
    }};
    return kNames;
}

std::optional<uint64_t> ParseSeed(std::string_view text) {
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    // from_chars alone would take a leading minus sign for the unsigned type's error, and stop at any non-digit.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    const auto [at, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || at != end) return std::nullopt;
    return value;
}

std::string WaterSizeProblem(int64_t W, int64_t H, std::optional<int32_t> scale) {
    const std::string size = std::to_string(W) + "x" + std::to_string(H);
    if (W < 1 || H < 1) return size + " is no size for the water: width and height must be at least 1";
    if (!ValidRippleSize(W, H))
        return size + " is too large for the water: width times height must stay below " + std::to_string(kMaxPixels) +
               " pixels";
    const auto w = static_cast<int32_t>(W), h = static_cast<int32_t>(H);
    const int32_t s = scale.value_or(AutoWaterScale(w, h));
    const int64_t cells = MaxBurstCells(FieldCells(w, s), FieldCells(h, s));
    if (cells > kMaxDropCells)
        return size + " is too large for the water: its drops would take too long, one drop tick can stamp " +
               std::to_string(cells) + " cells, more than the " + std::to_string(kMaxDropCells) +
               " allowed (drops grow with width plus height)";
    return "";
}

}  // namespace ondel
