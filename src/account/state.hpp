// The managed account state: the file path, the two keyring entries, the four members that
// live only in memory (each behind its own lock), the account-file lock, and the hooks that
// other subsystems register for sign-out and for the break-glass reset.
//
// Lock order: pending_setup, then file_lock, then any of the others; no lock is held while
// a hook runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/hashing.hpp"
#include "account/record.hpp"
#include "error.hpp"
#include "platform/secret_store.hpp"
#include "runtime/clock.hpp"

namespace velor::account {

inline constexpr std::string_view totp_entry_name = "account-totp";
inline constexpr std::string_view session_entry_name = "account-session";

// A half-done setup: the new secret, and the new record when it is an account creation.
struct PendingSetup {
    std::string secret;
    std::optional<Stored> account;
};

struct SessionCache {
    enum class State { not_loaded, none, until };
    State state = State::not_loaded;
    std::uint64_t until = 0;
    bool end_noticed = false; // the session-end hooks already ran for this expiry
};

struct SignInThrottle {
    std::uint32_t failures = 0;
    std::optional<std::chrono::steady_clock::time_point> locked_until;
};

// A value and the mutex that guards it; lock() hands out both for one short section.
template <class T> class Locked {
public:
    class Guard {
    public:
        explicit Guard(Locked& owner) : lock_(owner.mutex_), value_(&owner.value_) {}
        T& operator*() { return *value_; }
        T* operator->() { return value_; }

    private:
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Guard lock() { return Guard(*this); }

private:
    std::mutex mutex_;
    T value_{};
};

// The end-all functions of the subsystems that run work under the session (live lists,
// streams, terminals, ...). They run on sign-out, on the break-glass reset and when a
// session is found expired; each must be quick and safe to call from any thread.
class SessionEndHooks {
public:
    using Hook = std::function<void()>;
    void add(std::string name, Hook hook);
    // Runs every hook; one that throws is logged and the others still run.
    void run() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, Hook>> hooks_;
};

// The removal steps of the break-glass reset for what the account protected (stored
// kubeconfigs, the cluster list). `removes` names what a step removes, for the result.
class ResetHooks {
public:
    using Hook = std::function<Status()>;
    void add(std::string removes, Hook hook);
    // Runs the steps in order; the first failure stops them. The names of the steps run.
    Result<std::vector<std::string>> run() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, Hook>> hooks_;
};

struct AccountOptions {
    runtime::Clock* clock = nullptr; // the system clock when null; must outlive the state
    Argon2Params argon2 = standard_argon2;
};

// Whole Unix seconds of the clock's wall time; 0 before 1970.
std::uint64_t unix_now_secs(const runtime::Clock& clock);

class Accounts {
public:
    // `file` is account.json, `totp` and `session` the entries "account-totp" and
    // "account-session" of one store. Reads nothing and touches no keyring entry.
    Accounts(std::filesystem::path file, platform::SecretEntry totp, platform::SecretEntry session,
             AccountOptions options = {});
    Accounts(const Accounts&) = delete;
    Accounts& operator=(const Accounts&) = delete;

    const std::filesystem::path& file() const { return file_; }
    const platform::SecretEntry& totp_entry() const { return totp_; }
    const platform::SecretEntry& session_entry() const { return session_; }
    platform::SecretStore& secret_store() const { return *totp_.store(); }
    runtime::Clock& clock() const { return *clock_; }
    std::uint64_t unix_now() const { return unix_now_secs(*clock_); }
    const Argon2Params& argon2() const { return argon2_; }

    Locked<std::optional<PendingSetup>> pending_setup;
    Locked<SignInThrottle> throttle;
    Locked<SessionCache> session;
    Locked<bool> needs_new_authenticator;
    // Held from each read of account.json to its write, so that read-change-write flows
    // (replay guard, recovery-code use, creation) run one after the other.
    std::mutex file_lock;

    SessionEndHooks session_end_hooks;
    // Run after each sign-in, the same way (work that had to wait for a session).
    SessionEndHooks session_start_hooks;
    ResetHooks reset_hooks;

private:
    std::filesystem::path file_;
    platform::SecretEntry totp_;
    platform::SecretEntry session_;
    runtime::Clock* clock_;
    Argon2Params argon2_;
};

// The state for the Velor folder `data_folder` and the entries of `store`.
std::shared_ptr<Accounts> new_accounts(const std::filesystem::path& data_folder,
                                       std::shared_ptr<platform::SecretStore> store,
                                       AccountOptions options = {});

// Where every subsystem logs the account's events.
inline constexpr std::string_view log_target = "velor_lib::account";

} // namespace velor::account
