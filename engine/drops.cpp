#include "ondel/drops.h"

#include <algorithm>
#include <cmath>

#include "wrap.h"

namespace ondel {
namespace {

// The size factor s of InitDrops: the largest radius is max(4, 4 * s).
int32_t SizeFactor(int32_t W, int32_t H) { return RoundToLong((W + H) * 0.0015); }

// Visits the cells of the drop's disc that lie inside the image, handing
// `meet` each cell on page CurPage, whether it is a border cell, and the
// half-cosine value the stamp gives it.
template <typename Meet>
void ForEachDiscCell(RippleState& s, const DropSpec& drop, Meet meet) {
    const int32_t R = drop.Radius;
    if (R < 0) return;
    const int64_t W = s.ImgWidth;
    const int64_t H = s.ImgHeight;
    const int64_t X = drop.X;
    const int64_t Y = drop.Y;
    const double step = 3.1415926 / R;  // R = 0 leaves only the centre, at d = 0

    // Every cell of the square is visited at most once, so clipping the ranges
    // to the image up front gives the same cells as skipping them one by one.
    const int64_t dx0 = std::max<int64_t>(-R, -X), dx1 = std::min<int64_t>(R, W - 1 - X);
    const int64_t dy0 = std::max<int64_t>(-R, -Y), dy1 = std::min<int64_t>(R, H - 1 - Y);
    int32_t* page = s.Heights.data() + s.CurPage;
    for (int64_t dx = dx0; dx <= dx1; ++dx) {
        const int64_t x = X + dx;
        int32_t* column = page + x * s.ColStride;
        const bool borderColumn = x == 0 || x == W - 1;
        for (int64_t dy = dy0; dy <= dy1; ++dy) {
            const int32_t d = RoundToLong(std::sqrt(static_cast<double>(dx * dx + dy * dy)));
            if (d > R) continue;
            const double c = d == 0 ? 1.0 : std::cos(d * step);
            const int64_t y = Y + dy;
            meet(column[2 * y], borderColumn || y == 0 || y == H - 1, RoundToLong(c * drop.Amplitude));
        }
    }
}

}  // namespace

void InitDrops(RippleState& s, RandomSource& rng) {
    const int32_t size = SizeFactor(s.ImgWidth, s.ImgHeight);
    for (DropSpec& d : s.Drops) {
        const double u1 = rng.RandomUnit();
        const double u2 = rng.RandomUnit();
        const double u3 = rng.RandomUnit();
        const double u4 = rng.RandomUnit();
        d.X = RoundToLong(u1 * s.ImgWidth);
        d.Y = RoundToLong(u2 * s.ImgHeight);
        d.Amplitude = RoundToLong(u3 * 400);  // drawn before the radius, stored after it
        d.Radius = std::max(RoundToLong(u4 * 4 * size), 4);
    }
}

void ApplyDrop(RippleState& s, const DropSpec& drop) {
    ForEachDiscCell(s, drop, [](int32_t& h, bool, int32_t value) { h = value; });
}

void ApplyDrop(RippleState& s, const DropSpec& drop, DropRule rule) {
    // While every radius is 4 the design's stamp stays bounded and is kept.
    if (rule == DropRule::Design || SizeFactor(s.ImgWidth, s.ImgHeight) <= 1) {
        ApplyDrop(s, drop);
        return;
    }
    // Border cells are never damped by the step: a sum would pile up there.
    ForEachDiscCell(s, drop, [](int32_t& h, bool border, int32_t value) { h = border ? value : WrapAdd(h, value); });
}

void DropBurst(RippleState& s, RandomSource& rng) { DropBurst(s, rng, DropRule::Design); }

void DropBurst(RippleState& s, RandomSource& rng, DropRule rule) {
    const int32_t k = RoundToLong((s.ImgHeight + s.ImgWidth) * 0.005);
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
