// The frame step with SSE2, which every x86-64 processor has: the sweep of
// the wider kernels with four rows of a column per vector. SSE2 has no
// compress, so displaced pixels are appended lane by lane, without branches.
#include "step_kernels.h"

#if defined(__x86_64__)

#include <emmintrin.h>

#include <cstddef>

#include "step_simd.h"  // for the baseline, which has SSE2: no target region
#include "step_water.h"

namespace ondel::kernels {
namespace {

struct Sse2 {
    using V = __m128i;
    static constexpr int kLanes = 4;
    struct Mask {};  // every band here is whole
    ONDEL_SIMD_INLINE static V Add(V a, V b) { return _mm_add_epi32(a, b); }
    ONDEL_SIMD_INLINE static V Sub(V a, V b) { return _mm_sub_epi32(a, b); }
    template <int k>
    ONDEL_SIMD_INLINE static V Srai(V a) {
        return _mm_srai_epi32(a, k);
    }
    template <int k>  // the sign from a compare
    ONDEL_SIMD_INLINE static V NegativeBias(V a) {
        return _mm_and_si128(_mm_cmpgt_epi32(_mm_setzero_si128(), a), _mm_set1_epi32((1 << k) - 1));
    }
    template <int imm>
    ONDEL_SIMD_INLINE static V ShufflePs(V lo, V hi) {
        return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(lo), _mm_castsi128_ps(hi), imm));
    }
    ONDEL_SIMD_INLINE static V Load(const int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
};

// a clamped to 0 .. hi (SSE2 has no 32-bit min and max).
inline __m128i Clamp(__m128i a, __m128i hi) {
    a = _mm_andnot_si128(_mm_cmpgt_epi32(_mm_setzero_si128(), a), a);
    const __m128i above = _mm_cmpgt_epi32(a, hi);
    return _mm_or_si128(_mm_and_si128(above, hi), _mm_andnot_si128(above, a));
}

constexpr int kRows = Sse2::kLanes;

// Every column lists all its rows and is checked on its own.
static_assert(kRows <= kMovesSlack);

// The rows [y0, y0 + kRows) of every interior column; without the frame
// (kFrame false) their heights alone.
template <int kCur, bool kFrame = true>
void StepBand(const StepView& v, int32_t y0, int32_t /* y0 + kRows */) {
    constexpr int kNext = 1 - kCur;
    const size_t stride = static_cast<size_t>(v.stride);
    const int32_t W = v.W;
    const __m128i maxX = _mm_set1_epi32(W - 1), maxY = _mm_set1_epi32(v.H - 1), one = _mm_set1_epi32(1);
    const __m128i rows = _mm_add_epi32(_mm_setr_epi32(0, 1, 2, 3), _mm_set1_epi32(y0));

    // Column 0 is a border column: its next page is never rewritten.
    int32_t* q = v.heights + stride + 2 * static_cast<size_t>(y0);
    const Rows<Sse2> left = LoadRows<Sse2, kCur>(q - stride);
    const Rows<Sse2> first = LoadRows<Sse2, kCur>(q);
    __m128i leftSum3 = left.sum3, leftNew = left.old, midSum3 = first.sum3, midSum2 = first.sum2;

    MoveList m;
    size_t moves = 0;
    __m128i x = one;
    const int32_t outPitch = v.outPitch, srcPitch = v.srcPitch;
    int32_t target = y0 * outPitch + 1;  // frame index of row y0 in the column
    for (int32_t col = 1; col <= W - 2; ++col, q += stride, ++target) {
        // All that is read from this column is read before it is rewritten.
        const __m128i midLo = Sse2::Load(q), midHi = Sse2::Load(q + 4);
        const __m128i midCur = Page<Sse2, kCur>(midLo, midHi), midOld = Page<Sse2, kNext>(midLo, midHi);
        const __m128i midOldUp = Page<Sse2, kNext>(Sse2::Load(q + 2), Sse2::Load(q + 6));
        const int32_t below = q[-2 + kNext];  // row y0 - 1: new, or a border row
        const Rows<Sse2> right = LoadRows<Sse2, kCur>(q + stride);

        // Propagation and damping, four rows at once.
        const __m128i h = NewHeights<Sse2>(leftSum3, right.sum3, midSum2, midOld);
        if constexpr (kNext == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(q), _mm_unpacklo_epi32(h, midCur));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 4), _mm_unpackhi_epi32(h, midCur));
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(q), _mm_unpacklo_epi32(midCur, h));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 4), _mm_unpackhi_epi32(midCur, h));
        }
        if constexpr (!kFrame) {
            leftSum3 = midSum3;
            midSum3 = right.sum3;
            midSum2 = right.sum2;
            continue;
        }

        // Slopes: left and lower neighbours new, right and upper ones older.
        const __m128i lowerNew = _mm_or_si128(_mm_slli_si128(h, 4), _mm_cvtsi32_si128(below));
        const __m128i ox = Offset<Sse2>(leftNew, right.old);
        const __m128i oy = Offset<Sse2>(lowerNew, midOldUp);
        const __m128i zero = _mm_setzero_si128();
        const __m128i still = _mm_or_si128(_mm_cmpeq_epi32(ox, zero), _mm_cmpeq_epi32(oy, zero));
        const unsigned moved = ~static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(still))) & 0xFu;

        alignas(16) int32_t tx[4], ty[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(tx), Clamp(_mm_add_epi32(x, ox), maxX));
        _mm_store_si128(reinterpret_cast<__m128i*>(ty), Clamp(_mm_add_epi32(rows, oy), maxY));
        for (int j = 0; j < 4; ++j) {
            m.from[moves] = ty[j] * srcPitch + tx[j];
            m.to[moves] = target + j * outPitch;
            moves += (moved >> j) & 1u;
        }
        if (moves > kMovesCapacity) CopyMoves(m, moves, v.src, v.out);

        leftSum3 = midSum3;
        midSum3 = right.sum3;
        midSum2 = right.sum2;
        leftNew = h;
        x = _mm_add_epi32(x, one);
    }
    if constexpr (kFrame) CopyMoves(m, moves, v.src, v.out);
}

}  // namespace

const KernelSweep kSweepSse2{{SweepBands<kRows, StepBand<0>>, SweepBands<kRows, StepBand<1>>},
                             kRows,
                             {SweepBands<kRows, StepBand<0, false>, StepHeightsScalar, false>,
                              SweepBands<kRows, StepBand<1, false>, StepHeightsScalar, false>},
                             WaterRows};

void StepSse2(RippleState& s) { RunStep(s, kSweepSse2); }

}  // namespace ondel::kernels

#endif  // __x86_64__
