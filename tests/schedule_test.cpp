/*
 * Checks TickSchedule, which runs a window description's two timers, drop and frame, from a start
 * time. NextDue gives the earliest pending due time, or nothing. PopDue(now) hands out one tick
 * whose time has come, drop before frame on a tie. Serve drives it by jumping the clock to each
 * due time and draining it. The tests check that late ticks merge without losing phase, that
 * disabled timers stay silent, and that an enabled timer needs a positive interval.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "animation/schedule.h"

namespace ondel {
namespace {

// Copies the stock description and swaps in its two timers, drop first, each as {interval,
// enabled}, so a test can set them alone.
WindowDescription WithTimers(TimerDescription drop, TimerDescription frame) {
    WindowDescription d = kFrmOndel;
    d.Timers = {drop, frame};
    return d;
}

// Serves every tick up to `until`, jumping the clock to each due time, and
// records "D@time" or "F@time" for each.
std::vector<std::string> Serve(TickSchedule& s, uint64_t until) {
    std::vector<std::string> log;
    // The inner loop drains every tick due at that time before NextDue is asked again; an empty
    // optional from NextDue, meaning no enabled timer, ends the serve.
    for (auto now = s.NextDue(); now && *now <= until; now = s.NextDue()) {
        while (auto tick = s.PopDue(*now)) log.push_back((*tick == Tick::Drop ? "D@" : "F@") + std::to_string(*now));
    }
    return log;
}

TEST(TickSchedule, TicksEachTimerOnItsOwnIntervalDropFirstOnTies) {
    TickSchedule s(kFrmOndel, 1000);
    // The drop timer of kFrmOndel runs every 45, so the first due time is 1000 + 45; one unit
    // earlier nothing pops.
    EXPECT_EQ(s.NextDue(), 1045u);
    EXPECT_FALSE(s.PopDue(1044));
    // At 1450 both timers are due (1000 + 10 * 45 and 1000 + 9 * 50) and drop comes first; the
    // bound is inclusive, so both are served.
    EXPECT_EQ(Serve(s, 1450), (std::vector<std::string>{"D@1045", "F@1050", "D@1090", "F@1100", "D@1135", "F@1150",
                                                        "D@1180", "F@1200", "D@1225", "F@1250", "D@1270", "F@1300",
                                                        "D@1315", "F@1350", "D@1360", "F@1400", "D@1405", "D@1450",
                                                        "F@1450"}));
    // The drop tick wins a tie whatever the intervals.
    TickSchedule same(WithTimers({30, true}, {30, true}), 0);
    EXPECT_EQ(Serve(same, 60), (std::vector<std::string>{"D@30", "F@30", "D@60", "F@60"}));
}

TEST(TickSchedule, LateTicksMergeIntoOneAndKeepThePhase) {
    TickSchedule s(WithTimers({50, true}, {50, false}), 0);
    EXPECT_EQ(s.PopDue(175), Tick::Drop);  // ticks due at 50, 100 and 150 come out once
    EXPECT_FALSE(s.PopDue(175));
    // The phase is kept: the next due time stays on the 50-grid counted from 0, giving 200 rather
    // than 175 + 50.
    EXPECT_EQ(s.NextDue(), 200u);
    EXPECT_FALSE(s.PopDue(199));
    EXPECT_EQ(s.PopDue(200), Tick::Drop);
    EXPECT_EQ(s.NextDue(), 250u);

    TickSchedule both(kFrmOndel, 0);  // a late serve gives each timer one tick
    EXPECT_EQ(both.PopDue(500), Tick::Drop);
    EXPECT_EQ(both.PopDue(500), Tick::Frame);
    EXPECT_FALSE(both.PopDue(500));
    // The drop grid 45, 90, ... puts its next due time at 540, the first step past 500, ahead of
    // the frame timer's 550.
    EXPECT_EQ(both.NextDue(), 540u);
}

TEST(TickSchedule, DisabledTimersNeverTick) {
    TickSchedule frameOnly(WithTimers({45, false}, {50, true}), 0);
    EXPECT_EQ(Serve(frameOnly, 200), (std::vector<std::string>{"F@50", "F@100", "F@150", "F@200"}));
    TickSchedule dropOnly(WithTimers({45, true}, {50, false}), 0);
    EXPECT_EQ(Serve(dropOnly, 100), (std::vector<std::string>{"D@45", "D@90"}));
    TickSchedule none(WithTimers({45, false}, {50, false}), 0);
    // With neither timer enabled, NextDue is empty and no time, however late, yields a tick.
    EXPECT_FALSE(none.NextDue());
    EXPECT_FALSE(none.PopDue(1000000));
}

TEST(TickSchedule, RejectsAnEnabledTimerWithoutAPositiveInterval) {
    EXPECT_THROW(TickSchedule(WithTimers({0, true}, {50, true}), 0), std::invalid_argument);
    EXPECT_THROW(TickSchedule(WithTimers({45, true}, {-5, true}), 0), std::invalid_argument);
    // An interval of 0 passes when the timer is disabled, because only enabled timers have their
    // interval checked.
    EXPECT_NO_THROW(TickSchedule(WithTimers({0, false}, {50, true}), 0));
}

}  // namespace
}  // namespace ondel
