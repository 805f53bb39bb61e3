// A watch channel: the latest value with a version counter. Writers replace or modify the
// value under a short lock and never wait; receivers wake on a newer version and see only
// the newest value (intermediate ones may be skipped). The channel is closed for receivers
// when the last sender copy is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait_queue.hpp"

namespace velor::runtime {

namespace asio = boost::asio;

namespace detail {

template <class T> struct WatchState {
    explicit WatchState(T initial) : value(std::move(initial)) {}
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    std::size_t senders = 1;
    std::size_t receivers = 0;
    WaitQueue<std::monostate> waiters;
};

} // namespace detail

template <class T> class WatchReceiver;

template <class T> class WatchSender {
public:
    explicit WatchSender(T initial)
        : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
    WatchSender(const WatchSender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~WatchSender() {
        if (!state_)
            return;
        detail::Wakeups<std::monostate> woken;
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0)
            woken.take_all(state_->waiters, {});
    }

    // Replaces the value and raises the version. The value is stored even when nobody
    // listens (a later receiver sees it); the result says whether any receiver exists.
    bool send(T value) {
        return modify([&value](T& current) { current = std::move(value); });
    }

    // Changes the value in place under the channel's lock, then raises the version.
    template <class Fn> bool modify(Fn&& fn) {
        detail::Wakeups<std::monostate> woken;
        std::lock_guard lock(state_->mutex);
        std::forward<Fn>(fn)(state_->value);
        ++state_->version;
        woken.take_all(state_->waiters, {});
        return state_->receivers != 0;
    }

    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    std::uint64_t version() const {
        std::lock_guard lock(state_->mutex);
        return state_->version;
    }
    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

    // A receiver that has seen the current value.
    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

private:
    std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T> class WatchReceiver {
public:
    WatchReceiver(const WatchReceiver& other) : WatchReceiver(other.state_) { seen_ = other.seen_; }
    WatchReceiver(WatchReceiver&& other) noexcept
        : state_(std::move(other.state_)), seen_(other.seen_) {}
    WatchReceiver& operator=(WatchReceiver other) noexcept {
        std::swap(state_, other.state_);
        std::swap(seen_, other.seen_);
        return *this;
    }
    ~WatchReceiver() {
        if (!state_)
            return;
        std::lock_guard lock(state_->mutex);
        --state_->receivers;
    }

    // Waits for a version newer than the one last seen and marks it seen: true. False when
    // every sender has gone and nothing newer is left to see. Cancellable.
    asio::awaitable<bool> changed() {
        auto state = state_;
        co_await detail::park(state, detail::ParkSpot<std::monostate>{state->mutex, state->waiters},
                              [&]() -> std::optional<std::monostate> {
                                  if (state->version != seen_ || state->senders == 0)
                                      return std::monostate{};
                                  return std::nullopt;
                              });
        detail::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
        std::lock_guard lock(state->mutex);
        if (state->version == seen_)
            co_return false;
        seen_ = state->version;
        co_return true;
    }

    bool has_changed() const {
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_;
    }
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0;
    }
    // A copy of the newest value; does not mark it seen.
    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    // A copy of the newest value, marked seen.
    T borrow_and_update() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }
    std::uint64_t seen_version() const { return seen_; }

private:
    friend class WatchSender<T>;
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state)
        : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        seen_ = state_->version;
    }

    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

} // namespace velor::runtime
