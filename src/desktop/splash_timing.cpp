/*
 * Computes how long the splash must stay up, and whether a page load should schedule showing the
 * main window.
 */
#include "desktop/splash_timing.hpp"

namespace velor::desktop {

std::chrono::milliseconds remaining_splash_time(std::optional<Clock::time_point> splash_opened_at,
                                                Clock::time_point now) {
    if (!splash_opened_at)
        return std::chrono::milliseconds(0);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *splash_opened_at);
    if (elapsed.count() < 0)
        elapsed = std::chrono::milliseconds(0);
    // For example, a splash opened 1200 ms before now waits 3000 − 1200 = 1800 ms; an elapsed time
    // below zero counts as zero.
    return elapsed >= minimum_splash_time ? std::chrono::milliseconds(0)
                                          : minimum_splash_time - elapsed;
}

bool should_schedule_show(const PageLoad& load, const ShowOnce& once) {
    return load.finished && load.main_page && !once.shown();
}

} // namespace velor::desktop
