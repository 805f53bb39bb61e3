/*
 * Runs one io_context on worker threads that a work guard keeps alive, beside a separate blocking
 * pool; stop drops the guard, stops the context, joins the workers and then the pool.
 */
#include "runtime/runtime.hpp"

#include <algorithm>

namespace velor::runtime {

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
    unsigned n =
        worker_threads ? worker_threads : std::max(2u, std::thread::hardware_concurrency());
    workers_.reserve(n);
    for (unsigned i = 0; i < n; ++i)
        workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
    stop();
}

void Runtime::stop() {
    work_.reset();
    io_.stop();
    for (auto& t : workers_) {
        if (t.joinable())
            t.join();
    }
    workers_.clear();
    blocking_.stop();
    blocking_.join();
}

} // namespace velor::runtime
