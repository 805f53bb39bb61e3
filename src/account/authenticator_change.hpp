// Replacing the authenticator of a signed-in user in two steps.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "account/state.hpp"
#include "account/totp.hpp"
#include "error.hpp"

namespace velor::account {

// A new secret in pending_setup; the current authenticator keeps working until the finish.
Result<AuthenticatorSetup> begin_authenticator_change(Accounts& accounts);
// Checks a code of the new secret, stores it, renews the recovery codes; the new codes.
Result<std::vector<std::string>> finish_authenticator_change(Accounts& accounts,
                                                             std::string_view code);

} // namespace velor::account
