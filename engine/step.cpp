#include "ondel/step.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "step_kernels.h"

namespace ondel {

namespace {

void ReferencePass(RippleState& s, const kernels::StepView& v) {
    if (v.scale > 1) {
        kernels::StepWater(v, kernels::kSweepScalar, nullptr);
        kernels::EndStep(s);
        return;
    }
    kernels::CopyRows(v, 0, v.H);  // the block copy
    for (int32_t x = 1; x <= v.W - 2; ++x) {
        for (int32_t y = 1; y <= v.H - 2; ++y) kernels::StepCell(v, x, y);
    }
    kernels::EndStep(s);
}

}  // namespace

void StepFrameReference(RippleState& s) { ReferencePass(s, kernels::BeginStep(s)); }

void StepFrameReference(RippleState& s, const ConstFrameView& source, const FrameView& frame) {
    ReferencePass(s, kernels::BeginStep(s, source, frame));
}

namespace kernels {
namespace {

StepView PagesChosen(RippleState& s) {
    s.NextPage = (s.CurPage + 1) % 2;
    StepView v;
    v.W = s.ImgWidth;
    v.H = s.ImgHeight;
    v.stride = s.ColStride;
    v.heights = s.Heights.data();
    v.cur = s.CurPage;
    v.next = s.NextPage;
    v.scale = s.WaterScale;
    v.fieldW = s.FieldWidth;
    v.fieldH = s.FieldHeight;
    v.light = s.Light;
    return v;
}

// The bytes a frame spans in memory, from its first row's first pixel to
// its last row's last one.
struct Span {
    uintptr_t begin, end;
};

// Checks one frame against the state's size; returns its span.
Span CheckFrame(const char* what, const void* pixels, int32_t width, int32_t height, ptrdiff_t stride,
                const RippleState& s) {
    const auto fail = [&](const std::string& why) {
        throw std::invalid_argument(std::string("StepFrame: the ") + what + " frame " + why);
    };
    if (width != s.ImgWidth || height != s.ImgHeight) {
        fail("is " + std::to_string(width) + "x" + std::to_string(height) + ", the water " +
             std::to_string(s.ImgWidth) + "x" + std::to_string(s.ImgHeight));
    }
    const auto address = reinterpret_cast<uintptr_t>(pixels);
    if (pixels == nullptr || address % 4 != 0) fail("is not aligned to 4 bytes");
    if (stride < 4 * ptrdiff_t{width} || stride % 4 != 0) {
        fail("has rows " + std::to_string(stride) + " bytes apart: at least 4 * width and a multiple of 4");
    }
    // Pixel indices, row * pitch + column, are 32-bit in the kernels.
    const int64_t lastIndex = int64_t{height - 1} * (stride / 4) + width - 1;
    if (lastIndex > std::numeric_limits<int32_t>::max()) fail("spans more than 2^31 pixels");
    return {address, address + static_cast<uintptr_t>(lastIndex + 1) * 4};
}

// Pixel (x, y), row 0 at the bottom, at base[y * pitch + x].
template <typename Pixel>
void BottomRow(Pixel*& base, int32_t& pitch, Pixel* pixels, int32_t H, ptrdiff_t stride, RowOrder order) {
    pitch = static_cast<int32_t>(stride / 4);
    base = pixels;
    if (order == RowOrder::TopFirst) {
        base += static_cast<ptrdiff_t>(H - 1) * pitch;
        pitch = -pitch;
    }
}

}  // namespace

StepView BeginStep(RippleState& s) {
    StepView v = PagesChosen(s);
    v.src = s.SrcPixels.data();
    v.out = s.OutPixels.data();
    v.srcPitch = v.outPitch = v.W;
    return v;
}

StepView BeginStep(RippleState& s, const ConstFrameView& source, const FrameView& frame) {
    const Span in = CheckFrame("source", source.Pixels, source.Width, source.Height, source.Stride, s);
    const Span out = CheckFrame("destination", frame.Pixels, frame.Width, frame.Height, frame.Stride, s);
    if (in.begin < out.end && out.begin < in.end) {
        throw std::invalid_argument("StepFrame: the source and destination frames share memory");
    }
    StepView v = PagesChosen(s);
    BottomRow(v.src, v.srcPitch, static_cast<const int32_t*>(source.Pixels), v.H, source.Stride, source.Order);
    BottomRow(v.out, v.outPitch, static_cast<int32_t*>(frame.Pixels), v.H, frame.Stride, frame.Order);
    return v;
}

void CopyRows(const StepView& v, int32_t r0, int32_t r1) {
    if (r1 <= r0) return;
    const size_t width = static_cast<size_t>(v.W);
    // Rows without gaps in the same order are one block, starting at the row
    // lowest in memory: r0 bottom first, r1 - 1 top first.
    if ((v.srcPitch == v.W && v.outPitch == v.W) || (v.srcPitch == -v.W && v.outPitch == -v.W)) {
        const ptrdiff_t first = ptrdiff_t{v.srcPitch > 0 ? r0 : r1 - 1} * v.srcPitch;
        std::memcpy(v.out + first, v.src + first, sizeof(int32_t) * width * static_cast<size_t>(r1 - r0));
        return;
    }
    // Else row by row, upwards in the frame's memory, which the hardware
    // prefetches best.
    const bool up = v.outPitch > 0;
    for (int32_t i = 0; i < r1 - r0; ++i) {
        const ptrdiff_t r = up ? r0 + i : r1 - 1 - i;
        std::memcpy(v.out + r * v.outPitch, v.src + r * v.srcPitch, sizeof(int32_t) * width);
    }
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

void StepHeightsScalar(const StepView& v, int32_t y0, int32_t y1) {
    for (int32_t x = 1; x <= v.W - 2; ++x) {
        for (int32_t y = y0; y < y1; ++y) v.heights[x * v.stride + 2 * y + v.next] = NewHeight(v, x, y);
    }
}

namespace {

void SweepScalar(const StepView& v, int32_t y0, int32_t y1) {
    CopyBandRows(v, y0, y1);
    StepRowsScalar(v, y0, y1);
}

// The slopes of pixel (x, y) at water scale 2 and up, NX and NY, as
// step_kernels.h defines them: the four cells' slopes around it, weighted.
struct Slopes {
    uint32_t x, y;
};

Slopes PixelSlopes(const StepView& v, int32_t x, int32_t y) {
    const Place across = PlaceOf(x, v.scale, v.fieldW), up = PlaceOf(y, v.scale, v.fieldH);
    Slopes n{0, 0};
    for (const auto& [i, wx] : {std::pair{across.i0, kWeightOne - across.w}, std::pair{across.i1, across.w}}) {
        for (const auto& [j, wy] : {std::pair{up.i0, kWeightOne - up.w}, std::pair{up.i1, up.w}}) {
            n.x += wx * wy * (NewAt(v, i - 1, j) - NewAt(v, i + 1, j));
            n.y += wx * wy * (NewAt(v, i, j - 1) - NewAt(v, i, j + 1));
        }
    }
    return n;
}

// The reference's pixel rows [y0, y1) at water scale 2 and up, pixel by
// pixel; it needs no room of its own.
void WaterRowsReference(const StepView& v, int32_t y0, int32_t y1, int32_t* /* rows */) {
    for (int32_t y = y0; y < y1; ++y) {
        for (int32_t x = 0; x < v.W; ++x) {
            const Slopes n = PixelSlopes(v, x, y);
            const int32_t tx = std::clamp(x + OffsetOf(n.x, v.scale), 0, v.W - 1);
            const int32_t ty = std::clamp(y + OffsetOf(n.y, v.scale), 0, v.H - 1);
            int32_t pixel = v.src[ty * v.srcPitch + tx];
            if (v.light.On) pixel = Lit(pixel, LightOf(n.x, n.y), v.light.Colorless);
            v.out[y * v.outPitch + x] = pixel;
        }
    }
}

}  // namespace

const KernelSweep kSweepScalar{
    {SweepScalar, SweepScalar}, 1, {StepHeightsScalar, StepHeightsScalar}, WaterRowsReference};

}  // namespace kernels

namespace {

// A kernel's step over outside frames: its sweep between frames.
template <const kernels::KernelSweep& sweep>
void StepFramesWith(RippleState& s, const ConstFrameView& source, const FrameView& frame) {
    kernels::RunStep(s, kernels::BeginStep(s, source, frame), sweep);
}

// Filled once, on first use; no allocation. Each kernel's sweep of a row
// range sits at the same index as the kernel.
struct KernelList {
    std::array<StepKernel, 5> items{};
    std::array<const kernels::KernelSweep*, 5> sweeps{};
    size_t size = 0;
    void Add(const StepKernel& kernel, const kernels::KernelSweep& sweep) {
        sweeps[size] = &sweep;
        items[size++] = kernel;
    }
};

KernelList DetectKernels() {
    using namespace kernels;
    KernelList list;
    list.Add({"scalar", StepFrameReference, StepFrameReference}, kSweepScalar);
    list.Add({"portable", StepPortable, StepFramesWith<kSweepPortable>}, kSweepPortable);
#if defined(__x86_64__)
    list.Add({"sse2", StepSse2, StepFramesWith<kSweepSse2>}, kSweepSse2);
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) list.Add({"avx2", StepAvx2, StepFramesWith<kSweepAvx2>}, kSweepAvx2);
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl")) {
        list.Add({"avx512", StepAvx512, StepFramesWith<kSweepAvx512>}, kSweepAvx512);
    }
#endif
#if defined(__wasm_simd128__)  // a build for hosts with WebAssembly's SIMD, which then always has it
    list.Add({"wasm_simd128", StepWasmSimd128, StepFramesWith<kSweepWasmSimd128>}, kSweepWasmSimd128);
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

void StepFrame(RippleState& s, const ConstFrameView& source, const FrameView& frame) {
    static const auto fastest = StepKernels().back().stepFrames;
    fastest(s, source, frame);
}

}  // namespace ondel
