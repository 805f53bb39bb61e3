#include "account/authenticator_change.hpp"

#include "account/creation.hpp"
#include "account/hashing.hpp"
#include "account/rules.hpp"
#include "account/session.hpp"
#include "logging.hpp"

namespace velor::account {

Result<AuthenticatorSetup> begin_authenticator_change(Accounts& accounts) {
    VELOR_CHECK(require_signed_in(accounts));
    std::string user_name;
    {
        std::lock_guard file(accounts.file_lock);
        VELOR_TRY(Stored record, read_existing_account_file(accounts.file()));
        user_name = std::move(record.user_name);
    }
    VELOR_TRY(auto secret, make_authenticator_secret());
    VELOR_TRY(auto setup, authenticator_setup(secret, user_name));
    auto pending = accounts.pending_setup.lock();
    *pending = PendingSetup{std::move(secret), std::nullopt};
    return setup;
}

Result<std::vector<std::string>> finish_authenticator_change(Accounts& accounts,
                                                             std::string_view code) {
    VELOR_CHECK(require_signed_in(accounts));
    auto slot = accounts.pending_setup.lock(); // held to the end, on every path
    // The record is read under the account-file lock and written back under it, so a
    // sign-in in between cannot be lost.
    std::lock_guard file(accounts.file_lock);
    VELOR_TRY(Stored record, read_existing_account_file(accounts.file()));
    std::optional<PendingSetup> pending = std::exchange(*slot, std::nullopt);
    if (!pending || pending->account)
        return AppError::make(ErrorCode::invalid_input,
                              "Start again: the authenticator setup was not found.");
    VELOR_TRY(auto step, check_totp_code(pending->secret, record.user_name, trim_white_space(code),
                                         accounts.unix_now()));
    if (!step) {
        *slot = std::move(pending);
        return AppError::make(ErrorCode::invalid_input, code_mismatch_message);
    }
    VELOR_TRY(auto fresh, new_recovery_codes(accounts.argon2()));
    record.recovery_hashes = std::move(fresh.hashes);
    record.last_step = *step;
    VELOR_CHECK(accounts.totp_entry().secret_set(pending->secret));
    VELOR_CHECK(write_account_file(accounts.file(), record));
    *accounts.needs_new_authenticator.lock() = false;
    log::info(log_target, "velor authenticator replaced");
    return std::move(fresh.codes);
}

} // namespace velor::account
