// The live-list table: every running live list, resource window and pod log stream of the
// page holds one entry, under one counter of subscription ids and one limit of 64 entries.
// The lock is held only for map operations and the start of a task, never across a wait.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "error.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace velor::kube {

// The two senders a resource window is steered through (defined with the window task).
struct WindowChannels;

// The highest event sequence number the front end has confirmed; shared by an entry and its
// task, which reads it without any lock.
using AckCounter = std::shared_ptr<std::atomic<std::uint32_t>>;

inline AckCounter make_ack_counter() {
    return std::make_shared<std::atomic<std::uint32_t>>(0);
}

// One entry of the table.
struct Subscription {
    // Resource windows only; empty for live lists and log streams. Dropping it ends the window.
    std::shared_ptr<WindowChannels> window;
    runtime::Task task;
    AckCounter acknowledged = make_ack_counter();
    // When the view was last hidden; empty while it is visible.
    std::optional<runtime::Instant> idle_since;
};

class LiveTable {
public:
    static constexpr std::size_t max_entries = 64;

    // Idle marks read `clock`; tests pass a ManualClock.
    explicit LiveTable(runtime::Clock& clock = runtime::system_clock()) : clock_(clock) {}
    LiveTable(const LiveTable&) = delete;
    LiveTable& operator=(const LiveTable&) = delete;
    ~LiveTable() { stop_all(); }

    // Builds the entry of a new subscription: starts its task (which may already run) and
    // returns the entry. Called under the table lock with the new id; it must not wait and
    // must not touch the table.
    using Opener = std::function<Subscription(std::uint32_t id)>;

    // Makes room (finished entries are swept; when the table is still full the entry idle the
    // longest is evicted, the lower id first on a tie), takes the next id, runs `open` and
    // inserts its entry. Fails with "Too many live lists are open." when every entry is
    // running and visible; `open` is then not called.
    Result<std::uint32_t> insert(const Opener& open);

    // Raises the acknowledged number of the entry to `seq`, never lowering it; an unknown id is
    // ignored. A finished entry is still acknowledged.
    void acknowledge(std::uint32_t id, std::uint32_t seq);

    // Sets (idle) or clears the idle mark of a running entry: true when it took the mark.
    bool mark_idle(std::uint32_t id, bool idle);

    // Removes the entry and aborts its task; an unknown id is ignored.
    void remove(std::uint32_t id);

    // Removes every entry and aborts its task (the page started loading again). Ids handed out
    // later continue from the counter.
    void stop_all();

    // The window channels of a running window, or null (unknown id, finished task, or an entry
    // of a live list or log stream).
    std::shared_ptr<WindowChannels> window_channels(std::uint32_t id) const;

    std::size_t size() const;
    bool contains(std::uint32_t id) const;

private:
    // Under the lock: sweeps finished entries and evicts one idle entry when full. The
    // removed entries are moved to `dropped`, so they are destroyed after the lock is released.
    Status make_room(std::vector<Subscription>& dropped);

    runtime::Clock& clock_;
    mutable std::mutex mutex_;
    std::map<std::uint32_t, Subscription> entries_;
    std::atomic<std::uint32_t> next_id_{0};
};

// The failure of a full table.
AppError too_many_live_lists();

} // namespace velor::kube
