#include "ondel/step.h"

#include <algorithm>
#include <array>
#include <cstdint>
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

namespace {

// The cells of a row lie a column stride apart, too far for the hardware
// prefetcher to follow; a row pass fetches the line of row y - 1 this many
// columns ahead. Computed as an integer, since that column may lie past the
// end of the buffer.
constexpr int32_t kRowPrefetchColumns = 12;

inline void PrefetchAhead(const StepView& v, int32_t x, int32_t y) {
    const uintptr_t ahead = reinterpret_cast<uintptr_t>(v.heights + 2 * (y - 1)) +
                            sizeof(int32_t) * static_cast<uintptr_t>(x + kRowPrefetchColumns) *
                                static_cast<uintptr_t>(v.stride);
    __builtin_prefetch(reinterpret_cast<const void*>(ahead));
}

}  // namespace

void StepRow(const StepView& v, int32_t y, const int32_t* below, const int32_t* above) {
    CopyBandRows(v, y, y + 1);
    const int32_t* n = v.heights + 2 * y + v.next;  // column 0, row y, next page
    const int32_t stride = v.stride;
    for (int32_t x = 1; x <= v.W - 2; ++x) {
        PrefetchAhead(v, x, y);
        const int32_t* cell = n + x * stride;
        StepCellBetween(v, x, y, below ? below[x] : cell[-2], above ? above[x] : cell[2]);
    }
}

void NewRowHeights(const StepView& v, int32_t y, int32_t* out) {
    for (int32_t x = 1; x <= v.W - 2; ++x) {
        PrefetchAhead(v, x, y);
        out[x] = NewHeight(v, x, y);
    }
}

void SaveNextRow(const StepView& v, int32_t y, int32_t* out) {
    const int32_t* n = v.heights + 2 * y + v.next;
    for (int32_t x = 1; x <= v.W - 2; ++x) {
        PrefetchAhead(v, x, y);
        out[x] = n[x * v.stride];
    }
}

namespace {

void SweepScalar(const StepView& v, int32_t y0, int32_t y1) {
    CopyBandRows(v, y0, y1);
    StepRowsScalar(v, y0, y1);
}

}  // namespace

const KernelSweep kSweepScalar{{SweepScalar, SweepScalar}, 1};

}  // namespace kernels

namespace {

// Filled once, on first use; no allocation. Each kernel's sweep of a row
// range sits at the same index as the kernel.
struct KernelList {
    std::array<StepKernel, 5> items{};
    std::array<const kernels::KernelSweep*, 5> sweeps{};
    size_t size = 0;
    void Add(const char* name, void (*step)(RippleState&), const kernels::KernelSweep& sweep) {
        sweeps[size] = &sweep;
        items[size++] = {name, step};
    }
};

KernelList DetectKernels() {
    KernelList list;
    list.Add("scalar", StepFrameReference, kernels::kSweepScalar);
    list.Add("portable", kernels::StepPortable, kernels::kSweepPortable);
#if defined(__x86_64__)
    list.Add("sse2", kernels::StepSse2, kernels::kSweepSse2);
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) list.Add("avx2", kernels::StepAvx2, kernels::kSweepAvx2);
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl")) {
        list.Add("avx512", kernels::StepAvx512, kernels::kSweepAvx512);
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

const kernels::KernelSweep* kernels::SweepOf(void (*step)(RippleState&)) {
    const KernelList& list = Kernels();
    for (size_t i = 0; i < list.size; ++i) {
        if (list.items[i].step == step) return list.sweeps[i];
    }
    return nullptr;
}

void StepFrame(RippleState& s) {
    static void (*const fastest)(RippleState&) = StepKernels().back().step;
    fastest(s);
}

}  // namespace ondel
