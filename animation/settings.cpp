/*
 * Holds the name tables for the animation's options, each with a description. It also places a
 * picture under a fit, parses seeds and words the problem with a water size. Each table is a
 * static array returned as a span, so callers look names up without copying.
 */
#include "animation/settings.h"

#include <algorithm>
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

std::span<const Named<Fit>> FitNames() {
    static constexpr std::array<Named<Fit>, 4> kNames{{
        {"none", Fit::None, "at its own size from the top-left corner, as the window lays a picture out"},
        {"fill", Fit::Fill, "stretched to the size"},
        {"contain", Fit::Contain, "scaled to fit inside the size, centred, with bars of the background colour"},
        {"cover", Fit::Cover, "scaled to cover the size, centred, the rest cut off"},
    }};
    return kNames;
}

// Returns size and offset of the picture inside W x H.
FitPlace PlaceByFit(Fit fit, int32_t w, int32_t h, int32_t W, int32_t H) {
    if (fit == Fit::None) return {w, h, 0, 0};
    if (fit == Fit::Fill) return {W, H, 0, 0};
    // Scaled by W / w or H / h, the smaller to fit inside, the larger to
    // cover; the other side rounded, at least a pixel.
    const bool byWidth = (int64_t{W} * h <= int64_t{H} * w) == (fit == Fit::Contain);
    FitPlace place;
    if (byWidth) {
        place.Width = W;
        // Adding w before dividing by 2w rounds halves up: that example gives (640 * 1080 * 2 +
        // 480) / 960 = 1440 wide, and X = (1920 - 1440) / 2 = 240.
        place.Height = static_cast<int32_t>(std::max<int64_t>(1, (int64_t{h} * W * 2 + w) / (2 * int64_t{w})));
    } else {
        place.Height = H;
        place.Width = static_cast<int32_t>(std::max<int64_t>(1, (int64_t{w} * H * 2 + h) / (2 * int64_t{h})));
    }
    place.X = (W - place.Width) / 2;
    place.Y = (H - place.Height) / 2;
    return place;
}

std::optional<uint64_t> ParseSeed(std::string_view text) {
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    // from_chars alone would take a leading minus sign for the unsigned type's error, and stop at any non-digit.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    const auto [at, error] = std::from_chars(text.data(), end, value);
    // Trailing characters or a value too large for 64 bits are refused.
    if (error != std::errc() || at != end) return std::nullopt;
    return value;
}

// An empty string means the size is fine; otherwise the text says why not.
std::string WaterSizeProblem(int64_t W, int64_t H, std::optional<int32_t> scale) {
    const std::string size = std::to_string(W) + "x" + std::to_string(H);
    if (W < 1 || H < 1) return size + " is no size for the water: width and height must be at least 1";
    if (!ValidRippleSize(W, H))
        return size + " is too large for the water: width times height must stay below " + std::to_string(kMaxPixels) +
               " pixels";
    const auto w = static_cast<int32_t>(W), h = static_cast<int32_t>(H);
    // Without a scale the check uses the one AutoWaterScale would pick.
    const int32_t s = scale.value_or(AutoWaterScale(w, h));
    const int64_t cells = MaxBurstCells(FieldCells(w, s), FieldCells(h, s));
    if (cells > kMaxDropCells)
        return size + " is too large for the water: its drops would take too long, one drop tick can stamp " +
               std::to_string(cells) + " cells, more than the " + std::to_string(kMaxDropCells) +
               " allowed (drops grow with width plus height)";
    return "";
}

}  // namespace ondel
