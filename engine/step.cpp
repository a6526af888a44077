#include "engine/step.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/step_kernels.h"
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
    const int32_t W = v.W, H = v.H, stride = v.stride;
    for (int32_t x = 1; x <= W - 2; ++x) {
        for (int32_t y = y0; y < y1; ++y) {
            const int32_t i = x * stride + 2 * y;
            const int32_t* c = v.heights + i + v.cur;
            int32_t sum = WrapAdd(c[stride + 2], c[stride - 2]);
            sum = WrapAdd(sum, c[-stride - 2]);
            sum = WrapAdd(sum, c[-stride + 2]);
            sum = WrapAdd(sum, c[-2]);
            sum = WrapAdd(sum, c[2]);
            sum = WrapAdd(sum, c[stride]);
            sum = WrapAdd(sum, c[-stride]);

            int32_t* n = v.heights + i + v.next;
            int32_t h = WrapSub(sum / 4, *n);
            h -= h / 32;
            *n = h;

            const int32_t ox = WrapSub(n[-stride], n[stride]) / 16;
            const int32_t oy = WrapSub(n[-2], n[2]) / 16;
            if (ox == 0 || oy == 0) continue;
            const int32_t tx = std::clamp(x + ox, 0, W - 1);
            const int32_t ty = std::clamp(y + oy, 0, H - 1);
            v.out[y * W + x] = v.src[ty * W + tx];
        }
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
