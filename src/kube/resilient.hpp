// The resilient watch: a list-then-watch stream that survives every failure. A broken watch
// (the stream broke off, or 410 inside the watch) is resumed on the same watcher after a
// pause that grows while breaks keep coming; any other failure is handed to the consumer and
// followed by a fresh list after a back-off. It ends only when its owner drops it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "kube/watch.hpp"
#include "runtime/clock.hpp"
#include "runtime/random.hpp"

namespace velor::kube {

// The pause before attempt `n`: 1 s doubling per attempt up to 300 s (from n = 9 on), times
// a random factor between 0.5 and 1.
std::chrono::milliseconds watch_backoff(std::uint32_t attempt,
                                        runtime::RandomSource& random = runtime::os_random());

using WatchBackoff = std::function<runtime::Duration(std::uint32_t attempt)>;

// An item: an event, or a failure that made the watch list again.
using ResilientItem = std::variant<WatcherEvent, ClusterFailure>;

class ResilientWatch {
public:
    // Sends nothing until next() is first awaited. `label` names the watch in log lines.
    ResilientWatch(KubeClient client, WatchResource resource, WatchConfig config,
                   std::string label, WatchBackoff backoff,
                   runtime::Clock& clock = runtime::system_clock());
    ResilientWatch(ResilientWatch&&) noexcept;
    ResilientWatch& operator=(ResilientWatch&&) noexcept;
    ~ResilientWatch();

    boost::asio::awaitable<ResilientItem> next();

    const std::string& label() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace velor::kube
