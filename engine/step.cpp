#include "ondel/step.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "step_kernels.h"

namespace ondel {

void StepFrameReference(RippleState& s) {
    const kernels::StepView v = kernels::BeginStep(s);  // picks the page to write
    kernels::CopyRows(v, 0, v.H);                          // the block copy
    for (int32_t x = 1; x <= v.W - 2; ++x) {
        for (int32_t y = 1; y <= v.H - 2; ++y) kernels::StepCell(v, x, y);
    }
    kernels::EndStep(s);
}

namespace kernels {

StepView BeginStep(RippleState& s) {
    s.NextPage = (s.CurPage + 1) % 2;
    StepView v;
    v.W = s.ImgWidth;
    v.H = s.ImgHeight;
    v.stride = s.ColStride;
    v.heights = s.Heights.data();
    v.src = s.SrcPixels.data();
    v.out = s.OutPixels.data();
    v.cur = s.CurPage;
    v.next = s.NextPage;
    return v;
}

void CopyRows(const StepView& v, int32_t r0, int32_t r1) {
    if (r1 <= r0) return;
    const size_t first = static_cast<size_t>(r0) * static_cast<size_t>(v.W);
    const size_t count = static_cast<size_t>(r1 - r0) * static_cast<size_t>(v.W);
    std::memcpy(v.out + first, v.src + first, sizeof(int32_t) * count);
}

void StepRowsScalar(const StepView& v, int32_t y0, int32_t y1) {
    for (int32_t x = 1; x <= v.W - 2; ++x) {
        for (int32_t y = y0; y < y1; ++y) StepCell(v, x, y);
    }
}

}  // namespace kernels

namespace {

// Filled once, on first use; no allocation.
struct KernelList {
    std::array<StepKernel, 5> items{};
    size_t size = 0;
    void Add(const char* name, void (*step)(RippleState&)) { items[size++] = {name, step}; }
};

KernelList DetectKernels() {
    KernelList list;
    list.Add("scalar", StepFrameReference);
    list.Add("portable", kernels::StepPortable);
#if defined(__x86_64__)
    list.Add("sse2", kernels::StepSse2);
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) list.Add("avx2", kernels::StepAvx2);
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl")) {
        list.Add("avx512", kernels::StepAvx512);
    }
#endif
    return list;
}

const KernelList& Kernels() {
    static const KernelList list = DetectKernels();
    return list;
}

}  // namespace

std::span<const StepKernel> StepKernels() {
    const KernelList& list = Kernels();
    return {list.items.data(), list.size};
}

void StepFrame(RippleState& s) {
    static void (*const fastest)(RippleState&) = StepKernels().back().step;
    fastest(s);
}

}  // namespace ondel
