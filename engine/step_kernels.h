// Internal to the engine: what the frame-step kernels share, and their entry
// points. StepKernels() in step.h is the public face of this.
//
// Every kernel computes the same frame as StepFrameReference. They differ in
// the order they visit cells, which is allowed by this: a cell's new height
// reads only the current page, and its slopes read the next page at its four
// edge neighbours, the left and lower ones after they were rewritten, the
// right and upper ones before. Any order that visits a cell after its left
// and lower neighbours (and so before its right and upper ones) therefore
// gives the same frame as the column-by-column walk. The kernels sweep bands
// of rows from the bottom up and, within a band, the columns from left to
// right, one vector of rows per column at a time.
#pragma once

#include <cstdint>

#include "engine/state.h"

namespace ondel::kernels {

// One frame step as raw buffers, its pages already chosen.
struct StepView {
    int32_t W = 0;
    int32_t H = 0;
    int32_t stride = 0;  // ColStride
    int32_t* heights = nullptr;
    const int32_t* src = nullptr;
    int32_t* out = nullptr;
    int32_t cur = 0;   // page read
    int32_t next = 0;  // page rewritten
};

// Chooses the pages as the step's first action does and returns the view.
StepView BeginStep(RippleState& s);

// Makes the rewritten page the current one, the step's last action.
inline void EndStep(RippleState& s) { s.CurPage = s.NextPage; }

// Copies the source rows [r0, r1) into the frame.
void CopyRows(const StepView& v, int32_t r0, int32_t r1);

// The interior cells of rows [y0, y1), column by column as the reference
// walks them: heights and displaced pixels. Rows below y0 must already be
// done and rows from y1 up not yet; the frame rows must already hold their
// source pixels.
void StepRowsScalar(const StepView& v, int32_t y0, int32_t y1);

void StepPortable(RippleState& s);

#if defined(__x86_64__)
void StepSse2(RippleState& s);
void StepAvx2(RippleState& s);
void StepAvx512(RippleState& s);
#endif

}  // namespace ondel::kernels
