// The field every frame-step benchmark steps on, natively and in
// WebAssembly (web_bench.cpp): water that has been rippling for a while,
// with drops falling between steps at the window's density.
#pragma once

#include <cstdint>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "ondel/ripple.h"

namespace ondel::bench {

// Drops of radius 4 at the density a 538 x 402 window sees (2.5 a burst, a
// burst per step), whatever the size.
class Rain {
public:
    Rain(int32_t w, int32_t h, uint64_t seed)
        : w_(w), h_(h), rng_(seed), perStep_(2.5 * (double(w) * h) / (538.0 * 402.0)) {}

    void Fall(RippleState& s) {
        for (owed_ += perStep_; owed_ >= 1; owed_ -= 1) {
            const ondel::DropSpec drop{ondel::RoundToLong(rng_.RandomUnit() * static_cast<float>(w_)),
                                       ondel::RoundToLong(rng_.RandomUnit() * static_cast<float>(h_)), 4,
                                       ondel::RoundToLong(rng_.RandomUnit() * 400)};
            ondel::ApplyDrop(s, drop);
        }
    }

private:
    int32_t w_, h_;
    ondel::SystemRandom rng_;
    double perStep_, owed_ = 0;
};

// A field that has been rippling for a while, as the window shows it. With
// drops falling every step the share of displaced pixels climbs for the
// first two hundred steps or so (past 25% at step 60) and then holds near
// 45%; the field is taken after 300 steps. Built once per size. At water
// scale 2 and up the drops fall on the field's cells at the same density
// per cell.
inline const RippleState& RipplingField(int32_t w, int32_t h, int32_t scale = 1) {
    static std::map<std::tuple<int32_t, int32_t, int32_t>, RippleState> fields;
    auto [it, added] = fields.try_emplace({w, h, scale});
    if (added) {
        RippleState& s = it->second;
        ondel::InitRippleState(s, w, h, ondel::PixelBuffers::Owned, scale);
        std::vector<int32_t> picture(static_cast<size_t>(w) * static_cast<size_t>(h));
        for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<int32_t>(i * 2654435761u);
        ondel::LoadSourceImage(s, picture);
        Rain rain(s.FieldWidth, s.FieldHeight, 1);
        for (int step = 0; step < 300; ++step) {
            rain.Fall(s);
            ondel::StepFrame(s);
        }
    }
    return it->second;
}

}  // namespace ondel::bench
