// The pixel pass of water at scale 2 and up (step_kernels.h says what it
// computes), written once as plain loops over rows. Each kernel's file
// includes this header in its target region, as step_simd.h, so that the
// compiler vectorises the loops for that target; the anonymous namespace
// gives each file a copy of its own.
//
// The slopes are summed in another order than the reference's, which the
// 32-bit wrapping arithmetic allows. For each pixel row: first between the
// slopes of the two cell rows around it, cell by cell (a "tall" row); then
// along the row, pixel by pixel. Pixel s * i + k of a row lies between the
// same two cells of the tall row, i - 1 and i or i and i + 1, with the same
// weight, for every i: so each of the s phases k is a plain loop over the
// cells, which the compiler vectorises once s is a constant (2, 3 and 4
// here). The tall row repeats its first and last cells one past either
// end, which puts the pixels before the first cell's centre and past the
// last one's on those cells.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "step_kernels.h"

namespace ondel::kernels {
namespace {

// a / 2^k truncated toward zero, spelled out as shifts so that it vectorises.
template <int k>
inline int32_t DivPow2Trunc(int32_t a) {
    return (a + ((a >> 31) & ((1 << k) - 1))) >> k;
}

// The parts of a water pass's room (WaterRowsSize entries). Rows of cells
// have room for one cell past either end.
struct WaterRoom {
    WaterRoom(int32_t* rows, int32_t W, int32_t fieldW) : cells(static_cast<size_t>(fieldW) + 2) {
        const auto w = static_cast<size_t>(W);
        source = rows;
        light = rows + w;
        slab = reinterpret_cast<uint32_t*>(rows + 2 * w) + 1;
        tallX = slab + 2 * kSlabRows * cells;
        tallY = tallX + cells;
    }
    // The slopes of slab row r.
    uint32_t* SlopeX(int32_t r) const { return slab + 2 * static_cast<size_t>(r) * cells; }
    uint32_t* SlopeY(int32_t r) const { return SlopeX(r) + cells; }

    size_t cells;
    int32_t* source;  // each pixel's source index
    int32_t* light;   // and its light
    uint32_t* slab;   // the slopes of a few cell rows
    uint32_t* tallX;  // between two of them, at a pixel row
    uint32_t* tallY;
};

static_assert(WaterRowsSize(1, 1) == 2 * 1 + (2 * kSlabRows + 2) * (1 + 2), "the room of WaterRoom");

// The slopes of cell rows [j0, j0 + count) of the new page, count up to
// kSlabRows, into the slab: each column's heights are read once for all of
// them. The columns lie a column stride apart, a cache line or two each, so
// that reading one row at a time would fetch every line again for each row.
inline void CellSlopes(const StepView& v, int32_t j0, int32_t count, const WaterRoom& room) {
    const int32_t cells = v.fieldW, top = v.fieldH - 1;
    const int32_t* column = v.heights + v.next;
    for (int32_t i = 0; i < cells; ++i, column += v.stride) {
        // Fetch the columns ahead, which the hardware cannot follow; computed
        // as an integer, since that column may lie past the end of the buffer.
        __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(column + 2 * j0) +
                                                         sizeof(int32_t) * 4 * static_cast<uintptr_t>(v.stride)));
        for (int32_t r = 0; r < count; ++r) {
            const int32_t j = j0 + r;
            // The heights of the row, for now in the X slopes' room.
            room.SlopeX(r)[i] = static_cast<uint32_t>(column[2 * j]);
            room.SlopeY(r)[i] = static_cast<uint32_t>(column[2 * std::max(j - 1, 0)]) -
                                static_cast<uint32_t>(column[2 * std::min(j + 1, top)]);
        }
    }
    for (int32_t r = 0; r < count; ++r) {
        // Across, from a copy of the row's heights (in the tall row's room,
        // free until the slab is made) with its first and last repeated.
        uint32_t* __restrict slope = room.SlopeX(r);
        uint32_t* __restrict h = room.tallX;
        for (int32_t i = 0; i < cells; ++i) h[i] = slope[i];
        h[-1] = h[0];
        h[cells] = h[cells - 1];
        for (int32_t i = 0; i < cells; ++i) slope[i] = h[i - 1] - h[i + 1];
    }
}

// The tall rows of a pixel row from slab rows low and high, the high one
// weighted wy, each cell repeated one past either end.
inline void TallRows(const WaterRoom& room, int32_t cells, int32_t low, int32_t high, uint32_t wy) {
    for (int n = 0; n < 2; ++n) {
        const uint32_t* __restrict lo = n == 0 ? room.SlopeX(low) : room.SlopeY(low);
        const uint32_t* __restrict hi = n == 0 ? room.SlopeX(high) : room.SlopeY(high);
        uint32_t* __restrict tall = n == 0 ? room.tallX : room.tallY;
        for (int32_t i = 0; i < cells; ++i) tall[i] = (lo[i] << kWeightBits) + wy * (hi[i] - lo[i]);
        tall[-1] = tall[0];
        tall[cells] = tall[cells - 1];
    }
}

// Where the pixels of phase k lie: pixel s * i + k between tall cells
// i + before and i + before + 1, the second weighted w.
struct Phase {
    int32_t before;
    uint32_t w;
};

constexpr Phase PhaseOf(int32_t k, int32_t scale) {
    const int32_t twice = 2 * k + 1 - scale;  // in 2s-ths of a cell from cell i's centre
    const int32_t r = twice < 0 ? twice + 2 * scale : twice;
    return {twice < 0 ? -1 : 0, static_cast<uint32_t>((32 * r + scale) / (2 * scale))};
}

// What a pixel row needs, in locals of its own: stores into the rows'
// room could otherwise alias the view's fields, which would keep them in
// memory.
struct Along {
    const uint32_t* __restrict tallX;
    const uint32_t* __restrict tallY;
    int32_t* __restrict source;
    int32_t* __restrict light;
    int32_t y, maxX, maxY, srcPitch;
};

// Pixel s * i + k of the row: its source index and light, from the tall rows.
template <bool kLight>
inline void PixelAt(const Along& a, int32_t scale, int32_t i, int32_t k, Phase p) {
    const uint32_t* lowX = a.tallX + i + p.before;
    const uint32_t* lowY = a.tallY + i + p.before;
    const uint32_t nx = (lowX[0] << kWeightBits) + p.w * (lowX[1] - lowX[0]);
    const uint32_t ny = (lowY[0] << kWeightBits) + p.w * (lowY[1] - lowY[0]);
    const int32_t x = scale * i + k;
    const auto s = static_cast<uint32_t>(scale);
    const int32_t tx = std::min(std::max(x + DivPow2Trunc<kOffsetBits>(static_cast<int32_t>(s * nx)), 0), a.maxX);
    const int32_t ty = std::min(std::max(a.y + DivPow2Trunc<kOffsetBits>(static_cast<int32_t>(s * ny)), 0), a.maxY);
    a.source[x] = ty * a.srcPitch + tx;
    if constexpr (kLight) {
        a.light[x] = std::min(std::max(DivPow2Trunc<kLightBits>(static_cast<int32_t>(ny - nx)), -kMaxLight), kMaxLight);
    }
}

// The source indices and light of pixel row y along its tall rows, the
// pixels of each cell together. kScale is the water scale where it is a
// constant, 0 where it is v.scale.
template <int32_t kScale, bool kLight>
void AlongRow(const StepView& v, const WaterRoom& room, int32_t y) {
    const Along a{room.tallX, room.tallY, room.source, room.light, y, v.W - 1, v.H - 1, v.srcPitch};
    const int32_t scale = kScale > 0 ? kScale : v.scale;
    const int32_t whole = v.W / scale;  // cells whose every phase is a pixel
    if constexpr (kScale > 0) {
        for (int32_t i = 0; i < whole; ++i) {
#pragma GCC unroll 16
            for (int32_t k = 0; k < kScale; ++k) PixelAt<kLight>(a, kScale, i, k, PhaseOf(k, kScale));
        }
    } else {
        for (int32_t k = 0; k < scale; ++k) {
            const Phase p = PhaseOf(k, scale);
            for (int32_t i = 0; i < whole; ++i) PixelAt<kLight>(a, scale, i, k, p);
        }
    }
    for (int32_t k = 0; whole * scale + k < v.W; ++k) PixelAt<kLight>(a, scale, whole, k, PhaseOf(k, scale));
}

// Pixel row y from its source indices and light. The pixels are gathered
// in place of their indices and then copied into the frame as a block: the
// frame and the source picture are often buffers of their own, each
// starting at the same offset within a memory page, and storing each pixel
// straight into the frame while reading the source a few pixels to its left
// would make each read wait for the store whose address it shares in its
// low 12 bits (the processor's guess that they may be the same).
//
// The source rows are fetched ahead: the pixels of a row come from rows a
// few above and below it, an order the hardware does not foresee, so that
// without it nearly every cache line of the source would be waited for.
template <bool kLight>
void PixelRow(const StepView& v, const WaterRoom& room, int32_t y) {
    const int32_t W = v.W;
    const int32_t* __restrict src = v.src;
    int32_t* __restrict row = room.source;
    const int32_t* ahead = src + static_cast<ptrdiff_t>(std::min(y + 8 + 8 * v.scale, v.H - 1)) * v.srcPitch;
    for (int32_t x = 0; x < W; x += 16) __builtin_prefetch(ahead + x);
#pragma GCC unroll 4
    for (int32_t x = 0; x < W; ++x) row[x] = src[row[x]];
    if constexpr (kLight) {
        const int32_t colorless = v.light.Colorless;
        const int32_t* __restrict light = room.light;
        for (int32_t x = 0; x < W; ++x) row[x] = Lit(row[x], light[x], colorless);
    }
    std::memcpy(v.out + static_cast<ptrdiff_t>(y) * v.outPitch, row, sizeof(int32_t) * static_cast<size_t>(W));
}

template <bool kLight>
void AlongRowAnyScale(const StepView& v, const WaterRoom& room, int32_t y) {
    switch (v.scale) {
        case 2: AlongRow<2, kLight>(v, room, y); break;
        case 3: AlongRow<3, kLight>(v, room, y); break;
        case 4: AlongRow<4, kLight>(v, room, y); break;
        default: AlongRow<0, kLight>(v, room, y); break;
    }
    PixelRow<kLight>(v, room, y);
}

// The pixel rows [y0, y1) of the frame.
void WaterRows(const StepView& v, int32_t y0, int32_t y1, int32_t* rows) {
    const WaterRoom room(rows, v.W, v.fieldW);
    int32_t first = 0, count = 0;  // the cell rows in the slab
    for (int32_t y = y0; y < y1; ++y) {
        const Place p = PlaceOf(y, v.scale, v.fieldH);
        if (count == 0 || p.i0 < first || p.i1 >= first + count) {
            first = p.i0;
            count = std::min(kSlabRows, v.fieldH - first);
            CellSlopes(v, first, count, room);
        }
        TallRows(room, v.fieldW, p.i0 - first, p.i1 - first, p.w);
        if (v.light.On) {
            AlongRowAnyScale<true>(v, room, y);
        } else {
            AlongRowAnyScale<false>(v, room, y);
        }
    }
}

}  // namespace
}  // namespace ondel::kernels
