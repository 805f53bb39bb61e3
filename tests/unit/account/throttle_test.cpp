/*
 * Checks the sign-in throttle. It covers the lock length chosen for each failure count and the
 * refusal text that counts down the seconds left. It also checks that a reset or a restart clears
 * the count, while a wall-clock jump leaves the lock alone. The fixture drives failures and checks
 * through the account store and a test clock it can move.
 */
#include "account/throttle.hpp"

#include "account_fixture.hpp"

namespace velor::account {
namespace {

using namespace std::chrono_literals;

// Four failures are free. The fifth locks for 30 s and each later one doubles it (6 → 60, 7 → 120,
// 8 → 240), until 9 would give 480 and is held at 300. The lock stays at 300 even at UINT32_MAX.
TEST(Throttle, LockGrowsFromThirtyToThreeHundredSeconds) {
    struct Case {
        std::uint32_t failure;
        std::int64_t seconds;
    } cases[] = {{1, 0},   {4, 0},   {5, 30},   {6, 60},   {7, 120},
                 {8, 240}, {9, 300}, {10, 300}, {11, 300}, {UINT32_MAX, 300}};
    for (const auto& c : cases)
        EXPECT_EQ(lockout_after_failure(c.failure).count(), c.seconds) << c.failure;
}

class ThrottleTest : public test::AccountTest {
protected:
    void fail(int times) {
        for (int i = 0; i < times; ++i)
            note_sign_in_failure(*accounts_);
    }
    // Gives "open" when sign-in is allowed, else the refusal text, checking on the way that every
    // refusal is unauthorized and carries no hint.
    std::string refusal() {
        auto checked = check_sign_in_lockout(*accounts_);
        if (checked.ok())
            return "open";
        EXPECT_EQ(checked.error().code(), ErrorCode::unauthorized);
        EXPECT_FALSE(checked.error().hint().has_value());
        return checked.error().message();
    }
};

TEST_F(ThrottleTest, LocksFromTheFifthFailureAndCountsTheSecondsLeft) {
    fail(4);
    EXPECT_EQ(refusal(), "open");
    fail(1);
    clock_.advance(1ms); // "right after": a whole 30 s would ask for 31
    EXPECT_EQ(refusal(), "Too many tries. Wait 30 seconds.");
    // The message shows the whole seconds left plus one: 12.0 s left reads 13, and 11.4 s left
    // reads 12 below.
    clock_.advance(17999ms); // exactly 12 seconds left
    EXPECT_EQ(refusal(), "Too many tries. Wait 13 seconds.");
    clock_.advance(600ms); // 11.4 seconds left
    EXPECT_EQ(refusal(), "Too many tries. Wait 12 seconds.");
    // This reaches the 30 s end exactly, and the lock is already over at that instant.
    clock_.advance(11400ms);
    EXPECT_EQ(refusal(), "open");
    fail(1); // the sixth failure, measured from now
    clock_.advance(1ms);
    // Waiting out the lock did not clear the count, so this sixth failure locks for 60 s.
    EXPECT_EQ(refusal(), "Too many tries. Wait 60 seconds.");
}

TEST_F(ThrottleTest, LaterFailuresLockForThreeHundredSeconds) {
    fail(8);
    advance(240s);
    for (int failure = 9; failure <= 11; ++failure) {
        fail(1);
        clock_.advance(1ms);
        EXPECT_EQ(refusal(), "Too many tries. Wait 300 seconds.") << failure;
        // 1 ms plus 299999 ms is exactly 300 s, at which point the lock has ended.
        clock_.advance(299999ms);
        EXPECT_EQ(refusal(), "open");
    }
}

TEST_F(ThrottleTest, SuccessAndRestartStartAfresh) {
    fail(3);
    reset_sign_in_failures(*accounts_);
    fail(3);
    EXPECT_EQ(refusal(), "open");
    fail(2);
    EXPECT_NE(refusal(), "open");
    // After restart() the check is open again, so neither the count nor the lock outlives a
    // restart here.
    restart();
    EXPECT_EQ(refusal(), "open");
}

TEST_F(ThrottleTest, TheWallClockDoesNotMoveTheLock) {
    fail(5);
    clock_.advance(1ms);
    // Only the wall time jumps an hour and the lock still asks for 30 s, so it is not measured on
    // the wall time.
    clock_.set_wall_time(clock_.wall_now() + 1h);
    EXPECT_EQ(refusal(), "Too many tries. Wait 30 seconds.");
}

} // namespace
} // namespace velor::account
