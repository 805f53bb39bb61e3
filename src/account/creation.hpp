// Account creation in two steps, the password reset with a recovery code, and the
// break-glass reset that removes the account and what it protected.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "account/session.hpp"
#include "account/state.hpp"
#include "account/totp.hpp"
#include "error.hpp"

namespace velor::account {

inline constexpr std::string_view account_exists_message =
    "This system user already has a Velor account.";
inline constexpr std::string_view wrong_credentials_message =
    "The user name, password or code is wrong.";
inline constexpr std::string_view code_mismatch_message =
    "This code does not match. Check the phone's time and try the newest code.";

// What the result of the break-glass reset names as removed.
inline constexpr std::string_view removed_account = "the Velor account";
inline constexpr std::string_view removed_secrets = "every Velor secret in the system keyring";

struct NewAccount {
    std::string_view first_name;
    std::string_view last_name;
    std::string_view user_name;
    std::string_view password;
};

// Checks the input, makes the secret and parks the new account in pending_setup.
Result<AuthenticatorSetup> begin_account_creation(Accounts& accounts, const NewAccount& input);
// Checks the first code, stores secret and record, starts a session; the ten codes.
Result<std::vector<std::string>> finish_account_creation(Accounts& accounts, std::string_view code);
// A new password and ten new recovery codes in exchange for one recovery code.
Result<std::vector<std::string>> reset_password(Accounts& accounts, std::string_view user_name,
                                                std::string_view recovery_code,
                                                std::string_view new_password);

struct ResetOutcome {
    AccountStatus status;
    std::vector<std::string> removed;     // what the reset removed, in order
    std::vector<std::string> not_removed; // what it tried to remove and could not
};
// Removes what the account protected (the reset hooks), every Velor keyring entry and
// account.json, and ends the session. A failed reset hook stops the reset before the account
// file goes, so that the protected files never outlive the account; a keyring that cannot be
// used does not stop it (its entries are then listed as not removed).
Result<ResetOutcome> reset_account(Accounts& accounts);

} // namespace velor::account
