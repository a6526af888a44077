// The web module's side in WebAssembly: water over a canvas's pixels, for
// ondel.js. A thin adapter over StreamRipples: the page's picture or a
// video's frame is the source frame and the canvas's ImageData the frame,
// both RGBA, top row first, in this module's memory, where ondel.js reads
// and writes them.
//
// Every function takes plain numbers, so that ondel.js needs no glue.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "animation/frame_hash.h"
#include "animation/pace.h"
#include "animation/settings.h"
#include "animation/stream.h"
#include "animation/water.h"
#include "animation/window_description.h"

namespace {

using ondel::StreamSettings;

// Text handed to ondel.js, alive until the next call that makes some.
std::string text;

template <typename T>
const char* Names(std::span<const ondel::Named<T>> names) {
    text.clear();
    for (const auto& n : names) text.append(text.empty() ? "" : "\n").append(n.Name);
    return text.c_str();
}

struct Water {
    explicit Water(const StreamSettings& settings)
        : stream(settings),
          width(settings.Width),
          height(settings.Height),
          source(static_cast<size_t>(width) * static_cast<size_t>(height)),
          frame(source.size()) {}

    ondel::FrameView View(std::vector<uint32_t>& pixels) const {
        return {pixels.data(), width, height, 4 * ptrdiff_t{width}, ondel::RowOrder::TopFirst};
    }

    ondel::StreamRipples stream;
    int32_t width, height;
    std::vector<uint32_t> source, frame;  // RGBA pixels, top row first
    uint64_t hash = 0;
};

}  // namespace

extern "C" {

// The rules ondel.js needs before it makes any water: the window's frame
// tick in milliseconds, its background colour (0x00RRGGBB), the names of a
// setting one a line (0: the drop rules, 1: where drops come from, 2: the
// light, 3: the fits), the water scales there are (the largest, and what a setting of
// one takes, as text), and why the water cannot be width x height at a
// scale (0: chosen for the size; "" when it can; whole numbers of any size,
// which ondel.js checks first).
__attribute__((export_name("ondel_frame_tick_ms"))) int32_t ondel_frame_tick_ms() {
    return static_cast<int32_t>(ondel::kFrameTickMicros / 1000);
}
__attribute__((export_name("ondel_back_color"))) uint32_t ondel_back_color() { return ondel::kFrmOndel.BackColor; }
__attribute__((export_name("ondel_names"))) const char* ondel_names(int32_t setting) {
    switch (setting) {
        case 0: return Names(ondel::DropRuleNames());
        case 1: return Names(ondel::DropsFromNames());
        case 2: return Names(ondel::LightNames());
        default: return Names(ondel::FitNames());
    }
}

// Where a picture of w x h goes on a W x H frame by the fit at `fit` in
// ondel_names(3): its x, y, width and height, at the address returned.
__attribute__((export_name("ondel_fit_place"))) const int32_t* ondel_fit_place(int32_t fit, int32_t w, int32_t h,
                                                                                int32_t W, int32_t H) {
    static int32_t place[4];
    const auto fits = ondel::FitNames();
    const auto p = ondel::PlaceByFit(fits[static_cast<size_t>(std::clamp<int32_t>(fit, 0, 3))].Value, w, h, W, H);
    place[0] = p.X;
    place[1] = p.Y;
    place[2] = p.Width;
    place[3] = p.Height;
    return place;
}
__attribute__((export_name("ondel_max_water_scale"))) int32_t ondel_max_water_scale() { return ondel::kMaxWaterScale; }
__attribute__((export_name("ondel_water_scale_values"))) const char* ondel_water_scale_values() {
    text = ondel::kWaterScaleValues;
    return text.c_str();
}
__attribute__((export_name("ondel_size_problem"))) const char* ondel_size_problem(double width, double height,
                                                                                  int32_t scale) {
    text = ondel::WaterSizeProblem(static_cast<int64_t>(width), static_cast<int64_t>(height),
                                   scale == 0 ? std::nullopt : std::optional(scale));
    return text.c_str();
}

// Water of width x height over a picture still to be written into
// ondel_source, seeded with seedHigh * 2^32 + seedLow, dropping by the rule
// at `drops` in ondel_names(0), its drops coming from the source at `from`
// in ondel_names(1), at water scale `scale` (0: chosen for the size) with
// the light at `light` in ondel_names(2). Null for a size the water does not
// take at that scale (ondel.js asks ondel_size_problem first), a scale out
// of range or an unknown name. The water holds both frames beside its own
// state.
__attribute__((export_name("ondel_create"))) Water* ondel_create(int32_t width, int32_t height, uint32_t seedLow,
                                                                  uint32_t seedHigh, int32_t drops, int32_t from,
                                                                  int32_t scale, int32_t light) {
    const auto rules = ondel::DropRuleNames();
    const auto sources = ondel::DropsFromNames();
    const auto lights = ondel::LightNames();
    const auto within = [](int32_t i, size_t size) { return i >= 0 && static_cast<size_t>(i) < size; };
    const std::optional<int32_t> waterScale = scale == 0 ? std::nullopt : std::optional(scale);
    if (scale < 0 || scale > ondel::kMaxWaterScale || !ondel::WaterSizeProblem(width, height, waterScale).empty() ||
        !within(drops, rules.size()) || !within(from, sources.size()) || !within(light, lights.size()))
        return nullptr;
    StreamSettings settings;
    settings.Width = width;
    settings.Height = height;
    settings.Seed = uint64_t{seedHigh} << 32 | seedLow;
    settings.Threads = 1;  // no threads: the page's own thread steps
    settings.Rule = rules[static_cast<size_t>(drops)].Value;
    settings.From = sources[static_cast<size_t>(from)].Value;
    settings.Colorless = 3;  // RGBA: the fourth byte is alpha
    settings.WaterScale = waterScale;
    settings.Light = lights[static_cast<size_t>(light)].Value;
    return new Water(settings);
}

// What the water was made with: its scale, and whether it is lit.
__attribute__((export_name("ondel_water_scale"))) int32_t ondel_water_scale(Water* water) {
    return water->stream.WaterScale();
}
__attribute__((export_name("ondel_light"))) int32_t ondel_light(Water* water) { return water->stream.Light(); }

__attribute__((export_name("ondel_destroy"))) void ondel_destroy(Water* water) { delete water; }

// Where the source picture's pixels and the frame's lie: 4 * width * height
// bytes each, RGBA, top row first.
__attribute__((export_name("ondel_source"))) uint32_t* ondel_source(Water* water) { return water->source.data(); }
__attribute__((export_name("ondel_frame"))) uint32_t* ondel_frame(Water* water) { return water->frame.data(); }

// One frame at `micros` of the stream's clock (the page's 50 ms grid, or a
// video's own time): the drop ticks due by then, the drops where the source
// moved since the frame before, and the step from the source into the frame.
__attribute__((export_name("ondel_step"))) void ondel_step(Water* water, double micros) {
    water->stream.Step(water->View(water->source), water->View(water->frame), std::llround(micros));
}

// Still water and the stream's clock and motion afresh, as at the start
// (after a seek): what follows is what a new start with the seed gives.
__attribute__((export_name("ondel_restart"))) void ondel_restart(Water* water) { water->stream.Restart(); }

// A pointer's drop at (x, y), y from the top.
__attribute__((export_name("ondel_drop_at"))) void ondel_drop_at(Water* water, int32_t x, int32_t y) {
    water->stream.DropAt(x, y);
}

// The hash `ondel-render --hash` prints for the frame, at the address
// returned: a 64-bit number.
__attribute__((export_name("ondel_frame_hash"))) const uint64_t* ondel_frame_hash(Water* water) {
    water->hash = ondel::HashFrame(water->View(water->frame), ondel::kRgba);
    return &water->hash;
}

// The frame step's kernel: the last of StepKernels(), the one StepFrame uses.
__attribute__((export_name("ondel_kernel"))) const char* ondel_kernel() { return ondel::StepKernels().back().name; }

}  // extern "C"
