// run_on: runs an awaitable on another executor (typically a strand) and waits for its result,
// as co_spawn with use_awaitable does, but with a cancellation path that cannot dangle.
//
// Asio 1.81's co_spawn forwards the caller's cancellation by dispatching, onto the spawned
// operation's executor, a raw pointer to a signal that lives in the caller's cancellation
// slot. When the operation finishes and the caller moves on (its next operation replaces the
// slot's handler) before that dispatch runs, the pointer dangles. Here the forwarded signal
// is shared by everything that may still reach it, and a cancellation that arrives after the
// operation finished is dropped on the operation's executor.
#pragma once

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace velor::runtime {

namespace asio = boost::asio;

namespace detail {

// What the caller's cancellation and the operation share; touched on the operation's strand
// only. A cancellation that arrives before the operation started is kept for its start.
struct ForwardedCancellation {
    asio::cancellation_signal signal;
    asio::cancellation_type_t early = asio::cancellation_type::none;
    bool started = false;
    bool finished = false;
};

// Sits in the caller's cancellation slot and hands each cancellation to the operation's
// strand, where it is emitted unless the operation has finished.
template <class Executor> class ForwardCancellation {
public:
    ForwardCancellation(Executor executor, std::shared_ptr<ForwardedCancellation> record)
        : executor_(std::move(executor)), record_(std::move(record)) {}

    void operator()(asio::cancellation_type_t type) {
        if (type == asio::cancellation_type::none)
            return;
        asio::dispatch(executor_, [record = record_, type] {
            if (record->finished)
                return;
            if (!record->started)
                record->early |= type;
            else
                record->signal.emit(type);
        });
    }

private:
    Executor executor_;
    std::shared_ptr<ForwardedCancellation> record_;
};

template <class T>
using RunOnSignature = std::conditional_t<std::is_void_v<T>, void(std::exception_ptr),
                                          void(std::exception_ptr, T)>;

struct InitiateRunOn {
    template <class Handler, class Executor, class T>
    void operator()(Handler handler, Executor executor, asio::awaitable<T> operation) const {
        auto record = std::make_shared<ForwardedCancellation>();
        auto caller_slot = asio::get_associated_cancellation_slot(handler);
        auto caller_work = asio::prefer(asio::get_associated_executor(handler),
                                        asio::execution::outstanding_work.tracked);
        // Runs on the strand (it has no executor of its own), so `finished` is set there
        // before the caller is resumed on its own executor.
        auto complete = [record, caller_work, handler = std::move(handler)](
                            std::exception_ptr error, auto&&... value) mutable {
            record->finished = true;
            asio::post(caller_work, [handler = std::move(handler), error,
                                     ... value = std::move(value)]() mutable {
                std::move(handler)(error, std::move(value)...);
            });
        };
        if (caller_slot.is_connected())
            caller_slot.template emplace<ForwardCancellation<Executor>>(executor, record);
        // Started on the strand, so that the start and every forwarded cancellation are
        // serialised. An operation cancelled before it started never runs (co_spawn cannot
        // take a cancellation before the coroutine's first suspension).
        asio::dispatch(executor, [record, executor, operation = std::move(operation),
                                  complete = std::move(complete)]() mutable {
            record->started = true;
            if (record->early != asio::cancellation_type::none) {
                auto aborted = std::make_exception_ptr(
                    boost::system::system_error(asio::error::operation_aborted));
                if constexpr (std::is_void_v<T>)
                    complete(aborted);
                else
                    complete(aborted, T{});
                return;
            }
            asio::co_spawn(executor, std::move(operation),
                           asio::bind_cancellation_slot(record->signal.slot(), std::move(complete)));
        });
    }
};

} // namespace detail

// Runs `operation` on `executor` (a strand) and returns its result, or rethrows what it threw.
// Cancelling the caller cancels the operation, on the strand.
template <class Executor, class T>
asio::awaitable<T> run_on(Executor executor, asio::awaitable<T> operation) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, detail::RunOnSignature<T>>(
        detail::InitiateRunOn{}, asio::use_awaitable, std::move(executor), std::move(operation));
}

} // namespace velor::runtime
