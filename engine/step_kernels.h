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

#include "ondel/frame.h"
#include "ondel/state.h"
#include "wrap.h"

namespace ondel::kernels {

// One frame step as raw buffers, its pages already chosen. Pixel (x, y),
// row 0 at the bottom, is src[y * srcPitch + x] and out[y * outPitch + x]:
// the pitches are W for the state's own buffers, and negative for frames
// held top row first, whose row 0 lies last in memory.
struct StepView {
    int32_t W = 0;
    int32_t H = 0;
    int32_t stride = 0;  // ColStride
    int32_t* heights = nullptr;
    const int32_t* src = nullptr;
    int32_t* out = nullptr;
    int32_t srcPitch = 0;
    int32_t outPitch = 0;
    int32_t cur = 0;   // page read
    int32_t next = 0;  // page rewritten
};

// Chooses the pages as the step's first action does and returns the view of
// the state's own pixel buffers.
StepView BeginStep(RippleState& s);

// The same over outside frames, checked first (see StepFrame in step.h):
// throws std::invalid_argument, the state unchanged, for frames it cannot
// step over.
StepView BeginStep(RippleState& s, const ConstFrameView& source, const FrameView& frame);

// Makes the rewritten page the current one, the step's last action.
inline void EndStep(RippleState& s) { s.CurPage = s.NextPage; }

// Copies the source rows [r0, r1) into the frame.
void CopyRows(const StepView& v, int32_t r0, int32_t r1);

// The new height of interior cell (x, y): the sum of its eight neighbours on
// the current page divided by 4, minus its older height, then damped.
inline int32_t NewHeight(const StepView& v, int32_t x, int32_t y) {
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

    const int32_t h = WrapSub(sum / 4, v.heights[i + v.next]);  // integer division truncates toward zero
    return h - h / 32;                                            // damping; cannot overflow: |h / 32| < |h|
}

// Interior cell (x, y), given the next-page heights of the cells below and
// above it, the lower one already new and the upper one still old: its new
// height, and its pixel taken from the source at the slope's offset when
// both offsets are non-zero.
inline void StepCellBetween(const StepView& v, int32_t x, int32_t y, int32_t below, int32_t above) {
    const int32_t stride = v.stride;
    int32_t* n = v.heights + x * stride + 2 * y + v.next;
    *n = NewHeight(v, x, y);

    // Left neighbour new, right one still old.
    const int32_t ox = WrapSub(n[-stride], n[stride]) / 16;
    const int32_t oy = WrapSub(below, above) / 16;
    if (ox == 0 || oy == 0) return;
    const int32_t tx = std::clamp(x + ox, 0, v.W - 1);
    const int32_t ty = std::clamp(y + oy, 0, v.H - 1);
    v.out[y * v.outPitch + x] = v.src[ty * v.srcPitch + tx];
}

// Interior cell (x, y) with its lower and upper neighbours in Heights.
inline void StepCell(const StepView& v, int32_t x, int32_t y) {
    const int32_t* n = v.heights + x * v.stride + 2 * y + v.next;
    StepCellBetween(v, x, y, n[-2], n[2]);
}

// The interior cells of rows [y0, y1), column by column as the reference
// walks them: heights and displaced pixels. Rows below y0 must already be
// done and rows from y1 up not yet; the frame rows must already hold their
// source pixels.
void StepRowsScalar(const StepView& v, int32_t y0, int32_t y1);

// Displaced pixels, collected as (source, frame) index pairs during a band
// and copied in batches. A kernel flushes the lists once they hold more than
// kMovesCapacity, but checks only every column or two and writes whole
// vectors of lanes from the count, so the lists have kMovesSlack entries to
// spare: room for all a kernel lists between two checks. Each kernel asserts
// that its own need fits.
inline constexpr size_t kMovesCapacity = 1024;
inline constexpr size_t kMovesSlack = 32;

struct MoveList {
    alignas(64) int32_t from[kMovesCapacity + kMovesSlack];  // aligned as the widest vector
    alignas(64) int32_t to[kMovesCapacity + kMovesSlack];
};

// The count is kept apart from the lists: stores into them could alias it,
// which would keep it in memory.
inline void CopyMoves(const MoveList& m, size_t& count, const int32_t* src, int32_t* out) {
#pragma GCC unroll 4
    for (size_t i = 0; i < count; ++i) out[m.to[i]] = src[m.from[i]];
    count = 0;
}

// Gives the frame rows of the band [y0, y1) their source pixels: the bottom
// band also row 0 and the top band also row H-1, the border rows no band
// steps.
inline void CopyBandRows(const StepView& v, int32_t y0, int32_t y1) {
    CopyRows(v, y0 == 1 ? 0 : y0, y1 == v.H - 1 ? v.H : y1);
}

// Sweeps the interior rows [y0, y1) in bands of kRows rows from the bottom
// up: `whole` steps the bands of kRows rows, `rest` the fewer rows left above
// the last whole band. Each band's frame rows get their source pixels just
// before the band writes its displaced pixels over them, so that they are
// still in the cache. Row y0 - 1 must already be done and row y1 not yet.
//
// A sweep reads Heights only in rows y0 - 1 .. y1 and writes them only in
// rows y0 .. y1 - 1 (both pages, the current one unchanged), and writes the
// frame only in its own rows (and row 0 or row H - 1 when it borders them):
// so several threads may sweep row ranges two or more rows apart at once.
using BandStep = void (*)(const StepView&, int32_t y0, int32_t y1);
template <int kRows, BandStep whole, BandStep rest = StepRowsScalar>
void SweepBands(const StepView& v, int32_t y0, int32_t y1) {
    for (; y1 - y0 >= kRows; y0 += kRows) {
        CopyBandRows(v, y0, y0 + kRows);
        whole(v, y0, y0 + kRows);
    }
    if (y0 < y1) {
        CopyBandRows(v, y0, y1);
        rest(v, y0, y1);
    }
}

// A kernel's sweep of the interior rows [y0, y1), in one version for each
// current page, and the rows its bands hold: a sweep over a multiple of
// `rows` takes whole bands only.
struct KernelSweep {
    BandStep fromPage[2];
    int32_t rows;
    void operator()(const StepView& v, int32_t y0, int32_t y1) const { fromPage[v.cur](v, y0, y1); }
};

// A whole step around a kernel's sweep of the interior, the pages already
// chosen; without interior cells only the copy is left.
inline void RunStep(RippleState& s, const StepView& v, const KernelSweep& sweep) {
    if (v.W < 3 || v.H < 3) {
        CopyRows(v, 0, v.H);
    } else {
        sweep(v, 1, v.H - 1);
    }
    EndStep(s);
}

inline void RunStep(RippleState& s, const KernelSweep& sweep) { RunStep(s, BeginStep(s), sweep); }

// Row y of the interior stepped on its own, column by column, its frame row
// included. `below` and `above`, where given, stand in for the next page of
// rows y - 1 (already new) and y + 1 (still old), column x at index x; else
// those rows are read from Heights. Of rows y - 1 and y + 1 it reads in
// Heights only the current page and the next page of those not given, and
// it writes only the next page of row y.
void StepRow(const StepView& v, int32_t y, const int32_t* below, const int32_t* above);

// The new heights that row y of the interior will take, into out[x] for the
// interior columns x, without writing them. Reads only the current page of
// rows y - 1 .. y + 1 and the next page of row y.
void NewRowHeights(const StepView& v, int32_t y, int32_t* out);

// The next page of row y as it is now, into out[x] for the interior columns x.
void SaveNextRow(const StepView& v, int32_t y, int32_t* out);

// The sweep inside a kernel of StepKernels(), known by its step; null for
// any other function.
const KernelSweep* SweepOf(void (*step)(RippleState&));

// The sweeps of the kernels in StepKernels(), and the whole steps made of them.
extern const KernelSweep kSweepScalar;
extern const KernelSweep kSweepPortable;
void StepPortable(RippleState& s);

#if defined(__x86_64__)
extern const KernelSweep kSweepSse2;
extern const KernelSweep kSweepAvx2;
extern const KernelSweep kSweepAvx512;
void StepSse2(RippleState& s);
void StepAvx2(RippleState& s);
void StepAvx512(RippleState& s);
#endif

#if defined(__wasm_simd128__)
extern const KernelSweep kSweepWasmSimd128;
void StepWasmSimd128(RippleState& s);
#endif

}  // namespace ondel::kernels
