// A private account for each test: a temporary Velor folder, an in-memory keyring, a
// manual clock and light Argon2 parameters, plus helpers that compute authenticator codes
// the way a phone does.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/creation.hpp"
#include "account/sign_in.hpp"
#include "account/state.hpp"
#include "account/totp.hpp"
#include "platform/secret_store.hpp"
#include "runtime/clock.hpp"

namespace velor::account::test {

// Cheap enough to hash hundreds of times; verification reads them from the string.
inline constexpr Argon2Params light_argon2{8, 1, 1};

class TempFolder {
public:
    TempFolder() {
        auto base = std::filesystem::temp_directory_path();
        std::random_device rd;
        for (;;) {
            path_ = base / ("velor-account-" + std::to_string(rd()));
            if (std::filesystem::create_directory(path_))
                break;
        }
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class AccountTest : public ::testing::Test {
protected:
    // 2024-01-01T00:00:10Z: step 56822400 has 20 seconds left.
    static constexpr std::uint64_t start_secs = 1704067210;

    AccountTest()
        : clock_(runtime::WallTime(std::chrono::seconds(start_secs))),
          store_(std::make_shared<platform::MemorySecretStore>()) {
        accounts_ = make_accounts();
    }

    std::shared_ptr<Accounts> make_accounts() {
        return new_accounts(folder_.path() / "Velor", store_, {&clock_, light_argon2});
    }
    // A new process: the same files and keyring, everything in memory fresh.
    void restart() { accounts_ = make_accounts(); }

    std::uint64_t now() const { return unix_now_secs(clock_); }
    void advance(std::chrono::seconds by) { clock_.advance(by); }

    // The code a phone shows now for `secret`, `steps` steps away from the current one.
    std::string code_for(const std::string& secret, std::int64_t steps = 0) const {
        auto authenticator = Authenticator::build(secret, "anyone");
        EXPECT_TRUE(authenticator.ok());
        return authenticator->code_at(
            static_cast<std::uint64_t>(static_cast<std::int64_t>(time_step(now())) + steps));
    }
    std::string pending_secret() {
        auto pending = accounts_->pending_setup.lock();
        EXPECT_TRUE(pending->has_value());
        return pending->has_value() ? (*pending)->secret : std::string();
    }
    std::string stored_secret() const {
        auto secret = store_->get(totp_entry_name);
        return secret.ok() && secret->has_value() ? **secret : std::string();
    }
    std::optional<Stored> record() const {
        auto read = read_account_file(accounts_->file());
        EXPECT_TRUE(read.ok());
        return read.ok() ? *read : std::nullopt;
    }

    static constexpr const char* user = "ada.lovelace";
    static constexpr const char* password = "analytical1engine";

    // Creates the account and returns its recovery codes; the user is then signed in.
    std::vector<std::string> create_account() {
        auto setup = begin_account_creation(*accounts_, {"Ada", "Lovelace", user, password});
        EXPECT_TRUE(setup.ok()) << setup.error().serialize_compact();
        auto codes = finish_account_creation(*accounts_, code_for(pending_secret()));
        EXPECT_TRUE(codes.ok()) << codes.error().serialize_compact();
        return codes.ok() ? *codes : std::vector<std::string>{};
    }
    // Moves to the next time step so a fresh code is not a replay.
    void next_step() { advance(std::chrono::seconds(totp_period)); }

    Result<AccountStatus> sign_in_now(std::string_view name = user,
                                      std::string_view pass = password) {
        std::string code = code_for(stored_secret());
        return sign_in(*accounts_, {name, pass, code});
    }

    TempFolder folder_;
    runtime::ManualClock clock_;
    std::shared_ptr<platform::MemorySecretStore> store_;
    std::shared_ptr<Accounts> accounts_;
};

inline void expect_error(const AppError& error, ErrorCode code, std::string_view message) {
    EXPECT_EQ(error.code(), code) << error.serialize_compact();
    EXPECT_EQ(error.message(), message);
}

template <class T>
void expect_error(const Result<T>& result, ErrorCode code, std::string_view message) {
    ASSERT_FALSE(result.ok()) << "expected: " << message;
    expect_error(result.error(), code, message);
}

} // namespace velor::account::test
