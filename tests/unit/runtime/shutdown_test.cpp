// Wake-ups while the context shuts down. The strands destroy their pending handlers; a handler
// whose destruction wakes a parked coroutine (the last sender of a channel going, a value sent
// by a guard) has that coroutine destroyed on the spot, inside the wake-up. The coroutine's
// frame then lets go of its end of the primitive, which takes the primitive's lock again: the
// wake-up must not be holding it.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/broadcast.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/queue.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/watch.hpp"
#include "unit/runtime/harness.hpp"

namespace velor::runtime {
namespace {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;

// Runs its action when destroyed: the context's shutdown destroys the handler that owns it.
class RunsWhenDestroyed {
public:
    explicit RunsWhenDestroyed(std::function<void()> action) : action_(std::move(action)) {}
    RunsWhenDestroyed(RunsWhenDestroyed&& other) noexcept
        : action_(std::exchange(other.action_, nullptr)) {}
    RunsWhenDestroyed(const RunsWhenDestroyed&) = delete;
    RunsWhenDestroyed& operator=(const RunsWhenDestroyed&) = delete;
    RunsWhenDestroyed& operator=(RunsWhenDestroyed&&) = delete;
    ~RunsWhenDestroyed() {
        if (action_)
            action_();
    }

private:
    std::function<void()> action_;
};

struct ShutdownCase {
    const char* what;
    // Starts a coroutine on `strand` that will park on a primitive; gives what wakes it.
    std::function<std::function<void()>(const Strand& strand)> park;
};

template <class Receiver> asio::awaitable<void> wait_for_change(Receiver receiver) {
    co_await receiver.changed();
}
template <class Receiver> asio::awaitable<void> receive(Receiver receiver) {
    co_await receiver.recv();
}
asio::awaitable<void> send_into_full_queue(QueueSender<int> sender) {
    co_await sender.send(2);
}
asio::awaitable<void> acquire(std::shared_ptr<Semaphore> semaphore) {
    co_await semaphore->acquire();
}

template <class Work> void start(const Strand& strand, Work work) {
    asio::co_spawn(strand, std::move(work), asio::detached);
}

// Each channel with a receiver parked on it: the sending side, shared with the waker.
std::shared_ptr<WatchSender<int>> parked_watch(const Strand& strand) {
    auto sender = std::make_shared<WatchSender<int>>(0);
    start(strand, wait_for_change(sender->subscribe()));
    return sender;
}
std::shared_ptr<OneshotSender<int>> parked_oneshot(const Strand& strand) {
    auto [tx, rx] = oneshot<int>();
    start(strand, receive(std::move(rx)));
    return std::make_shared<OneshotSender<int>>(std::move(tx));
}
std::shared_ptr<BroadcastSender<int>> parked_broadcast(const Strand& strand) {
    auto sender = std::make_shared<BroadcastSender<int>>(4);
    start(strand, receive(sender->subscribe()));
    return sender;
}
std::shared_ptr<QueueSender<int>> parked_queue(const Strand& strand) {
    auto [tx, rx] = bounded_queue<int>(1);
    start(strand, receive(std::move(rx)));
    return std::make_shared<QueueSender<int>>(std::move(tx));
}
// A full queue with a sender parked on it: the receiving side.
std::shared_ptr<QueueReceiver<int>> parked_queue_sender(const Strand& strand) {
    auto [tx, rx] = bounded_queue<int>(1);
    tx.try_send(1);
    start(strand, send_into_full_queue(std::move(tx)));
    return std::make_shared<QueueReceiver<int>>(std::move(rx));
}

// The waker that lets go of the last copy of `end`.
template <class End> std::function<void()> dropping(std::shared_ptr<End> end) {
    return [end]() mutable { end.reset(); };
}

std::vector<ShutdownCase> shutdown_cases() {
    using Waker = std::function<void()>;
    return {
        {"the last watch sender goes", [](const Strand& s) { return dropping(parked_watch(s)); }},
        {"a watch value is sent",
         [](const Strand& s) -> Waker { return [tx = parked_watch(s)] { tx->send(1); }; }},
        {"the oneshot sender goes", [](const Strand& s) { return dropping(parked_oneshot(s)); }},
        {"a oneshot value is sent",
         [](const Strand& s) -> Waker { return [tx = parked_oneshot(s)] { tx->send(1); }; }},
        {"the last broadcast sender goes",
         [](const Strand& s) { return dropping(parked_broadcast(s)); }},
        {"a broadcast value is sent",
         [](const Strand& s) -> Waker { return [tx = parked_broadcast(s)] { tx->send(1); }; }},
        {"the last queue sender goes", [](const Strand& s) { return dropping(parked_queue(s)); }},
        {"a value is queued",
         [](const Strand& s) -> Waker { return [tx = parked_queue(s)] { tx->try_send(1); }; }},
        {"a queued value is taken while a sender waits for room",
         [](const Strand& s) -> Waker {
             return [rx = parked_queue_sender(s)] { rx->try_recv(); };
         }},
        {"the queue receiver goes while a sender waits for room",
         [](const Strand& s) { return dropping(parked_queue_sender(s)); }},
        {"a semaphore permit goes back",
         [](const Strand& s) -> Waker {
             // The woken waiter's permit goes back as it is destroyed.
             auto semaphore = std::make_shared<Semaphore>(1);
             auto held = std::make_shared<std::optional<SemaphorePermit>>(semaphore->try_acquire());
             start(s, acquire(semaphore));
             return [held] { held->reset(); };
         }},
    };
}

// Parks the case's coroutine, leaves its waker in a pending handler and destroys the context.
// Runs on a thread of its own: a wake-up that holds its lock blocks that thread for good, and
// the test fails after the guard limit instead of hanging.
bool shuts_down(const ShutdownCase& c) {
    auto ended = std::make_shared<std::promise<void>>();
    auto shutdown = ended->get_future();
    std::thread([park = c.park, ended] {
        {
            asio::io_context context;
            auto waker = park(asio::make_strand(context));
            context.poll(); // the coroutine parks
            asio::post(asio::make_strand(context),
                       [guard = RunsWhenDestroyed(std::move(waker))] {});
        }
        ended->set_value();
    }).detach();
    return shutdown.wait_for(test::guard_limit) == std::future_status::ready;
}

TEST(ShutdownTest, AWakeUpInsideTheShutdownDoesNotHoldThePrimitivesLock) {
    for (const auto& c : shutdown_cases())
        EXPECT_TRUE(shuts_down(c)) << c.what;
}

} // namespace
} // namespace velor::runtime
