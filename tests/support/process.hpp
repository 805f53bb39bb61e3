// Child processes for tests: start a program with arguments, read its stdout line by line,
// and make sure it is stopped (SIGTERM, then SIGKILL) when the handle goes away.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velor::test {

struct ProcessOptions {
    std::vector<std::pair<std::string, std::string>> env; // added to (or replacing in) ours
    std::string cwd;                                      // empty: inherit
    bool capture_stdout = true;                           // else inherited
    bool stdin_pipe = true; // child sees EOF on stdin when we go away
};

class Process {
public:
    Process() = default;
    // Starts argv[0] (looked up on PATH) with the arguments. Throws std::runtime_error on failure.
    static Process start(const std::vector<std::string>& argv, const ProcessOptions& options = {});
    ~Process();
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    int pid() const { return pid_; }
    bool running();
    // Reads one line of stdout (without the newline); nullopt on EOF or time-out.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    // Waits for `predicate(line)` on stdout; returns the matching line.
    template <class Pred>
    std::optional<std::string> wait_for_line(Pred pred, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            auto line = read_line(left);
            if (!line)
                return std::nullopt;
            if (pred(*line))
                return line;
        }
        return std::nullopt;
    }
    // Sends SIGTERM, waits up to `grace`, then SIGKILL; returns the exit status (or -signal).
    int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
    // Waits for the child to exit by itself.
    std::optional<int> wait(std::chrono::milliseconds timeout);

private:
    int pid_ = -1;
    int stdout_fd_ = -1;
    int stdin_fd_ = -1;
    std::string buffer_;
    std::optional<int> status_;
};

// Runs a program to completion and returns {exit status, stdout}.
std::pair<int, std::string> run_capture(const std::vector<std::string>& argv,
                                        const ProcessOptions& options = {});

} // namespace velor::test
