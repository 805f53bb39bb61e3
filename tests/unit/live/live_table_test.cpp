/*
 * Tests a table of live subscriptions that hands out increasing ids, refuses inserts once 64
 * entries are open, and makes room by aborting the longest-idle entry or by dropping entries whose
 * task has already ended. The fixture spawns real tasks on a two-thread runtime. running() sleeps
 * on a clock nobody advances, so its task lives until aborted, while finished() waits until its
 * task has ended. Every task opened through open() is pushed to tasks_ in id order, so aborted(id)
 * can find it by position. The destructor aborts and drains every recorded task.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "../runtime/harness.hpp"
#include "kube/live_table.hpp"
#include "runtime/runtime.hpp"

namespace velor::kube {
namespace {

using namespace std::chrono_literals;

class LiveTableTest : public ::testing::Test {
protected:
    // An entry whose task runs until it is aborted.
    Subscription running() {
        Subscription entry;
        entry.task = runtime_.spawn([this]() -> boost::asio::awaitable<void> {
            // forever_ is never advanced, so this year-long sleep ends only when the task is
            // aborted.
            co_await forever_.sleep_for(std::chrono::hours(24 * 365));
        });
        // Recorded in spawn order: when open() is the only opener, the n-th task belongs to id n,
        // and aborted() relies on that.
        tasks_.push_back(entry.task);
        return entry;
    }
    // An entry whose task has already ended (its page closed the channel).
    Subscription finished() {
        Subscription entry;
        entry.task = runtime_.spawn([]() -> boost::asio::awaitable<void> { co_return; });
        // Waits until the task has ended before returning, so the table already sees it as
        // finished at insert time. Nothing is pushed to tasks_ here; the caller does that.
        EXPECT_TRUE(runtime::test::eventually([&] { return entry.task.is_finished(); }));
        return entry;
    }
    std::uint32_t open(LiveTable& table) {
        // The factory receives the id the table is about to assign, and ignores it here. On
        // refusal 0 is returned, which no entry gets because ids start at 1.
        auto id = table.insert([this](std::uint32_t) { return running(); });
        EXPECT_TRUE(id.ok());
        return id.ok() ? *id : 0;
    }
    void fill(LiveTable& table, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i)
            open(table);
    }
    // Ids start at 1, hence id - 1. at() throws for an id that was never opened through this
    // fixture.
    bool aborted(std::uint32_t id) const { return tasks_.at(id - 1).is_aborted(); }

    // Aborts every task first and then waits for each one, so no coroutine is still running when
    // runtime_ and the clocks are destroyed.
    ~LiveTableTest() override {
        for (auto& task : tasks_)
            task.abort();
        for (auto& task : tasks_)
            runtime::test::eventually([&] { return task.is_finished(); });
    }

    runtime::Runtime runtime_{2};
    // Only the sleep in running() uses this clock.
    runtime::ManualClock forever_;
    // The table's own clock; tests advance it to separate idle marks in time.
    runtime::ManualClock clock_;
    std::vector<runtime::Task> tasks_; // by id - 1 when every entry is opened with open()
};

// stop_all empties the table and aborts every entry, but the id counter keeps counting, so the
// next id is 4 and not 1.
TEST_F(LiveTableTest, IdsCountUpAcrossKindsAndReloads) {
    LiveTable table(clock_);
    EXPECT_EQ(open(table), 1u);
    EXPECT_EQ(open(table), 2u);
    EXPECT_EQ(open(table), 3u);
    table.stop_all();
    EXPECT_EQ(table.size(), 0u);
    EXPECT_TRUE(aborted(1) && aborted(2) && aborted(3));
    EXPECT_EQ(open(table), 4u);
}

// With 64 entries open, a new insert is refused before its factory runs. Once entry 10 is marked
// idle, the next insert evicts and aborts it, and the size stays at 64.
TEST_F(LiveTableTest, FullTableRefusesUntilAnEntryIsIdle) {
    LiveTable table(clock_);
    fill(table, 64);
    bool opened = false;
    auto refused = table.insert([&](std::uint32_t) {
        opened = true;
        return running();
    });
    ASSERT_FALSE(refused.ok());
    EXPECT_FALSE(opened);
    EXPECT_EQ(refused.error().code(), ErrorCode::invalid_input);
    EXPECT_EQ(refused.error().message(), "Too many live lists are open.");
    EXPECT_EQ(refused.error().hint(), "Close some views; lists stop when their view closes.");

    EXPECT_TRUE(table.mark_idle(10, true));
    EXPECT_EQ(open(table), 65u);
    EXPECT_EQ(table.size(), 64u);
    EXPECT_FALSE(table.contains(10));
    EXPECT_TRUE(aborted(10));
}

// The earliest idle mark is evicted first, and ties at the same clock instant go to the lower id.
// Entry 3 is timed from its latest mark, so it goes after 7 and 20. When no idle entry is left,
// the next insert fails.
TEST_F(LiveTableTest, EvictsTheLongestIdleLowerIdOnTies) {
    LiveTable table(clock_);
    fill(table, 64);
    table.mark_idle(20, true);
    table.mark_idle(7, true); // the same instant as 20: the lower id goes first
    clock_.advance(1s);
    table.mark_idle(3, true);
    table.mark_idle(3, false);
    clock_.advance(1s);
    table.mark_idle(3, true); // idle, visible, idle again: its latest mark counts
    open(table);
    EXPECT_FALSE(table.contains(7));
    open(table);
    EXPECT_FALSE(table.contains(20));
    open(table);
    EXPECT_FALSE(table.contains(3));
    EXPECT_FALSE(table.insert([this](std::uint32_t) { return running(); }).ok());
}

// 63 running entries plus one whose task has ended fill the table. The next insert drops the ended
// entry rather than evicting entry 1, even though entry 1 is idle.
TEST_F(LiveTableTest, FinishedEntriesAreSweptWithoutEviction) {
    LiveTable table(clock_);
    fill(table, 63);
    table.mark_idle(1, true);
    // finished() leaves tasks_ alone, so the entry is pushed here to keep the id-to-index mapping;
    // it becomes id 64.
    auto done = table.insert([this](std::uint32_t) {
        auto entry = finished();
        tasks_.push_back(entry.task);
        return entry;
    });
    ASSERT_TRUE(done.ok());
    EXPECT_EQ(table.size(), 64u);
    EXPECT_FALSE(table.mark_idle(*done, true)) << "a finished entry takes no mark";
    open(table);
    EXPECT_FALSE(table.contains(*done));
    EXPECT_TRUE(table.contains(1)) << "nothing evicted";
    EXPECT_FALSE(aborted(1));
}

// acknowledge keeps the larger count (5 and then 3 leaves 5) and ignores unknown ids. mark_idle is
// false for an unknown id and true for a live one in either direction. remove aborts the task, and
// does nothing when repeated or given an unknown id.
TEST_F(LiveTableTest, AcknowledgeIdleAndRemove) {
    LiveTable table(clock_);
    AckCounter counter;
    auto id = table.insert([&](std::uint32_t) {
        auto entry = running();
        // The counter shares the entry's value, so reading it later shows what the table stored.
        counter = entry.acknowledged;
        return entry;
    });
    ASSERT_TRUE(id.ok());
    table.acknowledge(*id, 5);
    table.acknowledge(*id, 3);
    EXPECT_EQ(counter->load(), 5u);
    table.acknowledge(999, 9); // unknown: ignored
    EXPECT_FALSE(table.mark_idle(999, true));
    EXPECT_TRUE(table.mark_idle(*id, true));
    EXPECT_TRUE(table.mark_idle(*id, false));
    EXPECT_EQ(table.window_channels(*id), nullptr) << "a live list has no window channels";

    table.remove(*id);
    table.remove(*id);
    table.remove(12345);
    EXPECT_FALSE(table.contains(*id));
    EXPECT_TRUE(aborted(*id));
}

} // namespace
} // namespace velor::kube
