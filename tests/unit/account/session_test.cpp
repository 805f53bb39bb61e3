/*
 * Tests the session kept in the keyring entry session_entry_name, whose value is the end time in
 * seconds as a plain decimal. start_session opens a session lasting 28800 seconds. is_signed_in
 * reads the entry once, caches the answer (a failed read included) and judges it against the fake
 * clock; ending or expiry runs the session end hooks. The Session fixture adds helpers to write
 * and read the raw entry, and restart() stands for a new run that forgets what was cached in
 * memory. Later tests cover account_status_of, the AccountCell holder and the Boost.Asio coroutine
 * that ends an expired session by itself.
 */
#include "account/session.hpp"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "account_fixture.hpp"

namespace velor::account {
namespace {

using namespace std::chrono_literals;

class Session : public test::AccountTest {
protected:
    // Writes raw text as the session entry without start_session, to mimic an entry left by an
    // earlier run or written from outside.
    void put_entry(const std::string& text) {
        ASSERT_TRUE(store_->set(session_entry_name, text).ok());
    }
    std::string entry() const {
        auto got = store_->get(session_entry_name);
        return got.ok() && got->has_value() ? **got : "<none>";
    }
};

TEST(SessionEntry, ParsesPlainUnsignedDecimalsOnly) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"1704096010", 1704096010},
        {"007", 7},
        {"+5", 5},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"-5", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"1 2", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"5x", std::nullopt},
        {"++5", std::nullopt},
        {"0x10", std::nullopt},
    };
    // Only digits with at most one leading plus are accepted. Leading zeros are fine and values up
    // to 18446744073709551615 fit. Spaces, a minus, hex or a value past 64 bits are refused.
    for (const auto& c : cases)
        EXPECT_EQ(parse_session_entry(c.text), c.value) << "'" << c.text << "'";
}

TEST_F(Session, LastsEightHoursToTheSecond) {
    std::uint64_t started = now();
    ASSERT_TRUE(start_session(*accounts_).ok());
    // The entry holds the end time: the start plus 28800 seconds, which is eight hours.
    EXPECT_EQ(entry(), std::to_string(started + 28800));
    advance(28799s);
    EXPECT_TRUE(is_signed_in(*accounts_).valid);
    EXPECT_EQ(is_signed_in(*accounts_).until, started + 28800);
    // At exactly the end second the session is over, so a session is valid only while now is below
    // the stored end.
    advance(1s);
    EXPECT_FALSE(is_signed_in(*accounts_).valid);
    test::expect_error(require_signed_in(*accounts_).error(), ErrorCode::unauthorized,
                       "Sign in to Velor first.");
}

TEST_F(Session, EntryFromAnEarlierRunIsJudgedByTheRule) {
    struct Case {
        std::int64_t ahead; // seconds after now
        const char* form;   // how the number is written
        bool valid;
    } cases[] = {
        {28800, "", true}, {28801, "", false}, {1, "", true},     {0, "", false},
        {-1, "", false},   {100, "+", true},   {100, "00", true},
    };
    // An entry counts only when its end lies 1 to 28800 seconds ahead. An end further away than a
    // full session, or at or before now, is refused. A leading plus or zeros are accepted.
    for (const auto& c : cases) {
        restart();
        // restart drops the cached answer, so the freshly written entry is the one read.
        put_entry(c.form + std::to_string(static_cast<std::int64_t>(now()) + c.ahead));
        EXPECT_EQ(is_signed_in(*accounts_).valid, c.valid) << c.form << c.ahead;
    }
    for (const char* damaged : {"-5", "", "1704096010 ", "soon"}) {
        restart();
        put_entry(damaged);
        EXPECT_FALSE(is_signed_in(*accounts_).valid) << damaged;
    }
}

TEST_F(Session, EntryIsReadOnceAndAFailingKeyringMeansSignedOut) {
    put_entry(std::to_string(now() + 100));
    EXPECT_TRUE(is_signed_in(*accounts_).valid);
    store_->fail_with("gone"); // the cache answers from now on
    EXPECT_TRUE(is_signed_in(*accounts_).valid);

    // After a restart the failing keyring gives signed out, since nothing is cached yet.
    restart();
    EXPECT_FALSE(is_signed_in(*accounts_).valid);
    store_->fail_with(std::nullopt);
    // The failed read was remembered as "no session" until the next start.
    EXPECT_FALSE(is_signed_in(*accounts_).valid);
    // Starting a session writes a new entry and replaces the cached no-session answer.
    ASSERT_TRUE(start_session(*accounts_).ok());
    EXPECT_TRUE(is_signed_in(*accounts_).valid);
}

TEST_F(Session, FailedStoreWriteLeavesTheCacheAlone) {
    store_->fail_with("locked");
    // With the keyring failing, start_session reports a keyring error and caches no session it
    // could not store.
    auto started = start_session(*accounts_);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().code(), ErrorCode::keyring);
    store_->fail_with(std::nullopt);
    EXPECT_FALSE(is_signed_in(*accounts_).valid);
}

TEST_F(Session, AfterTheEndTheGateRefusesWithoutAskingTheKeyring) {
    ASSERT_TRUE(start_session(*accounts_).ok());
    // Ending leaves a cached signed-out answer, and later checks trust it over the keyring.
    end_session(*accounts_);
    put_entry(std::to_string(now() + 100)); // written behind the program's back
    EXPECT_FALSE(is_signed_in(*accounts_).valid);
}

TEST_F(Session, SurvivesARestartWithinEightHours) {
    create_account();
    auto before = account_status_of(*accounts_);
    ASSERT_TRUE(before.ok() && before->signed_in);
    // The entry outlives the restart, so three hours later the same end time is reported. The
    // authenticator flag lives only in memory and starts false.
    restart();
    advance(3h);
    auto after = account_status_of(*accounts_);
    ASSERT_TRUE(after.ok());
    EXPECT_TRUE(after->signed_in);
    EXPECT_EQ(after->session_until, before->session_until);
    EXPECT_FALSE(after->needs_new_authenticator);
}

TEST_F(Session, StatusWithoutAnAccountIgnoresAValidEntry) {
    put_entry(std::to_string(now() + 100));
    auto status = account_status_of(*accounts_);
    ASSERT_TRUE(status.ok());
    // Without an account file, a valid session entry does not make the status signed in; the
    // status stays the default.
    EXPECT_EQ(*status, AccountStatus{});
}

TEST_F(Session, StatusHidesTheFlagWhileSignedOut) {
    create_account();
    *accounts_->needs_new_authenticator.lock() = true;
    // While signed out, the status still shows the profile, but the end time is empty and the set
    // flag reads as false.
    end_session(*accounts_);
    auto status = account_status_of(*accounts_);
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(status->exists);
    EXPECT_FALSE(status->signed_in);
    EXPECT_EQ(status->profile, (Profile{"Ada", "Lovelace", user}));
    EXPECT_EQ(status->session_until, std::nullopt);
    EXPECT_FALSE(status->needs_new_authenticator);
}

TEST_F(Session, StatusReportsADamagedAccountFile) {
    std::filesystem::create_directories(accounts_->file().parent_path());
    // An empty account file is damaged text and surfaces as the same internal error the parser
    // gives.
    std::ofstream(accounts_->file()) << "";
    test::expect_error(account_status_of(*accounts_), ErrorCode::internal,
                       "The Velor account file is damaged.");
}

TEST_F(Session, TheCellRefusesUntilSetAndKeepsTheFirstState) {
    AccountCell cell;
    test::expect_error(require_signed_in(cell).error(), ErrorCode::unauthorized,
                       "Sign in to Velor first.");
    cell.set(accounts_);
    auto other = make_accounts();
    // The first state set stays, and this second set is ignored.
    cell.set(other);
    EXPECT_EQ(cell.get(), accounts_);
    // The cell forwards the check to its stored state, so it refuses until that state has a
    // session.
    EXPECT_FALSE(require_signed_in(cell).ok());
    ASSERT_TRUE(start_session(*accounts_).ok());
    EXPECT_TRUE(require_signed_in(cell).ok());
}

TEST_F(Session, EndHooksRunOnceWhenTheSessionRunsOut) {
    std::atomic<int> ended{0};
    accounts_->session_end_hooks.add("counter", [&] { ++ended; });
    // A throwing hook must neither stop the other hook nor escape the call.
    accounts_->session_end_hooks.add("thrower", [] { throw std::runtime_error("boom"); });
    ASSERT_TRUE(start_session(*accounts_).ok());
    // At exactly eight hours the session has run out.
    advance(8h);
    EXPECT_FALSE(is_signed_in(*accounts_).valid);
    EXPECT_FALSE(require_signed_in(*accounts_).ok());
    // Across the two checks and notice_session_expiry together, the hooks run once, not once per
    // call.
    notice_session_expiry(*accounts_);
    EXPECT_EQ(ended, 1);
    ASSERT_TRUE(start_session(*accounts_).ok()); // a new session can end again
    end_session(*accounts_);
    // end_session runs the hooks for the new session, bringing the count to two.
    EXPECT_EQ(ended, 2);
}

TEST_F(Session, WatcherEndsAnExpiredSessionWithoutAnyCheck) {
    std::mutex mutex;
    std::condition_variable changed;
    int ended = 0;
    // The hook runs on the runner thread, so the count is guarded by the mutex and signalled
    // through the condition variable.
    accounts_->session_end_hooks.add("counter", [&] {
        std::lock_guard lock(mutex);
        ++ended;
        changed.notify_all();
    });
    ASSERT_TRUE(start_session(*accounts_).ok());
    boost::asio::io_context io;
    // The watcher coroutine runs on its own io_context, driven by a second thread.
    boost::asio::co_spawn(io, watch_session_expiry(accounts_, 1min), boost::asio::detached);
    std::thread runner([&] { io.run(); });
    // Stops the context and joins the thread on any exit, including a failed ASSERT, so the thread
    // is never left running. The joinable check avoids a second join after the explicit join
    // below.
    struct Stop {
        boost::asio::io_context& io;
        std::thread& runner;
        ~Stop() {
            io.stop();
            if (runner.joinable())
                runner.join();
        }
    } stop{io, runner};
    // Waits until the watcher sleeps on the fake clock before time moves, so the advance reaches
    // it.
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance(7h); // one wake-up with the session still valid
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(ended, 0);
    }
    // The last hour reaches the eight-hour end. The hook runs on the runner thread, so the test
    // waits up to 20 real seconds for it.
    clock_.advance(1h);
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, 20s, [&] { return ended == 1; }));
    }
    // Asleep again, it holds no reference to the state; the watcher stops with the state.
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    // Drops the test's reference to the state. On its next wake-up the watcher finds the state
    // gone and returns, so io.run finishes and the join below completes.
    accounts_.reset();
    clock_.advance(1min);
    runner.join();
    // The final wake-up caused no extra hook call.
    EXPECT_EQ(ended, 1);
}

} // namespace
} // namespace velor::account
