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

// Fills all 100 entries of Drops from 400 draws (four per entry).
void InitDrops(RippleState& s, RandomSource& rng);

// Overwrites a disc of cells on page CurPage with half a cosine wave:
// +Amplitude at the centre, 0 at half the radius, -Amplitude at the rim.
// Cells outside the image are skipped; a negative radius writes nothing.
void ApplyDrop(RippleState& s, const DropSpec& drop);

// Draws a count in 0..k, then stamps that many randomly chosen table entries.
void DropBurst(RippleState& s, RandomSource& rng);

}  // namespace ondel
