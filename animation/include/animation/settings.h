// The settings every surface offers and the sizes the water takes, held
// once: ondel-render's options, the GStreamer element's properties and the
// web module's options read their names, ranges and limits from here, so
// that the same words and numbers mean the same water everywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "animation/named.h"
#include "animation/stream.h"
#include "ondel/drops.h"

namespace ondel {

// How a drop meets the water: "auto" (no rule asked for: AutoDropRule of
// the size), "design" or "steady".
std::span<const Named<std::optional<DropRule>>> DropRuleNames();

// Where a moving picture's drops come from: "rain", "motion" or "both".
std::span<const Named<DropsFrom>> DropsFromNames();

// Every 64-bit value is a seed, on every surface: the same seed, size and
// frames give the same water. A seed from the clock is asked for by giving
// none.
inline constexpr std::string_view kSeedRange = "0 to 18446744073709551615";

// A seed written in decimal digits, if the text is one within the range.
std::optional<uint64_t> ParseSeed(std::string_view text);

// The most height cells one drop tick may stamp at worst. The drops grow
// with W + H (MaxBurstCells); near this bound a tick's drops take about a
// second on one core, about what the frame step takes at the largest
// sizes, where 1x20000000 would take minutes.
inline constexpr int64_t kMaxDropCells = int64_t{1} << 26;

// Why the water cannot be W x H at a water scale (auto when absent, as
// ChooseWater gives it), as one sentence that names the size
// ("1x200000000 is too large for the water: ..."), or "" when it can: the
// engine's limits on the pixels, then the bound on the drops' work, which
// fall on the field's cells. StreamRipples refuses such a size with this
// sentence.
std::string WaterSizeProblem(int64_t W, int64_t H, std::optional<int32_t> scale = std::nullopt);

}  // namespace ondel
