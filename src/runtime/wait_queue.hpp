// The parking machinery under every primitive of the runtime kit: a coroutine parks on a
// queue inside a primitive's shared state and is resumed by whoever changes that state, or
// leaves the queue when its cancellation slot fires (select, with_timeout, Task::abort).
//
// Rules the primitives follow:
// - Resumption always posts to the waiter's own executor, and only once the waker has let go
//   of the primitive's lock (Wakeups): while the context shuts down, a post to a strand
//   destroys the woken coroutine on the waker's stack, and the frame's destructors (a
//   receiver leaving, a permit going back) take that lock again.
// - A receive parks until the value is *ready* and takes it only after resuming, once it has
//   checked that its coroutine was not cancelled meanwhile. A select therefore never drops a
//   value that a losing branch had already taken.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace velor::runtime::detail {

namespace asio = boost::asio;

// One parked coroutine; completed exactly once, with a value or as aborted.
template <class R> class Waiter {
public:
    virtual ~Waiter() = default;
    virtual void resume(R value) = 0;
    virtual void abort() = 0;
};

template <class R, class Handler> class WaiterImpl final : public Waiter<R> {
public:
    explicit WaiterImpl(Handler handler)
        : work_(asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked)),
          handler_(std::move(handler)) {}

    void resume(R value) override { complete({}, std::optional<R>(std::move(value))); }
    void abort() override { complete(asio::error::operation_aborted, std::nullopt); }

private:
    void complete(boost::system::error_code ec, std::optional<R> value) {
        asio::post(work_, [handler = std::move(handler_), ec, value = std::move(value)]() mutable {
            std::move(handler)(ec, std::move(value));
        });
    }

    // Keeps the executor's context running while the coroutine is parked, as Asio's own
    // operations do.
    std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                       asio::execution::outstanding_work.tracked))>
        work_;
    Handler handler_;
};

template <class Key> struct Ticket {
    Key key;
    std::uint64_t id;
    auto operator<=>(const Ticket&) const = default;
};

// Parked waiters ordered by key, then by arrival; each may carry a tag for its owner
// (the permits a semaphore waiter needs). Guarded by the owner's mutex.
template <class R, class Key = int, class Tag = std::monostate> class WaitQueue {
public:
    struct Entry {
        Tag tag;
        std::unique_ptr<Waiter<R>> waiter;
    };

    WaitQueue() = default;
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;
    // A primitive that goes away ends its waiters with operation_aborted instead of
    // silently dropping their coroutines.
    ~WaitQueue() {
        for (auto& [ticket, entry] : entries_)
            entry.waiter->abort();
    }

    Ticket<Key> next_ticket(Key key) { return Ticket<Key>{std::move(key), next_id_++}; }
    void push(const Ticket<Key>& ticket, std::unique_ptr<Waiter<R>> waiter, Tag tag) {
        entries_.emplace(ticket, Entry{std::move(tag), std::move(waiter)});
    }
    std::unique_ptr<Waiter<R>> remove(const Ticket<Key>& ticket) {
        auto it = entries_.find(ticket);
        if (it == entries_.end())
            return nullptr;
        auto waiter = std::move(it->second.waiter);
        entries_.erase(it);
        return waiter;
    }

    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    const Key& front_key() const { return entries_.begin()->first.key; }
    const Tag& front_tag() const { return entries_.begin()->second.tag; }
    std::unique_ptr<Waiter<R>> pop() {
        auto it = entries_.begin();
        auto waiter = std::move(it->second.waiter);
        entries_.erase(it);
        return waiter;
    }

private:
    std::map<Ticket<Key>, Entry> entries_;
    std::uint64_t next_id_ = 0;
};

// The waiters a waker takes out under the primitive's lock, resumed when this goes. Declare
// it before the lock: locals go in reverse order, so the lock is released first.
template <class R> class Wakeups {
public:
    Wakeups() = default;
    Wakeups(const Wakeups&) = delete;
    Wakeups& operator=(const Wakeups&) = delete;
    ~Wakeups() {
        for (auto& [waiter, value] : woken_)
            waiter->resume(std::move(value));
    }

    void add(std::unique_ptr<Waiter<R>> waiter, R value) {
        woken_.emplace_back(std::move(waiter), std::move(value));
    }
    // Every waiter of `queue`, each with a copy of `value`; the queue is left empty.
    template <class Key, class Tag> void take_all(WaitQueue<R, Key, Tag>& queue, const R& value) {
        while (!queue.empty())
            add(queue.pop(), value);
    }

private:
    std::vector<std::pair<std::unique_ptr<Waiter<R>>, R>> woken_;
};

struct NoHook {
    template <class... Args> void operator()(Args&&...) const {}
};

// Installed in the parked coroutine's cancellation slot: takes the waiter out of its queue
// (unless a waker got there first) and completes it as aborted.
template <class R, class Key, class Tag, class Owner, class AfterCancel> class CancelParked {
public:
    CancelParked(std::weak_ptr<Owner> owner, std::mutex* mutex, WaitQueue<R, Key, Tag>* queue,
                 Ticket<Key> ticket, AfterCancel after_cancel)
        : owner_(std::move(owner)), mutex_(mutex), queue_(queue), ticket_(std::move(ticket)),
          after_cancel_(std::move(after_cancel)) {}

    void operator()(asio::cancellation_type_t type) {
        if (type == asio::cancellation_type::none)
            return;
        auto owner = owner_.lock();
        if (!owner)
            return;
        std::unique_ptr<Waiter<R>> waiter;
        Wakeups<R> woken;
        {
            std::lock_guard lock(*mutex_);
            waiter = queue_->remove(ticket_);
            if (waiter)
                after_cancel_(woken);
        }
        if (waiter)
            waiter->abort();
    }

private:
    std::weak_ptr<Owner> owner_;
    std::mutex* mutex_;
    WaitQueue<R, Key, Tag>* queue_;
    Ticket<Key> ticket_;
    AfterCancel after_cancel_;
};

// What a park needs from its primitive. `mutex` and `queue` live inside `*owner`.
// `try_now` (run under the lock) may answer at once; `on_parked` and `after_cancel` run under
// the lock after the waiter joined or left the queue, and add the waiters they wake to the
// Wakeups<R>& they are given.
template <class R, class Key = int, class Tag = std::monostate, class OnParked = NoHook,
          class AfterCancel = NoHook>
struct ParkSpot {
    std::mutex& mutex;
    WaitQueue<R, Key, Tag>& queue;
    Key key = {};
    Tag tag = {};
    OnParked on_parked = {};
    AfterCancel after_cancel = {};
};

// Suspends until the queue resumes the coroutine with a value or its cancellation slot fires
// (then throws system_error(operation_aborted)). Always suspends, also when `try_now`
// answers at once.
template <class R, class Key, class Tag, class OnParked, class AfterCancel, class Owner,
          class TryNow>
asio::awaitable<R> park(std::shared_ptr<Owner> owner,
                        ParkSpot<R, Key, Tag, OnParked, AfterCancel> spot, TryNow try_now) {
    auto value = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                               void(boost::system::error_code, std::optional<R>)>(
        [&owner, &spot, &try_now](auto handler) {
            using Handler = decltype(handler);
            auto slot = asio::get_associated_cancellation_slot(handler);
            std::unique_ptr<Waiter<R>> waiter =
                std::make_unique<WaiterImpl<R, Handler>>(std::move(handler));
            Wakeups<R> woken;
            std::lock_guard lock(spot.mutex);
            if (std::optional<R> now = try_now()) {
                woken.add(std::move(waiter), std::move(*now));
                return;
            }
            auto ticket = spot.queue.next_ticket(spot.key);
            // The slot is filled before the waiter becomes visible to wakers, whose
            // resumption could otherwise clear it concurrently.
            if (slot.is_connected()) {
                slot.template emplace<CancelParked<R, Key, Tag, Owner, AfterCancel>>(
                    std::weak_ptr<Owner>(owner), &spot.mutex, &spot.queue, ticket,
                    spot.after_cancel);
            }
            spot.queue.push(ticket, std::move(waiter), std::move(spot.tag));
            spot.on_parked(woken);
        },
        asio::use_awaitable);
    co_return std::move(*value);
}

// Throws operation_aborted when the running coroutine has been cancelled; called after a
// wake-up and before anything is taken out of a primitive.
inline void throw_if_cancelled(const asio::cancellation_state& state) {
    if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

} // namespace velor::runtime::detail
