// The frame step with WebAssembly's 128-bit SIMD, for browsers and other
// WebAssembly hosts that have it: the sweep of the x86 kernels with four
// rows per vector and eight vectors a column, so that each column's cache
// lines are read once for 32 rows; the rows above the last whole band go
// four at a time. Built only where the compiler targets simd128; a host
// without it needs a build without (the portable kernel).
#include "step_kernels.h"

#if defined(__wasm_simd128__)

#include <wasm_simd128.h>

#include <cstddef>
#include <cstdint>

#include "step_simd.h"
#include "step_water.h"

namespace ondel::kernels {
namespace {

struct Wasm {
    using V = v128_t;
    static constexpr int kLanes = 4;
    struct Mask {};  // every band here is whole
    ONDEL_SIMD_INLINE static V Add(V a, V b) { return wasm_i32x4_add(a, b); }
    ONDEL_SIMD_INLINE static V Sub(V a, V b) { return wasm_i32x4_sub(a, b); }
    template <int k>
    ONDEL_SIMD_INLINE static V Srai(V a) {
        return wasm_i32x4_shr(a, k);
    }
    template <int k>  // the sign spread by a shift
    ONDEL_SIMD_INLINE static V NegativeBias(V a) {
        return wasm_u32x4_shr(wasm_i32x4_shr(a, 31), 32 - k);
    }
    template <int imm>  // as shufps: two lanes of lo, then two of hi
    ONDEL_SIMD_INLINE static V ShufflePs(V lo, V hi) {
        return wasm_i32x4_shuffle(lo, hi, imm & 3, (imm >> 2) & 3, 4 + ((imm >> 4) & 3), 4 + ((imm >> 6) & 3));
    }
    ONDEL_SIMD_INLINE static V Load(const int32_t* p) { return wasm_v128_load(p); }
    ONDEL_SIMD_INLINE static V Zero() { return wasm_i32x4_splat(0); }
    ONDEL_SIMD_INLINE static V Min(V a, V b) { return wasm_i32x4_min(a, b); }
    ONDEL_SIMD_INLINE static V Max(V a, V b) { return wasm_i32x4_max(a, b); }
    ONDEL_SIMD_INLINE static V Mullo(V a, V b) { return wasm_i32x4_mul(a, b); }
};

using V = v128_t;

// Vectors a column in a whole band: 32 rows, measured under node at
// 1920 x 1080 about a tenth faster than 16 and a third faster than 8.
constexpr int kVectors = 8;
constexpr int kRows = Wasm::kLanes * kVectors;

// WebAssembly has no compress. For each 4-bit mask, the swizzle that packs
// the 32-bit lanes it selects to the front.
struct CompressTable {
    uint8_t bytes[16][16];
};

constexpr CompressTable MakeCompressTable() {
    CompressTable t{};
    for (int m = 0; m < 16; ++m) {
        int n = 0;
        for (int l = 0; l < 4; ++l) {
            if (m & (1 << l)) {
                for (int b = 0; b < 4; ++b) t.bytes[m][4 * n + b] = static_cast<uint8_t>(4 * l + b);
                ++n;
            }
        }
        for (int b = 4 * n; b < 16; ++b) t.bytes[m][b] = 0x80;  // zero: never kept
    }
    return t;
}

alignas(16) constexpr CompressTable kCompress = MakeCompressTable();

// A column's vectors of rows, the lowest first. The loops over them are
// unrolled, so that the vectors stay in the engine's registers: left as
// loops, clang keeps these arrays in the stack in linear memory, and the
// step took about a sixth longer under node.
template <int kVecs>
struct Column {
    V sum3[kVecs];   // cur(y-1) + cur(y) + cur(y+1)
    V sum2[kVecs];   // cur(y-1) + cur(y+1)
    V cur[kVecs];    // cur(y)
    V old[kVecs];    // next(y), as read
    V oldUp[kVecs];  // next(y+1), as read
};

// p points at the page-0 entry of row y0 of a column.
template <int kCur, int kVecs>
ONDEL_SIMD_INLINE void LoadColumn(const int32_t* p, Column<kVecs>& c) {
    constexpr int kNext = 1 - kCur;
    V below = Wasm::Load(p - 2);  // rows y0 - 1 and y0, both pages
#pragma unroll
    for (int j = 0; j < kVecs; ++j, p += 8) {
        const V mid0 = Wasm::Load(p), mid1 = Wasm::Load(p + 4);
        const V above0 = Wasm::Load(p + 2), above1 = Wasm::Load(p + 6);
        const V down = Page<Wasm, kCur>(below, above0), up = Page<Wasm, kCur>(above0, above1);
        c.cur[j] = Page<Wasm, kCur>(mid0, mid1);
        c.sum2[j] = wasm_i32x4_add(down, up);
        c.sum3[j] = wasm_i32x4_add(c.sum2[j], c.cur[j]);
        c.old[j] = Page<Wasm, kNext>(mid0, mid1);
        c.oldUp[j] = Page<Wasm, kNext>(above0, above1);
        below = above1;
    }
}

// Every column lists at most kRows moves and is checked on its own.
static_assert(kRows <= kMovesSlack);

// Lists the displaced pixels of one vector of rows: those whose offsets are
// both non-zero, taken from the clamped source position.
ONDEL_SIMD_INLINE void ListMoves(V ox, V oy, V x, const Band<Wasm>& b, const Frame<Wasm>& f, MoveList& m,
                                 size_t& moves) {
    const V zero = wasm_i32x4_splat(0);
    const V still = wasm_v128_or(wasm_i32x4_eq(ox, zero), wasm_i32x4_eq(oy, zero));
    const uint32_t mask = ~wasm_i32x4_bitmask(still) & 0xFu;
    const V pack = wasm_v128_load(kCompress.bytes[mask]);
    wasm_v128_store(m.from + moves, wasm_i8x16_swizzle(SourceIndex<Wasm>(ox, oy, x, b, f), pack));
    wasm_v128_store(m.to + moves, wasm_i8x16_swizzle(wasm_i32x4_add(b.rowStarts, x), pack));
    moves += static_cast<size_t>(__builtin_popcount(mask));
}

// The rows [y0, y0 + 4 * kVecs) of every interior column; without the frame
// (kFrame false) their heights alone.
template <int kCur, int kVecs, bool kFrame = true>
void StepBand(const StepView& v, int32_t y0, int32_t /* y0 + 4 * kVecs */) {
    constexpr int kNext = 1 - kCur;
    const size_t stride = static_cast<size_t>(v.stride);
    const Frame<Wasm> f{wasm_i32x4_splat(v.W - 1), wasm_i32x4_splat(v.H - 1), wasm_i32x4_splat(v.srcPitch)};
    Band<Wasm> bands[kVecs];
    for (int j = 0; j < kVecs; ++j) {
        const int32_t r = y0 + Wasm::kLanes * j;
        bands[j].rows = wasm_i32x4_make(r, r + 1, r + 2, r + 3);
        bands[j].rowStarts = wasm_i32x4_mul(bands[j].rows, wasm_i32x4_splat(v.outPitch));
    }

    // Column 0 is a border column: its next page is never rewritten.
    int32_t* q = v.heights + stride + 2 * static_cast<size_t>(y0);
    Column<kVecs> left, mid, right;
    LoadColumn<kCur>(q - stride, left);
    LoadColumn<kCur>(q, mid);
    V leftSum3[kVecs], leftNew[kVecs];
    for (int j = 0; j < kVecs; ++j) {
        leftSum3[j] = left.sum3[j];
        leftNew[j] = left.old[j];
    }

    MoveList m;
    size_t moves = 0;
    const V one = wasm_i32x4_splat(1);
    V x = one;
    for (int32_t col = 1; col <= v.W - 2; ++col, q += stride) {
        // All that is read from this column is read before it is rewritten.
        V lower = wasm_i32x4_splat(q[-2 + kNext]);  // row y0 - 1: new, or a border row
        LoadColumn<kCur>(q + stride, right);
#pragma unroll
        for (int j = 0; j < kVecs; ++j) {
            // Propagation and damping, four rows at once.
            const V h = NewHeights<Wasm>(leftSum3[j], right.sum3[j], mid.sum2[j], mid.old[j]);
            int32_t* p = q + 8 * j;
            if constexpr (kNext == 0) {
                wasm_v128_store(p, wasm_i32x4_shuffle(h, mid.cur[j], 0, 4, 1, 5));
                wasm_v128_store(p + 4, wasm_i32x4_shuffle(h, mid.cur[j], 2, 6, 3, 7));
            } else {
                wasm_v128_store(p, wasm_i32x4_shuffle(mid.cur[j], h, 0, 4, 1, 5));
                wasm_v128_store(p + 4, wasm_i32x4_shuffle(mid.cur[j], h, 2, 6, 3, 7));
            }

            if constexpr (kFrame) {
                // Slopes: left and lower neighbours new, right and upper ones older.
                const V lowerNew = wasm_i32x4_shuffle(lower, h, 3, 4, 5, 6);
                const V ox = Offset<Wasm>(leftNew[j], right.old[j]);
                const V oy = Offset<Wasm>(lowerNew, mid.oldUp[j]);
                ListMoves(ox, oy, x, bands[j], f, m, moves);
            }
            lower = h;
            leftSum3[j] = mid.sum3[j];
            leftNew[j] = h;
        }
        if (kFrame && moves > kMovesCapacity) CopyMoves(m, moves, v.src, v.out);
        mid = right;
        x = wasm_i32x4_add(x, one);
    }
    if constexpr (kFrame) CopyMoves(m, moves, v.src, v.out);
}

// The rows [y0, y1) above the last whole band, fewer than kRows: four at a
// time, the last few on their own.
template <int kCur, bool kFrame = true>
void StepRest(const StepView& v, int32_t y0, int32_t y1) {
    for (; y1 - y0 >= Wasm::kLanes; y0 += Wasm::kLanes) StepBand<kCur, 1, kFrame>(v, y0, y0 + Wasm::kLanes);
    if (y0 < y1) {
        if constexpr (kFrame) {
            StepRowsScalar(v, y0, y1);
        } else {
            StepHeightsScalar(v, y0, y1);
        }
    }
}

}  // namespace

const KernelSweep kSweepWasmSimd128{{SweepBands<kRows, StepBand<0, kVectors>, StepRest<0>>,
                                     SweepBands<kRows, StepBand<1, kVectors>, StepRest<1>>},
                                    kRows,
                                    {SweepBands<kRows, StepBand<0, kVectors, false>, StepRest<0, false>, false>,
                                     SweepBands<kRows, StepBand<1, kVectors, false>, StepRest<1, false>, false>},
                                    WaterRows};

void StepWasmSimd128(RippleState& s) { RunStep(s, kSweepWasmSimd128); }

}  // namespace ondel::kernels

#endif  // __wasm_simd128__
