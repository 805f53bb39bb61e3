// Task: a handle to a spawned coroutine that can be aborted. Abort raises the task's
// "aborted" flag at once and cancels the operation it is waiting on, so it ends at its next
// suspension point. The rule for streaming tasks: every send on a channel goes through
// AbortToken::send_unless_aborted, so that no event is ever sent once abort() has returned.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include "error.hpp"
#include "runtime/wait_queue.hpp"

namespace velor::runtime {

namespace asio = boost::asio;

namespace detail {

struct TaskState {
    explicit TaskState(asio::strand<asio::any_io_executor> strand) : strand(std::move(strand)) {}

    asio::strand<asio::any_io_executor> strand;
    // Taken by abort() and around every guarded send: a send in progress finishes before
    // abort() returns, and none starts after.
    std::mutex gate;
    std::atomic<bool> aborted{false};
    // Emitted on the strand only: Asio's cancellation signals are not thread-safe.
    asio::cancellation_signal signal;

    std::mutex mutex;
    std::atomic<bool> finished{false};
    std::optional<AppError> failure;
    WaitQueue<std::monostate> joiners;
};

} // namespace detail

// The body's view of its task. A default token is never aborted.
class AbortToken {
public:
    AbortToken() = default;

    bool is_aborted() const { return state_ && state_->aborted.load(); }

    // Runs `send` (a synchronous, non-blocking hand-over such as a channel send) unless
    // the task has been aborted. Returns false when aborted, else what `send` returned
    // (true for a void `send`). Never call abort() from inside `send`.
    template <class Send> bool send_unless_aborted(Send&& send) const {
        if (!state_)
            return invoke_send(std::forward<Send>(send));
        std::lock_guard lock(state_->gate);
        if (state_->aborted.load())
            return false;
        return invoke_send(std::forward<Send>(send));
    }

private:
    friend class Task;
    explicit AbortToken(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

    template <class Send> static bool invoke_send(Send&& send) {
        if constexpr (std::is_void_v<std::invoke_result_t<Send>>) {
            std::forward<Send>(send)();
            return true;
        } else {
            return static_cast<bool>(std::forward<Send>(send)());
        }
    }

    std::shared_ptr<detail::TaskState> state_;
};

class Task {
public:
    // An empty handle: finished, abort does nothing.
    Task() = default;

    // Starts `body` on its own strand of `executor`. `body` is a callable returning
    // asio::awaitable<void>, taking an AbortToken or nothing. Dropping the handle leaves
    // the task running.
    template <class Fn> static Task spawn(asio::any_io_executor executor, Fn body) {
        return start(std::move(executor), std::make_unique<BodyImpl<Fn>>(std::move(body)));
    }

    // Requests the end of the task; safe from any thread, any number of times. When it
    // returns, no guarded send of the task can happen any more.
    void abort() const;
    bool is_aborted() const { return state_ && state_->aborted.load(); }
    // True once the body has ended (returned, failed or aborted) and its frame is gone.
    bool is_finished() const { return !state_ || state_->finished.load(); }
    // Waits for the end; the internal error of a body that threw, otherwise ok (an abort
    // is a normal end). Cancelling the wait does not touch the task.
    asio::awaitable<Status> join() const;

private:
    // Type-erased body; unlike std::function it may own move-only captures (receivers).
    struct BodyBase {
        virtual ~BodyBase() = default;
        virtual asio::awaitable<void> call(AbortToken token) = 0;
    };
    template <class F> struct BodyImpl final : BodyBase {
        explicit BodyImpl(F f) : fn(std::move(f)) {}
        asio::awaitable<void> call(AbortToken token) override {
            if constexpr (std::is_invocable_v<F&, AbortToken>)
                return fn(std::move(token));
            else
                return fn();
        }
        F fn;
    };
    using Body = std::unique_ptr<BodyBase>;

    static Task start(asio::any_io_executor executor, Body body);
    static asio::awaitable<void> run(std::shared_ptr<detail::TaskState> state, Body body);
    explicit Task(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::TaskState> state_;
};

} // namespace velor::runtime
