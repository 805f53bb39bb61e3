// Sign-in with the authenticator, sign-in with a recovery code, and sign-out.
#pragma once

#include <string_view>

#include "account/session.hpp"
#include "account/state.hpp"
#include "error.hpp"

namespace velor::account {

inline constexpr std::string_view missing_key_message =
    "The authenticator key is missing from the system keyring.";
inline constexpr std::string_view missing_key_hint =
    "Sign in with a recovery code and set up the authenticator again.";

struct Credentials {
    std::string_view user_name;
    std::string_view password;
    std::string_view code; // the authenticator code, or the recovery code
};

Result<AccountStatus> sign_in(Accounts& accounts, const Credentials& input);
Result<AccountStatus> sign_in_with_recovery_code(Accounts& accounts, const Credentials& input);
// Deletes the session entry and ends what runs under the session.
Status sign_out(Accounts& accounts);

} // namespace velor::account
