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
//
// At water scale 1 the field's cells are the pixels: W and H count both. At
// scale 2 and up W and H count pixels and fieldW and fieldH the field's
// cells; FieldOf gives the view of the field alone, whose W and H are its
// cells, for the sweep of its heights.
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
    int32_t scale = 1;
    int32_t fieldW = 0, fieldH = 0;
    WaterLight light;
};

// The field of a view at water scale 2 and up, without a frame.
inline StepView FieldOf(const StepView& v) {
    StepView f = v;
    f.W = v.fieldW;
    f.H = v.fieldH;
    f.src = nullptr;
    f.out = nullptr;
    return f;
}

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

// Water at its own resolution, scale s of 2 and up. The step first makes
// the field's interior heights new (NewHeight, in any order: it reads only
// the current page), then every pixel from the new page alone.
//
// Pixel p of a row lies (2p + 1 - s) / 2s cells from the centre of the
// first cell: between cells i0 and i1 = i0 + 1, nearer i1 by w 32nds,
// rounded; before the first centre it is on the first cell, past the last
// on the last one (w = 0). Cell (i, j) has the slopes
//   SX = h(i - 1, j) - h(i + 1, j),  SY = h(i, j - 1) - h(i, j + 1),
// its neighbours past the field's edge taken at the edge. The slopes of
// pixel (x, y), NX and NY, are the four cells' slopes around it, each
// weighted by (32 - wx or wx) * (32 - wy or wy), summed in 32-bit
// arithmetic that wraps (so that any order of the sums gives them). Its
// offsets are s * NX / 2^14 and s * NY / 2^14, the product wrapping too,
// truncated toward zero: the design's slope / 16, times s, so that the
// refraction grows with the rings. The pixel shows the source pixel at its
// place plus the offsets, clamped to the picture. Every pixel of the frame
// is written.
inline constexpr int kWeightBits = 5;
inline constexpr uint32_t kWeightOne = 1u << kWeightBits;
inline constexpr int kOffsetBits = 4 + 2 * kWeightBits;

// Where pixel p of `cells` cells at scale s lies: between i0 and i1, with
// weight w of i1 in 32nds.
struct Place {
    int32_t i0, i1;
    uint32_t w;
};

inline Place PlaceOf(int32_t p, int32_t scale, int32_t cells) {
    const int32_t twice = std::max(2 * p + 1 - scale, 0);  // in 2s-ths of a cell
    const int32_t i0 = twice / (2 * scale), r = twice % (2 * scale);
    if (i0 >= cells - 1) return {cells - 1, cells - 1, 0};
    return {i0, i0 + 1, static_cast<uint32_t>((32 * r + scale) / (2 * scale))};
}

// The new height of cell (i, j), whose neighbours past the field's edge
// are taken at the edge.
inline uint32_t NewAt(const StepView& v, int32_t i, int32_t j) {
    i = std::clamp(i, 0, v.fieldW - 1);
    j = std::clamp(j, 0, v.fieldH - 1);
    return static_cast<uint32_t>(v.heights[i * v.stride + 2 * j + v.next]);
}

// A pixel's offset from its slope N at scale s: s * N / 2^14, truncated
// toward zero.
inline int32_t OffsetOf(uint32_t n, int32_t scale) {
    return static_cast<int32_t>(static_cast<uint32_t>(scale) * n) / (1 << kOffsetBits);
}

// The light on the water: each colour byte of a pixel changes by the
// surface's tilt toward a light up and to the left, NY - NX (slopes up
// and to the left face it), 1 of 255 for each 2^kLightBits, at most
// kMaxLight either way, the byte clamped to 0 .. 255. The slopes are the
// field's, not times s: the light is as strong at every scale.
inline constexpr int kLightBits = kOffsetBits - 3;
inline constexpr int32_t kMaxLight = 48;

inline int32_t LightOf(uint32_t nx, uint32_t ny) {
    return std::clamp(static_cast<int32_t>(ny - nx) / (1 << kLightBits), -kMaxLight, kMaxLight);
}

// `pixel` with `light` added to each byte but `colorless`, each clamped to
// 0 .. 255: a saturating add of |light| to the bytes, done on the bytes'
// complements for a negative light, all four bytes at once in 32 bits, so
// that a row of them vectorises.
inline int32_t Lit(int32_t pixel, int32_t light, int32_t colorless) {
    const uint32_t flip = light < 0 ? 0xFFFFFFFFu : 0;  // subtracting x is adding x to the complement
    const uint32_t a = static_cast<uint32_t>(pixel) ^ flip;
    const uint32_t b = static_cast<uint32_t>(light < 0 ? -light : light) * 0x01010101u &
                       ~(0xFFu << (8 * static_cast<uint32_t>(colorless)));
    const uint32_t low = (a & 0x7F7F7F7Fu) + (b & 0x7F7F7F7Fu);  // each byte's low 7 bits, no carry out
    const uint32_t sum = low ^ ((a ^ b) & 0x80808080u);
    const uint32_t carry = ((a & b) | ((a | b) & low)) & 0x80808080u;  // bytes that passed 255
    const uint32_t saturated = sum | ((carry >> 7) * 0xFFu);
    return static_cast<int32_t>(saturated ^ flip);
}

// Cell rows whose slopes a water pass makes at once (step_water.h).
inline constexpr int32_t kSlabRows = 8;

// The entries a water pass over rows of W pixels and fieldW cells works in:
// two rows of pixels, and 2 * kSlabRows + 2 rows of cells with one to spare
// at either end.
constexpr size_t WaterRowsSize(int32_t W, int32_t fieldW) {
    return 2 * static_cast<size_t>(W) + (2 * kSlabRows + 2) * (static_cast<size_t>(fieldW) + 2);
}

// The interior cells of rows [y0, y1), column by column as the reference
// walks them: heights and displaced pixels. Rows below y0 must already be
// done and rows from y1 up not yet; the frame rows must already hold their
// source pixels.
void StepRowsScalar(const StepView& v, int32_t y0, int32_t y1);

// The same for the heights alone, without a frame: the sweep of the field at
// water scale 2 and up, whose pixels come after (WaterRows).
void StepHeightsScalar(const StepView& v, int32_t y0, int32_t y1);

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
//
// Without a frame (kFrame false) the same sweep steps the heights alone.
using BandStep = void (*)(const StepView&, int32_t y0, int32_t y1);
template <int kRows, BandStep whole, BandStep rest = StepRowsScalar, bool kFrame = true>
void SweepBands(const StepView& v, int32_t y0, int32_t y1) {
    for (; y1 - y0 >= kRows; y0 += kRows) {
        if constexpr (kFrame) CopyBandRows(v, y0, y0 + kRows);
        whole(v, y0, y0 + kRows);
    }
    if (y0 < y1) {
        if constexpr (kFrame) CopyBandRows(v, y0, y1);
        rest(v, y0, y1);
    }
}

// The pixel rows [y0, y1) of a frame at water scale 2 and up, from the
// field's new page; `rows` is room for WaterRowsSize(W, fieldW) entries.
using WaterPass = void (*)(const StepView&, int32_t y0, int32_t y1, int32_t* rows);

// A kernel's sweep of the interior rows [y0, y1), in one version for each
// current page, and the rows its bands hold: a sweep over a multiple of
// `rows` takes whole bands only. At water scale 2 and up the kernel sweeps
// the field's heights alone and then makes the frame with its water pass.
struct KernelSweep {
    BandStep fromPage[2];
    int32_t rows;
    BandStep heightsFromPage[2];
    WaterPass water;
    void operator()(const StepView& v, int32_t y0, int32_t y1) const { fromPage[v.cur](v, y0, y1); }
    void Heights(const StepView& field, int32_t y0, int32_t y1) const { heightsFromPage[field.cur](field, y0, y1); }
};

// The step at water scale 2 and up, the pages already chosen: the field's
// interior heights, then every pixel row.
inline void StepWater(const StepView& v, const KernelSweep& sweep, int32_t* rows) {
    const StepView field = FieldOf(v);
    if (field.W >= 3 && field.H >= 3) sweep.Heights(field, 1, field.H - 1);
    sweep.water(v, 0, v.H, rows);
}

// A whole step around a kernel's sweep of the interior, the pages already
// chosen; without interior cells only the copy is left.
inline void RunStep(RippleState& s, const StepView& v, const KernelSweep& sweep) {
    if (v.scale > 1) {
        StepWater(v, sweep, s.WaterRows.data());
    } else if (v.W < 3 || v.H < 3) {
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
