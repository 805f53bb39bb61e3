/*
 * Tests reset_account on the shared AccountTest fixture, which supplies the account state, a fake
 * keyring store and helpers to create an account. A reset lists what it removed in a fixed order:
 * the account, then each reset hook's label in registration order, then the keyring secrets. A
 * keyring that fails moves its entry to not_removed instead of failing the reset. A failing hook
 * fails the reset and leaves the account and session in place. The tests also pin what a reset
 * leaves alone: pending setups, the sign-in throttle and an unfinished account creation.
 */
#include "account/creation.hpp"
#include "account/throttle.hpp"

#include "account_fixture.hpp"

namespace velor::account {
namespace {

// Adds nothing to the fixture; it only gives these tests their own suite name.
class AccountReset : public test::AccountTest {};

TEST_F(AccountReset, WithoutAnAccountStillSucceeds) {
    auto outcome = reset_account(*accounts_);
    ASSERT_TRUE(outcome.ok()) << outcome.error().serialize_compact();
    // Even with no account, the outcome lists the account and the keyring secrets as removed, and
    // the status is the default one.
    EXPECT_EQ(outcome->status, AccountStatus{});
    EXPECT_EQ(outcome->removed,
              (std::vector<std::string>{"the Velor account",
                                        "every Velor secret in the system keyring"}));
}

TEST_F(AccountReset, RemovesWhatTheAccountProtectedAndSignsOut) {
    create_account();
    *accounts_->needs_new_authenticator.lock() = true;
    // These entries were not written by account creation. A size of zero afterwards shows that the
    // reset clears every entry in the store, not only the account's own.
    ASSERT_TRUE(store_->set("argocd-prod", "token").ok());
    ASSERT_TRUE(store_->set("audit-sink", "password").ok());
    std::vector<std::string> calls;
    // Each hook records its call, so the order of calls can be compared with the order of the
    // removed list.
    accounts_->reset_hooks.add("the stored kubeconfigs", [&] {
        calls.push_back("kubeconfigs");
        return ok_status();
    });
    accounts_->reset_hooks.add("the cluster list", [&] {
        calls.push_back("clusters");
        return ok_status();
    });
    int ended = 0;
    // Counts session ends; the reset must end the session exactly once.
    accounts_->session_end_hooks.add("streams", [&] { ++ended; });
    // Pending setups and the throttle are not the reset's business.
    *accounts_->pending_setup.lock() = PendingSetup{"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", {}};
    note_sign_in_failure(*accounts_);

    auto outcome = reset_account(*accounts_);
    ASSERT_TRUE(outcome.ok()) << outcome.error().serialize_compact();
    EXPECT_EQ(calls, (std::vector<std::string>{"kubeconfigs", "clusters"}));
    EXPECT_EQ(
        outcome->removed,
        (std::vector<std::string>{"the Velor account", "the stored kubeconfigs", "the cluster list",
                                  "every Velor secret in the system keyring"}));
    EXPECT_EQ(outcome->status, AccountStatus{});
    EXPECT_FALSE(std::filesystem::exists(accounts_->file()));
    EXPECT_EQ(store_->size(), 0u);
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(require_signed_in(*accounts_).ok());
    // The in-memory flag asking for a new authenticator is cleared along with the session.
    EXPECT_FALSE(*accounts_->needs_new_authenticator.lock());
    EXPECT_TRUE(accounts_->pending_setup.lock()->has_value());
    EXPECT_EQ(accounts_->throttle.lock()->failures, 1u);
}

TEST_F(AccountReset, AFailedRemovalKeepsTheAccount) {
    create_account();
    accounts_->reset_hooks.add("the stored kubeconfigs", [] {
        // A hook returning an io error stands for a removal that could not be done.
        return Status(from_io_error(std::string("permission denied")));
    });
    auto outcome = reset_account(*accounts_);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().code(), ErrorCode::io);
    EXPECT_TRUE(std::filesystem::exists(accounts_->file()));
    // Because the reset failed, the authenticator secret stays in the keyring and the session
    // stays open.
    EXPECT_FALSE(stored_secret().empty());
    EXPECT_TRUE(require_signed_in(*accounts_).ok());
}

TEST_F(AccountReset, AnUnusableKeyringDoesNotStopTheReset) {
    create_account();
    store_->fail_with("locked");
    auto outcome = reset_account(*accounts_);
    // The store is healed before the checks, so they see the real state rather than the simulated
    // failure.
    store_->fail_with(std::nullopt);
    ASSERT_TRUE(outcome.ok()) << outcome.error().serialize_compact();
    EXPECT_EQ(outcome->removed, (std::vector<std::string>{"the Velor account"}));
    EXPECT_EQ(outcome->not_removed,
              (std::vector<std::string>{"every Velor secret in the system keyring"}));
    EXPECT_FALSE(std::filesystem::exists(accounts_->file()));
    // Sign-in checks refuse afterwards, even though the keyring could not be cleared.
    EXPECT_FALSE(require_signed_in(*accounts_).ok());
}

TEST_F(AccountReset, APendingCreationCanStillFinishAfterwards) {
    ASSERT_TRUE(begin_account_creation(*accounts_, {"Ada", "Lovelace", user, password}).ok());
    // The pending creation's secret is captured before the reset, so its code can still be
    // computed afterwards.
    std::string secret = pending_secret();
    ASSERT_TRUE(reset_account(*accounts_).ok());
    // The pending creation survives the reset, and finishing it yields a signed-in account.
    EXPECT_TRUE(finish_account_creation(*accounts_, code_for(secret)).ok());
    EXPECT_TRUE(account_status_of(*accounts_)->signed_in);
}

} // namespace
} // namespace velor::account
