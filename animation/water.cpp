/*
 * Chooses the water's scale, drop rule and light from the picture size where the settings leave
 * them open. It also parses scale and light settings and words their errors, quoting the text it
 * refused.
 */
#include "animation/water.h"

#include <array>
#include <charconv>
#include <stdexcept>

namespace ondel {
namespace {

// The design's sizes: up to W + H = 999 every drop has radius 4 and the
// design's drops stay bounded.
constexpr int64_t kDesignSum = 999;

// Text as a message shows it: quoted, control characters as '?'.
std::string Quoted(std::string_view text) {
    std::string q = "'";
    // Bytes below 0x20 and 0x7F print as '?', so a refused setting cannot break the message.
    for (char c : text) q += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
    return q + "'";
}

}  // namespace

int32_t AutoWaterScale(int32_t W, int32_t H) {
    int32_t scale = kMinWaterScale;
    while (scale < kMaxWaterScale && int64_t{FieldCells(W, scale)} + FieldCells(H, scale) > kDesignSum) ++scale;
    return scale;
}

bool AutoLight(int32_t scale) { return scale > 1; }

WaterChoice ChooseWater(int32_t W, int32_t H, std::optional<int32_t> scale, std::optional<DropRule> rule,
                        std::optional<bool> light) {
    WaterChoice c;
    c.Scale = scale.value_or(AutoWaterScale(W, H));
    c.Rule = rule.value_or(AutoDropRule(FieldCells(W, c.Scale), FieldCells(H, c.Scale)));
    // Light is off at scale 1 even when asked for.
    c.Light = light.value_or(AutoLight(c.Scale)) && c.Scale > 1;
    return c;
}

std::optional<int32_t> ParseWaterScale(std::string_view setting, std::string_view text) {
    // auto gives no value, leaving the choice to ChooseWater.
    if (text == "auto") return std::nullopt;
    int32_t n = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    // Trailing text, overflow or a scale out of range all give the same error.
    if (error != std::errc() || end != text.data() + text.size() || n < kMinWaterScale || n > kMaxWaterScale) {
        throw std::invalid_argument(WaterScaleError(setting, text));
    }
    return n;
}

std::string WaterScaleError(std::string_view setting, std::string_view text) {
    return std::string(setting) + " takes " + std::string(kWaterScaleValues) + ", not " + Quoted(text);
}

std::span<const Named<std::optional<bool>>> LightNames() {
    static constexpr std::array<Named<std::optional<bool>>, 3> kNames{{
        {"auto", std::nullopt, "on at water scale 2 and up, off at 1"},
        {"on", true, "light on the slopes at water scale 2 and up (at 1 the water is drawn without it)"},
        {"off", false, "no light: the picture only bends"},
    }};
    return kNames;
}

std::optional<bool> ParseLight(std::string_view setting, std::string_view text) {
    // Any name in LightNames is taken, auto giving no value.
    if (const auto light = FindNamed(LightNames(), text)) return *light;
    throw std::invalid_argument(LightError(setting, text));
}

std::string LightError(std::string_view setting, std::string_view text) {
    return std::string(setting) + " takes " + std::string(kLightValues) + ", not " + Quoted(text);
}

}  // namespace ondel
