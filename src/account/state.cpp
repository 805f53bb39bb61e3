/*
 * Implements the two hook lists, the Accounts constructor and the reading of a clock as Unix
 * seconds. Both hook lists copy their entries under the mutex and call them with it released, so a
 * hook may add hooks or take other locks without deadlocking on the list.
 */
#include "account/state.hpp"

#include <exception>

#include "logging.hpp"

namespace velor::account {

void SessionEndHooks::add(std::string name, Hook hook) {
    std::lock_guard lock(mutex_);
    hooks_.emplace_back(std::move(name), std::move(hook));
}

void SessionEndHooks::run() const {
    std::vector<std::pair<std::string, Hook>> hooks;
    {
        std::lock_guard lock(mutex_);
        // Copying keeps add() from waiting on a long run. A hook added during a run is used from
        // the next run on.
        hooks = hooks_;
    }
    for (const auto& [name, hook] : hooks) {
        try {
            hook();
        } catch (const std::exception& error) {
            // The failure is logged with the hook's name, and the loop goes on to the next hook.
            log::error(log_target, "session end hook failed",
                       {{"hook", name}, {"error", error.what()}});
        }
    }
}

void ResetHooks::add(std::string removes, Hook hook) {
    std::lock_guard lock(mutex_);
    hooks_.emplace_back(std::move(removes), std::move(hook));
}

Result<std::vector<std::string>> ResetHooks::run() const {
    std::vector<std::pair<std::string, Hook>> hooks;
    {
        std::lock_guard lock(mutex_);
        hooks = hooks_;
    }
    std::vector<std::string> removed;
    for (const auto& [removes, hook] : hooks) {
        // A throw becomes an internal error, so it stops the run the same way a returned failure
        // does.
        Status status = [&]() -> Status {
            try {
                return hook();
            } catch (const std::exception& error) {
                return internal_error(error.what());
            }
        }();
        // The run stops at the first failure: later steps do not run, and the names of earlier
        // steps are not returned.
        if (!status.ok())
            return std::move(status).error();
        removed.push_back(removes);
    }
    return removed;
}

Accounts::Accounts(std::filesystem::path file, platform::SecretEntry totp,
                   platform::SecretEntry session, AccountOptions options)
    : file_(std::move(file)), totp_(std::move(totp)), session_(std::move(session)),
      clock_(options.clock ? options.clock : &runtime::system_clock()), argon2_(options.argon2) {}

std::uint64_t unix_now_secs(const runtime::Clock& clock) {
    auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch())
            .count();
    // Wall times before the epoch clamp to 0 rather than wrapping.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::shared_ptr<Accounts> new_accounts(const std::filesystem::path& data_folder,
                                       std::shared_ptr<platform::SecretStore> store,
                                       AccountOptions options) {
    // Both entries share one store, and the file is account.json in the data folder.
    return std::make_shared<Accounts>(
        data_folder / "account.json", platform::SecretEntry(store, std::string(totp_entry_name)),
        platform::SecretEntry(store, std::string(session_entry_name)), std::move(options));
}

} // namespace velor::account
