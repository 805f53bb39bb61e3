/*
 * Tests sign_in with an authenticator code and sign_in_with_recovery_code against an account the
 * fixture creates with ten recovery codes. Each test starts signed out, one time step after
 * creation. A code is accepted only when it is newer than the account's last_step, which each
 * successful code sign-in raises, so tests call next_step before signing in again. Wrong
 * credentials share one message and feed the throttle, read through failures(); keyring or
 * account-file problems are reported separately and not counted. Later tests cover the
 * needs_new_authenticator flag, sign_out with its session end hooks, and two threads racing with
 * one code.
 */
#include "account/sign_in.hpp"

#include <latch>
#include <thread>

#include "account/hashing.hpp"
#include "account/throttle.hpp"
#include "account_fixture.hpp"

namespace velor::account {
namespace {

using namespace std::chrono_literals;

// The single message for any wrong credential, so a refusal does not reveal which part was wrong.
constexpr const char* wrong = "The user name, password or code is wrong.";

class SignIn : public test::AccountTest {
protected:
    // Creation signs in and records its time step as last_step. Signing out and then moving one
    // step on gives each test a signed-out start with a fresh code available.
    void SetUp() override {
        codes_ = create_account();
        ASSERT_TRUE(sign_out(*accounts_).ok());
        next_step();
    }
    std::uint32_t failures() { return accounts_->throttle.lock()->failures; }
    // Signs in with a recovery code, using the right user name and password unless a test passes
    // others.
    Result<AccountStatus> recover(std::string_view code, std::string_view name = user,
                                  std::string_view pass = password) {
        return sign_in_with_recovery_code(*accounts_, {name, pass, code});
    }

    // The recovery codes returned by creation, in their stored order.
    std::vector<std::string> codes_;
};

TEST_F(SignIn, OpensASessionAndRaisesTheLastStep) {
    auto status = sign_in_now();
    ASSERT_TRUE(status.ok()) << status.error().serialize_compact();
    EXPECT_TRUE(status->signed_in);
    // The session ends 28800 seconds after the sign-in, and last_step becomes the current step.
    EXPECT_EQ(status->session_until, now() + 28800);
    EXPECT_EQ(record()->last_step, time_step(now()));
    EXPECT_FALSE(status->needs_new_authenticator);
}

TEST_F(SignIn, AcceptsOnlyFreshCodesOnce) {
    std::string code = code_for(stored_secret());
    ASSERT_TRUE(sign_in(*accounts_, {user, password, code}).ok());
    // Replaying the code just accepted fails and counts as one failure.
    test::expect_error(sign_in(*accounts_, {user, password, code}), ErrorCode::unauthorized, wrong);
    EXPECT_EQ(failures(), 1u);
    // A code of the step before is still in the window but older than the last accepted one.
    test::expect_error(sign_in(*accounts_, {user, password, code_for(stored_secret(), -1)}),
                       ErrorCode::unauthorized, wrong);
    // The next step's code is in the window and newer.
    EXPECT_TRUE(sign_in(*accounts_, {user, password, code_for(stored_secret(), 1)}).ok());
    // A successful sign-in clears the failure count, here from two back to zero.
    EXPECT_EQ(failures(), 0u);
}

TEST_F(SignIn, ComparesTheUserNameLooselyAndThePasswordExactly) {
    struct Case {
        std::string name;
        std::string pass;
        bool ok;
    } cases[] = {
        {"  ADA.LoveLace\t", password, true},
        {user, std::string(password) + " ", false},
        {"grace", password, false},
        {user, "", false},
    };
    for (const auto& c : cases) {
        // Each successful case raises last_step, so the clock moves a step to keep the next code
        // fresh.
        next_step();
        // The user name is trimmed and compared ignoring ASCII case. A trailing space in the
        // password makes it wrong.
        auto status = sign_in_now(c.name, c.pass);
        EXPECT_EQ(status.ok(), c.ok) << c.name << "/" << c.pass;
        if (!c.ok)
            test::expect_error(status, ErrorCode::unauthorized, wrong);
    }
}

TEST_F(SignIn, ProblemsOutsideTheCredentialsAreNotCounted) {
    // With the authenticator key gone, a code sign-in fails with a keyring error and a hint to use
    // a recovery code.
    ASSERT_TRUE(store_->remove(totp_entry_name).ok());
    auto missing = sign_in(*accounts_, {user, password, "123456"});
    test::expect_error(missing, ErrorCode::keyring,
                       "The authenticator key is missing from the system keyring.");
    EXPECT_EQ(missing.error().hint(),
              std::optional<std::string>(
                  "Sign in with a recovery code and set up the authenticator again."));

    // A secret that is not valid base32 gives an internal error.
    ASSERT_TRUE(store_->set(totp_entry_name, "not base32!").ok());
    test::expect_error(sign_in(*accounts_, {user, password, "123456"}), ErrorCode::internal,
                       "The authenticator secret is damaged.");

    store_->fail_with("locked");
    auto failing = sign_in(*accounts_, {user, password, "123456"});
    ASSERT_FALSE(failing.ok());
    EXPECT_EQ(failing.error().code(), ErrorCode::keyring);
    store_->fail_with(std::nullopt);

    // With the account file gone, the sign-in reports that no account exists.
    ASSERT_TRUE(delete_account_file(accounts_->file()).ok());
    test::expect_error(sign_in(*accounts_, {user, password, "123456"}), ErrorCode::invalid_input,
                       "There is no Velor account yet.");
    // None of these problems counted as a failed try.
    EXPECT_EQ(failures(), 0u);
}

TEST_F(SignIn, RecoveryWorksWithoutTheAuthenticatorKey) {
    ASSERT_TRUE(store_->remove(totp_entry_name).ok());
    // Recovery does not need the authenticator key, and it sets the flag asking for a new
    // authenticator.
    auto status = recover(codes_[0]);
    ASSERT_TRUE(status.ok()) << status.error().serialize_compact();
    EXPECT_TRUE(status->signed_in);
    EXPECT_TRUE(status->needs_new_authenticator);
}

TEST_F(SignIn, LockoutRefusesEvenCorrectCredentialsAndIsNotExtended) {
    // Five wrong passwords trigger a 30-second lockout.
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(sign_in_now(user, "wrong password 1").ok());
    clock_.advance(1ms);
    // One millisecond in, 29.999 seconds remain, and the message rounds up to 30.
    test::expect_error(sign_in_now(), ErrorCode::unauthorized, "Too many tries. Wait 30 seconds.");
    advance(10s);
    // 10.001 seconds in, 19.999 remain and the message says 20. This refused recovery does not
    // extend the lockout.
    test::expect_error(recover(codes_[0]), ErrorCode::unauthorized,
                       "Too many tries. Wait 20 seconds.");
    clock_.advance(19999ms);
    // After 19999 ms more, exactly 30 seconds have passed since the failures. Correct credentials
    // are then accepted and the count is cleared.
    EXPECT_TRUE(sign_in_now().ok());
    EXPECT_EQ(failures(), 0u);
}

TEST_F(SignIn, RecoveryCodesAreTypedLooselyAndUsedOnce) {
    std::string lower = codes_[0];
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // spaced puts a space in place of the fifth character and joined drops it. lower changes the
    // case, and every variant is entered with surrounding spaces.
    std::string spaced = codes_[1].substr(0, 4) + " " + codes_[1].substr(5);
    std::string joined = codes_[2].substr(0, 4) + codes_[2].substr(5);
    for (const auto& entered : {lower, spaced, joined}) {
        auto status = recover("  " + entered + " ");
        ASSERT_TRUE(status.ok()) << entered;
        EXPECT_TRUE(status->needs_new_authenticator);
    }
    // Three codes were used, so seven of the ten hashes remain.
    EXPECT_EQ(record()->recovery_hashes.size(), 7u);
    test::expect_error(recover(codes_[0]), ErrorCode::unauthorized, wrong);
    // The others keep their order.
    auto stored = record();
    // The remaining hashes belong to codes 3 to 9 in their original order, each hashed from its
    // normalized form.
    for (std::size_t i = 3; i < 10; ++i)
        EXPECT_TRUE(
            verify_password(normalize_recovery_code(codes_[i]), stored->recovery_hashes[i - 3]));
}

TEST_F(SignIn, RecoveryWithAWrongPasswordLeavesTheCode) {
    test::expect_error(recover(codes_[4], user, "wrong password 1"), ErrorCode::unauthorized,
                       wrong);
    // A wrong password counts a failure but does not use up the recovery code.
    EXPECT_EQ(failures(), 1u);
    EXPECT_EQ(record()->recovery_hashes.size(), 10u);
    EXPECT_TRUE(recover(codes_[4]).ok());
    // last_step is still the creation step, one before the current one, since recovery does not
    // touch it.
    EXPECT_EQ(record()->last_step, time_step(now()) - 1) << "recovery leaves lastStep alone";
}

TEST_F(SignIn, AfterTheLastRecoveryCodeNoneIsLeft) {
    for (const auto& code : codes_)
        ASSERT_TRUE(recover(code).ok());
    EXPECT_TRUE(record()->recovery_hashes.empty());
    // Each successful recovery removes its code, so after all ten even the last code is refused.
    test::expect_error(recover(codes_[9]), ErrorCode::unauthorized, wrong);
}

TEST_F(SignIn, TheFlagOutlivesASignInAndEndsWithSignOut) {
    ASSERT_TRUE(recover(codes_[0]).ok());
    // A later code sign-in keeps the flag that recovery set.
    auto status = sign_in_now();
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(status->needs_new_authenticator);
    ASSERT_TRUE(sign_out(*accounts_).ok());
    // A second sign-out while already signed out also succeeds.
    ASSERT_TRUE(sign_out(*accounts_).ok());
    next_step();
    status = sign_in_now();
    // The sign-out cleared the flag, so this sign-in reports it false. next_step was needed
    // because the earlier sign-in used the current step.
    EXPECT_FALSE(status->needs_new_authenticator);
    // A restart forgets the flag while the session lives on.
    ASSERT_TRUE(recover(codes_[1]).ok());
    restart();
    status = account_status_of(*accounts_);
    EXPECT_TRUE(status->signed_in);
    EXPECT_FALSE(status->needs_new_authenticator);
}

TEST_F(SignIn, SignOutEndsTheSessionAndWhatRunsUnderIt) {
    ASSERT_TRUE(recover(codes_[0]).ok());
    int ended = 0;
    accounts_->session_end_hooks.add("streams", [&] { ++ended; });
    ASSERT_TRUE(sign_out(*accounts_).ok());
    EXPECT_EQ(ended, 1);
    // Sign-out deletes the session entry from the keyring.
    EXPECT_FALSE(store_->get(session_entry_name)->has_value());
    auto status = account_status_of(*accounts_);
    EXPECT_FALSE(status->signed_in);
    EXPECT_FALSE(status->needs_new_authenticator);
    EXPECT_FALSE(require_signed_in(*accounts_).ok());
    // A keyring that cannot delete the entry leaves the session as it was.
    next_step();
    ASSERT_TRUE(sign_in_now().ok());
    store_->fail_with("locked");
    EXPECT_EQ(sign_out(*accounts_).error().code(), ErrorCode::keyring);
    // When the keyring cannot delete the entry, sign_out fails with a keyring error and the
    // session stays valid.
    EXPECT_TRUE(require_signed_in(*accounts_).ok());
}

TEST_F(SignIn, TwoSignInsRacingWithOneCodeLetExactlyOneIn) {
    // Ten rounds make it more likely that the two threads really overlap.
    for (int round = 0; round < 10; ++round) {
        next_step();
        std::string code = code_for(stored_secret());
        // The latch releases both threads together, so their sign-ins run at the same time.
        std::latch start(2);
        std::atomic<int> accepted{0}, refused{0};
        auto attempt = [&] {
            start.arrive_and_wait();
            auto status = sign_in(*accounts_, {user, password, code});
            ++(status.ok() ? accepted : refused);
        };
        std::thread a(attempt), b(attempt);
        a.join();
        b.join();
        // Exactly one acceptance shows that checking the code against last_step and raising it do
        // not interleave between the two threads.
        EXPECT_EQ(accepted, 1) << "round " << round;
        EXPECT_EQ(refused, 1) << "round " << round;
        // Clears the refused thread's failure, so ten rounds do not add up to the five failures
        // that lock sign-in.
        reset_sign_in_failures(*accounts_);
    }
}

} // namespace
} // namespace velor::account
