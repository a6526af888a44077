// The frame step with AVX2: the sweep of the AVX-512 kernel with eight rows
// of a column per vector. Built for the baseline like every other file; only
// the code between the target pragmas is compiled for AVX2, and
// StepKernels() offers it only where the processor has it.
#include "step_kernels.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#pragma GCC push_options
#pragma GCC target("avx2")

#include "step_simd.h"
#include "step_water.h"

namespace ondel::kernels {
namespace {

struct Avx2 {
    using V = __m256i;
    using Mask = __m256i;  // all ones in the lanes to load
    static constexpr int kLanes = 8;
    ONDEL_SIMD_INLINE static V Add(V a, V b) { return _mm256_add_epi32(a, b); }
    ONDEL_SIMD_INLINE static V Sub(V a, V b) { return _mm256_sub_epi32(a, b); }
    template <int k>
    ONDEL_SIMD_INLINE static V Srai(V a) {
        return _mm256_srai_epi32(a, k);
    }
    template <int k>  // the sign from a compare, which is cheaper than a shift
    ONDEL_SIMD_INLINE static V NegativeBias(V a) {
        return _mm256_and_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), a), _mm256_set1_epi32((1 << k) - 1));
    }
    template <int imm>
    ONDEL_SIMD_INLINE static V ShufflePs(V lo, V hi) {
        return _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(lo), _mm256_castsi256_ps(hi), imm));
    }
    ONDEL_SIMD_INLINE static V Load(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
    ONDEL_SIMD_INLINE static V MaskLoad(const int32_t* p, Mask m) { return _mm256_maskload_epi32(p, m); }
    ONDEL_SIMD_INLINE static V Zero() { return _mm256_setzero_si256(); }
    ONDEL_SIMD_INLINE static V Min(V a, V b) { return _mm256_min_epi32(a, b); }
    ONDEL_SIMD_INLINE static V Max(V a, V b) { return _mm256_max_epi32(a, b); }
    ONDEL_SIMD_INLINE static V Mullo(V a, V b) { return _mm256_mullo_epi32(a, b); }
};

constexpr int kRows = Avx2::kLanes;

// Lane l holds row kRowOfLane[l] of the band (see Page).
constexpr int kRowOfLane[kRows] = {0, 1, 4, 5, 2, 3, 6, 7};

// The band of rows [y0, y1).
Band<Avx2> MakeBand(const StepView& v, int32_t y0, int32_t y1) {
    const int32_t count = y1 - y0;
    alignas(32) int32_t rowOfLane[kRows], shift[kRows];
    for (int l = 0; l < kRows; ++l) {
        rowOfLane[l] = kRowOfLane[l];
        // Row 0 takes the row below the band, blended in afterwards.
        shift[l] = kRowOfLane[l] == 0 ? 0 : LaneOfRow(kRowOfLane, kRowOfLane[l] - 1);
    }
    const __m256i entries = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    Band<Avx2> b;
    b.rows = _mm256_add_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(rowOfLane)), _mm256_set1_epi32(y0));
    b.rowStarts = _mm256_mullo_epi32(b.rows, _mm256_set1_epi32(v.outPitch));
    b.lo = _mm256_cmpgt_epi32(_mm256_set1_epi32(2 * count), entries);
    b.hi = _mm256_cmpgt_epi32(_mm256_set1_epi32(2 * count - 8), entries);
    b.shift = _mm256_load_si256(reinterpret_cast<const __m256i*>(shift));
    return b;
}

// AVX2 has no compress. For each 8-bit mask, this table packs the lanes it
// selects to the front: lane i's source is nibble i.
struct CompressTable {
    uint32_t lanes[256];
};

constexpr CompressTable MakeCompressTable() {
    CompressTable t{};
    for (uint32_t m = 0; m < 256; ++m) {
        uint32_t packed = 0, n = 0;
        for (uint32_t l = 0; l < 8; ++l) {
            if (m & (1u << l)) packed |= l << (4 * n++);
        }
        t.lanes[m] = packed;
    }
    return t;
}

constexpr CompressTable kCompress = MakeCompressTable();

// Every column stores a whole vector of eight rows into the move list and is
// checked on its own.
static_assert(kRows <= kMovesSlack);

// Lists the displaced pixels of column x: those whose offsets are both
// non-zero, taken from the clamped source position.
ONDEL_SIMD_INLINE void ListMoves(__m256i ox, __m256i oy, __m256i x, const Band<Avx2>& b, const Frame<Avx2>& f,
                                 MoveList& m, size_t& moves) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i still = _mm256_or_si256(_mm256_cmpeq_epi32(ox, zero), _mm256_cmpeq_epi32(oy, zero));
    const unsigned moved = ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(still))) & 0xFFu;
    const __m256i source = SourceIndex<Avx2>(ox, oy, x, b, f);
    const __m256i pack = _mm256_and_si256(
        _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int32_t>(kCompress.lanes[moved])),
                          _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28)),
        _mm256_set1_epi32(7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(m.from + moves), _mm256_permutevar8x32_epi32(source, pack));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(m.to + moves),
                        _mm256_permutevar8x32_epi32(_mm256_add_epi32(b.rowStarts, x), pack));
    moves += static_cast<unsigned>(__builtin_popcount(moved));
}

// The rows [y0, y1) of every interior column: kRows of them, or fewer in a
// partial band; without the frame (kFrame false) their heights alone.
template <int kCur, bool kPartial, bool kFrame = true>
void StepBand(const StepView& v, int32_t y0, int32_t y1) {
    constexpr int kNext = 1 - kCur;
    constexpr int nextLanes = kNext ? 0xAA : 0x55;  // entries 2i + next
    constexpr int row0Lane = 1 << LaneOfRow(kRowOfLane, 0);
    const Band<Avx2> b = MakeBand(v, y0, y1);
    const size_t stride = static_cast<size_t>(v.stride);
    const Frame<Avx2> f{_mm256_set1_epi32(v.W - 1), _mm256_set1_epi32(v.H - 1), _mm256_set1_epi32(v.srcPitch)};
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i lo = b.lo, hi = b.hi;

    // Column 0 is a border column: its next page is never rewritten.
    int32_t* q = v.heights + stride + 2 * static_cast<size_t>(y0);
    const Rows<Avx2> left = LoadRows<Avx2, kCur, kPartial>(q - stride, lo, hi);
    const Rows<Avx2> first = LoadRows<Avx2, kCur, kPartial>(q, lo, hi);
    __m256i leftSum3 = left.sum3, leftNew = left.old;
    __m256i midSum3 = first.sum3, midSum2 = first.sum2;

    MoveList m;
    size_t moves = 0;
    // Column 0 moves nothing.
    __m256i prevOx = _mm256_setzero_si256(), prevOy = prevOx;
    __m256i x = one;
    for (int32_t col = 1; col <= v.W - 2; ++col, q += stride) {
        {
            // What the band will read of the column kPrefetchColumns to the
            // right: rows y0 - 1 .. y0 + 8 on both pages, the 80 bytes from
            // q - 2, by their first and last byte. Computed as an integer,
            // since that column may lie past the end of the buffer.
            const uintptr_t ahead = reinterpret_cast<uintptr_t>(q - 2) + kPrefetchColumns * sizeof(int32_t) * stride;
            _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(ahead + 79), _MM_HINT_T0);
        }
        // All that is read from this column is read before it is rewritten.
        const __m256i midLo = Load<Avx2, kPartial>(q, lo), midHi = Load<Avx2, kPartial>(q + 8, hi);
        const __m256i midOld = Page<Avx2, kNext>(midLo, midHi);
        const __m256i midOldUp =
            Page<Avx2, kNext>(Load<Avx2, kPartial>(q + 2, lo), Load<Avx2, kPartial>(q + 10, hi));
        const __m256i below = _mm256_set1_epi32(q[-2 + kNext]);  // row y0 - 1: new, or a border row
        const Rows<Avx2> right = LoadRows<Avx2, kCur, kPartial>(q + stride, lo, hi);

        // Propagation and damping, eight rows at once.
        const __m256i h = NewHeights<Avx2>(leftSum3, right.sum3, midSum2, midOld);
        const __m256i newLo = _mm256_blend_epi32(midLo, _mm256_unpacklo_epi32(h, h), nextLanes);
        const __m256i newHi = _mm256_blend_epi32(midHi, _mm256_unpackhi_epi32(h, h), nextLanes);
        if constexpr (kPartial) {
            _mm256_maskstore_epi32(q, lo, newLo);
            _mm256_maskstore_epi32(q + 8, hi, newHi);
        } else {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(q), newLo);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + 8), newHi);
        }
        if constexpr (!kFrame) {
            leftSum3 = midSum3;
            midSum3 = right.sum3;
            midSum2 = right.sum2;
            continue;
        }

        // Slopes: left and lower neighbours new, right and upper ones older.
        const __m256i lowerNew = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(h, b.shift), below, row0Lane);
        const __m256i ox = Offset<Avx2>(leftNew, right.old);
        const __m256i oy = Offset<Avx2>(lowerNew, midOldUp);
        // The left column's displaced pixels are listed now, a column late,
        // so that their long chain of dependent steps overlaps this
        // column's work. Lanes past the rows of a partial band load zeros on
        // every side, so their ox is 0 and they never move.
        ListMoves(prevOx, prevOy, _mm256_sub_epi32(x, one), b, f, m, moves);
        prevOx = ox;
        prevOy = oy;
        if (moves > kMovesCapacity) CopyMoves(m, moves, v.src, v.out);

        leftSum3 = midSum3;
        midSum3 = right.sum3;
        midSum2 = right.sum2;
        leftNew = h;
        x = _mm256_add_epi32(x, one);
    }
    if constexpr (kFrame) {
        ListMoves(prevOx, prevOy, _mm256_sub_epi32(x, one), b, f, m, moves);
        CopyMoves(m, moves, v.src, v.out);
    }
}

}  // namespace
}  // namespace ondel::kernels

#pragma GCC pop_options

namespace ondel::kernels {

const KernelSweep kSweepAvx2{{SweepBands<kRows, StepBand<0, false>, StepBand<0, true>>,
                              SweepBands<kRows, StepBand<1, false>, StepBand<1, true>>},
                             kRows,
                             {SweepBands<kRows, StepBand<0, false, false>, StepBand<0, true, false>, false>,
                              SweepBands<kRows, StepBand<1, false, false>, StepBand<1, true, false>, false>},
                             WaterRows};

void StepAvx2(RippleState& s) { RunStep(s, kSweepAvx2); }

}  // namespace ondel::kernels

#endif  // __x86_64__
