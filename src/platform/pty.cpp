#include "platform/pty.hpp"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace velor::platform {

namespace {

AppError pty_error(std::string_view step) {
    return internal_error(std::string(step) + ": " + std::strerror(errno));
}

winsize size_of(std::uint16_t cols, std::uint16_t rows) {
    winsize size{};
    size.ws_col = cols == 0 ? 1 : cols;
    size.ws_row = rows == 0 ? 1 : rows;
    return size;
}

// In the child, before exec: only async-signal-safe calls.
[[noreturn]] void exec_child(const std::vector<char*>& argv, const std::vector<char*>& envp,
                             const char* folder) {
    if (folder)
        (void)::chdir(folder);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

} // namespace

std::optional<std::filesystem::path> find_program(std::string_view name) {
    if (name.find('/') != std::string_view::npos) {
        if (::access(std::string(name).c_str(), X_OK) == 0)
            return std::filesystem::path(name);
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/bin:/bin";
    while (true) {
        auto colon = rest.find(':');
        auto folder = rest.substr(0, colon);
        if (!folder.empty()) {
            auto candidate = std::filesystem::path(folder) / name;
            if (::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

Result<std::shared_ptr<Pty>> Pty::start(const PtyCommand& command) {
    auto program = find_program(command.program);
    if (!program)
        return internal_error("program not found: " + command.program);
    // Everything the child needs is built before the fork.
    std::vector<std::string> words{program->string()};
    words.insert(words.end(), command.args.begin(), command.args.end());
    std::vector<std::string> environment;
    for (char** item = environ; item && *item; ++item) {
        std::string_view entry(*item);
        auto name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [key, value] : command.env)
            replaced = replaced || key == name;
        if (!replaced)
            environment.emplace_back(entry);
    }
    for (const auto& [key, value] : command.env)
        environment.push_back(key + "=" + value);
    std::vector<char*> argv, envp;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string folder = command.working_folder ? command.working_folder->string() : "";

    winsize size = size_of(command.cols, command.rows);
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0)
        return pty_error("forkpty");
    if (pid == 0)
        exec_child(argv, envp, folder.empty() ? nullptr : folder.c_str());
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    return std::shared_ptr<Pty>(new Pty(master, pid));
}

Pty::~Pty() {
    ::close(master_);
}

std::string Pty::read(std::size_t max) {
    std::string buffer(max, '\0');
    for (;;) {
        auto n = ::read(master_, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) // EIO once the terminal's other side is closed
            return {};
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }
}

bool Pty::write_all(std::string_view data) {
    while (!data.empty()) {
        auto n = ::write(master_, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

Status Pty::resize(std::uint16_t cols, std::uint16_t rows) {
    winsize size = size_of(cols, rows);
    if (::ioctl(master_, TIOCSWINSZ, &size) != 0)
        return pty_error("TIOCSWINSZ");
    return ok_status();
}

void Pty::kill() {
    // The program leads its own session and process group (forkpty made it so).
    if (!reaped_.load()) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
    }
}

std::optional<int> Pty::wait() {
    int status = 0;
    for (;;) {
        auto done = ::waitpid(pid_, &status, 0);
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0)
            return std::nullopt;
        reaped_ = true;
        break;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return std::nullopt;
}

} // namespace velor::platform
