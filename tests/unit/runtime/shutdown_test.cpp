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

std::vector<ShutdownCase> shutdown_cases() {
    return {
        {"the last watch sender goes",
         [](const Strand& strand) -> std::function<void()> {
             auto sender = std::make_shared<WatchSender<int>>(0);
             start(strand, wait_for_change(sender->subscribe()));
             return [sender]() mutable { sender.reset(); };
         }},
        {"a watch value is sent",
         [](const Strand& strand) -> std::function<void()> {
             auto sender = std::make_shared<WatchSender<int>>(0);
             start(strand, wait_for_change(sender->subscribe()));
             return [sender] { sender->send(1); };
         }},
        {"the oneshot sender goes",
         [](const Strand& strand) -> std::function<void()> {
             auto [tx, rx] = oneshot<int>();
             auto sender = std::make_shared<OneshotSender<int>>(std::move(tx));
             start(strand, receive(std::move(rx)));
             return [sender]() mutable { sender.reset(); };
         }},
        {"a oneshot value is sent",
         [](const Strand& strand) -> std::function<void()> {
             auto [tx, rx] = oneshot<int>();
             auto sender = std::make_shared<OneshotSender<int>>(std::move(tx));
             start(strand, receive(std::move(rx)));
             return [sender] { sender->send(1); };
         }},
        {"the last broadcast sender goes",
         [](const Strand& strand) -> std::function<void()> {
             auto sender = std::make_shared<BroadcastSender<int>>(4);
             start(strand, receive(sender->subscribe()));
             return [sender]() mutable { sender.reset(); };
         }},
        {"a broadcast value is sent",
         [](const Strand& strand) -> std::function<void()> {
             auto sender = std::make_shared<BroadcastSender<int>>(4);
             start(strand, receive(sender->subscribe()));
             return [sender] { sender->send(1); };
         }},
        {"the last queue sender goes",
         [](const Strand& strand) -> std::function<void()> {
             auto [tx, rx] = bounded_queue<int>(1);
             auto sender = std::make_shared<QueueSender<int>>(std::move(tx));
             start(strand, receive(std::move(rx)));
             return [sender]() mutable { sender.reset(); };
         }},
        {"a value is queued",
         [](const Strand& strand) -> std::function<void()> {
             auto [tx, rx] = bounded_queue<int>(1);
             auto sender = std::make_shared<QueueSender<int>>(std::move(tx));
             start(strand, receive(std::move(rx)));
             return [sender] { sender->try_send(1); };
         }},
        {"a queued value is taken while a sender waits for room",
         [](const Strand& strand) -> std::function<void()> {
             auto [tx, rx] = bounded_queue<int>(1);
             tx.try_send(1);
             auto receiver = std::make_shared<QueueReceiver<int>>(std::move(rx));
             start(strand, send_into_full_queue(std::move(tx)));
             return [receiver] { receiver->try_recv(); };
         }},
        {"the queue receiver goes while a sender waits for room",
         [](const Strand& strand) -> std::function<void()> {
             auto [tx, rx] = bounded_queue<int>(1);
             tx.try_send(1);
             auto receiver = std::make_shared<QueueReceiver<int>>(std::move(rx));
             start(strand, send_into_full_queue(std::move(tx)));
             return [receiver]() mutable { receiver.reset(); };
         }},
        {"a semaphore permit goes back",
         [](const Strand& strand) -> std::function<void()> {
             // The woken waiter's permit goes back as it is destroyed.
             auto semaphore = std::make_shared<Semaphore>(1);
             auto held = std::make_shared<std::optional<SemaphorePermit>>(semaphore->try_acquire());
             start(strand, acquire(semaphore));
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
