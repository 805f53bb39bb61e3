#include "account/creation.hpp"

#include "account/hashing.hpp"
#include "account/rules.hpp"
#include "account/throttle.hpp"
#include "logging.hpp"

namespace velor::account {

namespace {

AppError invalid(std::string_view message) {
    return AppError::make(ErrorCode::invalid_input, message);
}

Result<Stored> pending_record(Accounts& accounts, const NewAccount& input) {
    VELOR_TRY(auto first_name, check_person_name(input.first_name, "first name"));
    VELOR_TRY(auto last_name, check_person_name(input.last_name, "last name"));
    VELOR_CHECK(check_user_name(input.user_name));
    VELOR_CHECK(check_password_rule(input.password));
    Stored record;
    record.first_name = std::move(first_name);
    record.last_name = std::move(last_name);
    record.user_name = std::string(input.user_name);
    record.created = accounts.unix_now();
    return record;
}

} // namespace

Result<AuthenticatorSetup> begin_account_creation(Accounts& accounts, const NewAccount& input) {
    {
        std::lock_guard file(accounts.file_lock);
        VELOR_TRY(auto existing, read_account_file(accounts.file()));
        if (existing)
            return invalid(account_exists_message);
    }
    VELOR_TRY(Stored record, pending_record(accounts, input));
    VELOR_TRY(auto secret, make_authenticator_secret());
    VELOR_TRY(auto setup, authenticator_setup(secret, record.user_name));
    VELOR_TRY(record.password_hash, hash_password(input.password, accounts.argon2()));
    auto pending = accounts.pending_setup.lock();
    *pending = PendingSetup{std::move(secret), std::move(record)};
    return setup;
}

Result<std::vector<std::string>> finish_account_creation(Accounts& accounts,
                                                         std::string_view code) {
    auto slot = accounts.pending_setup.lock(); // held to the end: one finish per setup
    std::optional<PendingSetup> pending = std::exchange(*slot, std::nullopt);
    if (!pending || !pending->account)
        return invalid("Start again: the account setup was not found.");
    std::lock_guard file(accounts.file_lock);
    // Another creation may have finished since the begin; never overwrite its record.
    VELOR_TRY(auto existing, read_account_file(accounts.file()));
    if (existing)
        return invalid(account_exists_message);
    Stored& record = *pending->account;
    VELOR_TRY(auto step, check_totp_code(pending->secret, record.user_name, trim_white_space(code),
                                         accounts.unix_now()));
    if (!step) {
        *slot = std::move(pending);
        return invalid(code_mismatch_message);
    }
    VELOR_TRY(auto fresh, new_recovery_codes(accounts.argon2()));
    record.recovery_hashes = std::move(fresh.hashes);
    record.last_step = *step;
    VELOR_CHECK(accounts.totp_entry().secret_set(pending->secret));
    VELOR_CHECK(write_account_file(accounts.file(), record));
    VELOR_CHECK(start_session(accounts));
    log::info(log_target, "velor account created");
    return std::move(fresh.codes);
}

Result<std::vector<std::string>> reset_password(Accounts& accounts, std::string_view user_name,
                                                std::string_view recovery_code,
                                                std::string_view new_password) {
    VELOR_CHECK(check_sign_in_lockout(accounts));
    std::unique_lock file(accounts.file_lock);
    VELOR_CHECK(check_sign_in_lockout(accounts)); // again: a guess may have waited for the lock
    VELOR_TRY(Stored record, read_existing_account_file(accounts.file()));
    VELOR_CHECK(check_password_rule(new_password));
    std::string normalized = normalize_recovery_code(recovery_code);
    bool name_ok = user_name_matches(trim_white_space(user_name), record.user_name);
    auto used = find_recovery_hash(normalized, record.recovery_hashes);
    if (!used || !name_ok) {
        note_sign_in_failure(accounts);
        return AppError::make(ErrorCode::unauthorized, wrong_credentials_message);
    }
    VELOR_TRY(auto fresh, new_recovery_codes(accounts.argon2()));
    VELOR_TRY(auto password_hash, hash_password(new_password, accounts.argon2()));
    record.recovery_hashes = std::move(fresh.hashes);
    record.password_hash = std::move(password_hash);
    VELOR_CHECK(write_account_file(accounts.file(), record));
    file.unlock();
    VELOR_CHECK(start_session(accounts));
    *accounts.needs_new_authenticator.lock() = true;
    reset_sign_in_failures(accounts);
    log::info(log_target, "velor password reset with a recovery code");
    return std::move(fresh.codes);
}

Result<ResetOutcome> reset_account(Accounts& accounts) {
    VELOR_TRY(auto protected_data, accounts.reset_hooks.run());
    // One pass over every entry of the service, so entries of any subsystem go too. A keyring
    // that cannot be reached must not keep the account alive: the result names what stayed.
    auto secrets = accounts.secret_store().remove_all();
    if (!secrets.ok())
        log::warn(log_target, "velor secrets not removed by the account reset",
                  {{"error", secrets.error().serialize_compact()}});
    {
        std::lock_guard file(accounts.file_lock);
        VELOR_CHECK(delete_account_file(accounts.file()));
    }
    end_session(accounts);
    *accounts.needs_new_authenticator.lock() = false;
    log::warn(log_target, "velor account reset (break-glass)");
    ResetOutcome outcome;
    VELOR_TRY(outcome.status, account_status_of(accounts));
    outcome.removed.emplace_back(removed_account);
    for (auto& item : protected_data)
        outcome.removed.push_back(std::move(item));
    if (secrets.ok())
        outcome.removed.emplace_back(removed_secrets);
    else
        outcome.not_removed.emplace_back(removed_secrets);
    return outcome;
}

} // namespace velor::account
