/*
 * Implements the semaphore on a shared state that holds a mutex, a free-permit count and a FIFO
 * wait queue tagged with each waiter's count. Permits hold that state through shared_ptr and
 * return their count to it on release or destruction. Each return hands free permits to the oldest
 * waiters in order. acquire first tries the path that does not suspend and otherwise parks in the
 * queue. AsyncMutex is a Semaphore with one permit.
 */
#include "runtime/semaphore.hpp"

namespace velor::runtime {

namespace detail {

struct SemaphoreState : std::enable_shared_from_this<SemaphoreState> {
    explicit SemaphoreState(std::size_t permits) : available(permits) {}

    // Hands free permits to the oldest waiters while the oldest one fits. Under `mutex`.
    void grant_locked(Wakeups<SemaphorePermit>& woken) {
        // Stops at the first waiter that does not fit, even when later ones would: with 3 free and
        // waiters asking for 5 and then 1, nobody is granted.
        while (!waiters.empty() && waiters.front_tag() <= available) {
            std::size_t count = waiters.front_tag();
            available -= count;
            woken.add(waiters.pop(), SemaphorePermit(shared_from_this(), count));
        }
    }

    void release(std::size_t count) {
        // Declared before the lock, so it is destroyed after the mutex is unlocked.
        Wakeups<SemaphorePermit> woken;
        std::lock_guard lock(mutex);
        available += count;
        grant_locked(woken);
    }

    std::mutex mutex;
    std::size_t available;
    WaitQueue<SemaphorePermit, int, std::size_t> waiters;
};

} // namespace detail

Semaphore::Semaphore(std::size_t permits)
    : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

asio::awaitable<SemaphorePermit> Semaphore::acquire(std::size_t count) {
    // Uncontended: no suspension. Safe in a select branch, since a permit that a losing
    // branch took goes back when the branch's result is dropped.
    if (auto permit = try_acquire(count))
        co_return std::move(*permit);
    auto state = state_;
    // When a cancelled waiter leaves the queue, the waiters behind it may now fit, so granting
    // runs again; the raw pointer stays valid because this frame holds state.
    auto after_cancel = [raw = state.get()](detail::Wakeups<SemaphorePermit>& woken) {
        raw->grant_locked(woken);
    };
    detail::ParkSpot<SemaphorePermit, int, std::size_t, detail::NoHook, decltype(after_cancel)>
        spot{state->mutex, state->waiters, 0, count, {}, after_cancel};
    auto permit = co_await detail::park(state, spot, [&]() -> std::optional<SemaphorePermit> {
        if (!state->waiters.empty() || state->available < count)
            return std::nullopt;
        state->available -= count;
        return SemaphorePermit(state, count);
    });
    // Granted just as the caller was cancelled: the permit goes back on destruction.
    detail::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    co_return permit;
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t count) {
    std::lock_guard lock(state_->mutex);
    // Refusing while anyone waits keeps arrival order, even when enough permits are free.
    if (!state_->waiters.empty() || state_->available < count)
        return std::nullopt;
    state_->available -= count;
    return SemaphorePermit(state_, count);
}

std::size_t Semaphore::available_permits() const {
    std::lock_guard lock(state_->mutex);
    return state_->available;
}

void Semaphore::add_permits(std::size_t count) {
    state_->release(count);
}

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
        // The permits this object held go back before it takes over the other's.
        release();
        state_ = std::move(other.state_);
        count_ = std::exchange(other.count_, 0);
    }
    return *this;
}

SemaphorePermit::~SemaphorePermit() {
    release();
}

void SemaphorePermit::release() {
    if (state_ && count_ != 0)
        state_->release(count_);
    // Cleared so that a second release, or the destructor after it, returns nothing again.
    state_.reset();
    count_ = 0;
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    co_return Guard(co_await semaphore_.acquire(1));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    auto permit = semaphore_.try_acquire(1);
    if (!permit)
        return std::nullopt;
    return Guard(std::move(*permit));
}

} // namespace velor::runtime
