/*
 * Turns changes between consecutive frames into drop positions. The constructor divides the
 * picture into square blocks sized from the largest drop radius. For each block it counts the
 * sample pixels that fall in it, with the last column and row of blocks taking the remainder. Find
 * sums the sampled bytes of each block and compares the sums with the previous call's. It returns
 * the centres of blocks whose mean has just begun to change, largest change first, at most limit_
 * of them. The first call only records sums, and before_ and now_ trade places after every call.
 */
#include "animation/motion.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "ondel/drops.h"
#include "ondel/state.h"

namespace ondel {
namespace {

// Samples lie on every fourth column and row, starting at the third.
constexpr int32_t kSampleStep = 4;
constexpr int32_t kFirstSample = 2;

// Smallest block side in pixels, whatever the drop radius.
constexpr int32_t kMinBlock = 16;

// The first sampled column (or row) at or after `from`.
int32_t FirstSample(int32_t from) {
    if (from <= kFirstSample) return kFirstSample;
    // Rounds up to the sampling grid: from 5 gives (5 - 2) % 4 = 3, then (4 - 3) % 4 = 1, so 6;
    // from 6 is already on the grid and stays 6.
    return from + (kSampleStep - (from - kFirstSample) % kSampleStep) % kSampleStep;
}

}  // namespace

MotionDrops::MotionDrops(int32_t W, int32_t H, int colorless, int32_t scale) : W_(W), H_(H), colorless_(colorless) {
    if (!ValidRippleSize(W, H)) {
        throw std::invalid_argument("MotionDrops: size " + std::to_string(W) + "x" + std::to_string(H) +
                                    " is not one the water takes");
    }
    // colorless is the index of the one byte of each 4-byte pixel that the sums leave out.
    if (colorless < 0 || colorless > 3) throw std::invalid_argument("MotionDrops: byte " + std::to_string(colorless) + " of 0 to 3");
    if (scale < 1 || scale > kMaxWaterScale) {
        throw std::invalid_argument("MotionDrops: water scale " + std::to_string(scale) + " of 1 to " +
                                    std::to_string(kMaxWaterScale));
    }
    const int32_t fieldW = FieldCells(W, scale), fieldH = FieldCells(H, scale);
    // A block spans a whole drop's diameter in pixels: at scale 2 with radius 4 the side is 16.
    block_ = std::max(kMinBlock, 2 * scale * MaxDropRadius(fieldW, fieldH));
    // Division truncates, so the last column takes the leftover pixels: W 1930 with block 16 gives
    // 120 columns, the last 26 wide.
    columns_ = std::max(1, W / block_);
    rows_ = std::max(1, H / block_);
    // At least one drop per frame, even when MaxBurstDrops is below 4.
    limit_ = std::max(1, MaxBurstDrops(fieldW, fieldH) / 4);
    const auto blocks = static_cast<size_t>(columns_) * static_cast<size_t>(rows_);
    before_.assign(blocks, 0);
    now_.assign(blocks, 0);
    samples_.assign(blocks, 0);
    change_.assign(blocks, 0);
    moving_.assign(blocks, 0);
    order_.reserve(blocks);
    cells_.reserve(static_cast<size_t>(limit_));
    // Each block's samples, counted once: the last column and row of blocks
    // take the remainder of the picture.
    const auto samplesIn = [](int32_t from, int32_t to) {
        const int32_t first = FirstSample(from);
        // From 0 to 16 the first sample is 2, then (15 - 2) / 4 + 1 = 4 samples: columns 2, 6, 10
        // and 14.
        return first < to ? (to - 1 - first) / kSampleStep + 1 : 0;
    };
    for (int32_t by = 0; by < rows_; ++by) {
        const int32_t y0 = by * block_, y1 = by == rows_ - 1 ? H : y0 + block_;
        for (int32_t bx = 0; bx < columns_; ++bx) {
            const int32_t x0 = bx * block_, x1 = bx == columns_ - 1 ? W : x0 + block_;
            samples_[static_cast<size_t>(by * columns_ + bx)] = samplesIn(x0, x1) * samplesIn(y0, y1);
        }
    }
}

std::span<const MotionDrops::Cell> MotionDrops::Find(const ConstFrameView& frame) {
    if (frame.Width != W_ || frame.Height != H_) {
        throw std::invalid_argument("MotionDrops: a frame of " + std::to_string(frame.Width) + "x" +
                                    std::to_string(frame.Height) + ", not " + std::to_string(W_) + "x" +
                                    std::to_string(H_));
    }
    // Each row must hold 4 bytes per pixel, or the reads below would leave the row.
    if (frame.Pixels == nullptr || frame.Stride < 4 * ptrdiff_t{W_}) {
        throw std::invalid_argument("MotionDrops: a frame without pixels, or rows closer than 4 * width bytes");
    }
    // Cleared because rows add into the sums with +=.
    std::fill(now_.begin(), now_.end(), 0);
    const auto* bytes = static_cast<const unsigned char*>(frame.Pixels);
    for (int32_t y = kFirstSample; y < H_; y += kSampleStep) {
        // With TopFirst rows, y still counts from the bottom, so cells come out bottom-up.
        const int32_t memoryRow = frame.Order == RowOrder::TopFirst ? H_ - 1 - y : y;
        const unsigned char* row = bytes + static_cast<ptrdiff_t>(memoryRow) * frame.Stride;
        // Sampled rows past the last full block belong to the last row of blocks.
        int64_t* sums = now_.data() + static_cast<ptrdiff_t>(std::min(y / block_, rows_ - 1)) * columns_;
        for (int32_t bx = 0; bx < columns_; ++bx) {
            const int32_t x1 = bx == columns_ - 1 ? W_ : (bx + 1) * block_;
            int64_t sum = 0;
            for (int32_t x = FirstSample(bx * block_); x < x1; x += kSampleStep) {
                const unsigned char* p = row + 4 * static_cast<ptrdiff_t>(x);
                // Adds the three bytes other than the colorless one, hence the factor 3 in the
                // threshold below.
                sum += p[0] + p[1] + p[2] + p[3] - p[colorless_];
            }
            sums[bx] += sum;
        }
    }

    cells_.clear();
    order_.clear();
    // The first frame has nothing to compare with and gives no cells.
    if (measured_) {
        // Block i changed when its mean moved by more than the threshold:
        // |now - before| / (3 * samples) > kThreshold.
        size_t changed = 0;
        for (size_t i = 0; i < now_.size(); ++i) {
            change_[i] = now_[i] > before_[i] ? now_[i] - before_[i] : before_[i] - now_[i];
            // A block without samples never counts as moved.
            const bool moved = samples_[i] > 0 && change_[i] > int64_t{3} * kThreshold * samples_[i];
            changed += moved;
            // Only where the change begins: a block that keeps changing got its drop.
            if (moved && !moving_[i]) order_.push_back(static_cast<int32_t>(i));
            moving_[i] = moved;
        }
        // When more than a quarter of the blocks change at once, as at a cut, no drops fall,
        // though moving_ is still updated.
        if (4 * changed <= now_.size()) {
            // The largest change of the mean first, then the lower block.
            const auto more = [&](int32_t a, int32_t b) {
                // Compares change / samples of both blocks by cross-multiplying, so the means need
                // no division.
                const int64_t left = change_[static_cast<size_t>(a)] * samples_[static_cast<size_t>(b)];
                const int64_t right = change_[static_cast<size_t>(b)] * samples_[static_cast<size_t>(a)];
                return left != right ? left > right : a < b;
            };
            const size_t kept = std::min(order_.size(), static_cast<size_t>(limit_));
            // Only the first kept entries need their order.
            std::partial_sort(order_.begin(), order_.begin() + static_cast<ptrdiff_t>(kept), order_.end(), more);
            for (size_t k = 0; k < kept; ++k) {
                const int32_t bx = order_[k] % columns_, by = order_[k] / columns_;
                const int32_t x0 = bx * block_, x1 = bx == columns_ - 1 ? W_ : x0 + block_;
                const int32_t y0 = by * block_, y1 = by == rows_ - 1 ? H_ : y0 + block_;
                cells_.push_back({(x0 + x1) / 2, (y0 + y1) / 2});
            }
        }
    }
    // This frame's sums become the next comparison; the old buffer is refilled at the next call.
    before_.swap(now_);
    measured_ = true;
    return cells_;
}

}  // namespace ondel
