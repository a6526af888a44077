// Small helpers shared by the engine tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "ondel/ripple.h"

namespace ondel::testing {

// Index of cell (col, row) on page p.
inline size_t Cell(const RippleState& s, int32_t col, int32_t row, int32_t page) {
    return static_cast<size_t>(col * s.ColStride + 2 * row + page);
}

inline int32_t& H(RippleState& s, int32_t col, int32_t row, int32_t page) {
    return s.Heights[Cell(s, col, row, page)];
}

// A W x H state whose source pixel i holds i + 1000, so every output pixel
// tells which source pixel it came from; its water at `scale`.
inline RippleState IndexedState(int32_t w, int32_t h, int32_t scale = 1) {
    RippleState s;
    InitRippleState(s, w, h, PixelBuffers::Owned, scale);
    std::vector<int32_t> picture(static_cast<size_t>(w * h));
    std::iota(picture.begin(), picture.end(), 1000);
    LoadSourceImage(s, picture);
    return s;
}

inline int32_t SrcAt(const RippleState& s, int32_t col, int32_t row) {
    return s.SrcPixels[static_cast<size_t>(row * s.ImgWidth + col)];
}

inline int32_t OutAt(const RippleState& s, int32_t col, int32_t row) {
    return s.OutPixels[static_cast<size_t>(row * s.ImgWidth + col)];
}

// Hands out a fixed list of draws and counts how many were taken.
class ScriptedRandom final : public RandomSource {
public:
    explicit ScriptedRandom(std::vector<float> draws) : draws_(std::move(draws)) {}
    float RandomUnit() override {
        if (taken_ >= draws_.size()) {
            ADD_FAILURE() << "more than " << draws_.size() << " draws taken";
            return 0.0f;
        }
        return draws_[taken_++];
    }
    size_t taken() const { return taken_; }

private:
    std::vector<float> draws_;
    size_t taken_ = 0;
};

// The largest float below 1: any product u * n rounds to n.
inline constexpr float kAlmostOne = 1.0f - 0x1p-24f;

}  // namespace ondel::testing
