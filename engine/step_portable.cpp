// The frame step in plain C++ for any processor: the band sweep of the
// vector kernels written as loops over sixteen rows, which the compiler
// turns into whatever vectors the target has.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "step_kernels.h"
#include "step_water.h"
#include "wrap.h"

namespace ondel::kernels {
namespace {

constexpr int kRows = 16;

// a / 2^k truncated toward zero, spelled out as shifts so that it vectorises.
template <int k>
inline int32_t DivPow2(int32_t a) {
    return (a + ((a >> 31) & ((1 << k) - 1))) >> k;
}

// What the sweep keeps of the rows y0 .. y0+15 of a column.
struct Rows {
    int32_t sum3[kRows];   // cur(y-1) + cur(y) + cur(y+1)
    int32_t sum2[kRows];   // cur(y-1) + cur(y+1)
    int32_t old[kRows];    // next(y), as read
    int32_t oldUp[kRows];  // next(y+1), as read
};

// p points at the page-0 entry of row y0 of a column.
template <int kCur>
void ReadRows(const int32_t* p, Rows& r) {
    constexpr int kNext = 1 - kCur;
    for (int i = 0; i < kRows; ++i) {
        const int32_t down = p[2 * i - 2 + kCur], up = p[2 * i + 2 + kCur];
        r.sum2[i] = WrapAdd(down, up);
        r.sum3[i] = WrapAdd(r.sum2[i], p[2 * i + kCur]);
        r.old[i] = p[2 * i + kNext];
        r.oldUp[i] = p[2 * i + 2 + kNext];
    }
}

// Every column lists all its rows and is checked on its own.
static_assert(kRows <= kMovesSlack);

// The rows [y0, y0 + kRows) of every interior column; without the frame
// (kFrame false) their heights alone.
template <int kCur, bool kFrame = true>
void StepBand(const StepView& v, int32_t y0, int32_t /* y0 + kRows */) {
    constexpr int kNext = 1 - kCur;
    const size_t stride = static_cast<size_t>(v.stride);
    const int32_t W = v.W, H = v.H;

    int32_t* q = v.heights + stride + 2 * static_cast<size_t>(y0);  // column 1, row y0
    Rows left, mid, right;
    ReadRows<kCur>(q - stride, left);
    ReadRows<kCur>(q, mid);
    int32_t leftSum3[kRows], leftNew[kRows];  // column 0 is a border column: never rewritten
    for (int i = 0; i < kRows; ++i) {
        leftSum3[i] = left.sum3[i];
        leftNew[i] = left.old[i];
    }

    MoveList m;
    size_t moves = 0;
    for (int32_t x = 1; x <= W - 2; ++x, q += stride) {
        ReadRows<kCur>(q + stride, right);

        // Propagation and damping; lower[i] is the new height below row i.
        int32_t h[kRows], lower[kRows + 1];
        lower[0] = q[-2 + kNext];  // row y0 - 1: already new, or a border row
        for (int i = 0; i < kRows; ++i) {
            const int32_t sum = WrapAdd(WrapAdd(leftSum3[i], right.sum3[i]), mid.sum2[i]);
            const int32_t v1 = WrapSub(DivPow2<2>(sum), mid.old[i]);
            h[i] = v1 - DivPow2<5>(v1);
            lower[i + 1] = h[i];
        }
        for (int i = 0; i < kRows; ++i) q[2 * i + kNext] = h[i];
        if constexpr (!kFrame) {
            for (int i = 0; i < kRows; ++i) leftSum3[i] = mid.sum3[i];
            mid = right;
            continue;
        }

        // Slopes: left and lower neighbours new, right and upper ones older.
        int32_t from[kRows], moved[kRows];
        for (int i = 0; i < kRows; ++i) {
            const int32_t ox = DivPow2<4>(WrapSub(leftNew[i], right.old[i]));
            const int32_t oy = DivPow2<4>(WrapSub(lower[i], mid.oldUp[i]));
            moved[i] = (ox != 0) & (oy != 0);
            const int32_t tx = std::min(std::max(x + ox, 0), W - 1);
            const int32_t ty = std::min(std::max(y0 + i + oy, 0), H - 1);
            from[i] = ty * v.srcPitch + tx;
        }
        // Appended without branches: every lane is written, only the moved
        // ones are kept.
        for (int i = 0; i < kRows; ++i) {
            m.from[moves] = from[i];
            m.to[moves] = (y0 + i) * v.outPitch + x;
            moves += static_cast<size_t>(moved[i]);
        }
        if (moves > kMovesCapacity) CopyMoves(m, moves, v.src, v.out);

        for (int i = 0; i < kRows; ++i) {
            leftSum3[i] = mid.sum3[i];
            leftNew[i] = h[i];
        }
        mid = right;
    }
    if constexpr (kFrame) CopyMoves(m, moves, v.src, v.out);
}

}  // namespace

const KernelSweep kSweepPortable{{SweepBands<kRows, StepBand<0>>, SweepBands<kRows, StepBand<1>>},
                                 kRows,
                                 {SweepBands<kRows, StepBand<0, false>, StepHeightsScalar, false>,
                                  SweepBands<kRows, StepBand<1, false>, StepHeightsScalar, false>},
                                 WaterRows};

void StepPortable(RippleState& s) { RunStep(s, kSweepPortable); }

}  // namespace ondel::kernels
