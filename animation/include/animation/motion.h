// Drops from motion: where a moving picture changes from one frame to the
// next, a drop falls, so that what moves stirs the water.
//
// The picture is cut into square blocks twice as wide as the water's widest
// drop (16 pixels at the window's size, 32 at 1920 x 1080, 72 at
// 3840 x 2160, at water scale 1; at scale s a cell is s pixels wide) and
// each block's brightness is measured on a grid of every fourth pixel of
// every fourth row: the sum of the three colour bytes of a pixel, whatever
// their order. A block changes when its mean brightness moved by more than
// kThreshold (of 255) since the previous frame. A block that begins to
// change, having been still at the previous frame, gets a drop at its
// centre: so a moving thing drops where it arrives and leaves a wake,
// instead of drumming on the blocks it covers. The blocks that changed most
// come first, at most a quarter of a rain burst's drops a frame (one at the
// window's size, three at 1920 x 1080 at scale 1: the bursts of the water's
// field). When more than a quarter of the blocks change at once the picture
// as a whole changed (a cut to another scene, a flash, a pan): that frame
// gets no drops, lest the water be flooded.
//
// Everything is measured in the water's coordinates, row 0 at the bottom,
// so a frame gives the same drops in either row order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "ondel/frame.h"

namespace ondel {

class MotionDrops {
public:
    struct Cell {
        int32_t X, Y;  // row 0 at the bottom
        bool operator==(const Cell&) const = default;
    };

    // Brightness change of a block's mean, of 255, that makes a drop.
    static constexpr int kThreshold = 10;

    // Frames of W x H pixels whose byte `colorless` (0 to 3) of each pixel
    // carries no colour: 3 for BGRx, BGRA, RGBx and RGBA, 0 for xRGB, ARGB,
    // xBGR and ABGR; over water at `scale` (state.h). The drops' places are
    // pixels all the same. Throws std::invalid_argument for a size the
    // engine does not take, another byte or another scale.
    MotionDrops(int32_t W, int32_t H, int colorless = 3, int32_t scale = 1);

    // Measures `frame` (W x H) and returns where the drops fall since the
    // previous one: nothing for the first frame after a start or Restart.
    // Valid until the next call. Allocates nothing.
    std::span<const Cell> Find(const ConstFrameView& frame);

    // The next frame is taken as the first.
    void Restart() {
        measured_ = false;
        std::fill(moving_.begin(), moving_.end(), 0);
    }

    // The most drops one frame can get.
    int Limit() const { return limit_; }
    int32_t BlockSize() const { return block_; }

private:
    int32_t W_, H_, block_, columns_, rows_;
    int colorless_;
    int limit_;
    bool measured_ = false;
    std::vector<int64_t> before_, now_;  // each block's brightness sum
    std::vector<int32_t> samples_;       // each block's count of samples
    std::vector<int32_t> order_;         // changed blocks, most changed first
    std::vector<int64_t> change_;        // each block's change
    std::vector<unsigned char> moving_;  // whether it changed at the previous frame
    std::vector<Cell> cells_;
};

}  // namespace ondel
