/*
 * Signs in with a password plus an authenticator code or a one-time recovery code, and signs out.
 * Both sign-ins check the throttle, then under file_lock read the account file, verify identity
 * and the second factor, and write the updated record. Only after that do they start a session and
 * clear failures. Every mismatch goes through wrong_credentials, which counts a failure and
 * returns one message whichever part was wrong.
 */
#include "account/sign_in.hpp"

#include <fmt/format.h>

#include "account/creation.hpp"
#include "account/hashing.hpp"
#include "account/rules.hpp"
#include "account/throttle.hpp"
#include "account/totp.hpp"
#include "logging.hpp"

namespace velor::account {

namespace {

// The password is verified only when the user name matches; which one failed is never told.
bool user_and_password_match(const Stored& record, const Credentials& input) {
    // The entered name is trimmed, and the stored name is compared as kept.
    if (!user_name_matches(trim_white_space(input.user_name), record.user_name))
        return false;
    return verify_password(input.password, record.password_hash);
}

AppError wrong_credentials(Accounts& accounts) {
    note_sign_in_failure(accounts);
    return AppError::make(ErrorCode::unauthorized, wrong_credentials_message);
}

Result<std::string> authenticator_key(const Accounts& accounts) {
    // A keyring error passes through, and an absent entry becomes a keyring error with the
    // recovery hint.
    VELOR_TRY(auto key, accounts.totp_entry().secret_get());
    if (!key)
        return AppError::make(ErrorCode::keyring, missing_key_message).with_hint(missing_key_hint);
    return std::move(*key);
}

} // namespace

Result<AccountStatus> sign_in(Accounts& accounts, const Credentials& input) {
    VELOR_CHECK(check_sign_in_lockout(accounts));
    {
        // One sign-in at a time from the read to the write, so an accepted code raises
        // lastStep before the next sign-in reads it.
        std::lock_guard file(accounts.file_lock);
        // Again under the lock: guesses that waited for it may not pass a lockout that the
        // guess before them set.
        VELOR_CHECK(check_sign_in_lockout(accounts));
        VELOR_TRY(Stored record, read_existing_account_file(accounts.file()));
        VELOR_TRY(auto key, authenticator_key(accounts));
        // Both checks are computed before either result is used, so a wrong password still goes
        // through the code check.
        bool identity = user_and_password_match(record, input);
        VELOR_TRY(auto authenticator, Authenticator::build(key, record.user_name));
        auto step = authenticator.match(trim_white_space(input.code), accounts.unix_now());
        // A code whose step is not above the stored last_step is refused as a replay. For example,
        // last_step 100 rejects a code matching step 100 even inside its window.
        if (!identity || !step || *step <= record.last_step)
            return wrong_credentials(accounts);
        record.last_step = *step;
        VELOR_CHECK(write_account_file(accounts.file(), record));
    }
    // The session starts after file_lock is released. If this fails, last_step has already been
    // raised, so the same code cannot be reused.
    VELOR_CHECK(start_session(accounts));
    reset_sign_in_failures(accounts);
    log::info(log_target, "velor sign-in");
    return account_status_of(accounts);
}

Result<AccountStatus> sign_in_with_recovery_code(Accounts& accounts, const Credentials& input) {
    VELOR_CHECK(check_sign_in_lockout(accounts));
    std::size_t left = 0;
    {
        std::lock_guard file(accounts.file_lock);
        VELOR_CHECK(check_sign_in_lockout(accounts));
        VELOR_TRY(Stored record, read_existing_account_file(accounts.file()));
        std::string normalized = normalize_recovery_code(input.code);
        bool identity = user_and_password_match(record, input);
        // Only the recovery code that was used is erased and the shortened list written back, so
        // each code works once.
        auto used = find_recovery_hash(normalized, record.recovery_hashes);
        if (!identity || !used)
            return wrong_credentials(accounts);
        record.recovery_hashes.erase(record.recovery_hashes.begin() +
                                     static_cast<std::ptrdiff_t>(*used));
        VELOR_CHECK(write_account_file(accounts.file(), record));
        left = record.recovery_hashes.size();
    }
    VELOR_CHECK(start_session(accounts));
    *accounts.needs_new_authenticator.lock() = true;
    reset_sign_in_failures(accounts);
    log::info(log_target, "velor sign-in with a recovery code", {{"left", std::to_string(left)}});
    return account_status_of(accounts);
}

Status sign_out(Accounts& accounts) {
    // If deleting the entry fails, the error is returned and the cache, hooks and flag stay as
    // they are.
    VELOR_CHECK(accounts.session_entry().secret_delete());
    end_session(accounts);
    *accounts.needs_new_authenticator.lock() = false;
    log::info(log_target, "velor sign-out");
    return ok_status();
}

} // namespace velor::account
