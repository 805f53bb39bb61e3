/*
 * Tests changing the authenticator of a signed-in account. begin_authenticator_change puts a new
 * secret in pending_setup, and finish_authenticator_change checks a code for it, then replaces the
 * keyring secret, the recovery codes and the recorded step. Each test starts from a freshly
 * created account with the user signed in.
 */
#include "account/authenticator_change.hpp"

#include "account/hashing.hpp"
#include "account_fixture.hpp"

namespace velor::account {
namespace {

constexpr const char* not_found = "Start again: the authenticator setup was not found.";

class AuthenticatorChange : public test::AccountTest {
protected:
    // create_account signs the user in and returns the first recovery codes, which are later shown
    // to be void.
    void SetUp() override { codes_ = create_account(); }
    std::vector<std::string> codes_;
};

TEST_F(AuthenticatorChange, NeedsASessionAndLeavesTheSlotAlone) {
    ASSERT_TRUE(sign_out(*accounts_).ok());
    *accounts_->pending_setup.lock() = PendingSetup{"KEEPTHISSECRETKEEPTHISSECRET2345", {}};
    test::expect_error(begin_authenticator_change(*accounts_), ErrorCode::unauthorized,
                       "Sign in to Velor first.");
    test::expect_error(finish_authenticator_change(*accounts_, "123456"), ErrorCode::unauthorized,
                       "Sign in to Velor first.");
    EXPECT_EQ((*accounts_->pending_setup.lock())->secret, "KEEPTHISSECRETKEEPTHISSECRET2345");
}

TEST_F(AuthenticatorChange, FinishNeedsABegunChange) {
    test::expect_error(finish_authenticator_change(*accounts_, "123456"), ErrorCode::invalid_input,
                       not_found);
    // A pending account creation is not a change; it is dropped.
    *accounts_->pending_setup.lock() = PendingSetup{"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", Stored{}};
    test::expect_error(finish_authenticator_change(*accounts_, "123456"), ErrorCode::invalid_input,
                       not_found);
    EXPECT_FALSE(accounts_->pending_setup.lock()->has_value());
}

TEST_F(AuthenticatorChange, ReplacesKeyAndCodesAfterOneWrongTry) {
    std::string old_secret = stored_secret();
    *accounts_->needs_new_authenticator.lock() = true;
    ASSERT_TRUE(begin_authenticator_change(*accounts_).ok());
    std::string first = pending_secret();
    // A second begin replaces the first pending secret, and its manual key matches the new one.
    auto setup = begin_authenticator_change(*accounts_);
    ASSERT_TRUE(setup.ok());
    std::string second = pending_secret();
    EXPECT_EQ(setup->manual_key, manual_key_of(second));
    EXPECT_EQ(stored_secret(), old_secret) << "nothing changes before the finish";

    // Account creation already spent this step, so a fresh code needs the next one.
    next_step();
    // A code for the replaced first secret is rejected but leaves the change pending.
    test::expect_error(finish_authenticator_change(*accounts_, code_for(first)),
                       ErrorCode::invalid_input,
                       "This code does not match. Check the phone's time and try the newest code.");
    auto codes = finish_authenticator_change(*accounts_, code_for(second));
    ASSERT_TRUE(codes.ok()) << codes.error().serialize_compact();
    EXPECT_EQ(codes->size(), 10u);
    EXPECT_EQ(stored_secret(), second);
    EXPECT_EQ(record()->last_step, time_step(now()));
    EXPECT_FALSE(account_status_of(*accounts_)->needs_new_authenticator);
    EXPECT_FALSE(accounts_->pending_setup.lock()->has_value());

    // The confirming code is spent, the old key and the old recovery codes are void.
    ASSERT_TRUE(sign_out(*accounts_).ok());
    // This is the same step as the confirming code, so it counts as a replay.
    EXPECT_FALSE(sign_in(*accounts_, {user, password, code_for(second)}).ok());
    next_step();
    // A new step, so this rejection comes from the old key and not from a replay.
    EXPECT_FALSE(sign_in(*accounts_, {user, password, code_for(old_secret)}).ok());
    EXPECT_FALSE(sign_in_with_recovery_code(*accounts_, {user, password, codes_[0]}).ok());
    EXPECT_TRUE(sign_in_with_recovery_code(*accounts_, {user, password, (*codes)[0]}).ok());
    next_step();
    EXPECT_TRUE(sign_in(*accounts_, {user, password, code_for(second)}).ok());
}

TEST_F(AuthenticatorChange, KeyringFailureKeepsTheOldKeyAndFile) {
    ASSERT_TRUE(begin_authenticator_change(*accounts_).ok());
    std::string secret = pending_secret();
    auto before = record();
    std::string old_secret = stored_secret();
    // store_ fails with "locked" until fail_with(std::nullopt), which is called before the checks
    // below read the keyring.
    store_->fail_with("locked");
    auto finished = finish_authenticator_change(*accounts_, code_for(secret));
    store_->fail_with(std::nullopt);
    ASSERT_FALSE(finished.ok());
    EXPECT_EQ(finished.error().code(), ErrorCode::keyring);
    EXPECT_EQ(record(), before);
    EXPECT_EQ(stored_secret(), old_secret);
    // Even a failed finish drops the pending setup.
    EXPECT_FALSE(accounts_->pending_setup.lock()->has_value());
}

} // namespace
} // namespace velor::account
