// A bounded queue from any number of senders to one receiver. A sender waits for room; the
// receiver sees the end once every sender copy is gone and the queue is empty; senders learn
// when the receiver has gone.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait_queue.hpp"

namespace velor::runtime {

namespace asio = boost::asio;

namespace detail {

template <class T> struct QueueState {
    explicit QueueState(std::size_t capacity) : capacity(capacity) {}
    std::mutex mutex;
    std::size_t capacity;
    std::deque<T> items;
    std::size_t senders = 1;
    bool receiver_alive = true;
    WaitQueue<std::monostate> receiver_waiters;
    // Senders waiting for room all wake when room appears and compete again, so a waiter
    // that is cancelled after waking never strands the others.
    WaitQueue<std::monostate> sender_waiters;
};

} // namespace detail

template <class T> class QueueSender;
template <class T> class QueueReceiver;
template <class T> std::pair<QueueSender<T>, QueueReceiver<T>> bounded_queue(std::size_t capacity);

template <class T> class QueueSender {
public:
    QueueSender(const QueueSender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    QueueSender(QueueSender&&) noexcept = default;
    QueueSender& operator=(QueueSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~QueueSender() {
        if (!state_)
            return;
        detail::Wakeups<std::monostate> woken;
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0)
            woken.take_all(state_->receiver_waiters, {});
    }

    // Waits for room, then queues the value: true. False when the receiver has gone (the
    // value is dropped). A cancelled send queues nothing.
    asio::awaitable<bool> send(T value) {
        auto state = state_;
        for (;;) {
            co_await detail::park(
                state, detail::ParkSpot<std::monostate>{state->mutex, state->sender_waiters},
                [&]() -> std::optional<std::monostate> {
                    if (!state->receiver_alive || state->items.size() < state->capacity)
                        return std::monostate{};
                    return std::nullopt;
                });
            detail::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
            detail::Wakeups<std::monostate> woken;
            std::lock_guard lock(state->mutex);
            if (!state->receiver_alive)
                co_return false;
            if (state->items.size() < state->capacity) {
                push_locked(std::move(value), woken);
                co_return true;
            }
        }
    }

    // Queues the value if there is room and the receiver is there.
    bool try_send(T value) {
        detail::Wakeups<std::monostate> woken;
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive || state_->items.size() >= state_->capacity)
            return false;
        push_locked(std::move(value), woken);
        return true;
    }

    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    template <class U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> bounded_queue(std::size_t capacity);
    explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

    void push_locked(T value, detail::Wakeups<std::monostate>& woken) {
        state_->items.push_back(std::move(value));
        woken.take_all(state_->receiver_waiters, {});
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T> class QueueReceiver {
public:
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    QueueReceiver(const QueueReceiver&) = delete;
    QueueReceiver& operator=(const QueueReceiver&) = delete;
    ~QueueReceiver() { close(); }

    // The oldest value, or nullopt once every sender has gone and the queue is empty.
    // Cancellable without losing a value.
    asio::awaitable<std::optional<T>> recv() {
        auto state = state_;
        for (;;) {
            co_await detail::park(
                state, detail::ParkSpot<std::monostate>{state->mutex, state->receiver_waiters},
                [&]() -> std::optional<std::monostate> {
                    if (!state->items.empty() || state->senders == 0)
                        return std::monostate{};
                    return std::nullopt;
                });
            detail::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
            detail::Wakeups<std::monostate> woken;
            std::lock_guard lock(state->mutex);
            if (!state->items.empty())
                co_return pop_locked(woken);
            if (state->senders == 0)
                co_return std::nullopt;
        }
    }

    std::optional<T> try_recv() {
        detail::Wakeups<std::monostate> woken;
        std::lock_guard lock(state_->mutex);
        if (state_->items.empty())
            return std::nullopt;
        return pop_locked(woken);
    }

    // True once every sender has gone (values may still be queued).
    bool senders_gone() const {
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0;
    }

private:
    template <class U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> bounded_queue(std::size_t capacity);
    explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state)
        : state_(std::move(state)) {}

    T pop_locked(detail::Wakeups<std::monostate>& woken) {
        T value = std::move(state_->items.front());
        state_->items.pop_front();
        woken.take_all(state_->sender_waiters, {});
        return value;
    }

    void close() {
        if (!state_)
            return;
        std::deque<T> dropped; // destroyed outside the lock: items may own other channels
        detail::Wakeups<std::monostate> woken;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        dropped.swap(state_->items);
        woken.take_all(state_->sender_waiters, {});
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T> std::pair<QueueSender<T>, QueueReceiver<T>> bounded_queue(std::size_t capacity) {
    if (capacity == 0)
        throw std::invalid_argument("queue capacity must be positive");
    auto state = std::make_shared<detail::QueueState<T>>(capacity);
    return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

} // namespace velor::runtime
