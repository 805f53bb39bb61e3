// A broadcast channel: every receiver sees every value sent after it subscribed, from a ring
// of the last `capacity` values. Each value is stored once; a receiver copies what it takes
// (make T a shared pointer to share large values). A receiver that falls more than
// `capacity` values behind is told how many it missed (Lagged) and goes on with the oldest
// value still held. Receivers see Closed once the last sender copy is gone and they have
// taken everything that is left.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait_queue.hpp"

namespace velor::runtime {

namespace asio = boost::asio;

struct Lagged {
    std::uint64_t missed;
    bool operator==(const Lagged&) const = default;
};
struct Closed {
    bool operator==(const Closed&) const = default;
};

// What a broadcast receive yields.
template <class T> using BroadcastItem = std::variant<T, Lagged, Closed>;

namespace detail {

template <class T> struct BroadcastState {
    struct Slot {
        std::uint64_t position = 0;
        std::size_t unread = 0; // receivers that still have to take it
        std::optional<T> value;
    };

    explicit BroadcastState(std::size_t capacity) : ring(capacity) {}

    Slot& slot_at(std::uint64_t position) { return ring[position % ring.size()]; }

    // The next item for a receiver positioned at `next`, if one is ready. Under `mutex`.
    std::optional<BroadcastItem<T>> take_locked(std::uint64_t& next) {
        if (next < tail) {
            std::uint64_t oldest = tail > ring.size() ? tail - ring.size() : 0;
            if (next < oldest) {
                std::uint64_t missed = oldest - next;
                next = oldest;
                return BroadcastItem<T>(std::in_place_index<1>, Lagged{missed});
            }
            Slot& slot = slot_at(next++);
            BroadcastItem<T> item(std::in_place_index<0>, *slot.value);
            if (--slot.unread == 0)
                slot.value.reset();
            return item;
        }
        if (senders == 0)
            return BroadcastItem<T>(std::in_place_index<2>, Closed{});
        return std::nullopt;
    }

    // A receiver at `next` leaves: it no longer holds back the values it did not take.
    void leave_locked(std::uint64_t next) {
        std::uint64_t oldest = tail > ring.size() ? tail - ring.size() : 0;
        for (std::uint64_t p = std::max(next, oldest); p < tail; ++p) {
            Slot& slot = slot_at(p);
            if (slot.value && --slot.unread == 0)
                slot.value.reset();
        }
        --receivers;
    }

    std::mutex mutex;
    std::vector<Slot> ring;
    std::uint64_t tail = 0; // position of the next value sent
    std::size_t senders = 1;
    std::size_t receivers = 0;
    WaitQueue<std::monostate> waiters;
};

} // namespace detail

template <class T> class BroadcastReceiver;

template <class T> class BroadcastSender {
public:
    // A channel without receivers; values sent before the first subscribe are dropped.
    explicit BroadcastSender(std::size_t capacity)
        : state_(std::make_shared<detail::BroadcastState<T>>(check_capacity(capacity))) {}
    BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    BroadcastSender(BroadcastSender&&) noexcept = default;
    BroadcastSender& operator=(BroadcastSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~BroadcastSender() {
        if (!state_)
            return;
        detail::Wakeups<std::monostate> woken;
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0)
            woken.take_all(state_->waiters, {});
    }

    // Sends to every current receiver; the number of receivers (0: the value was dropped).
    std::size_t send(T value) {
        detail::Wakeups<std::monostate> woken;
        std::lock_guard lock(state_->mutex);
        if (state_->receivers == 0)
            return 0;
        auto& slot = state_->slot_at(state_->tail);
        slot.position = state_->tail++;
        slot.unread = state_->receivers;
        slot.value.emplace(std::move(value));
        woken.take_all(state_->waiters, {});
        return state_->receivers;
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

    // A receiver that will see exactly the values sent after this call.
    BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

private:
    static std::size_t check_capacity(std::size_t capacity) {
        if (capacity == 0)
            throw std::invalid_argument("broadcast capacity must be positive");
        return capacity;
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T> class BroadcastReceiver {
public:
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : state_(std::move(other.state_)), next_(other.next_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            leave();
            state_ = std::move(other.state_);
            next_ = other.next_;
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { leave(); }

    // The next value, Lagged, or Closed. Cancellable without losing a value.
    asio::awaitable<BroadcastItem<T>> recv() {
        auto state = state_;
        for (;;) {
            co_await detail::park(state,
                                  detail::ParkSpot<std::monostate>{state->mutex, state->waiters},
                                  [&]() -> std::optional<std::monostate> {
                                      if (next_ < state->tail || state->senders == 0)
                                          return std::monostate{};
                                      return std::nullopt;
                                  });
            detail::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
            std::lock_guard lock(state->mutex);
            if (auto item = state->take_locked(next_))
                co_return std::move(*item);
        }
    }

    // The next item if one is ready.
    std::optional<BroadcastItem<T>> try_recv() {
        std::lock_guard lock(state_->mutex);
        return state_->take_locked(next_);
    }

    // A new receiver on the same channel that starts at the present, like subscribe().
    BroadcastReceiver resubscribe() const { return BroadcastReceiver(state_); }

private:
    friend class BroadcastSender<T>;
    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
        : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        next_ = state_->tail;
    }

    void leave() {
        if (!state_)
            return;
        std::lock_guard lock(state_->mutex);
        state_->leave_locked(next_);
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::uint64_t next_ = 0;
};

} // namespace velor::runtime
