// When the main window replaces the splash: once the main page has loaded, but not before the
// splash has been up for 3 s, and at the latest 10 s after the splash's fallback timer started.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

namespace velor::desktop {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds minimum_splash_time{3000};
inline constexpr std::chrono::milliseconds splash_fallback_time{10000};

// The wait before showing the main window after its page loaded at `now`: 3 s minus the time
// since the splash opened, never negative; zero when the splash never opened.
std::chrono::milliseconds remaining_splash_time(std::optional<Clock::time_point> splash_opened_at,
                                                Clock::time_point now);

// Lets the main window be shown exactly once per run, whichever timer gets there first.
class ShowOnce {
public:
    // True for the first caller only.
    bool claim() { return !shown_.exchange(true); }
    bool shown() const { return shown_.load(); }

private:
    std::atomic<bool> shown_{false};
};

// A page-load event of a web view, as the show-main hook sees it.
struct PageLoad {
    bool finished = false; // false: the load started
    bool main_page = false;
};

// True when this load should schedule showing the main window: a finished load of the main
// page while the main window has not been shown.
bool should_schedule_show(const PageLoad& load, const ShowOnce& once);

} // namespace velor::desktop
