/*
 * Tracks the process's open shell sessions in an id-keyed map under a mutex, and writes shell
 * events as compact JSON. A session is added in two steps: check_capacity purges finished entries,
 * enforces the limit and returns the current generation, and register_session stores the entry
 * only if end_all has not bumped the generation since, ending it otherwise. Every removal takes
 * entries out under the lock and ends them after releasing it, by aborting the output task and
 * dropping the input and resize senders.
 */
#include "kube/shell_sessions.hpp"

#include <nlohmann/json.hpp>

#include "common/json_write.hpp"
#include "common/map_take.hpp"

namespace velor::kube {

namespace {

// Built once on first use and then shared by every refused open.
const AppError& shell_limit_error() {
    static const AppError error =
        AppError::make(ErrorCode::invalid_input, "Too many shells are open.")
            .with_hint("Close some terminal tabs.");
    return error;
}

void end_entry(ShellSessionEntry& entry) {
    entry.output_task.abort();
    entry.input.reset();
    entry.resize.reset();
}

} // namespace

std::string write_shell_event(const ShellEvent& event) {
    common::OrderedJson out;
    switch (event.kind) {
    case ShellEvent::Kind::output:
        out["type"] = "output";
        out["data"] = event.data;
        break;
    case ShellEvent::Kind::exit:
        out["type"] = "exit";
        // A missing exit code is written as JSON null.
        out["code"] = event.code ? common::OrderedJson(*event.code) : nullptr;
        out["reason"] = event.reason;
        break;
    case ShellEvent::Kind::error:
        out["type"] = "error";
        // The error's compact text is parsed back so it is embedded as an object, not a string; a
        // missing error is reported as an internal error with an empty message.
        out["error"] =
            common::OrderedJson::parse(event.error ? event.error->serialize_compact()
                                                   : internal_error("").serialize_compact());
        break;
    }
    return common::write_compact(out);
}

TermSize raise_size(std::uint16_t cols, std::uint16_t rows) {
    // Zero is raised to 1 in each dimension, so (0, 24) becomes (1, 24).
    return {cols == 0 ? std::uint16_t{1} : cols, rows == 0 ? std::uint16_t{1} : rows};
}

Status check_input_size(std::string_view data) {
    // Exactly max_input_bytes is still accepted.
    if (data.size() > max_input_bytes)
        return AppError::make(ErrorCode::invalid_input, "The input is too large to send at once.");
    return ok_status();
}

Result<std::uint64_t> ShellSessions::check_capacity() {
    // Read before the purge so that an end_all running after this point is detected by
    // register_session.
    const auto generation = generation_.load();
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [](const auto& item) { return item.second.output_task.is_finished(); });
    // Full at limit, so at most limit sessions are open.
    if (entries_.size() >= limit)
        return shell_limit_error();
    return generation;
}

Result<std::uint32_t> ShellSessions::register_session(std::uint64_t generation,
                                                      ShellSessionEntry entry) {
    {
        std::lock_guard lock(mutex_);
        // Compared under the lock, so end_all's swap cannot come between the check and the insert.
        if (generation_.load() == generation) {
            const auto id = ++counter_;
            entries_.emplace(id, std::move(entry));
            return id;
        }
    }
    // A session opened after end_all is ended, outside the lock.
    end_entry(entry);
    return AppError::make(ErrorCode::not_found, "The view that opened this shell is gone.");
}

void ShellSessions::stop(std::uint32_t id) {
    std::optional<ShellSessionEntry> taken;
    {
        std::lock_guard lock(mutex_);
        taken = common::take_entry(entries_, id);
    }
    if (taken)
        end_entry(*taken);
}

void ShellSessions::end_all() {
    // Bumped before the entries are taken, so any register_session holding an older generation
    // refuses.
    ++generation_;
    std::map<std::uint32_t, ShellSessionEntry> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(entries_);
    }
    for (auto& [id, entry] : taken)
        end_entry(entry);
}

void ShellSessions::end_cluster(std::string_view cluster_id) {
    std::vector<ShellSessionEntry> taken;
    {
        std::lock_guard lock(mutex_);
        taken = common::take_entries_if(entries_, [&](const ShellSessionEntry& entry) {
            return entry.cluster_id == cluster_id;
        });
    }
    for (auto& entry : taken)
        end_entry(entry);
}

std::optional<runtime::QueueSender<std::string>>
ShellSessions::input_sender(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.input)
        return std::nullopt;
    // Returns a copy of the sender, so the caller sends without holding the lock.
    return *it->second.input;
}

std::optional<runtime::QueueSender<TermSize>> ShellSessions::resize_sender(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.resize)
        return std::nullopt;
    return *it->second.resize;
}

std::vector<std::uint32_t> ShellSessions::ids() const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint32_t> out;
    // entries_ is a std::map, so ids come out in ascending order.
    for (const auto& [id, entry] : entries_)
        out.push_back(id);
    return out;
}

} // namespace velor::kube
