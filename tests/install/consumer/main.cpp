// Drives the installed engine for some frames with drops falling, each frame
// stepped by StepFrame on one state and by StepFrameReference on a twin, and
// exits 0 only when every frame matches and the water moved the picture.
#include <ondel/ripple.h>

#include <cstdio>
#include <numeric>
#include <vector>

int main() {
    const int32_t W = 97, H = 61;
    std::vector<int32_t> picture(W * H);
    std::iota(picture.begin(), picture.end(), 0);

    ondel::RippleState fast, reference;
    ondel::SystemRandom random(7);
    ondel::InitRippleState(fast, W, H);
    ondel::LoadSourceImage(fast, picture);
    ondel::InitDrops(fast, random);
    reference = fast;

    long displaced = 0;
    for (int frame = 1; frame <= 40; ++frame) {
        ondel::DropBurst(fast, random);
        reference.Heights = fast.Heights;  // the same drops on both
        ondel::StepFrame(fast);
        ondel::StepFrameReference(reference);
        if (fast.OutPixels != reference.OutPixels || fast.Heights != reference.Heights ||
            fast.CurPage != reference.CurPage) {
            std::printf("frame %d differs from the reference\n", frame);
            return 1;
        }
        for (int i = 0; i < W * H; ++i) displaced += fast.OutPixels[i] != picture[i];
    }
    std::printf("40 frames equal the reference (%s), %ld pixels displaced\n",
                ondel::StepKernels().back().name, displaced);
    return displaced > 0 ? 0 : 1;
}
