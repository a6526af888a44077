// Drops: the table of prepared drops, the stamp of one drop into the current
// page, and the burst that stamps a random few of them.
#pragma once

#include "ondel/state.h"

namespace ondel {

// A uniform sequence of single-precision values in [0, 1).
class RandomSource {
public:
    virtual ~RandomSource() = default;
    virtual float RandomUnit() = 0;
};

// The widest radius of the drops InitDrops prepares for a W x H field,
// max(4, 4 * round((W + H) * 0.0015)), and the most drops one burst stamps,
// round((W + H) * 0.005).
int32_t MaxDropRadius(int32_t W, int32_t H);
int32_t MaxBurstDrops(int32_t W, int32_t H);

// Drops fall on the water's cells: every size below is the field's,
// FieldWidth x FieldHeight cells (state.h), which at a water scale above 1
// is smaller than the picture.

// The most height cells one burst stamps at worst for a W x H field (a size
// the engine takes): MaxBurstDrops discs, each over a square of
// 2 * MaxDropRadius + 1 cells a side, cut off at the image's edges.
int64_t MaxBurstCells(int32_t W, int32_t H);

// Fills all 100 entries of Drops from 400 draws (four per entry).
void InitDrops(RippleState& s, RandomSource& rng);

// Overwrites a disc of cells on page CurPage with half a cosine wave:
// +Amplitude at the centre, 0 at half the radius, -Amplitude at the rim.
// Cells outside the image are skipped; a negative radius writes nothing.
void ApplyDrop(RippleState& s, const DropSpec& drop);

// Draws a count in 0..k, then stamps that many randomly chosen table entries.
void DropBurst(RippleState& s, RandomSource& rng);

// How a stamp meets the water already in its disc. Both rules take the same
// draws and give each cell of the disc the same value.
//
// Design: the value overwrites the cell in page CurPage, as ApplyDrop does.
// The older page keeps the wave that was there, so the next step turns the
// old height under the disc into a kick against it, and a stamp injects
// energy that grows with the square of the waves it lands on. While every
// radius is 4 (W + H <= 999) the water stays bounded; above that, wide discs
// ring in place until the same table entry lands again, and the heights run
// away: at 1920 x 1080 they wrap 32 bits within a few hundred frames.
//
// Steady: where W + H >= 1000 (radii above 4) the value is added to interior
// cells, so a stamp injects the same disturbance whatever lies under it.
// Border cells, which no step damps, are overwritten as in Design, since sums
// would pile up there. Where W + H <= 999 it is Design, bit for bit.
enum class DropRule { Design, Steady };

// The rule for a W x H field when none is asked for: Design where it stays
// bounded (W + H <= 999), Steady elsewhere.
DropRule AutoDropRule(int32_t W, int32_t H);

// ApplyDrop under the given rule.
void ApplyDrop(RippleState& s, const DropSpec& drop, DropRule rule);

// DropBurst under the given rule: the same draws, each stamp by that rule.
void DropBurst(RippleState& s, RandomSource& rng, DropRule rule);

// Stamps `drop` centred on cell (X, Y), row 0 at the bottom, by `rule`: the
// disc and values a burst stamps when it picks that drop, at another place.
// For drops the table's own places do not give: a pointer's, a moving
// picture's. Takes no draws.
void ApplyDropAt(RippleState& s, const DropSpec& drop, int32_t X, int32_t Y, DropRule rule);

}  // namespace ondel
