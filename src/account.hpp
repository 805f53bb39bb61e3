// The local account's managed state: the account file and the two credential entries (the
// authenticator secret and the session expiry). Creating it reads no file and touches no
// credential; what it holds in memory starts empty.
#pragma once

#include <filesystem>
#include <memory>
#include <utility>

#include "platform/secret_store.hpp"

namespace velor {

class Accounts {
public:
    Accounts(std::filesystem::path file, platform::SecretEntry totp, platform::SecretEntry session)
        : file_(std::move(file)), totp_(std::move(totp)), session_(std::move(session)) {}
    Accounts(const Accounts&) = delete;
    Accounts& operator=(const Accounts&) = delete;

    // account.json in the roaming Velor folder
    const std::filesystem::path& file() const { return file_; }
    // "account-totp"
    const platform::SecretEntry& totp_entry() const { return totp_; }
    // "account-session"
    const platform::SecretEntry& session_entry() const { return session_; }

private:
    std::filesystem::path file_;
    platform::SecretEntry totp_;
    platform::SecretEntry session_;
};

// The process-wide cell through which the signed-in gate reaches the account. Set once by the
// set-up step (a second value is dropped; false then); null before.
bool set_account_cell(std::shared_ptr<Accounts> accounts);
std::shared_ptr<Accounts> account_cell();

} // namespace velor
