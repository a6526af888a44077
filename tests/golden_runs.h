// The golden runs of ondel-render: its --hash output for a few pictures,
// sizes and seeds, which every surface that steps the same water must give.
// Shared by the native tests and the web module's tests; needs no SDL.
#pragma once

#include <cstdint>
#include <vector>

#include "picture/picture.h"

namespace ondel::testing {

// A 61 x 47 picture of coarse stripes and fine noise, top row first: waves
// show in it and every pixel differs from its neighbours.
inline Picture PatternPicture() {
    Picture p{61, 47, {}};
    for (int32_t t = 0; t < p.Height; ++t) {
        for (int32_t c = 0; c < p.Width; ++c) {
            const auto v = static_cast<uint32_t>(c * 7919 + t * 104729) * 2654435761u;
            const uint32_t r = (c / 8 % 2) ? 0xE0 : 0x30, g = (t / 6 % 2) ? 0xC0 : 0x40;
            p.Pixels.push_back(static_cast<int32_t>((r ^ (v >> 27)) << 16 | (g ^ (v >> 11 & 0x1F)) << 8 | (v >> 24)));
        }
    }
    return p;
}

// One golden run: the picture ("" the built-in one, "pattern" PatternPicture),
// the size ({0, 0} the picture's own), the seed, and the --hash output.
//
// Where they come from: the output of ondel-render with the scalar reference
// step (the plain pass, checked by hand against the worked cases in the
// engine tests), first recorded when the tool was written; every faster
// kernel must give the same. The built-in picture's pixels are the system
// JPEG decoder's (libjpeg-turbo 2.1); another decoder may round them
// differently and change those hashes. To remake a run, e.g. the first:
//   build/render/ondel-render --size 538x402 --seed 1 --frames 6 --hash
// and for "pattern" first save PatternPicture() with SavePicture(). Remake
// them only for a deliberate change of the animation, never to make a
// failing kernel pass.
struct GoldenRun {
    const char* Picture;
    int32_t Width, Height;
    uint64_t Seed;
    int64_t Frames;
    const char* Hashes;
};

inline const std::vector<GoldenRun>& GoldenRuns() {
    static const std::vector<GoldenRun> runs = {
        // The window's size.
        {"", 538, 402, 1, 6, R"(1 1463864b029cde18
2 1a3f2c8a64cb8cbe
3 a11ab50ffba80bee
4 1526b3efbb787fbf
5 0cbe0c9d39e0dc10
6 05b48b1c37676aa9
)"},
        // The built-in picture's own size, 540 x 405.
        {"", 0, 0, 2026, 4, R"(1 6cde574942e9147a
2 b40c4e7b9f194643
3 0479642c0285383e
4 43c833ffb7874964
)"},
        // A small odd size: the picture's top-left corner.
        {"", 97, 61, 7, 30, R"(1 835022d785375141
2 abfcbfb493f16fec
3 551d4ec36eec1381
4 0050cf8f8b65eb46
5 50d5b7e90e5130c7
6 ca61167d4e921092
7 c18c55e44df18b0c
8 aea3a1f74a9151be
9 b682d2d60e24d1f7
10 cba3c206af950006
11 30c36d912ce22d72
12 f7bc3dfaf7755978
13 dead91b9d11df562
14 2d8c5845787d4780
15 70ad39526d2b3662
16 46f3756065f0ef3a
17 de9425c8bdf6ddc0
18 871b4afc12d3b0df
19 973bda23426e915d
20 d0772e7bd9d837f5
21 2cc9bbcf0b2f962e
22 bc31e5e951b956a7
23 3ac5dabcd22f1e98
24 9fdd3bf4b56605bd
25 87a994d6ebca5a00
26 95a92b44c9fe9646
27 a2c90d592a37a832
28 49f5a7505ce380dc
29 1b9148890611c474
30 8ac60725c47bc930
)"},
        // Beyond the picture: background colour right and below.
        {"", 545, 409, 3, 3, R"(1 e2765e0b927c1b36
2 24f0e30113166cc8
3 705e08037de55698
)"},
        {"pattern", 0, 0, 42, 30, R"(1 b641ad8e5c92ec7a
2 81e658b1a5734827
3 a75a8873b7f2a818
4 0cbac4f0cd86cb4c
5 873e6655ea0bfc7a
6 c8a4901ce5b40795
7 d079207fa50843e6
8 c52c118171dd25dd
9 fdb79eef0c6344db
10 e4a0e4db39745f57
11 50bbd76d9b7f445e
12 05b344cad1c952cc
13 a01e3d7cbd22e61e
14 fd6e3b3778e7eba7
15 07a381cc0902dce2
16 557fbee0b843c6b9
17 1f1128b098b927dd
18 05acadb44a91525f
19 eb25b37920e3842b
20 e46dd9703c358521
21 c06aa177f09eef69
22 f4f36cb4e0327ee3
23 1bb54a15034b9457
24 75c8b11fca3cf37c
25 3d2fd9dd93d75b8f
26 d1c3f9450abc7f3d
27 461330720d1fff18
28 35e53444c95b3400
29 9771045f5d074788
30 97831270ffdfeb15
)"},
        {"pattern", 101, 77, 5, 12, R"(1 f818317709e41d24
2 f818317709e41d24
3 f818317709e41d24
4 f818317709e41d24
5 f818317709e41d24
6 339bbd5ffded3846
7 de0f37677adf6061
8 dfab040ad3b304fc
9 e1c0c2901d6f50e1
10 e84c5f197e6af5ec
11 42df61029dbb615e
12 714a03d561288ed6
)"},
    };
    return runs;
}

}  // namespace ondel::testing
