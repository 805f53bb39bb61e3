// A counting semaphore for coroutines, and the async mutex built on it. Waiters are served in
// arrival order: released permits go straight to the oldest waiter, so a steady stream of
// small requests cannot starve a larger or older one. No thread ever blocks.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait_queue.hpp"

namespace velor::runtime {

namespace asio = boost::asio;

class SemaphorePermit;

namespace detail {

struct SemaphoreState;

} // namespace detail

class Semaphore {
public:
    explicit Semaphore(std::size_t permits);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Waits until `count` permits are free and no earlier waiter is still waiting.
    // Cancellable; a cancelled acquire holds nothing.
    asio::awaitable<SemaphorePermit> acquire(std::size_t count = 1);
    // Takes `count` permits if they are free and nobody is waiting.
    std::optional<SemaphorePermit> try_acquire(std::size_t count = 1);

    std::size_t available_permits() const;
    void add_permits(std::size_t count);

private:
    std::shared_ptr<detail::SemaphoreState> state_;
};

// Holds permits of a Semaphore until destroyed or released.
class SemaphorePermit {
public:
    SemaphorePermit() = default;
    SemaphorePermit(SemaphorePermit&& other) noexcept;
    SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
    SemaphorePermit(const SemaphorePermit&) = delete;
    SemaphorePermit& operator=(const SemaphorePermit&) = delete;
    ~SemaphorePermit();

    std::size_t count() const { return count_; }
    void release();

private:
    friend class Semaphore;
    friend struct detail::SemaphoreState;
    SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
        : state_(std::move(state)), count_(count) {}

    std::shared_ptr<detail::SemaphoreState> state_;
    std::size_t count_ = 0;
};

// Mutual exclusion across coroutines on any thread; the guard may be held across co_await.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        bool owns_lock() const { return permit_.count() != 0; }
        void unlock() { permit_.release(); }

    private:
        friend class AsyncMutex;
        explicit Guard(SemaphorePermit permit) : permit_(std::move(permit)) {}
        SemaphorePermit permit_;
    };

    AsyncMutex() : semaphore_(1) {}

    asio::awaitable<Guard> lock();
    std::optional<Guard> try_lock();

private:
    Semaphore semaphore_;
};

} // namespace velor::runtime
