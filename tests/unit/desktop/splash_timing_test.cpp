/*
 * Checks the splash timing rules: remaining_splash_time gives the wait before the main window so
 * that it appears at the later of the page load and minimum_splash_time after the splash opened,
 * and none without a splash; should_schedule_show accepts only a finished main-page load while the
 * ShowOnce is unclaimed; and ShowOnce::claim lets exactly one of several racing threads win.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "desktop/splash_timing.hpp"

namespace velor::desktop {
namespace {

using std::chrono::milliseconds;

TEST(SplashTiming, ShowsMainAtTheLaterOfLoadAndThreeSeconds) {
    const Clock::time_point opened{std::chrono::seconds(100)};
    struct Case {
        std::optional<Clock::time_point> opened_at;
        milliseconds loaded_after;
        milliseconds wait;
    };
    // Each wait is 3000 ms minus the time from opening to load, floored at zero: loaded 2999 ms in
    // leaves 1 ms, and loaded 5000 ms in gives 3000 − 5000, clamped to 0.
    const Case cases[] = {
        {opened, milliseconds(1000), milliseconds(2000)}, // loaded 1 s in: shown at 3 s
        {opened, milliseconds(0), milliseconds(3000)},
        {opened, milliseconds(2999), milliseconds(1)},
        {opened, milliseconds(3000), milliseconds(0)},
        {opened, milliseconds(5000), milliseconds(0)},    // loaded 5 s in: shown at once
        {opened, milliseconds(-50), milliseconds(3000)},  // never more than the minimum
        {std::nullopt, milliseconds(0), milliseconds(0)}, // no splash: no wait
    };
    for (const auto& c : cases) {
        EXPECT_EQ(remaining_splash_time(c.opened_at, opened + c.loaded_after), c.wait)
            << c.loaded_after.count();
    }
    EXPECT_EQ(minimum_splash_time, milliseconds(3000));
    EXPECT_EQ(splash_fallback_time, milliseconds(10000));
}

TEST(SplashTiming, SchedulesOnlyForTheFinishedMainPageBeforeItIsShown) {
    ShowOnce once;
    // The first flag marks a finished load, the second the main page rather than the splash.
    EXPECT_TRUE(should_schedule_show({true, true}, once));
    EXPECT_FALSE(should_schedule_show({false, true}, once)); // a started load
    EXPECT_FALSE(should_schedule_show({true, false}, once)); // the splash page
    ASSERT_TRUE(once.claim());
    EXPECT_FALSE(should_schedule_show({true, true}, once)); // a reload after it was shown
}

TEST(SplashTiming, ExactlyOneOfRacingTimersShowsTheMainWindow) {
    // A fresh ShowOnce each round; fifty rounds of four threads give a double claim many chances
    // to show.
    for (int round = 0; round < 50; ++round) {
        ShowOnce once;
        std::atomic<int> winners{0};
        std::vector<std::thread> timers;
        for (int i = 0; i < 4; ++i)
            timers.emplace_back([&] {
                if (once.claim())
                    ++winners;
            });
        for (auto& t : timers)
            t.join();
        EXPECT_EQ(winners.load(), 1);
        EXPECT_TRUE(once.shown());
    }
}

} // namespace
} // namespace velor::desktop
