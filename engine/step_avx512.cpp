// The frame step with AVX-512 (F, BW, DQ, VL). Built for the baseline like
// every other file; only the code between the target pragmas is compiled for
// AVX-512, and StepKernels() offers it only where the processor has it.
//
// The sweep takes bands of sixteen rows from the bottom up and, within a
// band, the columns from left to right, one vector per column (see
// step_kernels.h for why that order gives the reference frame).
#include "step_kernels.h"

#if defined(__x86_64__)

// GCC 12 warns about the deliberately undefined vector inside many AVX-512
// intrinsics (_mm512_undefined_epi32). The warning points into its header,
// so ignoring it around the include is enough.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstddef>
#include <cstdint>

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl")

#include "step_simd.h"
#include "step_water.h"

namespace ondel::kernels {
namespace {

struct Avx512 {
    using V = __m512i;
    using Mask = __mmask16;  // a bit for each lane to load
    static constexpr int kLanes = 16;
    ONDEL_SIMD_INLINE static V Add(V a, V b) { return _mm512_add_epi32(a, b); }
    ONDEL_SIMD_INLINE static V Sub(V a, V b) { return _mm512_sub_epi32(a, b); }
    template <int k>
    ONDEL_SIMD_INLINE static V Srai(V a) {
        return _mm512_srai_epi32(a, k);
    }
    template <int k>  // the sign spread by a shift: compares give a mask here
    ONDEL_SIMD_INLINE static V NegativeBias(V a) {
        return _mm512_srli_epi32(_mm512_srai_epi32(a, 31), 32 - k);
    }
    template <int imm>
    ONDEL_SIMD_INLINE static V ShufflePs(V lo, V hi) {
        return _mm512_castps_si512(_mm512_shuffle_ps(_mm512_castsi512_ps(lo), _mm512_castsi512_ps(hi), imm));
    }
    ONDEL_SIMD_INLINE static V Load(const int32_t* p) { return _mm512_loadu_si512(p); }
    ONDEL_SIMD_INLINE static V MaskLoad(const int32_t* p, Mask m) { return _mm512_maskz_loadu_epi32(m, p); }
    ONDEL_SIMD_INLINE static V Zero() { return _mm512_setzero_si512(); }
    ONDEL_SIMD_INLINE static V Min(V a, V b) { return _mm512_min_epi32(a, b); }
    ONDEL_SIMD_INLINE static V Max(V a, V b) { return _mm512_max_epi32(a, b); }
    ONDEL_SIMD_INLINE static V Mullo(V a, V b) { return _mm512_mullo_epi32(a, b); }
};

constexpr int kRows = Avx512::kLanes;

// Lane l holds row kRowOfLane[l] of the band (see Page).
constexpr int kRowOfLane[kRows] = {0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15};

// The band of rows [y0, y1), stepped from page kCur.
template <int kCur>
Band<Avx512> MakeBand(const StepView& v, int32_t y0, int32_t y1) {
    alignas(64) int32_t rowOfLane[kRows], shift[kRows];
    for (int l = 0; l < kRows; ++l) {
        rowOfLane[l] = kRowOfLane[l];
        // Row 0 takes the next page of the row below the band: entry `next`
        // of the entries loaded from two before the band.
        shift[l] = kRowOfLane[l] == 0 ? kRows + (1 - kCur) : LaneOfRow(kRowOfLane, kRowOfLane[l] - 1);
    }
    Band<Avx512> b;
    b.rows = _mm512_add_epi32(_mm512_load_si512(rowOfLane), _mm512_set1_epi32(y0));
    b.rowStarts = _mm512_mullo_epi32(b.rows, _mm512_set1_epi32(v.outPitch));
    const int32_t entries = 2 * (y1 - y0);
    b.lo = static_cast<__mmask16>(entries >= 16 ? 0xFFFF : (1u << entries) - 1);
    b.hi = static_cast<__mmask16>(entries >= 32 ? 0xFFFF : entries <= 16 ? 0 : (1u << (entries - 16)) - 1);
    b.shift = _mm512_load_si512(shift);
    return b;
}

// What one column of the sweep hands to the next.
struct Carry {
    __m512i leftSum3;  // sum3 of the column to the left
    __m512i leftNew;   // new heights of the column to the left
    Rows<Avx512> mid;  // the column about to be rewritten
    __m512i ox, oy;    // offsets of the column to the left, not yet applied
};

// Displaced pixels are listed rather than moved at once: per vector, a
// gather and a scatter cost more than the scalar copies of its displaced
// pixels. Two columns, two whole vectors, are listed between checks.
static_assert(2 * kRows <= kMovesSlack);

// Lists the displaced pixels of column x: those whose offsets are both
// non-zero, taken from the clamped source position.
ONDEL_SIMD_INLINE void ListMoves(__m512i ox, __m512i oy, __m512i x, const Band<Avx512>& b, const Frame<Avx512>& f,
                                 MoveList& m, size_t& moves) {
    const __mmask16 moved = _mm512_mask_test_epi32_mask(_mm512_test_epi32_mask(ox, ox), oy, oy);
    const __m512i source = SourceIndex<Avx512>(ox, oy, x, b, f);
    _mm512_storeu_si512(m.from + moves, _mm512_maskz_compress_epi32(moved, source));
    _mm512_storeu_si512(m.to + moves, _mm512_maskz_compress_epi32(moved, _mm512_add_epi32(b.rowStarts, x)));
    moves += static_cast<unsigned>(__builtin_popcount(moved));
}

// Steps column x, whose page-0 entry of row y0 is at q, and hands on to n;
// without the frame (kFrame false) its heights alone.
template <int kCur, bool kPartial, bool kFrame>
ONDEL_SIMD_INLINE void StepColumn(const Carry& c, Carry& n, int32_t* q, size_t stride, __m512i x,
                                  const Band<Avx512>& b, const Frame<Avx512>& f, MoveList& m, size_t& moves) {
    constexpr __mmask16 nextLanes = kCur == 0 ? 0xAAAA : 0x5555;  // entries 2i + next
    const __mmask16 lo = b.lo, hi = b.hi;
    {
        // What the band will read of the column kPrefetchColumns to the
        // right: rows y0 - 1 .. y0 + 16 on both pages, the 144 bytes from
        // q - 2, by their first byte, the next line's and the last byte.
        // Computed as an integer, since that column may lie past the end of
        // the buffer.
        const uintptr_t ahead = reinterpret_cast<uintptr_t>(q - 2) + kPrefetchColumns * sizeof(int32_t) * stride;
        _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(ahead + 64), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(ahead + 143), _MM_HINT_T0);
    }
    // All that is read from this column is read before it is rewritten.
    const __m512i midLo = Load<Avx512, kPartial>(q, lo), midHi = Load<Avx512, kPartial>(q + 16, hi);
    const __m512i below = Load<Avx512, kPartial>(q - 2, lo);
    const Rows<Avx512> right = LoadRows<Avx512, kCur, kPartial>(q + stride, lo, hi);

    // Propagation and damping, sixteen rows at once.
    const __m512i h = NewHeights<Avx512>(c.leftSum3, right.sum3, c.mid.sum2, c.mid.old);
    if constexpr (kPartial) {
        _mm512_mask_storeu_epi32(q, nextLanes & lo, _mm512_unpacklo_epi32(h, h));
        _mm512_mask_storeu_epi32(q + 16, nextLanes & hi, _mm512_unpackhi_epi32(h, h));
    } else {
        _mm512_storeu_si512(q, _mm512_mask_unpacklo_epi32(midLo, nextLanes, h, h));
        _mm512_storeu_si512(q + 16, _mm512_mask_unpackhi_epi32(midHi, nextLanes, h, h));
    }

    if constexpr (kFrame) {
        // The left column's displaced pixels are listed now, a column late, so
        // that their long chain of dependent steps overlaps this column's work.
        ListMoves(c.ox, c.oy, _mm512_sub_epi32(x, _mm512_set1_epi32(1)), b, f, m, moves);

        // Slopes: left and lower neighbours new, right and upper ones older.
        // Lanes past the rows of a partial band load zeros on every side, so
        // their ox is 0 and they never move.
        const __m512i lowerNew = _mm512_permutex2var_epi32(h, b.shift, below);
        n.ox = Offset<Avx512>(c.leftNew, right.old);
        n.oy = Offset<Avx512>(lowerNew, c.mid.oldUp);
    }

    n.leftSum3 = c.mid.sum3;
    n.leftNew = h;
    n.mid = right;
}

// The rows [y0, y1) of every interior column: kRows of them, or fewer in a
// partial band; without the frame (kFrame false) their heights alone.
template <int kCur, bool kPartial, bool kFrame = true>
void StepBand(const StepView& v, int32_t y0, int32_t y1) {
    const Band<Avx512> b = MakeBand<kCur>(v, y0, y1);
    const size_t stride = static_cast<size_t>(v.stride);
    const Frame<Avx512> f{_mm512_set1_epi32(v.W - 1), _mm512_set1_epi32(v.H - 1), _mm512_set1_epi32(v.srcPitch)};
    const __m512i one = _mm512_set1_epi32(1);

    // Column 0 is a border column: its next page is never rewritten.
    int32_t* q = v.heights + stride + 2 * static_cast<size_t>(y0);
    Carry even, odd;
    const Rows<Avx512> left = LoadRows<Avx512, kCur, kPartial>(q - stride, b.lo, b.hi);
    even.leftSum3 = left.sum3;
    even.leftNew = left.old;
    even.mid = LoadRows<Avx512, kCur, kPartial>(q, b.lo, b.hi);
    even.ox = even.oy = _mm512_setzero_si512();  // column 0 moves nothing

    MoveList m;
    size_t moves = 0;
    __m512i x = one;
    int32_t col = 1;
    // Two columns a round, so that the carried vectors swap names instead of
    // being copied.
    for (; col < v.W - 2; col += 2) {
        StepColumn<kCur, kPartial, kFrame>(even, odd, q, stride, x, b, f, m, moves);
        x = _mm512_add_epi32(x, one);
        q += stride;
        StepColumn<kCur, kPartial, kFrame>(odd, even, q, stride, x, b, f, m, moves);
        x = _mm512_add_epi32(x, one);
        q += stride;
        if (kFrame && moves > kMovesCapacity) CopyMoves(m, moves, v.src, v.out);
    }
    if (col == v.W - 2) {
        StepColumn<kCur, kPartial, kFrame>(even, odd, q, stride, x, b, f, m, moves);
        x = _mm512_add_epi32(x, one);
        even = odd;
    }
    if constexpr (kFrame) {
        ListMoves(even.ox, even.oy, _mm512_sub_epi32(x, one), b, f, m, moves);
        CopyMoves(m, moves, v.src, v.out);
    }
}

}  // namespace
}  // namespace ondel::kernels

#pragma GCC pop_options

namespace ondel::kernels {

const KernelSweep kSweepAvx512{{SweepBands<kRows, StepBand<0, false>, StepBand<0, true>>,
                                SweepBands<kRows, StepBand<1, false>, StepBand<1, true>>},
                               kRows,
                               {SweepBands<kRows, StepBand<0, false, false>, StepBand<0, true, false>, false>,
                                SweepBands<kRows, StepBand<1, false, false>, StepBand<1, true, false>, false>},
                               WaterRows};

void StepAvx512(RippleState& s) { RunStep(s, kSweepAvx512); }

}  // namespace ondel::kernels

#endif  // __x86_64__
