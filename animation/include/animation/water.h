// The water's resolution and light, as every surface sets them: the
// settings' values, their parse from text, their error sentences and what
// "auto" gives, in one place. ondel-render's --water-scale and --light, the
// GStreamer element's water-scale and light, the web module's waterScale
// and light all take these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <span>

#include "animation/named.h"
#include "ondel/drops.h"
#include "ondel/state.h"

namespace ondel {

// The water scale a setting may ask for: 1 (a cell for every pixel, the
// design's water) to kMaxWaterScale.
inline constexpr int32_t kMinWaterScale = 1;
static_assert(kMaxWaterScale == 16, "the sentences below name the range");

// What a setting of the water scale takes, for help texts and errors.
inline constexpr std::string_view kWaterScaleValues = "auto or a whole number from 1 to 16";
inline constexpr std::string_view kLightValues = "auto, on or off";

// The scale a W x H picture's water gets when none is asked for: 1 up to
// the design's sizes (W + H <= 999), so that the window and every run of
// its size stay the design's frames; above, the smallest scale whose field
// is of the design's size, ceil(W / s) + ceil(H / s) <= 999, so that drops
// keep the design's size against the picture, at most kMaxWaterScale.
int32_t AutoWaterScale(int32_t W, int32_t H);

// The light when none is asked for: off where the water is the design's
// (scale 1), on at scale 2 and up, where it shows the rings over flat and
// blurred parts of a picture.
bool AutoLight(int32_t scale);

// What a W x H run's water is, from its settings, each absent one chosen
// by the rules above: the scale, the drop rule for the field's size
// (AutoDropRule of the field: the design's where the field is of its
// size), and the light. The light is drawn at scale 2 and up only: at
// scale 1 the frames stay the design's, and Light is false.
struct WaterChoice {
    int32_t Scale = 1;
    DropRule Rule = DropRule::Design;
    bool Light = false;
};
WaterChoice ChooseWater(int32_t W, int32_t H, std::optional<int32_t> scale = std::nullopt,
                        std::optional<DropRule> rule = std::nullopt, std::optional<bool> light = std::nullopt);

// A water scale as text: "auto" (std::nullopt) or a whole number from 1 to
// kMaxWaterScale. Throws std::invalid_argument with WaterScaleError for
// anything else.
std::optional<int32_t> ParseWaterScale(std::string_view setting, std::string_view text);

// "<setting> takes auto or a whole number from 1 to 16, not '<text>'".
std::string WaterScaleError(std::string_view setting, std::string_view text);

// The light by name: "auto" (std::nullopt: AutoLight of the scale), "on"
// or "off".
std::span<const Named<std::optional<bool>>> LightNames();

// The light as text, one of LightNames(). Throws std::invalid_argument
// with LightError for anything else.
std::optional<bool> ParseLight(std::string_view setting, std::string_view text);

// "<setting> takes auto, on or off, not '<text>'".
std::string LightError(std::string_view setting, std::string_view text);

}  // namespace ondel
