// The sign-in throttle shared by sign-in, recovery sign-in and password reset: from the
// fifth failure on, attempts are refused for 30 s, doubling up to 300 s.
#pragma once

#include <chrono>
#include <cstdint>

#include "account/state.hpp"
#include "error.hpp"

namespace velor::account {

// The lock after the n-th failure; zero for the first four.
std::chrono::seconds lockout_after_failure(std::uint32_t failures);

// Refuses with "Too many tries. Wait {n} seconds." while a lock runs.
Status check_sign_in_lockout(Accounts& accounts);
// Counts one failure, locks from the fifth on, logs "velor sign-in failed".
void note_sign_in_failure(Accounts& accounts);
void reset_sign_in_failures(Accounts& accounts);

} // namespace velor::account
