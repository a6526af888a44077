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
#if defined(__wasm_simd128__)
    "wasm_simd128",
#endif
};

// Where the height fields and page indices of two states first differ, or
// "" when they are the same.
inline std::string WaterDifference(const RippleState& want, const RippleState& got) {
    const int32_t H = want.FieldHeight;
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
    return "";
}

// Where two states first differ, or "" when they are the same.
inline std::string FirstDifference(const RippleState& want, const RippleState& got) {
    const int32_t W = want.ImgWidth;
    if (std::string water = WaterDifference(want, got); !water.empty()) return water;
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
// leftovers that every step must overwrite; its water at `scale`.
inline RippleState RandomState(int32_t w, int32_t h, Magnitude m, int32_t curPage, std::mt19937& gen,
                               int32_t scale = 1) {
    RippleState s = testing::IndexedState(w, h, scale);
    FillHeights(s, m, gen);
    std::fill(s.OutPixels.begin(), s.OutPixels.end(), -7);
    s.CurPage = curPage;
    s.NextPage = curPage;
    return s;
}

// A frame in memory of its own, as a caller of the step over outside frames
// holds it: `pad` pixels past each row, rows in `order`. The padding holds a
// marker that no step may touch.
class OwnedFrame {
public:
    static constexpr int32_t kPadding = 0x5A5A5A5A;

    OwnedFrame(int32_t w, int32_t h, int32_t pad, RowOrder order, int32_t fill)
        : w_(w), h_(h), pitch_(w + pad), order_(order), memory_(static_cast<size_t>(h) * static_cast<size_t>(pitch_), kPadding) {
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) At(x, y) = fill;
    }

    // Pixel (x, y), row 0 at the bottom, wherever the order puts it.
    int32_t& At(int32_t x, int32_t y) {
        const int32_t row = order_ == RowOrder::TopFirst ? h_ - 1 - y : y;
        return memory_[static_cast<size_t>(row) * static_cast<size_t>(pitch_) + static_cast<size_t>(x)];
    }
    int32_t At(int32_t x, int32_t y) const { return const_cast<OwnedFrame&>(*this).At(x, y); }

    FrameView View() { return {memory_.data(), w_, h_, ptrdiff_t{4} * pitch_, order_}; }

    bool PaddingIntact() const {
        for (int32_t row = 0; row < h_; ++row)
            for (int32_t x = w_; x < pitch_; ++x)
                if (memory_[static_cast<size_t>(row) * static_cast<size_t>(pitch_) + static_cast<size_t>(x)] != kPadding)
                    return false;
        return true;
    }

private:
    int32_t w_, h_, pitch_;
    RowOrder order_;
    std::vector<int32_t> memory_;
};

// The state's source picture as an outside frame.
inline OwnedFrame SourceFrame(const RippleState& s, int32_t pad, RowOrder order) {
    OwnedFrame f(s.ImgWidth, s.ImgHeight, pad, order, 0);
    for (int32_t y = 0; y < s.ImgHeight; ++y)
        for (int32_t x = 0; x < s.ImgWidth; ++x) f.At(x, y) = SrcAt(s, x, y);
    return f;
}

// Where a step over outside frames first differs from the reference's step
// over the state's buffers: `want` stepped on its buffers, `got` (water
// only) and `frame` stepped over frames; or "".
inline std::string FramesDifference(const RippleState& want, const RippleState& got, const OwnedFrame& frame) {
    if (std::string water = WaterDifference(want, got); !water.empty()) return water;
    for (int32_t y = 0; y < want.ImgHeight; ++y)
        for (int32_t x = 0; x < want.ImgWidth; ++x)
            if (frame.At(x, y) != OutAt(want, x, y))
                return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + "): " + std::to_string(frame.At(x, y)) +
                       ", want " + std::to_string(OutAt(want, x, y));
    if (!frame.PaddingIntact()) return "the padding past a row was written";
    return "";
}

// The same water as s, without pixel buffers of its own.
inline RippleState WaterOnly(const RippleState& s) {
    RippleState water;
    InitRippleState(water, s.ImgWidth, s.ImgHeight, PixelBuffers::None, s.WaterScale);
    water.Light = s.Light;
    water.Heights = s.Heights;
    water.CurPage = s.CurPage;
    water.NextPage = s.NextPage;
    return water;
}

// The rows of the outside-frame tables: each frame's row order and padding.
struct FrameLayout {
    RowOrder source, frame;
    int32_t sourcePad, framePad;
};

inline constexpr FrameLayout kFrameLayouts[] = {
    {RowOrder::TopFirst, RowOrder::TopFirst, 0, 0},
    {RowOrder::TopFirst, RowOrder::TopFirst, 3, 16},
    {RowOrder::BottomFirst, RowOrder::BottomFirst, 0, 0},
    {RowOrder::BottomFirst, RowOrder::TopFirst, 5, 1},
    {RowOrder::TopFirst, RowOrder::BottomFirst, 0, 7},
};

inline std::string Describe(const FrameLayout& l) {
    const auto order = [](RowOrder o) { return o == RowOrder::TopFirst ? "top first" : "bottom first"; };
    return std::string("source ") + order(l.source) + " +" + std::to_string(l.sourcePad) + ", frame " +
           order(l.frame) + " +" + std::to_string(l.framePad);
}

}  // namespace ondel::testing
