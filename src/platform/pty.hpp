// A program on a pseudo terminal: started in a session of its own with the terminal as its
// controlling terminal, sized with TIOCSWINSZ, ended by killing its process group.
#pragma once

#include <sys/types.h>

#include <atomic>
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
    // terminal have gone) or on a failure.
    std::string read(std::size_t max);
    // All of `data`; false on a failure.
    bool write_all(std::string_view data);
    Status resize(std::uint16_t cols, std::uint16_t rows);
    // Kills the program's process group; safe to call again.
    void kill();
    // Waits for the program to end: its exit code (128 + the signal for a killed program), or
    // nothing when waiting failed.
    std::optional<int> wait();

private:
    Pty(int master, pid_t pid) : master_(master), pid_(pid) {}
    int master_;
    pid_t pid_;
    std::atomic<bool> reaped_{false}; // after that the id may belong to another process
};

// The program's full path when it is found on PATH (or is a path that exists).
std::optional<std::filesystem::path> find_program(std::string_view name);

} // namespace velor::platform
