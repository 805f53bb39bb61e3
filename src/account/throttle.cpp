/*
 * Counts failed sign-ins in the locked throttle and turns the count into a lockout deadline on the
 * steady clock.
 */
#include "account/throttle.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "logging.hpp"

namespace velor::account {

std::chrono::seconds lockout_after_failure(std::uint32_t failures) {
    if (failures < 5)
        return std::chrono::seconds(0);
    // Doublings cap at 4. Failures 5, 6, 7 and 8 give 30, 60, 120 and 240 s, and from 9 on 480 is
    // clamped to 300 s.
    std::uint32_t doublings = std::min<std::uint32_t>(failures - 5, 4);
    return std::chrono::seconds(std::min<std::uint32_t>(30u << doublings, 300));
}

Status check_sign_in_lockout(Accounts& accounts) {
    auto throttle = accounts.throttle.lock();
    if (!throttle->locked_until)
        return ok_status();
    auto now = accounts.clock().now();
    if (now >= *throttle->locked_until)
        return ok_status();
    // The remainder truncates to whole seconds and one is added, so 29.4 s left reads as 30 and
    // the message never says 0.
    auto left = std::chrono::duration_cast<std::chrono::seconds>(*throttle->locked_until - now);
    return AppError(ErrorCode::unauthorized,
                    fmt::format("Too many tries. Wait {} seconds.", left.count() + 1));
}

void note_sign_in_failure(Accounts& accounts) {
    {
        auto throttle = accounts.throttle.lock();
        // The count saturates instead of wrapping to 0.
        if (throttle->failures < UINT32_MAX)
            ++throttle->failures;
        // Each failure from the fifth on sets a fresh deadline measured from the current time.
        if (throttle->failures >= 5)
            throttle->locked_until =
                accounts.clock().now() + lockout_after_failure(throttle->failures);
    }
    log::warn(log_target, "velor sign-in failed");
}

void reset_sign_in_failures(Accounts& accounts) {
    auto throttle = accounts.throttle.lock();
    *throttle = SignInThrottle{};
}

} // namespace velor::account
