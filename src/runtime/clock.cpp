/*
 * Implements the real clock on Asio steady timers and a manual clock for tests whose shared state
 * holds the current instant, the wall time and two wait queues: sleepers keyed by deadline, and
 * watchers waiting for a sleeper count. advance() moves both times under the mutex and pops every
 * due sleeper, while each parking sleeper notifies watchers and the condition variable so tests
 * can wait for tasks to sleep before advancing. Interval builds periodic ticks on any Clock.
 */
#include "runtime/clock.hpp"

#include <boost/asio/steady_timer.hpp>

namespace velor::runtime {

asio::awaitable<void> Clock::sleep_for(Duration duration) {
    // The deadline comes from this clock's own now(), so on a ManualClock it ends only through
    // advance().
    co_await sleep_until(now() + duration);
}

asio::awaitable<void> SystemClock::sleep_until(Instant deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
    detail::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
}

Clock& system_clock() {
    static SystemClock clock;
    return clock;
}

namespace detail {

struct ManualClockState {
    ManualClockState(WallTime wall_start) : wall(wall_start) {}

    // The queue is ordered by deadline, so popping from the front stops at the first sleeper still
    // in the future.
    void wake_due_locked(Wakeups<std::monostate>& woken) {
        while (!sleepers.empty() && sleepers.front_key() <= now)
            woken.add(sleepers.pop(), {});
    }
    // Called when a sleeper parks, so until_sleepers and wait_for_sleepers recount.
    void sleeper_parked_locked(Wakeups<std::monostate>& woken) {
        woken.take_all(watchers, {});
        changed.notify_all();
    }

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    WallTime wall;
    // An arbitrary fixed origin, far from the clock's zero so that "now minus a while"
    // stays meaningful.
    Instant now = Instant(std::chrono::hours(1000));
    WaitQueue<std::monostate, Instant> sleepers;
    WaitQueue<std::monostate> watchers;
};

} // namespace detail

namespace {

constexpr auto default_wall_start = std::chrono::sys_days(std::chrono::year(2024) / 1 / 1);

} // namespace

ManualClock::ManualClock() : ManualClock(WallTime(default_wall_start)) {}

ManualClock::ManualClock(WallTime wall)
    : state_(std::make_shared<detail::ManualClockState>(wall)) {}

ManualClock::~ManualClock() = default;

WallTime ManualClock::wall_now() const {
    std::lock_guard lock(state_->mutex);
    return state_->wall;
}

Instant ManualClock::now() const {
    std::lock_guard lock(state_->mutex);
    return state_->now;
}

asio::awaitable<void> ManualClock::sleep_until(Instant deadline) {
    auto state = state_;
    auto on_parked = [raw = state.get()](detail::Wakeups<std::monostate>& woken) {
        raw->sleeper_parked_locked(woken);
    };
    detail::ParkSpot<std::monostate, Instant, std::monostate, decltype(on_parked)> spot{
        state->mutex, state->sleepers, deadline, {}, on_parked};
    co_await detail::park(state, spot, [&]() -> std::optional<std::monostate> {
        // A deadline at or before now passes this check, so a sleep into the past completes.
        if (deadline <= state->now)
            return std::monostate{};
        return std::nullopt;
    });
    detail::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
}

void ManualClock::advance(Duration duration) {
    detail::Wakeups<std::monostate> woken;
    std::lock_guard lock(state_->mutex);
    state_->now += duration;
    // The wall clock follows the same step, converted to system_clock's duration.
    state_->wall += std::chrono::duration_cast<WallTime::duration>(duration);
    // `woken` is declared before the lock, so it outlives it.
    state_->wake_due_locked(woken);
}

void ManualClock::set_wall_time(WallTime wall) {
    std::lock_guard lock(state_->mutex);
    state_->wall = wall;
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard lock(state_->mutex);
    return state_->sleepers.size();
}

bool ManualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    // Rechecked on each notify; false when `limit` passes with fewer sleepers.
    return state_->changed.wait_for(lock, limit, [&] { return state_->sleepers.size() >= count; });
}

asio::awaitable<void> ManualClock::until_sleepers(std::size_t count) {
    auto state = state_;
    for (;;) {
        co_await detail::park(state,
                              detail::ParkSpot<std::monostate>{state->mutex, state->watchers},
                              [&]() -> std::optional<std::monostate> {
                                  if (state->sleepers.size() >= count)
                                      return std::monostate{};
                                  return std::nullopt;
                              });
        std::lock_guard lock(state->mutex);
        // Watchers wake on every new sleeper, so the count may still be short; then park again.
        if (state->sleepers.size() >= count)
            co_return;
    }
}

// The first due time is the present, so the first tick completes at once.
Interval::Interval(Clock& clock, Duration period)
    : clock_(clock), period_(period), next_(clock.now()) {}

asio::awaitable<Instant> Interval::tick() {
    co_await clock_.sleep_until(next_);
    Instant due = next_;
    Instant now = clock_.now();
    next_ = due + period_;
    // Period 10s, due 0, woken at 25: 10 is not after 25, so the next tick is due at 35. If the
    // sleep throws, next_ is unchanged.
    if (next_ <= now)
        next_ = now + period_;
    co_return due;
}

} // namespace velor::runtime
