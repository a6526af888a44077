// The frame step with AVX-512 (F, BW, DQ, VL). Built for the baseline like
// every other file; only the functions here carry the AVX-512 target, and
// StepKernels() offers them only where the processor has it.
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

#define ONDEL_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))
#define ONDEL_AVX512_INLINE ONDEL_AVX512 __attribute__((always_inline)) inline

namespace ondel::kernels {
namespace {

// a / 2^k truncated toward zero: negative values get 2^k - 1 added before
// the arithmetic shift.
template <int k>
ONDEL_AVX512_INLINE __m512i DivPow2(__m512i a) {
    return _mm512_srai_epi32(_mm512_add_epi32(a, _mm512_srli_epi32(_mm512_srai_epi32(a, 31), 32 - k)), k);
}

// vshufps splits the two pages of sixteen interleaved cells in one in-lane
// step, which costs far less than a cross-lane permute, and leaves the rows
// in this order: lane L holds row kRowOfLane[L]. Lane-wise arithmetic does
// not care; only the shift by one row and the row numbers do.
constexpr int kRowOfLane[16] = {0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15};

constexpr int LaneOfRow(int row) {
    for (int l = 0; l < 16; ++l) {
        if (kRowOfLane[l] == row) return l;
    }
    return -1;
}

// Page p of the sixteen cells whose entries are in lo and hi.
template <int p>
ONDEL_AVX512_INLINE __m512i Page(__m512i lo, __m512i hi) {
    constexpr int imm = p ? _MM_SHUFFLE(3, 1, 3, 1) : _MM_SHUFFLE(2, 0, 2, 0);
    return _mm512_castps_si512(_mm512_shuffle_ps(_mm512_castsi512_ps(lo), _mm512_castsi512_ps(hi), imm));
}

// In the last band, which may have fewer than sixteen rows, loads and stores
// are masked to its rows so as not to reach into the next column or past
// the end of the buffer.
template <bool kPartial>
ONDEL_AVX512_INLINE __m512i Load(const int32_t* p, __mmask16 m) {
    if constexpr (kPartial) {
        return _mm512_maskz_loadu_epi32(m, p);
    } else {
        return _mm512_loadu_si512(p);
    }
}

// What the sweep keeps of the sixteen rows y0 .. y0+15 of a column.
struct Rows {
    __m512i sum3;   // cur(y-1) + cur(y) + cur(y+1)
    __m512i sum2;   // cur(y-1) + cur(y+1)
    __m512i old;    // next(y), as read
    __m512i oldUp;  // next(y+1), as read
};

// p points at the page-0 entry of row y0; lo and hi mask the entries of the
// band's rows in each vector of two.
template <int kCur, bool kPartial>
ONDEL_AVX512_INLINE Rows LoadRows(const int32_t* p, __mmask16 lo, __mmask16 hi) {
    const __m512i b0 = Load<kPartial>(p - 2, lo), b1 = Load<kPartial>(p + 14, hi);
    const __m512i m0 = Load<kPartial>(p, lo), m1 = Load<kPartial>(p + 16, hi);
    const __m512i a0 = Load<kPartial>(p + 2, lo), a1 = Load<kPartial>(p + 18, hi);
    Rows r;
    r.sum2 = _mm512_add_epi32(Page<kCur>(b0, b1), Page<kCur>(a0, a1));
    r.sum3 = _mm512_add_epi32(r.sum2, Page<kCur>(m0, m1));
    r.old = Page<1 - kCur>(m0, m1);
    r.oldUp = Page<1 - kCur>(a0, a1);
    return r;
}

struct Band {
    int32_t y0;         // first row
    int32_t count;      // rows in the band, 1 .. 16
    __m512i rows;       // row of each lane
    __m512i rowStarts;  // row * W
    __mmask16 lo, hi;   // entries of the band's rows in the low and high vector of two
    __m512i shift;      // lane of row r <- lane of row r-1; row 0 <- entry `next` of the second vector
};

// What one column of the sweep hands to the next.
struct Carry {
    __m512i leftSum3;  // sum3 of the column to the left
    __m512i leftNew;   // new heights of the column to the left
    Rows mid;          // the column about to be rewritten
    __m512i ox, oy;    // offsets of the column to the left, not yet applied
};

// Displaced pixels are listed rather than moved at once: per vector, a
// gather and a scatter cost more than the scalar copies of its displaced
// pixels. Two columns, two whole vectors, are listed between checks.
static_assert(2 * 16 <= kMovesSlack);

struct Frame {
    const int32_t* src;
    int32_t* out;
    __m512i maxX, maxY, width;
};

// Lists the displaced pixels of column x: those whose offsets are both
// non-zero, taken from the clamped source position.
ONDEL_AVX512_INLINE void ListMoves(__m512i ox, __m512i oy, __m512i x, const Band& b, const Frame& f, MoveList& m,
                                   size_t& moves) {
    const __m512i zero = _mm512_setzero_si512();
    const __mmask16 moved = _mm512_mask_test_epi32_mask(_mm512_test_epi32_mask(ox, ox), oy, oy);
    const __m512i tx = _mm512_min_epi32(_mm512_max_epi32(_mm512_add_epi32(x, ox), zero), f.maxX);
    const __m512i ty = _mm512_min_epi32(_mm512_max_epi32(_mm512_add_epi32(b.rows, oy), zero), f.maxY);
    const __m512i source = _mm512_add_epi32(_mm512_mullo_epi32(ty, f.width), tx);
    _mm512_storeu_si512(m.from + moves, _mm512_maskz_compress_epi32(moved, source));
    _mm512_storeu_si512(m.to + moves, _mm512_maskz_compress_epi32(moved, _mm512_add_epi32(b.rowStarts, x)));
    moves += static_cast<unsigned>(__builtin_popcount(moved));
}

// Steps column x, whose page-0 entry of row y0 is at q, and hands on to n.
template <int kCur, bool kPartial>
ONDEL_AVX512_INLINE void StepColumn(const Carry& c, Carry& n, int32_t* q, size_t stride, __m512i x,
                                    const Band& b, const Frame& f, MoveList& m, size_t& moves) {
    constexpr __mmask16 nextLanes = kCur == 0 ? 0xAAAA : 0x5555;  // entries 2i + next
    const __mmask16 lo = b.lo, hi = b.hi;
    {
        // The rows of the column sixteen to the right; computed as an
        // integer, since that column may lie past the end of the buffer.
        const uintptr_t ahead = reinterpret_cast<uintptr_t>(q - 2) + 16 * sizeof(int32_t) * stride;
        _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(ahead + 64), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(ahead + 143), _MM_HINT_T0);
    }
    // All that is read from this column is read before it is rewritten.
    const __m512i midLo = Load<kPartial>(q, lo), midHi = Load<kPartial>(q + 16, hi);
    const __m512i below = Load<kPartial>(q - 2, lo);
    const Rows right = LoadRows<kCur, kPartial>(q + stride, lo, hi);

    // Propagation and damping, sixteen rows at once.
    const __m512i sum = _mm512_add_epi32(_mm512_add_epi32(c.leftSum3, right.sum3), c.mid.sum2);
    __m512i h = _mm512_sub_epi32(DivPow2<2>(sum), c.mid.old);
    h = _mm512_sub_epi32(h, DivPow2<5>(h));
    if constexpr (kPartial) {
        _mm512_mask_storeu_epi32(q, nextLanes & lo, _mm512_unpacklo_epi32(h, h));
        _mm512_mask_storeu_epi32(q + 16, nextLanes & hi, _mm512_unpackhi_epi32(h, h));
    } else {
        _mm512_storeu_si512(q, _mm512_mask_unpacklo_epi32(midLo, nextLanes, h, h));
        _mm512_storeu_si512(q + 16, _mm512_mask_unpackhi_epi32(midHi, nextLanes, h, h));
    }

    // The left column's displaced pixels are listed now, a column late, so
    // that their long chain of dependent steps overlaps this column's work.
    ListMoves(c.ox, c.oy, _mm512_sub_epi32(x, _mm512_set1_epi32(1)), b, f, m, moves);

    // Slopes: left and lower neighbours new, right and upper ones older.
    // Lanes past the rows of a partial band load zeros on every side, so
    // their ox is 0 and they never move.
    const __m512i lowerNew = _mm512_permutex2var_epi32(h, b.shift, below);
    n.ox = DivPow2<4>(_mm512_sub_epi32(c.leftNew, right.old));
    n.oy = DivPow2<4>(_mm512_sub_epi32(lowerNew, c.mid.oldUp));

    n.leftSum3 = c.mid.sum3;
    n.leftNew = h;
    n.mid = right;
}

template <int kCur, bool kPartial>
ONDEL_AVX512 void StepBand(const StepView& v, const Band& b) {
    const size_t stride = static_cast<size_t>(v.stride);
    const Frame f{v.src, v.out, _mm512_set1_epi32(v.W - 1), _mm512_set1_epi32(v.H - 1), _mm512_set1_epi32(v.W)};
    const __m512i one = _mm512_set1_epi32(1);

    // Column 0 is a border column: its next page is never rewritten.
    int32_t* q = v.heights + stride + 2 * static_cast<size_t>(b.y0);
    Carry even, odd;
    const Rows left = LoadRows<kCur, kPartial>(q - stride, b.lo, b.hi);
    even.leftSum3 = left.sum3;
    even.leftNew = left.old;
    even.mid = LoadRows<kCur, kPartial>(q, b.lo, b.hi);
    even.ox = even.oy = _mm512_setzero_si512();  // column 0 moves nothing

    MoveList m;
    size_t moves = 0;
    __m512i x = one;
    int32_t col = 1;
    // Two columns a round, so that the carried vectors swap names instead of
    // being copied.
    for (; col < v.W - 2; col += 2) {
        StepColumn<kCur, kPartial>(even, odd, q, stride, x, b, f, m, moves);
        x = _mm512_add_epi32(x, one);
        q += stride;
        StepColumn<kCur, kPartial>(odd, even, q, stride, x, b, f, m, moves);
        x = _mm512_add_epi32(x, one);
        q += stride;
        if (moves > kMovesCapacity) CopyMoves(m, moves, f.src, f.out);
    }
    if (col == v.W - 2) {
        StepColumn<kCur, kPartial>(even, odd, q, stride, x, b, f, m, moves);
        x = _mm512_add_epi32(x, one);
        even = odd;
    }
    ListMoves(even.ox, even.oy, _mm512_sub_epi32(x, one), b, f, m, moves);
    CopyMoves(m, moves, f.src, f.out);
}

template <int kCur>
ONDEL_AVX512 void StepInterior(const StepView& v) {
    alignas(64) int32_t rowOfLane[16], shift[16];
    for (int l = 0; l < 16; ++l) {
        rowOfLane[l] = kRowOfLane[l];
        // Row 0 takes the next page of the row below the band: entry `next`
        // of the entries loaded from two before the band.
        shift[l] = kRowOfLane[l] == 0 ? 16 + (1 - kCur) : LaneOfRow(kRowOfLane[l] - 1);
    }
    const __m512i lanes = _mm512_load_si512(rowOfLane);

    const int32_t end = v.H - 1;  // one past the top interior row
    for (int32_t y0 = 1; y0 < end; y0 += 16) {
        Band b;
        b.y0 = y0;
        b.count = end - y0 < 16 ? end - y0 : 16;
        b.rows = _mm512_add_epi32(lanes, _mm512_set1_epi32(y0));
        b.rowStarts = _mm512_mullo_epi32(b.rows, _mm512_set1_epi32(v.W));
        const int32_t entries = 2 * b.count;
        b.lo = static_cast<__mmask16>(entries >= 16 ? 0xFFFF : (1u << entries) - 1);
        b.hi = static_cast<__mmask16>(entries >= 32 ? 0xFFFF : entries <= 16 ? 0 : (1u << (entries - 16)) - 1);
        b.shift = _mm512_load_si512(shift);

        CopyBandRows(v, y0, y0 + b.count);
        if (b.count == 16) {
            StepBand<kCur, false>(v, b);
        } else {
            StepBand<kCur, true>(v, b);
        }
    }
}

}  // namespace

void StepAvx512(RippleState& s) { RunStep(s, StepInterior<0>, StepInterior<1>); }

}  // namespace ondel::kernels

#endif  // __x86_64__
