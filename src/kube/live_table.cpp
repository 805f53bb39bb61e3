/*
 * A mutex-guarded map from subscription id to Subscription. Before opening a new entry, insert
 * sweeps finished entries and, when the table is still full, evicts the entry that has been idle
 * the longest. remove and stop_all move entries out under the lock and abort their tasks after
 * releasing it. acknowledge copies the shared counter out under the lock and raises it without
 * holding the lock.
 */
#include "kube/live_table.hpp"

#include <algorithm>
#include <utility>

namespace velor::kube {

AppError too_many_live_lists() {
    return AppError::make(ErrorCode::invalid_input, "Too many live lists are open.")
        .with_hint("Close some views; lists stop when their view closes.");
}

Status LiveTable::make_room(std::vector<Subscription>& dropped) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.task.is_finished()) {
            dropped.push_back(std::move(it->second));
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    if (entries_.size() < max_entries)
        return {};
    // Only entries that carry an idle mark are candidates, so a running, visible entry is never
    // evicted.
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        // The map is ordered by id, so on equal instants the lower id stays chosen.
        if (it->second.idle_since &&
            (oldest == entries_.end() || *it->second.idle_since < *oldest->second.idle_since))
            oldest = it;
    }
    if (oldest == entries_.end())
        return too_many_live_lists();
    // The evicted task is aborted while the lock is held, but the entry is destroyed later from
    // `dropped`.
    oldest->second.task.abort();
    dropped.push_back(std::move(oldest->second));
    entries_.erase(oldest);
    return {};
}

Result<std::uint32_t> LiveTable::insert(const Opener& open) {
    // This is declared before the lock guard, so the dropped entries are destroyed only after the
    // lock is released.
    std::vector<Subscription> dropped;
    std::lock_guard lock(mutex_);
    VELOR_CHECK(make_room(dropped));
    // fetch_add returns the previous value, so the first id is 1. Ids are never reused after
    // remove or stop_all.
    std::uint32_t id = next_id_.fetch_add(1) + 1;
    entries_.insert_or_assign(id, open(id));
    return id;
}

void LiveTable::acknowledge(std::uint32_t id, std::uint32_t seq) {
    AckCounter counter;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end())
            return;
        // Copying the shared pointer keeps the counter alive even if the entry is removed once the
        // lock is released.
        counter = it->second.acknowledged;
    }
    // The value is raised only while current < seq, and a failed compare_exchange_weak reloads
    // current. For example, if current is 5 and seq is 8, the loop stores 8; if another thread
    // stores 9 first, the loop stops.
    auto current = counter->load();
    while (current < seq && !counter->compare_exchange_weak(current, seq)) {
    }
}

bool LiveTable::mark_idle(std::uint32_t id, bool idle) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.task.is_finished())
        return false;
    if (idle)
        it->second.idle_since = clock_.now();
    else
        it->second.idle_since.reset();
    return true;
}

void LiveTable::remove(std::uint32_t id) {
    std::optional<Subscription> removed;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end())
            return;
        removed.emplace(std::move(it->second));
        entries_.erase(it);
    }
    removed->task.abort();
}

void LiveTable::stop_all() {
    std::map<std::uint32_t, Subscription> removed;
    {
        std::lock_guard lock(mutex_);
        // The swap empties the table in one step under the lock and leaves next_id_ untouched.
        removed.swap(entries_);
    }
    for (auto& [id, entry] : removed)
        entry.task.abort();
}

std::shared_ptr<WindowChannels> LiveTable::window_channels(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    // A finished window is reported as null, even though its entry stays in the map until a sweep
    // or removal.
    if (it == entries_.end() || it->second.task.is_finished())
        return nullptr;
    return it->second.window;
}

std::size_t LiveTable::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

bool LiveTable::contains(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    return entries_.contains(id);
}

} // namespace velor::kube
