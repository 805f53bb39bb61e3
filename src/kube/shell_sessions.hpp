// The table of exec sessions and node shells: ids, the generation a page reload raises, the
// limit of 16, and the event record every session sends.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "runtime/queue.hpp"
#include "runtime/task.hpp"

namespace velor::kube {

// What a shell or terminal sends on its channel.
struct ShellEvent {
    enum class Kind { output, exit, error };
    Kind kind = Kind::output;
    std::string data;                 // output
    std::optional<std::int32_t> code; // exit; null when unknown
    std::string reason;               // exit
    std::optional<AppError> error;    // error

    static ShellEvent output(std::string data) { return {Kind::output, std::move(data)}; }
    static ShellEvent exit(std::optional<std::int32_t> code, std::string reason) {
        return {Kind::exit, {}, code, std::move(reason)};
    }
};

// {"type":"output","data"} / {"type":"exit","code","reason"} / {"type":"error","error"}.
std::string write_shell_event(const ShellEvent& event);

struct TermSize {
    std::uint16_t cols = 1;
    std::uint16_t rows = 1;
};
// A 0 in either becomes 1.
TermSize raise_size(std::uint16_t cols, std::uint16_t rows);

// The most bytes one input call may carry.
inline constexpr std::size_t max_input_bytes = 65536;
// Refuses input over the cap.
Status check_input_size(std::string_view data);

struct ShellSessionEntry {
    std::string cluster_id;
    std::optional<runtime::QueueSender<std::string>> input; // 64 chunks
    std::optional<runtime::QueueSender<TermSize>> resize;   // 8 sizes
    runtime::Task output_task;
};

class ShellSessions {
public:
    static constexpr std::size_t limit = 16;
    static constexpr std::size_t input_capacity = 64;
    static constexpr std::size_t resize_capacity = 8;

    // Removes finished sessions; refuses when 16 remain. Gives the generation read first.
    Result<std::uint64_t> check_capacity();
    // Enters the session unless a reload came after `generation` (then it is ended).
    Result<std::uint32_t> register_session(std::uint64_t generation, ShellSessionEntry entry);
    // Ends one session (no exit event); an unknown id does nothing.
    void stop(std::uint32_t id);
    // A page reload: raises the generation and ends every session.
    void end_all();
    // Ends the sessions of one cluster.
    void end_cluster(std::string_view cluster_id);

    std::optional<runtime::QueueSender<std::string>> input_sender(std::uint32_t id) const;
    std::optional<runtime::QueueSender<TermSize>> resize_sender(std::uint32_t id) const;
    std::vector<std::uint32_t> ids() const;
    std::uint64_t generation() const { return generation_.load(); }

private:
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::uint32_t> counter_{0};
    mutable std::mutex mutex_;
    std::map<std::uint32_t, ShellSessionEntry> entries_;
};

} // namespace velor::kube
