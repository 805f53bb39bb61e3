/*
 * Tests account creation and password reset by calling begin_account_creation,
 * finish_account_creation and reset_password directly on the fixture's accounts object. Creation
 * has two phases. Begin checks the fields and puts a pending setup with a new secret into
 * accounts_->pending_setup. Finish checks a code for that secret, then writes the account file and
 * the keyring entry, opens a session and empties the slot. The tests check what each refusal
 * leaves behind in the file, the store, the slot and the shared throttle, and that two finishes
 * running at once create only one account.
 */
#include "account/creation.hpp"

#include <latch>
#include <thread>

#include "account/hashing.hpp"
#include "account_fixture.hpp"

namespace velor::account {
namespace {

using namespace std::chrono_literals;

// Adds nothing; the clock, store, user, password, code_for and record helpers all come from
// AccountTest.
class Creation : public test::AccountTest {};

// Every case is wrong in its own field and in every field after it, so the expected message shows
// that only the first bad field is reported.
TEST_F(Creation, RefusesBadInputInTheOrderOfTheFields) {
    struct Case {
        NewAccount input;
        const char* message;
    } cases[] = {
        {{"Ada1", "L0velace", "x", "short"}, "Enter a first name (letters only)."},
        {{"Ada", " ", "x", "short"}, "Enter a last name (letters only)."},
        {{"Ada", "Lovelace", "a b", "short"},
         "User names have 3 to 32 letters, digits, '.', '-' or '_'."},
        {{"Ada", "Lovelace", "ada", "short"},
         "The password needs at least 10 characters with letters and digits."},
    };
    for (const auto& c : cases)
        test::expect_error(begin_account_creation(*accounts_, c.input), ErrorCode::invalid_input,
                           c.message);
    // No refused begin leaves a pending setup behind.
    EXPECT_FALSE(accounts_->pending_setup.lock()->has_value());
}

TEST_F(Creation, WrongCodeKeepsThePendingSetupAndTheRightOneCreates) {
    // Taken before begin: the stored created time must equal this even though finish runs 40
    // seconds later.
    std::uint64_t begun = now();
    // The padded first name must be stored trimmed as Ada.
    auto setup = begin_account_creation(*accounts_, {" Ada ", "Lovelace", user, password});
    ASSERT_TRUE(setup.ok());
    std::string secret = pending_secret();
    EXPECT_EQ(setup->manual_key, manual_key_of(secret));
    // Begin alone writes neither the account file nor any keyring entry.
    EXPECT_FALSE(std::filesystem::exists(accounts_->file()));
    EXPECT_EQ(store_->size(), 0u);

    advance(40s);
    test::expect_error(finish_account_creation(*accounts_, code_for(secret, -3)),
                       ErrorCode::invalid_input,
                       "This code does not match. Check the phone's time and try the newest code.");
    // Spaces and a newline around the code are accepted.
    auto codes = finish_account_creation(*accounts_, " " + code_for(secret) + "\n");
    ASSERT_TRUE(codes.ok()) << codes.error().serialize_compact();
    ASSERT_EQ(codes->size(), 10u);

    auto stored = record();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->first_name, "Ada");
    EXPECT_EQ(stored->user_name, user);
    EXPECT_EQ(stored->created, begun);
    // last_step is set to the step at which the code was accepted, which stops that code from
    // being used again.
    EXPECT_EQ(stored->last_step, time_step(now()));
    EXPECT_TRUE(verify_password(password, stored->password_hash));
    ASSERT_EQ(stored->recovery_hashes.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i)
        EXPECT_TRUE(
            verify_password(normalize_recovery_code((*codes)[i]), stored->recovery_hashes[i]));
    EXPECT_EQ(stored_secret(), secret);
    auto session = is_signed_in(*accounts_);
    EXPECT_TRUE(session.valid);
    // The new session lasts 28800 seconds from the moment of finishing.
    EXPECT_EQ(session.until, now() + 28800);
    EXPECT_FALSE(accounts_->pending_setup.lock()->has_value());
    // Once the account exists, a new begin is refused.
    test::expect_error(begin_account_creation(*accounts_, {"Ada", "Lovelace", user, password}),
                       ErrorCode::invalid_input, "This system user already has a Velor account.");
}

// A second begin replaces the first pending setup, so the first secret's code no longer finishes
// it.
TEST_F(Creation, OnlyTheLatestBeginCanFinish) {
    ASSERT_TRUE(begin_account_creation(*accounts_, {"Ada", "Lovelace", user, password}).ok());
    std::string first = pending_secret();
    ASSERT_TRUE(begin_account_creation(*accounts_, {"Ada", "Lovelace", user, password}).ok());
    std::string second = pending_secret();
    ASSERT_NE(first, second);
    EXPECT_FALSE(finish_account_creation(*accounts_, code_for(first)).ok());
    EXPECT_TRUE(finish_account_creation(*accounts_, code_for(second)).ok());
}

TEST_F(Creation, FinishNeedsAPendingCreation) {
    // The message is the same whether the slot is empty or holds a setup of another kind.
    const char* missing = "Start again: the account setup was not found.";
    test::expect_error(finish_account_creation(*accounts_, "123456"), ErrorCode::invalid_input,
                       missing);
    // An authenticator change in the slot is not a creation; it is dropped as well.
    *accounts_->pending_setup.lock() = PendingSetup{"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", {}};
    test::expect_error(finish_account_creation(*accounts_, "123456"), ErrorCode::invalid_input,
                       missing);
    EXPECT_FALSE(accounts_->pending_setup.lock()->has_value());
}

// An account file and a keyring entry appear between begin and finish; finish must refuse and
// leave both unchanged, without opening a session.
TEST_F(Creation, RefusesWhenAnAccountAppearedMeanwhile) {
    ASSERT_TRUE(begin_account_creation(*accounts_, {"Ada", "Lovelace", user, password}).ok());
    std::string secret = pending_secret();
    Stored other;
    other.first_name = "Grace";
    other.last_name = "Hopper";
    other.user_name = "grace";
    other.password_hash = "x";
    ASSERT_TRUE(write_account_file(accounts_->file(), other).ok());
    ASSERT_TRUE(store_->set(totp_entry_name, "KEEPTHISSECRETKEEPTHISSECRET2345").ok());

    test::expect_error(finish_account_creation(*accounts_, code_for(secret)),
                       ErrorCode::invalid_input, "This system user already has a Velor account.");
    EXPECT_EQ(record(), other);
    EXPECT_EQ(stored_secret(), "KEEPTHISSECRETKEEPTHISSECRET2345");
    EXPECT_FALSE(is_signed_in(*accounts_).valid);
}

// When the store fails, no account file is written and the pending setup is cleared, so the user
// has to begin again.
TEST_F(Creation, KeyringFailureStoresNothing) {
    ASSERT_TRUE(begin_account_creation(*accounts_, {"Ada", "Lovelace", user, password}).ok());
    std::string secret = pending_secret();
    store_->fail_with("no keyring");
    auto finished = finish_account_creation(*accounts_, code_for(secret));
    ASSERT_FALSE(finished.ok());
    EXPECT_EQ(finished.error().code(), ErrorCode::keyring);
    EXPECT_FALSE(std::filesystem::exists(accounts_->file()));
    EXPECT_FALSE(accounts_->pending_setup.lock()->has_value());
}

// The latch lets both threads call finish with the same code at once; exactly one of them may
// succeed.
TEST_F(Creation, TwoFinishesOfOneSetupCreateOnce) {
    ASSERT_TRUE(begin_account_creation(*accounts_, {"Ada", "Lovelace", user, password}).ok());
    std::string code = code_for(pending_secret());
    std::latch start(2);
    std::atomic<int> created{0};
    auto finish = [&] {
        start.arrive_and_wait();
        if (finish_account_creation(*accounts_, code).ok())
            ++created;
    };
    std::thread a(finish), b(finish);
    a.join();
    b.join();
    EXPECT_EQ(created, 1);
}

class PasswordReset : public test::AccountTest {};

// The reset uses a padded, mixed-case user name and the fourth recovery code. It must replace the
// password and all ten codes, leave last_step as it was, and end signed in but needing a new
// authenticator.
TEST_F(PasswordReset, SwapsThePasswordAndRenewsEveryCode) {
    auto old_codes = create_account();
    std::string old_hash = record()->password_hash;
    std::uint64_t last_step = record()->last_step;
    end_session(*accounts_);

    auto codes = reset_password(*accounts_, " ADA.Lovelace ", old_codes[3], "a new secret 99");
    ASSERT_TRUE(codes.ok()) << codes.error().serialize_compact();
    ASSERT_EQ(codes->size(), 10u);
    auto stored = record();
    EXPECT_TRUE(verify_password("a new secret 99", stored->password_hash));
    EXPECT_FALSE(verify_password(password, stored->password_hash));
    EXPECT_EQ(stored->last_step, last_step);
    EXPECT_EQ(stored->first_name, "Ada");
    // None of the old codes matches any new hash.
    for (const auto& old : old_codes)
        EXPECT_EQ(find_recovery_hash(normalize_recovery_code(old), stored->recovery_hashes),
                  std::nullopt);
    for (std::size_t i = 0; i < codes->size(); ++i)
        EXPECT_EQ(find_recovery_hash(normalize_recovery_code((*codes)[i]), stored->recovery_hashes),
                  i);
    auto status = account_status_of(*accounts_);
    EXPECT_TRUE(status->signed_in);
    EXPECT_TRUE(status->needs_new_authenticator);
    EXPECT_NE(old_hash, stored->password_hash);
}

// No account gives invalid_input. A weak password is checked before the credentials and counts
// nothing. A wrong user name or an unknown code each count one failure.
TEST_F(PasswordReset, RefusalsAndWhatTheyCount) {
    test::expect_error(reset_password(*accounts_, user, "AAAA-BBBB", "a new secret 99"),
                       ErrorCode::invalid_input, "There is no Velor account yet.");
    auto codes = create_account();
    test::expect_error(reset_password(*accounts_, user, codes[0], "short"),
                       ErrorCode::invalid_input,
                       "The password needs at least 10 characters with letters and digits.");
    EXPECT_EQ(accounts_->throttle.lock()->failures, 0u);
    test::expect_error(reset_password(*accounts_, "grace", codes[0], "a new secret 99"),
                       ErrorCode::unauthorized, "The user name, password or code is wrong.");
    test::expect_error(reset_password(*accounts_, user, "ZZZZ-ZZZZ", "a new secret 99"),
                       ErrorCode::unauthorized, "The user name, password or code is wrong.");
    EXPECT_EQ(accounts_->throttle.lock()->failures, 2u);
    // The same throttle as the sign-in: three failed sign-ins make the fifth failure.
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(sign_in_now(user, "wrong password 1").ok());
    clock_.advance(1ms);
    // The fifth failure locks out even a correct recovery code, and the password stays the old
    // one.
    test::expect_error(reset_password(*accounts_, user, codes[0], "a new secret 99"),
                       ErrorCode::unauthorized, "Too many tries. Wait 30 seconds.");
    EXPECT_TRUE(verify_password(password, record()->password_hash));
}

} // namespace
} // namespace velor::account
