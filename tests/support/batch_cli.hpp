// velor-cli batch driven from a test: the program on pipes (one command line in, one result
// line out), and a test body run again in a child of its own with private HOME and XDG folders
// and a D-Bus session with an unlocked gnome-keyring, as the program keeps its session in the
// system keyring.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velor::test {

// The velor-cli beside the test programs.
std::filesystem::path velor_cli_path();

class BatchCli {
public:
    explicit BatchCli(const std::vector<std::string>& args);
    ~BatchCli();
    BatchCli(const BatchCli&) = delete;
    BatchCli& operator=(const BatchCli&) = delete;

    // The result line of one command; throws when none comes within two minutes. Channel
    // event lines printed meanwhile are kept apart (see events).
    std::string call(const std::string& name,
                     const nlohmann::json& args = nlohmann::json::object());

    // The result line of one command whose arguments are given as text, exactly as sent.
    std::string call_text(const std::string& name, const std::string& args_text);

    // One command line, without waiting: for streaming commands, whose channel events come as
    // lines of their own ({"channel": n, "event": ...}) before and after the result line.
    void send(const std::string& name, const nlohmann::json& args = nlohmann::json::object());
    // The next output line, event or result, events kept apart by `call` first; throws when
    // none comes within two minutes.
    std::string next_line();

    // The events of one channel received so far, in order.
    std::vector<nlohmann::json> events(std::uint32_t channel) const;
    // Waits, while no command is pending, until `done` holds for the events of `channel`;
    // false after `limit`.
    bool wait_for_events(std::uint32_t channel,
                         const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(30));

private:
    void send_line(const std::string& line);
    // The next line that is not a channel event; nullopt when `limit` passed first.
    std::optional<std::string> next_result_line(std::chrono::milliseconds limit);
    // Reads what velor-cli has written by `deadline` into the buffer; false when nothing came.
    bool read_more(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffer_;
    std::vector<nlohmann::json> events_; // {"channel": N, "event": ...}
    std::size_t events_handed_out_ = 0;  // of events_, those next_line has returned
};

// True inside the child that run_in_keyring_session starts.
bool in_keyring_session();

// Runs this test program again with only `gtest_filter`, in the private session; true when it
// exited with 0. The folders are removed afterwards.
bool run_in_keyring_session(const std::string& gtest_filter);

} // namespace velor::test
