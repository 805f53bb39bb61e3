// velor-cli batch as a child process with its standard input and output on pipes: one command
// line in, its result line out; the channel event lines printed in between are kept apart, so
// a test can wait for the events of a live list while it goes on calling commands.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velor::test {

class BatchCliSession {
public:
    explicit BatchCliSession(const std::vector<std::string>& argv);
    ~BatchCliSession();
    BatchCliSession(const BatchCliSession&) = delete;
    BatchCliSession& operator=(const BatchCliSession&) = delete;

    // The result line of one command; throws when none comes within two minutes.
    std::string call(const std::string& name,
                     const nlohmann::json& args = nlohmann::json::object());
    // Waits until `done` holds for the events of `channel` so far; false after `limit`.
    bool wait_for_events(std::uint32_t channel,
                         const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(30));
    std::vector<nlohmann::json> events(std::uint32_t channel) const;

private:
    // The next line that is not a channel event, or nullopt when `limit` passed first.
    std::optional<std::string> next_line(std::chrono::milliseconds limit);

    int pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffer_;
    std::vector<nlohmann::json> events_; // {"channel": N, "event": ...}
};

} // namespace velor::test
