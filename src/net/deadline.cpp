/*
 * Each arm bumps a generation kept in shared state that the timer handler also holds, so a handler
 * from an older arm, or one running after a disarm or destruction, finds the generation changed
 * and does nothing.
 */
#include "net/deadline.hpp"

namespace velor::net {

Deadline::Deadline(boost::asio::any_io_executor executor)
    : timer_(std::move(executor)), state_(std::make_shared<State>()) {}

Deadline::~Deadline() {
    disarm();
}

void Deadline::arm(std::chrono::steady_clock::duration after, std::function<void()> on_expiry) {
    auto generation = ++state_->generation;
    state_->expired = false;
    state_->action = std::move(on_expiry);
    timer_.expires_after(after);
    timer_.async_wait([state = state_, generation](const boost::system::error_code& ec) {
        // A handler queued before a re-arm or disarm must not act.
        if (ec || state->generation != generation || !state->action)
            return;
        state->expired = true;
        // The action is moved out and cleared before it runs, so it runs at most once per arm.
        auto action = std::move(state->action);
        state->action = nullptr;
        action();
    });
}

void Deadline::disarm() {
    ++state_->generation;
    state_->action = nullptr;
    timer_.cancel();
}

bool Deadline::expired() const {
    return state_->expired;
}

} // namespace velor::net
