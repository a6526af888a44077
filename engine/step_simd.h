// What the SSE2, AVX2, AVX-512 and WebAssembly kernels share, written once
// over a struct that describes the target. Each kernel file includes this header inside
// its target region (`#pragma GCC target`), so that every function here is
// compiled for that target; the anonymous namespace gives each file a copy
// of its own.
//
// What stays in the kernel files is what differs per target: the
// instructions in T, the band's masks and the shift of the new heights by
// one row, the stores, how displaced pixels are packed into the move list
// (SSE2 lane by lane, AVX2 through a table, AVX-512 with its compress), and
// the column loop (AVX-512 takes two columns a round).
#pragma once

#include <cstddef>
#include <cstdint>

#define ONDEL_SIMD_INLINE __attribute__((always_inline)) inline

namespace ondel::kernels {
namespace {

// Each kernel describes its target as a struct T with the vector type and the
// few instructions used below:
//   V                        the vector of 32-bit lanes, kLanes of them
//   Mask                     which lanes a partial band loads
//   Add, Sub, Srai<k>        lane-wise 32-bit arithmetic
//   NegativeBias<k>(a)       2^k - 1 in the lanes where a is negative, else 0
//   ShufflePs<imm>(lo, hi)   shufps on the 32-bit lanes of two vectors
//   Load(p), MaskLoad(p, m)  unaligned loads, all lanes or those in m
//   Zero, Min, Max, Mullo    for the source positions (AVX2 and AVX-512)

// shufps's immediate: result lanes 3, 2, 1, 0 from lanes d, c (of the
// second vector) and b, a (of the first), as _MM_SHUFFLE(d, c, b, a).
constexpr int ShuffleLanes(int d, int c, int b, int a) { return d << 6 | c << 4 | b << 2 | a; }

// How many columns ahead a band prefetches the entries it will read. The
// columns of a band lie a column stride apart, too far apart for the
// hardware prefetcher to follow; this many columns give a line the time to
// arrive from memory.
inline constexpr size_t kPrefetchColumns = 16;

// a / 2^k truncated toward zero: negative values get 2^k - 1 added before
// the arithmetic shift.
template <class T, int k>
ONDEL_SIMD_INLINE typename T::V DivPow2(typename T::V a) {
    return T::template Srai<k>(T::Add(a, T::template NegativeBias<k>(a)));
}

// Page p of the cells whose entries are in lo and hi. shufps splits the two
// pages of the interleaved cells in one step, but only within each 128-bit
// block: block i of the result holds two rows from block i of lo, then two
// from block i of hi. With more than one block the rows come out of order
// (lane l holds row kRowOfLane[l] in each kernel); lane-wise arithmetic
// does not care, only the shift by one row and the row numbers do.
template <class T, int p>
ONDEL_SIMD_INLINE typename T::V Page(typename T::V lo, typename T::V hi) {
    return T::template ShufflePs<p ? ShuffleLanes(3, 1, 3, 1) : ShuffleLanes(2, 0, 2, 0)>(lo, hi);
}

// The lane of `row` in a band whose lane l holds row rowOfLane[l].
template <size_t kLanes>
constexpr int LaneOfRow(const int (&rowOfLane)[kLanes], int row) {
    for (size_t l = 0; l < kLanes; ++l) {
        if (rowOfLane[l] == row) return static_cast<int>(l);
    }
    return -1;
}

// In the last band, which may have fewer rows than a vector has lanes, loads
// are masked to its rows so as not to reach into the next column or past the
// end of the buffer.
template <class T, bool kPartial>
ONDEL_SIMD_INLINE typename T::V Load(const int32_t* p, typename T::Mask m) {
    if constexpr (kPartial) {
        return T::MaskLoad(p, m);
    } else {
        return T::Load(p);
    }
}

// What a sweep keeps of the rows y0 .. y0 + kLanes - 1 of a column.
template <class T>
struct Rows {
    typename T::V sum3;   // cur(y-1) + cur(y) + cur(y+1)
    typename T::V sum2;   // cur(y-1) + cur(y+1)
    typename T::V old;    // next(y), as read
    typename T::V oldUp;  // next(y+1), as read
};

// p points at the page-0 entry of row y0; lo and hi mask the entries of a
// partial band's rows in each vector of two.
template <class T, int kCur, bool kPartial = false>
ONDEL_SIMD_INLINE Rows<T> LoadRows(const int32_t* p, typename T::Mask lo = {}, typename T::Mask hi = {}) {
    using V = typename T::V;
    constexpr int n = T::kLanes;
    const V b0 = Load<T, kPartial>(p - 2, lo), b1 = Load<T, kPartial>(p - 2 + n, hi);
    const V m0 = Load<T, kPartial>(p, lo), m1 = Load<T, kPartial>(p + n, hi);
    const V a0 = Load<T, kPartial>(p + 2, lo), a1 = Load<T, kPartial>(p + 2 + n, hi);
    Rows<T> r;
    r.sum2 = T::Add(Page<T, kCur>(b0, b1), Page<T, kCur>(a0, a1));
    r.sum3 = T::Add(r.sum2, Page<T, kCur>(m0, m1));
    r.old = Page<T, 1 - kCur>(m0, m1);
    r.oldUp = Page<T, 1 - kCur>(a0, a1);
    return r;
}

// Propagation and damping: the new heights of a column's rows from the
// three-row sums of the columns left and right, the two-row sum of its own
// and its older heights.
template <class T>
ONDEL_SIMD_INLINE typename T::V NewHeights(typename T::V leftSum3, typename T::V rightSum3, typename T::V midSum2,
                                           typename T::V old) {
    const typename T::V h = T::Sub(DivPow2<T, 2>(T::Add(T::Add(leftSum3, rightSum3), midSum2)), old);
    return T::Sub(h, DivPow2<T, 5>(h));
}

// The offset a slope gives: (a - b) / 16.
template <class T>
ONDEL_SIMD_INLINE typename T::V Offset(typename T::V a, typename T::V b) {
    return DivPow2<T, 4>(T::Sub(a, b));
}

// A band of rows in the AVX2 and AVX-512 kernels, which step the rows above
// the last whole band with masked loads and stores.
template <class T>
struct Band {
    typename T::V rows;       // row of each lane
    typename T::V rowStarts;  // row * outPitch: where the row starts in the frame
    typename T::Mask lo, hi;  // entries of the band's rows in the low and high vector of two
    typename T::V shift;      // lane of row r <- lane of row r - 1
};

// The picture's last column and row, and the source's row pitch, in every
// lane.
template <class T>
struct Frame {
    typename T::V maxX, maxY, srcPitch;
};

// Where the pixel of each lane of column x is taken from: the source index
// at the offsets, the position clamped to the picture.
template <class T>
ONDEL_SIMD_INLINE typename T::V SourceIndex(typename T::V ox, typename T::V oy, typename T::V x, const Band<T>& b,
                                            const Frame<T>& f) {
    using V = typename T::V;
    const V tx = T::Min(T::Max(T::Add(x, ox), T::Zero()), f.maxX);
    const V ty = T::Min(T::Max(T::Add(b.rows, oy), T::Zero()), f.maxY);
    return T::Add(T::Mullo(ty, f.srcPitch), tx);
}

}  // namespace
}  // namespace ondel::kernels
