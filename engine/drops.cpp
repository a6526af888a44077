#include "ondel/drops.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "wrap.h"

namespace ondel {
namespace {

// The size factor s of InitDrops: the largest radius is max(4, 4 * s).
int32_t SizeFactor(int32_t W, int32_t H) { return RoundToLong((W + H) * 0.0015); }

// The stamp's value in the ring of whole-number distance d from the centre,
// for each d from 0 to `last` (at most the radius): half a cosine from
// +Amplitude at the centre to -Amplitude at the rim. Small discs keep it on
// the stack; only discs far wider than the window's allocate.
class RingValues {
public:
    RingValues(const DropSpec& drop, int32_t last) {
        if (last >= kOnStack) heap_.resize(static_cast<size_t>(last) + 1);
        values_ = last >= kOnStack ? heap_.data() : stack_;
        const double step = 3.1415926 / drop.Radius;  // radius 0 leaves only the centre, at d = 0
        for (int32_t d = 0; d <= last; ++d) {
            const double c = d == 0 ? 1.0 : std::cos(d * step);
            values_[d] = RoundToLong(c * drop.Amplitude);
        }
    }
    int32_t operator[](int64_t d) const { return values_[d]; }

private:
    static constexpr int32_t kOnStack = 64;
    int32_t stack_[kOnStack];
    std::vector<int32_t> heap_;
    int32_t* values_;
};

// The whole number nearest to the square root of n >= 0, as rounding the
// root would give it: k = floor(sqrt(n)) rounds up to k + 1 exactly when
// sqrt(n) >= k + 1/2, that is n > k^2 + k (a root of a whole number never
// ends in exactly one half). The floating root floors correctly for every n
// below 2^52, far beyond any disc the engine can hold.
inline int64_t NearestRoot(int64_t n) {
    const auto k = static_cast<int64_t>(std::sqrt(static_cast<double>(n)));
    return n > k * k + k ? k + 1 : k;
}

// Visits the cells of the drop's disc that lie inside the image, handing
// `meet` each cell on page CurPage, whether it is a border cell, and the
// half-cosine value the stamp gives it. A cell belongs to the disc when its
// distance, rounded to a whole number d, is at most the radius: when
// dx^2 + dy^2 <= R^2 + R.
template <typename Meet>
void ForEachDiscCell(RippleState& s, const DropSpec& drop, Meet meet) {
    const int32_t R = drop.Radius;
    if (R < 0) return;
    const int64_t W = s.FieldWidth;
    const int64_t H = s.FieldHeight;
    const int64_t X = drop.X;
    const int64_t Y = drop.Y;

    // Every cell of the square is visited at most once, so clipping the ranges
    // to the image up front gives the same cells as skipping them one by one.
    const int64_t dx0 = std::max<int64_t>(-R, -X), dx1 = std::min<int64_t>(R, W - 1 - X);
    const int64_t dy0 = std::max<int64_t>(-R, -Y), dy1 = std::min<int64_t>(R, H - 1 - Y);
    if (dx0 > dx1 || dy0 > dy1) return;
    const int64_t inDisc = int64_t{R} * R + R;
    // The rings the clipped square reaches, however wide the disc.
    const int64_t farthest = std::max(dx0 * dx0, dx1 * dx1) + std::max(dy0 * dy0, dy1 * dy1);
    const RingValues rings(drop, static_cast<int32_t>(std::min<int64_t>(R, NearestRoot(farthest))));
    int32_t* page = s.Heights.data() + s.CurPage;
    for (int64_t dx = dx0; dx <= dx1; ++dx) {
        const int64_t x = X + dx;
        int32_t* column = page + x * s.ColStride;
        const bool borderColumn = x == 0 || x == W - 1;
        for (int64_t dy = dy0; dy <= dy1; ++dy) {
            const int64_t n = dx * dx + dy * dy;
            if (n > inDisc) continue;
            const int64_t y = Y + dy;
            meet(column[2 * y], borderColumn || y == 0 || y == H - 1, rings[NearestRoot(n)]);
        }
    }
}

}  // namespace

int32_t MaxDropRadius(int32_t W, int32_t H) { return std::max(4 * SizeFactor(W, H), 4); }

int32_t MaxBurstDrops(int32_t W, int32_t H) { return RoundToLong((H + W) * 0.005); }

int64_t MaxBurstCells(int32_t W, int32_t H) {
    const int64_t side = 2 * int64_t{MaxDropRadius(W, H)} + 1;
    return int64_t{MaxBurstDrops(W, H)} * std::min<int64_t>(side, W) * std::min<int64_t>(side, H);
}

void InitDrops(RippleState& s, RandomSource& rng) {
    const int32_t size = SizeFactor(s.FieldWidth, s.FieldHeight);
    for (DropSpec& d : s.Drops) {
        const double u1 = rng.RandomUnit();
        const double u2 = rng.RandomUnit();
        const double u3 = rng.RandomUnit();
        const double u4 = rng.RandomUnit();
        d.X = RoundToLong(u1 * s.FieldWidth);
        d.Y = RoundToLong(u2 * s.FieldHeight);
        d.Amplitude = RoundToLong(u3 * 400);  // drawn before the radius, stored after it
        d.Radius = std::max(RoundToLong(u4 * 4 * size), 4);
    }
}

void ApplyDrop(RippleState& s, const DropSpec& drop) {
    ForEachDiscCell(s, drop, [](int32_t& h, bool, int32_t value) { h = value; });
}

void ApplyDrop(RippleState& s, const DropSpec& drop, DropRule rule) {
    // While every radius is 4 the design's stamp stays bounded and is kept.
    if (rule == DropRule::Design || SizeFactor(s.FieldWidth, s.FieldHeight) <= 1) {
        ApplyDrop(s, drop);
        return;
    }
    // Border cells are never damped by the step: a sum would pile up there.
    ForEachDiscCell(s, drop, [](int32_t& h, bool border, int32_t value) { h = border ? value : WrapAdd(h, value); });
}

void ApplyDropAt(RippleState& s, const DropSpec& drop, int32_t X, int32_t Y, DropRule rule) {
    ApplyDrop(s, {X, Y, drop.Radius, drop.Amplitude}, rule);
}

void DropBurst(RippleState& s, RandomSource& rng) { DropBurst(s, rng, DropRule::Design); }

void DropBurst(RippleState& s, RandomSource& rng, DropRule rule) {
    const int32_t k = MaxBurstDrops(s.FieldWidth, s.FieldHeight);
    const int32_t count = RoundToLong(static_cast<double>(rng.RandomUnit()) * k);
    for (int32_t n = 0; n < count; ++n) {
        const int32_t j = RoundToLong(static_cast<double>(rng.RandomUnit()) * 99);
        ApplyDrop(s, s.Drops[static_cast<size_t>(j)], rule);
    }
}

DropRule AutoDropRule(int32_t W, int32_t H) {
    return SizeFactor(W, H) <= 1 ? DropRule::Design : DropRule::Steady;
}

}  // namespace ondel
