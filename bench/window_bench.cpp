// The cost of showing a frame on the display that DISPLAY names (run under
// Xvfb for comparable figures): the present path alone, and the whole frame
// tick with the frame step and the caption.
#include <benchmark/benchmark.h>

#include <chrono>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "animation/background.h"
#include "shell/frm_ondel.h"
#include "shell/sdl_window_system.h"
#include "animation/window_description.h"

namespace ondel {
namespace {

std::unique_ptr<SdlWindowSystem> OpenWindow(benchmark::State& state) {
    try {
        auto ws = std::make_unique<SdlWindowSystem>(kFrmOndel);
        ws->Show();
        return ws;
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return nullptr;
    }
}

// SetDIBitsToDevice of one 538 x 402 frame: rows copied upside down into a
// buffer shared with the X server, then put without waiting (elsewhere, into
// SDL's window surface, then presented). The server is given 2 ms between
// frames, outside the timing, as it has 50 ms in the window: a frame is left
// out only when the server still reads the two before it. Items are the
// frames drawn, "left_out" the share of calls that drew nothing.
void BM_Present(benchmark::State& state) {
    auto ws = OpenWindow(state);
    if (!ws) return;
    const int32_t W = kFrmOndel.ClientWidth, H = kFrmOndel.ClientHeight;
    const std::vector<int32_t> frame = RenderBackground(W, H);
    RippleState s;
    InitRippleState(s, W, H);
    int64_t drawn = 0;
    for (auto _ : state) {
        HDC dc = ws->hDC();
        drawn += ws->SetDIBitsToDevice(dc, 0, 0, static_cast<uint32_t>(W), static_cast<uint32_t>(H), 0, 0, 0,
                                       static_cast<uint32_t>(H), frame.data(), &s.BmpHeader, DIB_RGB_COLORS) > 0;
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        state.ResumeTiming();
    }
    state.SetItemsProcessed(drawn);
    state.counters["left_out"] = 1.0 - static_cast<double>(drawn) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Present)->Unit(benchmark::kMicrosecond);

// Timer2_Timer on a field stirred by drops: frame step, present, caption,
// with 2 ms for the server between ticks.
void BM_FrameTick(benchmark::State& state) {
    auto ws = OpenWindow(state);
    if (!ws) return;
    FrmOndel form(*ws);
    form.Form_Load();
    for (int i = 0; i < 40; ++i) {
        form.Timer1_Timer();
        form.Timer2_Timer();
    }
    int n = 0;
    for (auto _ : state) {
        if (++n % 9 == 0) form.Timer1_Timer();  // drops at about their real rate
        form.Timer2_Timer();
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the server's time, as for BM_Present
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FrameTick)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ondel
