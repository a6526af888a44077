/*
 * Checks TimerScheduler, which holds any number of timers, each added with an interval and a start
 * time and numbered from 0 in order of Add. NextDue returns the earliest due time as a plain
 * number and throws std::logic_error when there are no timers. PopDue(now) returns the id of one
 * due timer, or nothing. Ties go to the timer added first, and a late serve gives each timer one
 * tick and keeps its phase.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "animation/scheduler.h"

namespace ondel {
namespace {

// Serves every tick up to `until`, jumping the clock to each due time, and
// records "id@time" for each.
std::vector<std::string> Serve(TimerScheduler& s, uint64_t until) {
    std::vector<std::string> log;
    // NextDue returns a plain time here, so this loop needs at least one timer; with none, NextDue
    // would throw.
    for (uint64_t now = s.NextDue(); now <= until; now = s.NextDue()) {
        while (auto id = s.PopDue(now)) log.push_back(std::to_string(*id) + "@" + std::to_string(now));
    }
    return log;
}

TEST(TimerScheduler, TicksEachTimerOnItsOwnIntervalFirstAddedFirstOnTies) {
    TimerScheduler s;
    EXPECT_EQ(s.Add(45, 1000), 0);
    EXPECT_EQ(s.Add(50, 1000), 1);
    EXPECT_EQ(s.NextDue(), 1045u);
    EXPECT_FALSE(s.PopDue(1044));
    EXPECT_EQ(Serve(s, 1450),
              (std::vector<std::string>{"0@1045", "1@1050", "0@1090", "1@1100", "0@1135",
                                        "1@1150", "0@1180", "1@1200", "0@1225", "1@1250",
                                        "0@1270", "1@1300", "0@1315", "1@1350", "0@1360",
                                        "1@1400", "0@1405", "0@1450", "1@1450"}));
}

TEST(TimerScheduler, LateTicksMergeIntoOneAndKeepThePhase) {
    TimerScheduler s;
    s.Add(50, 0);
    EXPECT_EQ(s.PopDue(175), 0);  // ticks due at 50, 100 and 150 come out once
    EXPECT_FALSE(s.PopDue(175));
    EXPECT_EQ(s.NextDue(), 200u);
    EXPECT_FALSE(s.PopDue(199));
    EXPECT_EQ(s.PopDue(200), 0);
    EXPECT_EQ(s.NextDue(), 250u);
}

TEST(TimerScheduler, ALateServeGivesEachTimerOneTick) {
    TimerScheduler s;
    s.Add(45, 0);
    s.Add(50, 0);
    EXPECT_EQ(s.PopDue(500), 0);
    EXPECT_EQ(s.PopDue(500), 1);
    EXPECT_FALSE(s.PopDue(500));
    // Timer 0, every 45, next falls at 540 and timer 1, every 50, at 550, so the earliest is 540.
    EXPECT_EQ(s.NextDue(), 540u);
    EXPECT_EQ(s.PopDue(540), 0);
    // Timer 0 is served up to 540 and next due at 585, so at 550 only timer 1 is due.
    EXPECT_EQ(s.PopDue(550), 1);
}

TEST(TimerScheduler, RejectsZeroIntervalAndEmptyQuery) {
    TimerScheduler s;
    // An empty scheduler has no earliest time to give, so NextDue throws, while PopDue just
    // returns nothing.
    EXPECT_THROW(s.NextDue(), std::logic_error);
    EXPECT_FALSE(s.PopDue(1000));
    EXPECT_THROW(s.Add(0, 0), std::invalid_argument);
}

}  // namespace
}  // namespace ondel
