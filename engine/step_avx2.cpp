// The frame step with AVX2: the sweep of the AVX-512 kernel with eight rows
// of a column per vector. Built for the baseline like every other file; only
// the functions here carry the AVX2 target, and StepKernels() offers them
// only where the processor has it.
#include "step_kernels.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#define ONDEL_AVX2 __attribute__((target("avx2")))
#define ONDEL_AVX2_INLINE ONDEL_AVX2 __attribute__((always_inline)) inline

namespace ondel::kernels {
namespace {

// a / 2^k truncated toward zero: negative values get 2^k - 1 added before
// the arithmetic shift. The sign comes from a compare, which is cheaper
// than a shift.
template <int k>
ONDEL_AVX2_INLINE __m256i DivPow2(__m256i a) {
    const __m256i bias = _mm256_and_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), a), _mm256_set1_epi32((1 << k) - 1));
    return _mm256_srai_epi32(_mm256_add_epi32(a, bias), k);
}

// vshufps splits the two pages of eight interleaved cells within each
// 128-bit lane and leaves the rows in this order: lane L holds row
// kRowOfLane[L].
constexpr int kRowOfLane[8] = {0, 1, 4, 5, 2, 3, 6, 7};

constexpr int LaneOfRow(int row) {
    for (int l = 0; l < 8; ++l) {
        if (kRowOfLane[l] == row) return l;
    }
    return -1;
}

// For each 8-bit mask, the lanes it selects packed to the front: lane i's
// source is nibble i.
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

// Page p of the eight cells whose entries are in lo and hi.
template <int p>
ONDEL_AVX2_INLINE __m256i Page(__m256i lo, __m256i hi) {
    constexpr int imm = p ? _MM_SHUFFLE(3, 1, 3, 1) : _MM_SHUFFLE(2, 0, 2, 0);
    return _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(lo), _mm256_castsi256_ps(hi), imm));
}

// In the last band, which may have fewer than eight rows, loads and stores
// are masked to its rows so as not to reach into the next column or past
// the end of the buffer.
template <bool kPartial>
ONDEL_AVX2_INLINE __m256i Load(const int32_t* p, __m256i m) {
    if constexpr (kPartial) {
        return _mm256_maskload_epi32(p, m);
    } else {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
}

// What the sweep keeps of the eight rows y0 .. y0+7 of a column.
struct Rows {
    __m256i sum3;   // cur(y-1) + cur(y) + cur(y+1)
    __m256i sum2;   // cur(y-1) + cur(y+1)
    __m256i old;    // next(y), as read
    __m256i oldUp;  // next(y+1), as read
};

// p points at the page-0 entry of row y0; lo and hi mask the entries of the
// band's rows in each vector of two.
template <int kCur, bool kPartial>
ONDEL_AVX2_INLINE Rows LoadRows(const int32_t* p, __m256i lo, __m256i hi) {
    const __m256i b0 = Load<kPartial>(p - 2, lo), b1 = Load<kPartial>(p + 6, hi);
    const __m256i m0 = Load<kPartial>(p, lo), m1 = Load<kPartial>(p + 8, hi);
    const __m256i a0 = Load<kPartial>(p + 2, lo), a1 = Load<kPartial>(p + 10, hi);
    Rows r;
    r.sum2 = _mm256_add_epi32(Page<kCur>(b0, b1), Page<kCur>(a0, a1));
    r.sum3 = _mm256_add_epi32(r.sum2, Page<kCur>(m0, m1));
    r.old = Page<1 - kCur>(m0, m1);
    r.oldUp = Page<1 - kCur>(a0, a1);
    return r;
}

struct Band {
    int32_t y0;         // first row
    int32_t count;      // rows in the band, 1 .. 8
    __m256i rows;       // row of each lane
    __m256i rowStarts;  // row * W
    __m256i lo, hi;     // entries of the band's rows in the low and high vector of two
    __m256i shift;      // lane of row r <- lane of row r - 1
};

// Every column stores a whole vector of eight rows into the move list and is
// checked on its own.
static_assert(8 <= kMovesSlack);

struct Frame {
    __m256i maxX, maxY, width;
};

// Lists the displaced pixels of column x: those whose offsets are both
// non-zero, taken from the clamped source position.
ONDEL_AVX2_INLINE void ListMoves(__m256i ox, __m256i oy, __m256i x, const Band& b, const Frame& f, MoveList& m,
                                 size_t& moves) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i still = _mm256_or_si256(_mm256_cmpeq_epi32(ox, zero), _mm256_cmpeq_epi32(oy, zero));
    const unsigned moved = ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(still))) & 0xFFu;
    const __m256i tx = _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(x, ox), zero), f.maxX);
    const __m256i ty = _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(b.rows, oy), zero), f.maxY);
    const __m256i source = _mm256_add_epi32(_mm256_mullo_epi32(ty, f.width), tx);
    const __m256i pack = _mm256_and_si256(
        _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int32_t>(kCompress.lanes[moved])),
                          _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28)),
        _mm256_set1_epi32(7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(m.from + moves), _mm256_permutevar8x32_epi32(source, pack));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(m.to + moves),
                        _mm256_permutevar8x32_epi32(_mm256_add_epi32(b.rowStarts, x), pack));
    moves += static_cast<unsigned>(__builtin_popcount(moved));
}

template <int kCur, bool kPartial>
ONDEL_AVX2 void StepBand(const StepView& v, const Band& b) {
    constexpr int kNext = 1 - kCur;
    constexpr int nextLanes = kNext ? 0xAA : 0x55;  // entries 2i + next
    const size_t stride = static_cast<size_t>(v.stride);
    const Frame f{_mm256_set1_epi32(v.W - 1), _mm256_set1_epi32(v.H - 1), _mm256_set1_epi32(v.W)};
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i lo = b.lo, hi = b.hi;

    // Column 0 is a border column: its next page is never rewritten.
    int32_t* q = v.heights + stride + 2 * static_cast<size_t>(b.y0);
    const Rows left = LoadRows<kCur, kPartial>(q - stride, lo, hi);
    const Rows first = LoadRows<kCur, kPartial>(q, lo, hi);
    __m256i leftSum3 = left.sum3, leftNew = left.old;
    __m256i midSum3 = first.sum3, midSum2 = first.sum2;

    MoveList m;
    size_t moves = 0;
    // Column 0 moves nothing.
    __m256i prevOx = _mm256_setzero_si256(), prevOy = prevOx;
    __m256i x = one;
    for (int32_t col = 1; col <= v.W - 2; ++col, q += stride) {
        {
            // The rows of the column sixteen to the right; computed as an
            // integer, since that column may lie past the end of the buffer.
            const uintptr_t ahead = reinterpret_cast<uintptr_t>(q - 2) + 16 * sizeof(int32_t) * stride;
            _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(ahead + 79), _MM_HINT_T0);
        }
        // All that is read from this column is read before it is rewritten.
        const __m256i midLo = Load<kPartial>(q, lo), midHi = Load<kPartial>(q + 8, hi);
        const __m256i midOld = Page<kNext>(midLo, midHi);
        const __m256i midOldUp = Page<kNext>(Load<kPartial>(q + 2, lo), Load<kPartial>(q + 10, hi));
        const __m256i below = _mm256_set1_epi32(q[-2 + kNext]);  // row y0 - 1: new, or a border row
        const Rows right = LoadRows<kCur, kPartial>(q + stride, lo, hi);

        // Propagation and damping, eight rows at once.
        const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(leftSum3, right.sum3), midSum2);
        __m256i h = _mm256_sub_epi32(DivPow2<2>(sum), midOld);
        h = _mm256_sub_epi32(h, DivPow2<5>(h));
        const __m256i newLo = _mm256_blend_epi32(midLo, _mm256_unpacklo_epi32(h, h), nextLanes);
        const __m256i newHi = _mm256_blend_epi32(midHi, _mm256_unpackhi_epi32(h, h), nextLanes);
        if constexpr (kPartial) {
            _mm256_maskstore_epi32(q, lo, newLo);
            _mm256_maskstore_epi32(q + 8, hi, newHi);
        } else {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(q), newLo);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + 8), newHi);
        }

        // Slopes: left and lower neighbours new, right and upper ones older.
        constexpr int kRow0 = 1 << LaneOfRow(0);  // a constant, so an immediate even unoptimised
        const __m256i lowerNew = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(h, b.shift), below, kRow0);
        const __m256i ox = DivPow2<4>(_mm256_sub_epi32(leftNew, right.old));
        const __m256i oy = DivPow2<4>(_mm256_sub_epi32(lowerNew, midOldUp));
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
    ListMoves(prevOx, prevOy, _mm256_sub_epi32(x, one), b, f, m, moves);
    CopyMoves(m, moves, v.src, v.out);
}

template <int kCur>
ONDEL_AVX2 void StepInterior(const StepView& v) {
    const __m256i lanes = _mm256_setr_epi32(kRowOfLane[0], kRowOfLane[1], kRowOfLane[2], kRowOfLane[3],
                                            kRowOfLane[4], kRowOfLane[5], kRowOfLane[6], kRowOfLane[7]);
    // Row 0 takes the row below the band, blended in afterwards.
    const __m256i shift = _mm256_setr_epi32(0, LaneOfRow(kRowOfLane[1] - 1), LaneOfRow(kRowOfLane[2] - 1),
                                            LaneOfRow(kRowOfLane[3] - 1), LaneOfRow(kRowOfLane[4] - 1),
                                            LaneOfRow(kRowOfLane[5] - 1), LaneOfRow(kRowOfLane[6] - 1),
                                            LaneOfRow(kRowOfLane[7] - 1));
    const __m256i entries = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);

    const int32_t end = v.H - 1;  // one past the top interior row
    for (int32_t y0 = 1; y0 < end; y0 += 8) {
        Band b;
        b.y0 = y0;
        b.count = end - y0 < 8 ? end - y0 : 8;
        b.rows = _mm256_add_epi32(lanes, _mm256_set1_epi32(y0));
        b.rowStarts = _mm256_mullo_epi32(b.rows, _mm256_set1_epi32(v.W));
        b.lo = _mm256_cmpgt_epi32(_mm256_set1_epi32(2 * b.count), entries);
        b.hi = _mm256_cmpgt_epi32(_mm256_set1_epi32(2 * b.count - 8), entries);
        b.shift = shift;

        CopyBandRows(v, y0, y0 + b.count);
        if (b.count == 8) {
            StepBand<kCur, false>(v, b);
        } else {
            StepBand<kCur, true>(v, b);
        }
    }
}

}  // namespace

void StepAvx2(RippleState& s) { RunStep(s, StepInterior<0>, StepInterior<1>); }

}  // namespace ondel::kernels

#endif  // __x86_64__
