/*
 * Tests FrmOndel against a FakeWindowSystem that logs each call it receives and records the
 * caption, the screen and the buffers it reads or writes. Form_Load must run first: it reads the
 * client size, captures the window image into the RippleState and sets the caption. After that,
 * Timer2_Timer draws a frame and shows its elapsed ticks in the caption, Timer1_Timer only
 * disturbs the heights, and Form_DblClick only unloads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "fake_window_system.h"
#include "animation/background.h"
#include "shell/frm_ondel.h"
#include "animation/window_description.h"

namespace ondel {
namespace {

using testing::FakeWindowSystem;
using Log = std::vector<std::string>;

// A small client whose image tells every pixel apart.
FakeWindowSystem SmallWindow() {
    // 7 x 5 gives 35 pixels, counting up from 0x00102030 to 0x00102052, so any misplaced or
    // repeated pixel changes the comparison.
    std::vector<int32_t> image(7 * 5);
    std::iota(image.begin(), image.end(), 0x00102030);
    return FakeWindowSystem(7, 5, image);
}

bool AllZero(const std::vector<int32_t>& v) {
    return std::all_of(v.begin(), v.end(), [](int32_t x) { return x == 0; });
}

TEST(FrmOndel, FormLoadSetsUpAndCapturesTheWindowImage) {
    FakeWindowSystem ws = SmallWindow();
    FrmOndel form(ws);
    form.Form_Load();

    // The order matters: the size is read before the device context, and the image is released
    // after GetDIBits fills the buffer.
    EXPECT_EQ(ws.log, (Log{"ClientWidth", "ClientHeight", "hDC", "Image", "GetDIBits", "ReleaseImage"}));
    const RippleState& s = form.State();
    EXPECT_EQ(s.ImgWidth, 7);
    EXPECT_EQ(s.ImgHeight, 5);
    // The capture writes straight into the state's own buffer, with no copy in between.
    EXPECT_EQ(ws.capturedInto, s.SrcPixels.data());
    EXPECT_EQ(s.SrcPixels, ws.image);
    EXPECT_TRUE(AllZero(s.OutPixels));
    EXPECT_TRUE(AllZero(s.Heights));
    for (const DropSpec& d : s.Drops) EXPECT_GE(d.Radius, 4);  // the table is filled
    EXPECT_EQ(ws.caption, "Ondel");
    EXPECT_EQ(ws.screen, ws.image);
}

TEST(FrmOndel, CapturesTheBackgroundImageAtTheDesignSize) {
    FakeWindowSystem ws(kFrmOndel.ClientWidth, kFrmOndel.ClientHeight,
                        RenderBackground(kFrmOndel.ClientWidth, kFrmOndel.ClientHeight));
    FrmOndel form(ws);
    form.Form_Load();
    EXPECT_EQ(form.State().SrcPixels, RenderBackground(538, 402));

    // Still water: the first frame draws the picture exactly as painted.
    form.Timer2_Timer();
    EXPECT_EQ(ws.screen, RenderBackground(538, 402));
}

TEST(FrmOndel, FrameTickTimesStepAndDrawingAndShowsTheMilliseconds) {
    FakeWindowSystem ws = SmallWindow();
    FrmOndel form(ws);
    form.Form_Load();
    ws.log.clear();
    // The two ticks are consumed by the two GetTickCount calls, before and after drawing, so the
    // caption shows 1016 - 1000 = 16.
    ws.ticks = {1000, 1016};
    form.Timer2_Timer();

    EXPECT_EQ(ws.log, (Log{"GetTickCount", "hDC", "SetDIBitsToDevice", "GetTickCount", "SetCaption"}));
    EXPECT_EQ(ws.drawnFrom, form.State().OutPixels.data());
    EXPECT_EQ(ws.screen, ws.image);  // still water
    EXPECT_EQ(ws.caption, "16");
}

TEST(FrmOndel, CaptionIsTheSignedDifferenceOfTheWrappingTickCount) {
    // The unsigned difference is read as signed 32-bit: 0x00000005 - 0xFFFFFFF0 wraps to 0x15 =
    // 21, and 0x80000000 becomes -2147483648.
    const struct { uint32_t t0, t1; const char* caption; } cases[] = {
        {5000, 5000, "0"},
        {0xFFFFFFF0u, 0x00000005u, "21"},  // the counter wrapped during the frame
        {0xFFFFFFFFu, 0x00000000u, "1"},
        {100, 94, "-6"},
        {0, 0x7FFFFFFFu, "2147483647"},
        {0, 0x80000000u, "-2147483648"},
    };
    FakeWindowSystem ws = SmallWindow();
    FrmOndel form(ws);
    form.Form_Load();
    // One form serves every case, and each frame tick takes a fresh pair of ticks.
    for (const auto& c : cases) {
        ws.ticks = {c.t0, c.t1};
        form.Timer2_Timer();
        EXPECT_EQ(ws.caption, c.caption) << c.t0 << " -> " << c.t1;
    }
}

TEST(FrmOndel, DropsDisturbTheNextFrame) {
    FakeWindowSystem ws(kFrmOndel.ClientWidth, kFrmOndel.ClientHeight,
                        RenderBackground(kFrmOndel.ClientWidth, kFrmOndel.ClientHeight));
    FrmOndel form(ws);
    form.Form_Load();
    ws.log.clear();
    // Twenty bursts of 0 to 5 drops: all empty only with odds of 10^-20.
    for (int i = 0; i < 20; ++i) form.Timer1_Timer();
    EXPECT_TRUE(ws.log.empty()) << "the drop tick draws nothing";
    EXPECT_FALSE(AllZero(form.State().Heights));
    form.Timer2_Timer();
    form.Timer2_Timer();
    EXPECT_NE(ws.screen, ws.image);
}

TEST(FrmOndel, DoubleClickUnloadsAndDoesNothingElse) {
    FakeWindowSystem ws = SmallWindow();
    FrmOndel form(ws);
    form.Form_Load();
    ws.log.clear();
    form.Form_DblClick();
    // The caption still holds Form_Load's "Ondel", so a double click set no elapsed time.
    EXPECT_EQ(ws.log, (Log{"Unload"}));
    EXPECT_FALSE(ws.HasWindow());
    EXPECT_EQ(ws.caption, "Ondel");
}

}  // namespace
}  // namespace ondel
