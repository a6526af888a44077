#include "engine/step.h"

#include <algorithm>

#include "engine/wrap.h"

namespace ondel {

void StepFrameReference(RippleState& s) {
    const int32_t W = s.ImgWidth;
    const int32_t H = s.ImgHeight;
    const int32_t stride = s.ColStride;
    int32_t* h = s.Heights.data();
    const int32_t* src = s.SrcPixels.data();
    int32_t* out = s.OutPixels.data();

    s.NextPage = (s.CurPage + 1) % 2;
    const int32_t cur = s.CurPage;
    const int32_t next = s.NextPage;

    std::copy_n(src, static_cast<size_t>(W) * static_cast<size_t>(H), out);  // the block copy

    for (int32_t x = 1; x <= W - 2; ++x) {
        for (int32_t y = 1; y <= H - 2; ++y) {
            const int32_t i = x * stride + 2 * y;  // cell (x, y), page 0
            const int32_t* c = h + i + cur;
            int32_t sum = WrapAdd(c[stride + 2], c[stride - 2]);
            sum = WrapAdd(sum, c[-stride - 2]);
            sum = WrapAdd(sum, c[-stride + 2]);
            sum = WrapAdd(sum, c[-2]);
            sum = WrapAdd(sum, c[2]);
            sum = WrapAdd(sum, c[stride]);
            sum = WrapAdd(sum, c[-stride]);

            int32_t* n = h + i + next;
            int32_t v = WrapSub(sum / 4, *n);  // integer division truncates toward zero
            v -= v / 32;                       // cannot overflow: |v / 32| < |v|
            *n = v;

            // Left and lower neighbours are already new; right and upper still old.
            const int32_t ox = WrapSub(n[-stride], n[stride]) / 16;
            const int32_t oy = WrapSub(n[-2], n[2]) / 16;
            if (ox == 0 || oy == 0) continue;

            const int32_t tx = std::clamp(x + ox, 0, W - 1);
            const int32_t ty = std::clamp(y + oy, 0, H - 1);
            out[y * W + x] = src[ty * W + tx];
        }
    }

    s.CurPage = s.NextPage;
}

void StepFrame(RippleState& s) { StepFrameReference(s); }

}  // namespace ondel
