#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_window_system.h"
#include "shell/message_loop.h"
#include "animation/window_description.h"

namespace ondel {
namespace {

using testing::FakeWindowSystem;
using Log = std::vector<std::string>;

// Logs each handler with the virtual time it ran at; a handler may take time.
class RecordingForm final : public Form {
public:
    explicit RecordingForm(FakeWindowSystem& ws) : ws_(ws) {}
    uint64_t loadCost = 0, frameCost = 0;
    Log log;
    // Serve until the virtual clock passes `until`, then unload.
    uint64_t until = UINT64_MAX;

    void Form_Load() override {
        Record("Load");
        ws_.now += loadCost;
    }
    void Form_DblClick() override {
        Record("Dbl");
        ws_.Unload();
    }
    void Timer1_Timer() override { Tick("T1", 0); }
    void Timer2_Timer() override { Tick("T2", frameCost); }

private:
    void Record(const char* what) { log.push_back(std::string(what) + "@" + std::to_string(ws_.now)); }
    void Tick(const char* what, uint64_t cost) {
        Record(what);
        ws_.now += cost;
        if (ws_.now >= until && ws_.HasWindow()) ws_.Unload();
    }
    FakeWindowSystem& ws_;
};

struct Loop {
    FakeWindowSystem ws{1, 1, {0}};
    RecordingForm form{ws};
    WindowDescription description = kFrmOndel;
    Log Go() {
        RunWindow(ws, form, description);
        return form.log;
    }
};

TEST(RunWindow, LoadsShowsThenTicksBothTimersOnTheirOwnIntervals) {
    Loop r;
    r.ws.now = 1000;
    r.form.until = 1200;
    EXPECT_EQ(r.Go(), (Log{"Load@1000", "T1@1045", "T2@1050", "T1@1090", "T2@1100", "T1@1135",
                           "T2@1150", "T1@1180", "T2@1200"}));
    // The window is shown after Form_Load and before any tick.
    ASSERT_GE(r.ws.log.size(), 1u);
    EXPECT_EQ(r.ws.log.front(), "Show");
}

TEST(RunWindow, LateTicksMergeAndAreNotMadeUp) {
    {   // A slow Form_Load: ticks due meanwhile wait for it and come once.
        Loop r;
        r.form.loadCost = 120;
        r.form.until = 150;
        EXPECT_EQ(r.Go(), (Log{"Load@0", "T1@120", "T2@120", "T1@135", "T2@150"}));
    }
    {   // A slow frame: the drop ticks it covers merge into one.
        Loop r;
        r.form.frameCost = 130;
        r.form.until = 450;
        EXPECT_EQ(r.Go(), (Log{"Load@0", "T1@45", "T2@50", "T1@180", "T2@180", "T2@310",
                               "T1@440", "T2@440"}));
    }
}

TEST(RunWindow, DoubleClickEndsTheLoopBeforeAnyDueTick) {
    Loop r;
    r.ws.events = {{50, FakeWindowSystem::Scripted::DblClick}};  // as Timer2 falls due
    EXPECT_EQ(r.Go(), (Log{"Load@0", "T1@45", "Dbl@50"}));
    EXPECT_FALSE(r.ws.HasWindow());
}

TEST(RunWindow, CloseRequestEndsTheLoopWithoutAHandler) {
    Loop r;
    r.ws.events = {{95, FakeWindowSystem::Scripted::Close}};
    EXPECT_EQ(r.Go(), (Log{"Load@0", "T1@45", "T2@50", "T1@90"}));
    EXPECT_FALSE(r.ws.HasWindow());
}

TEST(RunWindow, ServesOnlyTheEnabledTimers) {
    {
        Loop r;
        r.description.Timers[0].Enabled = false;
        r.form.until = 200;
        EXPECT_EQ(r.Go(), (Log{"Load@0", "T2@50", "T2@100", "T2@150", "T2@200"}));
    }
    {
        Loop r;
        r.description.Timers[1].Enabled = false;
        r.description.Timers[0].Interval = 70;
        r.form.until = 210;
        EXPECT_EQ(r.Go(), (Log{"Load@0", "T1@70", "T1@140", "T1@210"}));
    }
    {   // No timer at all: the loop waits for events alone.
        Loop r;
        r.description.Timers[0].Enabled = r.description.Timers[1].Enabled = false;
        r.ws.events = {{5000, FakeWindowSystem::Scripted::DblClick}};
        EXPECT_EQ(r.Go(), (Log{"Load@0", "Dbl@5000"}));
    }
}

}  // namespace
}  // namespace ondel
