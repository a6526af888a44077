// Internal to the engine: what the frame-step kernels share, and their entry
// points. StepKernels() in step.h is the public face of this.
//
// Every kernel computes the same frame as StepFrameReference. They differ in
// the order they visit cells, which is allowed by this: a cell's new height
// reads only the current page, and its slopes read the next page at its four
// edge neighbours, the left and lower ones after they were rewritten, the
// right and upper ones before. Any order that visits a cell after its left
// and lower neighbours (and so before its right and upper ones) therefore
// gives the same frame as the column-by-column walk. The kernels sweep bands
// of rows from the bottom up and, within a band, the columns from left to
// right, one vector of rows per column at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "ondel/state.h"
#include "wrap.h"

namespace ondel::kernels {

// One frame step as raw buffers, its pages already chosen.
struct StepView {
    int32_t W = 0;
    int32_t H = 0;
    int32_t stride = 0;  // ColStride
    int32_t* heights = nullptr;
    const int32_t* src = nullptr;
    int32_t* out = nullptr;
    int32_t cur = 0;   // page read
    int32_t next = 0;  // page rewritten
};

// Chooses the pages as the step's first action does and returns the view.
StepView BeginStep(RippleState& s);

// Makes the rewritten page the current one, the step's last action.
inline void EndStep(RippleState& s) { s.CurPage = s.NextPage; }

// Copies the source rows [r0, r1) into the frame.
void CopyRows(const StepView& v, int32_t r0, int32_t r1);

// Interior cell (x, y): its new height from the current page, and its pixel
// taken from the source at the slope's offset when both offsets are non-zero.
inline void StepCell(const StepView& v, int32_t x, int32_t y) {
    const int32_t stride = v.stride;
    const int32_t i = x * stride + 2 * y;  // cell (x, y), page 0
    const int32_t* c = v.heights + i + v.cur;
    int32_t sum = WrapAdd(c[stride + 2], c[stride - 2]);  // all eight neighbours
    sum = WrapAdd(sum, c[-stride - 2]);
    sum = WrapAdd(sum, c[-stride + 2]);
    sum = WrapAdd(sum, c[-2]);
    sum = WrapAdd(sum, c[2]);
    sum = WrapAdd(sum, c[stride]);
    sum = WrapAdd(sum, c[-stride]);

    int32_t* n = v.heights + i + v.next;
    int32_t h = WrapSub(sum / 4, *n);  // integer division truncates toward zero
    h -= h / 32;                       // damping; cannot overflow: |h / 32| < |h|
    *n = h;

    // Left and lower neighbours are already new; right and upper still old.
    const int32_t ox = WrapSub(n[-stride], n[stride]) / 16;
    const int32_t oy = WrapSub(n[-2], n[2]) / 16;
    if (ox == 0 || oy == 0) return;
    const int32_t tx = std::clamp(x + ox, 0, v.W - 1);
    const int32_t ty = std::clamp(y + oy, 0, v.H - 1);
    v.out[y * v.W + x] = v.src[ty * v.W + tx];
}

// The interior cells of rows [y0, y1), column by column as the reference
// walks them: heights and displaced pixels. Rows below y0 must already be
// done and rows from y1 up not yet; the frame rows must already hold their
// source pixels.
void StepRowsScalar(const StepView& v, int32_t y0, int32_t y1);

// Displaced pixels, collected as (source, frame) index pairs during a band
// and copied in batches. A band flushes once more than kMovesCapacity are
// listed, checking after each column, so the lists hold one column beyond it.
inline constexpr size_t kMovesCapacity = 1024;

template <int kColumnRows>
struct MoveList {
    int32_t from[kMovesCapacity + kColumnRows];
    int32_t to[kMovesCapacity + kColumnRows];
};

// The count is kept apart from the lists: stores into them could alias it.
template <int kColumnRows>
inline void CopyMoves(const MoveList<kColumnRows>& m, size_t& count, const int32_t* src, int32_t* out) {
#pragma GCC unroll 4
    for (size_t i = 0; i < count; ++i) out[m.to[i]] = src[m.from[i]];
    count = 0;
}

// Sweeps the interior in bands of kRows rows from the bottom up, each band
// by `band` after its frame rows got their source pixels; rows above the
// last whole band go the scalar way.
template <int kRows, void (*band)(const StepView&, int32_t y0)>
void SweepBands(const StepView& v) {
    const int32_t end = v.H - 1;  // one past the top interior row
    int32_t y0 = 1;
    for (; end - y0 >= kRows; y0 += kRows) {
        CopyRows(v, y0 == 1 ? 0 : y0, y0 + kRows == end ? v.H : y0 + kRows);
        band(v, y0);
    }
    if (y0 < end) {
        CopyRows(v, y0 == 1 ? 0 : y0, v.H);
        StepRowsScalar(v, y0, end);
    }
}

// A whole step around a kernel's sweep of the interior, which comes in one
// version for each current page; without interior cells only the copy is left.
using Sweep = void (*)(const StepView&);
inline void RunStep(RippleState& s, Sweep fromPage0, Sweep fromPage1) {
    const StepView v = BeginStep(s);
    if (v.W < 3 || v.H < 3) {
        CopyRows(v, 0, v.H);
    } else {
        (v.cur == 0 ? fromPage0 : fromPage1)(v);
    }
    EndStep(s);
}

void StepPortable(RippleState& s);

#if defined(__x86_64__)
void StepSse2(RippleState& s);
void StepAvx2(RippleState& s);
void StepAvx512(RippleState& s);
#endif

}  // namespace ondel::kernels
