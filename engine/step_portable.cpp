// The frame step in plain C++ for any processor: the band sweep of the
// vector kernels written as loops over sixteen rows, which the compiler
// turns into whatever vectors the target has.
#include <cstddef>
#include <cstdint>

#include "engine/step_kernels.h"

namespace ondel::kernels {
namespace {

constexpr int kRows = 16;

// Wrapping arithmetic on the 32-bit pattern.
inline uint32_t U(int32_t v) { return static_cast<uint32_t>(v); }
inline int32_t S(uint32_t v) { return static_cast<int32_t>(v); }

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
        const uint32_t down = U(p[2 * i - 2 + kCur]), up = U(p[2 * i + 2 + kCur]);
        r.sum2[i] = S(down + up);
        r.sum3[i] = S(down + up + U(p[2 * i + kCur]));
        r.old[i] = p[2 * i + kNext];
        r.oldUp[i] = p[2 * i + 2 + kNext];
    }
}

// The sixteen rows from y0 of every interior column.
template <int kCur>
void StepBand(const StepView& v, int32_t y0) {
    constexpr int kNext = 1 - kCur;
    const size_t stride = static_cast<size_t>(v.stride);
    const int32_t W = v.W, H = v.H;

    int32_t* q = v.heights + stride + 2 * static_cast<size_t>(y0);  // column 1, row y0
    Rows left, mid, right;
    ReadRows<kCur>(q - stride, left);
    ReadRows<kCur>(q, mid);
    int32_t leftNew[kRows];  // column 0 is a border column: never rewritten
    for (int i = 0; i < kRows; ++i) leftNew[i] = left.old[i];

    for (int32_t x = 1; x <= W - 2; ++x, q += stride) {
        ReadRows<kCur>(q + stride, right);
        const int32_t below = q[-2 + kNext];  // row y0 - 1: already new, or a border row

        int32_t h[kRows];
        for (int i = 0; i < kRows; ++i) {
            const int32_t sum = S(U(left.sum3[i]) + U(right.sum3[i]) + U(mid.sum2[i]));
            const int32_t v1 = S(U(sum / 4) - U(mid.old[i]));
            h[i] = v1 - v1 / 32;
        }
        for (int i = 0; i < kRows; ++i) q[2 * i + kNext] = h[i];

        // Slopes: left and lower neighbours new, right and upper ones older.
        int32_t from[kRows];
        bool moved[kRows];
        for (int i = 0; i < kRows; ++i) {
            const int32_t lowerNew = i == 0 ? below : h[i - 1];
            const int32_t ox = S(U(leftNew[i]) - U(right.old[i])) / 16;
            const int32_t oy = S(U(lowerNew) - U(mid.oldUp[i])) / 16;
            moved[i] = ox != 0 && oy != 0;
            const int32_t tx = x + ox < 0 ? 0 : x + ox > W - 1 ? W - 1 : x + ox;
            const int32_t y = y0 + i;
            const int32_t ty = y + oy < 0 ? 0 : y + oy > H - 1 ? H - 1 : y + oy;
            from[i] = ty * W + tx;
        }
        for (int i = 0; i < kRows; ++i) {
            if (moved[i]) v.out[(y0 + i) * W + x] = v.src[from[i]];
        }

        for (int i = 0; i < kRows; ++i) {
            leftNew[i] = h[i];
            left.sum3[i] = mid.sum3[i];
        }
        mid = right;
    }
}

template <int kCur>
void StepInterior(const StepView& v) {
    const int32_t end = v.H - 1;  // one past the top interior row
    int32_t y0 = 1;
    for (; end - y0 >= kRows; y0 += kRows) {
        CopyRows(v, y0 == 1 ? 0 : y0, y0 + kRows == end ? v.H : y0 + kRows);
        StepBand<kCur>(v, y0);
    }
    if (y0 < end) {
        CopyRows(v, y0 == 1 ? 0 : y0, v.H);
        StepRowsScalar(v, y0, end);
    }
}

}  // namespace

void StepPortable(RippleState& s) {
    const StepView v = BeginStep(s);
    if (v.W < 3 || v.H < 3) {
        CopyRows(v, 0, v.H);
    } else if (v.cur == 0) {
        StepInterior<0>(v);
    } else {
        StepInterior<1>(v);
    }
    EndStep(s);
}

}  // namespace ondel::kernels
