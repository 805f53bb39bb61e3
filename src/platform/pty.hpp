// A program on a pseudo terminal: started in a session of its own with the terminal as its
// controlling terminal and no descriptor of this program but 0, 1 and 2, sized with
// TIOCSWINSZ, and ended with its whole session (background jobs included): SIGHUP first, then
// SIGKILL for whatever is still there after a grace period.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace velor::platform {

struct PtyCommand {
    std::string program; // looked up on PATH when it has no "/"
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env; // set on top of the program's own
    std::optional<std::filesystem::path> working_folder;
    std::uint16_t cols = 1;
    std::uint16_t rows = 1;
};

class Pty {
public:
    // Opens the terminal and starts the program on it; the failure text says what failed.
    static Result<std::shared_ptr<Pty>> start(const PtyCommand& command);
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // Up to `max` bytes of output; empty at the end (the program and every holder of the
    // terminal have gone), after stop_reading or drain_and_stop_reading, or on a failure.
    std::string read(std::size_t max);
    // Up to `max` bytes of output that arrive within `wait`: empty when none came in time,
    // nothing where `read` would end.
    std::optional<std::string> read_within(std::size_t max, std::chrono::milliseconds wait);
    // Ends a read under way and every later one at once.
    void stop_reading();
    // Lets reads take what output is still on its way, then ends them.
    void drain_and_stop_reading();
    // All of `data`; false on a failure.
    bool write_all(std::string_view data);
    Status resize(std::uint16_t cols, std::uint16_t rows);
    // Ends the program's session: SIGHUP (and SIGCONT) to every process in it, SIGKILL to
    // those still there after `grace` (in the background); safe to call again.
    void end_session(std::chrono::milliseconds grace);
    // Waits for the program to end: its exit code (128 + the signal for a killed program), or
    // nothing when waiting failed.
    std::optional<int> wait();

private:
    Pty(int master, pid_t pid, int wake_read, int wake_write)
        : master_(master), pid_(pid), wake_{wake_read, wake_write} {}
    void wake();
    // `read` with a wait of at most `wait_ms` (-1: no limit); `timed_out` tells the two
    // empty answers apart.
    std::string read_waiting(std::size_t max, int wait_ms, bool& timed_out);
    int master_;
    pid_t pid_;
    int wake_[2]; // written to end a read that waits
    std::atomic<bool> stopped_{false};
    std::atomic<bool> draining_{false};
    std::atomic<std::chrono::steady_clock::rep> drain_deadline_{0};
    std::atomic<bool> reaped_{false}; // after that the id may belong to another process
};

// The processes of a session (their session id is `leader`), as /proc lists them.
std::vector<pid_t> session_members(pid_t leader);

// Waits until the SIGKILL rounds of ended sessions are done, at most until `deadline`.
void wait_for_ended_sessions(std::chrono::steady_clock::time_point deadline);

// The program's full path when it is found on PATH (or is a path that exists).
std::optional<std::filesystem::path> find_program(std::string_view name);

} // namespace velor::platform
