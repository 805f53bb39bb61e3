// Signing in and out for tests of code behind the signed-in gate: a session of the account in
// the process-wide cell (an account with in-memory credentials when no harness set one).
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>

#include <unistd.h>

#include "account.hpp"
#include "platform/secret_store.hpp"

namespace velor::test {

inline std::shared_ptr<Accounts> gate_accounts() {
    if (auto accounts = account_cell())
        return accounts;
    auto folder =
        std::filesystem::temp_directory_path() / ("velor-gate-" + std::to_string(::getpid()));
    set_account_cell(
        account::new_accounts(folder, std::make_shared<platform::MemorySecretStore>()));
    return account_cell();
}

inline void sign_in() {
    if (auto started = account::start_session(*gate_accounts()); !started.ok())
        throw std::runtime_error("sign-in failed: " + started.error().serialize_compact());
}

inline void sign_out() {
    account::end_session(*gate_accounts());
}

} // namespace velor::test
