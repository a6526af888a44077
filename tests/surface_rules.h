// One table of sizes and seeds that every surface must judge alike: the
// water takes a size or refuses it with WaterSizeProblem's sentence, and
// where it takes one, the same seed over the same frames gives the same
// --hash lines through ondel-render, the GStreamer element (with and
// without timestamps on its buffers) and the web module's Water.
//
// Each run's frames are the built-in picture laid out at the size as
// ondel-render lays it out (top-left, unscaled, the window's background
// colour around it), a frame tick (50 ms) apart from 0, the water at the
// scale and light the row names (0 and "auto": chosen for the size). The
// hashes come from
//   ondel-render --size WxH --seed S --frames N --hash [--water-scale K --light L]
// remade only for a deliberate change of the animation.
#pragma once

#include <cstdint>
#include <vector>

namespace ondel::testing {

struct SurfaceRule {
    int32_t Width, Height;
    uint64_t Seed;
    bool Accepted;
    int64_t Frames;      // of an accepted run
    const char* Hashes;  // its --hash lines
    int32_t Scale = 0;           // the water scale; 0 chosen for the size
    const char* Light = "auto";  // the light: auto, on or off
};

inline const std::vector<SurfaceRule>& SurfaceRules() {
    static const std::vector<SurfaceRule> rules = {
        // Seeds across the whole 64-bit range, at the picture's own size.
        {61, 47, 0, true, 4, R"(1 199cd786fb459043
2 3dbc31467041b171
3 38708ce7b6965766
4 08ed65f07bab09b1
)"},
        {61, 47, 9223372036854775807u, true, 4, R"(1 cd947c9a68a08123
2 9f9f516aeba7ba26
3 1d634501766054d5
4 18abea778242e7b1
)"},
        {61, 47, 9223372036854775808u, true, 4, R"(1 b9bf41f1a01e242b
2 4a490695e5fb7c31
3 32444a567020762a
4 e76ab4f12c247815
)"},
        {61, 47, 18446744073709551615u, true, 4, R"(1 8960d4222aebb284
2 cb63bd00db7396ee
3 94981d9df90c0ec6
4 e913d209c047fed7
)"},
        // The smallest water, and a tall one, above the design's sizes: its
        // water at the automatic scale (4), with light.
        {1, 1, 5, true, 2, R"(1 59c67a29d212a3e2
2 59c67a29d212a3e2
)"},
        {1000, 2000, 3, true, 6, R"(1 6452965c281be37e
2 5701bad601294da0
3 f43316d0fc551e0b
4 478395df2215ff01
5 6f5f8ab9750dbdc5
6 103d012e91d85b53
)"},
        // Refused: drops too wide for a tick even on the coarsest water, then
        // too many pixels.
        {1, 20000000, 1, false, 0, ""},
        {23171, 23171, 1, false, 0, ""},
    };
    return rules;
}

}  // namespace ondel::testing
