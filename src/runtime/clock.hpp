// The injectable clock: wall time, monotonic time and awaitable sleeps. Code that waits,
// backs off, times out or measures idle time takes a Clock&; production passes
// system_clock(), tests a ManualClock whose sleepers wake only when the test advances it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait_queue.hpp"

namespace velor::runtime {

namespace asio = boost::asio;

using WallTime = std::chrono::system_clock::time_point;
using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
public:
    virtual ~Clock() = default;
    virtual WallTime wall_now() const = 0;
    virtual Instant now() const = 0;
    // Completes at `deadline` (at once when it has passed). Cancellable: a cancelled sleep
    // throws operation_aborted.
    virtual asio::awaitable<void> sleep_until(Instant deadline) = 0;
    asio::awaitable<void> sleep_for(Duration duration);
};

// The real clocks; sleeps run on Asio timers of the calling coroutine's executor.
class SystemClock final : public Clock {
public:
    WallTime wall_now() const override { return std::chrono::system_clock::now(); }
    Instant now() const override { return std::chrono::steady_clock::now(); }
    asio::awaitable<void> sleep_until(Instant deadline) override;
};

// The process-wide real clock.
Clock& system_clock();

namespace detail {
struct ManualClockState;
}

// A clock that moves only when told. Sleepers wake in deadline order (equal deadlines in
// the order they went to sleep) when advance() reaches their deadline.
class ManualClock final : public Clock {
public:
    // Starts at a fixed wall time (2024-01-01T00:00:00Z) unless told otherwise.
    ManualClock();
    explicit ManualClock(WallTime wall);
    ~ManualClock() override;

    WallTime wall_now() const override;
    Instant now() const override;
    asio::awaitable<void> sleep_until(Instant deadline) override;

    // Moves both clocks forward and wakes every sleeper whose deadline is reached.
    void advance(Duration duration);
    // Sets the wall clock alone (a user changing the system time); sleepers are unaffected.
    void set_wall_time(WallTime wall);

    // The number of coroutines currently asleep on this clock.
    std::size_t sleepers() const;
    // Blocks the calling thread (never a worker of the sleepers' executor) until at least
    // `count` coroutines sleep; false when `limit` of real time passed first. For tests
    // that drive tasks on other threads: wait until a task sleeps, then advance.
    bool wait_for_sleepers(std::size_t count,
                           std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // The same for a coroutine: completes once at least `count` coroutines sleep.
    asio::awaitable<void> until_sleepers(std::size_t count);

private:
    std::shared_ptr<detail::ManualClockState> state_;
};

// A periodic tick on a clock: the first tick is due at once, each next one a period after
// the previous due time; after a late tick the schedule restarts from the present (missed
// ticks are not made up). A cancelled tick() is still due on the next call.
class Interval {
public:
    Interval(Clock& clock, Duration period);
    // Waits for the next due time and returns it.
    asio::awaitable<Instant> tick();

private:
    Clock& clock_;
    Duration period_;
    Instant next_;
};

} // namespace velor::runtime
