// A small waiting primitive of the network stack. Wakeup: one waiter on a strand, woken by
// notify (a notify with nobody waiting is kept for the next wait).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

namespace velor::net {

// A waiting handler with the executor it resumes on.
struct WakeHandler {
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void()> handler;

    template <class Handler> static WakeHandler of(Handler&& h) {
        auto ex = boost::asio::get_associated_executor(h);
        return WakeHandler{boost::asio::any_io_executor(ex),
                           boost::asio::any_completion_handler<void()>(std::forward<Handler>(h))};
    }
};

// Runs the handler later on its own executor, never inside the notifier's call.
inline void post_wake(WakeHandler w) {
    auto ex = w.executor;
    boost::asio::post(ex, [h = std::move(w.handler)]() mutable { std::move(h)(); });
}

// Used only from one strand. A cancelled wait ends as a wake-up; the waiting coroutine's
// next co_await then throws operation_aborted (cancellations reach the strand through
// runtime::run_on or a task's own strand).
class Wakeup {
public:
    Wakeup() = default;
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    ~Wakeup() { forget_canceller(); }

    template <class Token> auto wait(Token&& token) {
        return boost::asio::async_initiate<Token, void()>(
            [this](auto handler) {
                if (pending_) {
                    pending_ = false;
                    post_wake(WakeHandler::of(std::move(handler)));
                    return;
                }
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                waiter_.emplace(WakeHandler::of(std::move(handler)));
                if (slot.is_connected()) {
                    canceller_ = std::make_shared<Wakeup*>(this);
                    slot.assign([canceller = canceller_](boost::asio::cancellation_type_t type) {
                        if (type != boost::asio::cancellation_type::none && *canceller)
                            (*canceller)->wake_waiter();
                    });
                }
            },
            token);
    }
    void notify() {
        if (waiter_)
            wake_waiter();
        else
            pending_ = true;
    }

private:
    void wake_waiter() {
        forget_canceller();
        if (!waiter_)
            return;
        auto handler = std::move(*waiter_);
        waiter_.reset();
        post_wake(std::move(handler));
    }
    // A handler left in the waiter's cancellation slot outlives the wait (and maybe this
    // object): it reaches this object only through `canceller_`, cut here.
    void forget_canceller() {
        if (canceller_)
            *canceller_ = nullptr;
        canceller_.reset();
    }

    std::optional<WakeHandler> waiter_;
    std::shared_ptr<Wakeup*> canceller_;
    bool pending_ = false;
};

} // namespace velor::net
