// A deadline that runs an action (usually closing a connection) when it passes. It lives on
// the connection's strand; a re-armed or destroyed deadline never fires its old action.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace velor::net {

class Deadline {
public:
    explicit Deadline(boost::asio::any_io_executor executor);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // Runs `on_expiry` once `after` has passed, unless re-armed or disarmed first.
    void arm(std::chrono::steady_clock::duration after, std::function<void()> on_expiry);
    void disarm();
    bool expired() const;

private:
    struct State {
        std::uint64_t generation = 0;
        bool expired = false;
        std::function<void()> action;
    };
    boost::asio::steady_timer timer_;
    std::shared_ptr<State> state_;
};

} // namespace velor::net
