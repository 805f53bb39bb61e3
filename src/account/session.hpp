// Sessions of eight hours kept in the keyring entry "account-session", the signed-in gate
// and the account status the front end shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "account/state.hpp"
#include "error.hpp"

namespace velor::account {

inline constexpr std::uint64_t session_seconds = 28800;
inline constexpr std::string_view sign_in_first_message = "Sign in to Velor first.";

struct Profile {
    std::string first_name;
    std::string last_name;
    std::string user_name;
    bool operator==(const Profile&) const = default;
};

struct AccountStatus {
    bool exists = false;
    bool signed_in = false;
    std::optional<Profile> profile;
    std::optional<std::uint64_t> session_until;
    bool needs_new_authenticator = false;
    bool operator==(const AccountStatus&) const = default;
};

struct SessionCheck {
    bool valid = false;
    std::uint64_t until = 0; // meaningful only when valid
};

// An optional "+" and decimal digits within 64 bits; nullopt for anything else.
std::optional<std::uint64_t> parse_session_entry(std::string_view text);
// now < until <= now + 8 h, the clock read anew for each comparison.
bool session_rule(std::uint64_t until, const runtime::Clock& clock);

// Stores now + 8 h in the entry, then in the cache.
Status start_session(Accounts& accounts);
// The cached session; the entry is read only while the cache is not loaded. A session
// found invalid for the first time runs the session-end hooks.
SessionCheck is_signed_in(Accounts& accounts);
Status require_signed_in(Accounts& accounts);
// True for the refusal of the signed-in gate.
bool is_gate_refusal(const AppError& error);
// Marks the cache "no session" without asking the keyring and runs the session-end hooks.
void end_session(Accounts& accounts);
Result<AccountStatus> account_status_of(Accounts& accounts);

// The process-wide cell through which every other subsystem reaches the gate. Set once;
// a second set keeps the first value.
class AccountCell {
public:
    // False (and no change) when the cell was already set.
    bool set(std::shared_ptr<Accounts> accounts);
    std::shared_ptr<Accounts> get() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<Accounts> accounts_;
};

// The cell the set-up step fills.
AccountCell& process_account_cell();
Status require_signed_in(const AccountCell& cell);
// The gate for every subsystem outside the account: refuses while the cell is empty.
Status require_signed_in();

// Runs the session-end hooks when the cached session has run out; never reads the keyring.
void notice_session_expiry(Accounts& accounts);
// Checks for an expired session every `interval` on the state's clock until the state is
// gone; the set-up step starts it once.
boost::asio::awaitable<void> watch_session_expiry(std::weak_ptr<Accounts> accounts,
                                                  runtime::Duration interval);

} // namespace velor::account
