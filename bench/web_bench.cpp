// The frame step in WebAssembly, under node: each kernel of the build on
// the rippling field of ondel_bench (rippling_field.h), stepped as
// BM_Kernel steps it (the engine's own buffers) and as BM_StepOverFrames
// does (frames top row first, as a canvas's), with the drops between steps
// untimed. Prints one line per kernel and way: the median and the least
// time of a step, in milliseconds. Built by web/CMakeLists.txt; run by
// bench/web-speed beside the native benchmark.
//
//   node web_bench.js [WIDTH HEIGHT [STEPS]]     (default 1920 1080 60)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ondel/ripple.h"
#include "rippling_field.h"

namespace {

using ondel::RippleState;

template <class Step>
void Time(const char* kernel, const char* way, int32_t w, int32_t h, int steps, Step&& step) {
    RippleState s = ondel::bench::RipplingField(w, h);
    ondel::bench::Rain rain(w, h, 2);
    std::vector<double> ms;
    for (int i = 0; i < steps; ++i) {
        rain.Fall(s);
        const auto start = std::chrono::steady_clock::now();
        step(s);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    // The first steps run while the engine's code is still being optimised.
    ms.erase(ms.begin(), ms.begin() + steps / 4);
    std::sort(ms.begin(), ms.end());
    std::printf("%s %s %dx%d median %.3f least %.3f\n", kernel, way, w, h, ms[ms.size() / 2], ms.front());
}

}  // namespace

int main(int argc, char** argv) {
    const int32_t w = argc > 2 ? std::atoi(argv[1]) : 1920, h = argc > 2 ? std::atoi(argv[2]) : 1080;
    const int steps = argc > 3 ? std::atoi(argv[3]) : 60;
    if (!ondel::ValidRippleSize(w, h) || steps < 4) {
        std::fprintf(stderr, "usage: node web_bench.js [WIDTH HEIGHT [STEPS >= 4]]\n");
        return 2;
    }
    // The field's picture upside down, top row first, and a frame for the steps.
    const RippleState& field = ondel::bench::RipplingField(w, h);
    std::vector<int32_t> source(field.SrcPixels.size()), frame(source.size());
    for (int32_t y = 0; y < h; ++y) {
        std::copy_n(field.SrcPixels.begin() + static_cast<ptrdiff_t>(y) * w, w, source.begin() + static_cast<ptrdiff_t>(h - 1 - y) * w);
    }
    const ondel::ConstFrameView in(source.data(), w, h, 4 * ptrdiff_t{w}, ondel::RowOrder::TopFirst);
    const ondel::FrameView out{frame.data(), w, h, 4 * ptrdiff_t{w}, ondel::RowOrder::TopFirst};
    for (const ondel::StepKernel& k : ondel::StepKernels()) {
        Time(k.name, "buffers", w, h, steps, k.step);
        Time(k.name, "frames", w, h, steps, [&](RippleState& s) { k.stepFrames(s, in, out); });
    }
}
