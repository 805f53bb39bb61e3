// The local account as the rest of the program sees it: the managed state `Accounts` (built
// by the set-up step, handed to the account commands), the process-wide cell through which
// the signed-in gate reaches it, and the gate itself. The account's work lives in account/.
#pragma once

#include <memory>

#include "account/session.hpp"
#include "account/state.hpp"
#include "error.hpp"

namespace velor {

using account::Accounts;

// Fills the process-wide cell once; a second value is dropped (false then).
bool set_account_cell(std::shared_ptr<Accounts> accounts);
// The state in the cell, or null before the set-up step filled it.
std::shared_ptr<Accounts> account_cell();

// The signed-in gate of every subsystem outside the account: passes while a session is
// valid; "Sign in to Velor first." (unauthorized) otherwise, also while the cell is empty.
inline Status require_signed_in() {
    return account::require_signed_in();
}

} // namespace velor
