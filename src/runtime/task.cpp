/*
 * Runs a task body as a coroutine on a strand of its own, with a shared TaskState linking the
 * body, aborters and joiners. start spawns run bound to the state's cancellation signal. run
 * stores any failure, and the completion handler then marks the task finished and wakes every
 * joiner. abort sets a flag and posts a terminal cancellation to the strand. join parks until the
 * task has finished, then returns the stored failure.
 */
#include "runtime/task.hpp"

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

namespace velor::runtime {

Task Task::start(asio::any_io_executor executor, Body body) {
    auto state = std::make_shared<detail::TaskState>(asio::make_strand(std::move(executor)));
    asio::co_spawn(state->strand, run(state, std::move(body)),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {
                       // run() catches everything; by now the body's frame is gone.
                       detail::Wakeups<std::monostate> woken;
                       std::lock_guard lock(state->mutex);
                       state->finished = true;
                       woken.take_all(state->joiners, {});
                   }));
    return Task(std::move(state));
}

asio::awaitable<void> Task::run(std::shared_ptr<detail::TaskState> state, Body body) {
    std::optional<AppError> failure;
    try {
        // An abort that lands before the body starts skips the body entirely.
        if (!state->aborted.load())
            co_await body->call(AbortToken(state));
    } catch (const boost::system::system_error& e) {
        // The abort surfaces as operation_aborted from whatever the body awaited.
        if (!(state->aborted.load() && e.code() == asio::error::operation_aborted))
            failure = from_join_error(e.what());
    } catch (const std::exception& e) {
        failure = from_join_error(e.what());
    } catch (...) {
        failure = from_join_error("task failed with a non-standard exception");
    }
    body.reset(); // what the body's callable captured goes with it
    std::lock_guard lock(state->mutex);
    state->failure = std::move(failure);
}

void Task::abort() const {
    if (!state_)
        return;
    {
        std::lock_guard lock(state_->gate);
        state_->aborted = true;
    }
    // Emitted on the strand, where the body and its cancellation slot run.
    asio::post(state_->strand,
               [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
}

asio::awaitable<Status> Task::join() const {
    auto state = state_;
    // A Task with no state joins at once as success.
    if (!state)
        co_return ok_status();
    co_await detail::park(state, detail::ParkSpot<std::monostate>{state->mutex, state->joiners},
                          [&]() -> std::optional<std::monostate> {
                              if (state->finished.load())
                                  return std::monostate{};
                              return std::nullopt;
                          });
    // run stored failure under this mutex before the completion handler set finished, so the value
    // read here is final.
    std::lock_guard lock(state->mutex);
    if (state->failure)
        co_return *state->failure;
    co_return ok_status();
}

} // namespace velor::runtime
