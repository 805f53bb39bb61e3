// A one-shot channel: one value from one sender to one receiver. Dropping the sender without
// sending closes the channel; the sender can tell when the receiver has gone.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait_queue.hpp"

namespace velor::runtime {

namespace asio = boost::asio;

namespace detail {

template <class T> struct OneshotState {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    WaitQueue<std::monostate> waiters;
};

} // namespace detail

template <class T> class OneshotSender;
template <class T> class OneshotReceiver;
template <class T> std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

template <class T> class OneshotSender {
public:
    OneshotSender() = default;
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotSender() { close(); }

    // Delivers the value; false when the receiver has gone or a value was sent already.
    bool send(T value) {
        if (!state_)
            return false;
        detail::Wakeups<std::monostate> woken;
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive || !state_->sender_alive)
            return false;
        state_->value.emplace(std::move(value));
        state_->sender_alive = false;
        woken.take_all(state_->waiters, {});
        return true;
    }

    // True when the receiver has been dropped.
    bool is_closed() const {
        if (!state_)
            return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    template <class U> friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
        : state_(std::move(state)) {}

    void close() {
        if (!state_)
            return;
        detail::Wakeups<std::monostate> woken;
        std::lock_guard lock(state_->mutex);
        state_->sender_alive = false;
        woken.take_all(state_->waiters, {});
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T> class OneshotReceiver {
public:
    OneshotReceiver() = default;
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotReceiver() { close(); }

    // The value, or nullopt when the sender went away without sending. Cancellable without
    // losing the value.
    asio::awaitable<std::optional<T>> recv() {
        auto state = state_;
        if (!state)
            co_return std::nullopt;
        co_await detail::park(state, detail::ParkSpot<std::monostate>{state->mutex, state->waiters},
                              [&]() -> std::optional<std::monostate> {
                                  if (state->value || !state->sender_alive)
                                      return std::monostate{};
                                  return std::nullopt;
                              });
        detail::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
        std::lock_guard lock(state->mutex);
        co_return std::exchange(state->value, std::nullopt);
    }

    // The value if it has arrived (it is then taken).
    std::optional<T> try_recv() {
        if (!state_)
            return std::nullopt;
        std::lock_guard lock(state_->mutex);
        return std::exchange(state_->value, std::nullopt);
    }

private:
    template <class U> friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
        : state_(std::move(state)) {}

    void close() {
        if (!state_)
            return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T> std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

} // namespace velor::runtime
