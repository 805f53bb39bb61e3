// The compact JSON forms of the account's results, keys in their fixed order.
#pragma once

#include <string>
#include <vector>

#include "account/creation.hpp"
#include "account/session.hpp"
#include "account/totp.hpp"

namespace velor::account {

// {"exists","signedIn","profile","sessionUntil","needsNewAuthenticator"}
std::string write_account_status(const AccountStatus& status);
// {"qrSvg","manualKey"}
std::string write_authenticator_setup(const AuthenticatorSetup& setup);
// The status followed by "removed" and "notRemoved": what the break-glass reset removed and
// what it could not.
std::string write_reset_outcome(const ResetOutcome& outcome);
// An array of texts (the recovery codes).
std::string write_text_list(const std::vector<std::string>& texts);

} // namespace velor::account
