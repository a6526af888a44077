// Shared by the tests that hold a faster frame step against the reference:
// random fields and the first difference between two states.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "ondel/ripple.h"
#include "fixtures.h"

namespace ondel::testing {

// Every kernel built for this platform besides the reference, by name.
inline constexpr const char* kBuiltKernels[] = {
    "portable",
#if defined(__x86_64__)
    "sse2",
    "avx2",
    "avx512",
#endif
};

// Where two states first differ, or "" when they are the same.
inline std::string FirstDifference(const RippleState& want, const RippleState& got) {
    const int32_t W = want.ImgWidth, H = want.ImgHeight;
    if (got.CurPage != want.CurPage || got.NextPage != want.NextPage) {
        return "pages " + std::to_string(got.CurPage) + "/" + std::to_string(got.NextPage) +
               ", want " + std::to_string(want.CurPage) + "/" + std::to_string(want.NextPage);
    }
    for (size_t i = 0; i < want.Heights.size(); ++i) {
        if (got.Heights[i] != want.Heights[i]) {
            const auto cell = static_cast<int32_t>(i / 2);
            return "height of cell (" + std::to_string(cell / H) + ", " + std::to_string(cell % H) +
                   ") page " + std::to_string(i % 2) + ": " + std::to_string(got.Heights[i]) +
                   ", want " + std::to_string(want.Heights[i]);
        }
    }
    for (size_t i = 0; i < want.OutPixels.size(); ++i) {
        if (got.OutPixels[i] != want.OutPixels[i]) {
            const auto pixel = static_cast<int32_t>(i);
            return "pixel (" + std::to_string(pixel % W) + ", " + std::to_string(pixel / W) +
                   "): " + std::to_string(got.OutPixels[i]) + ", want " +
                   std::to_string(want.OutPixels[i]);
        }
    }
    return "";
}

// Heights drawn from one of these ranges, every cell of both pages.
enum class Magnitude { Small, Waves, Wrapping };

inline void FillHeights(RippleState& s, Magnitude m, std::mt19937& gen) {
    std::uniform_int_distribution<int32_t> small(-40, 40), waves(-3000, 3000),
        any(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
    for (int32_t& h : s.Heights) {
        switch (m) {
            case Magnitude::Small: h = small(gen); break;
            case Magnitude::Waves: h = waves(gen); break;
            case Magnitude::Wrapping: h = gen() % 4 == 0 ? waves(gen) : any(gen); break;
        }
    }
}

// A state whose source pixels are all distinct and whose frame holds
// leftovers that every step must overwrite.
inline RippleState RandomState(int32_t w, int32_t h, Magnitude m, int32_t curPage, std::mt19937& gen) {
    RippleState s = testing::IndexedState(w, h);
    FillHeights(s, m, gen);
    std::fill(s.OutPixels.begin(), s.OutPixels.end(), -7);
    s.CurPage = curPage;
    s.NextPage = curPage;
    return s;
}

}  // namespace ondel::testing
