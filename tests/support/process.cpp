/*
 * Starts child programs with posix_spawnp, optionally wiring pipes to their stdin and stdout, and
 * hands back a movable Process that owns the pid and the parent's pipe ends. read_line keeps
 * unread output in buffer_ between calls, and wait_for_line and run_capture build on it. running()
 * reaps the child once and caches the decoded status in status_, which wait and stop then report.
 * The destructor stops a child still held and closes the pipe ends.
 */
#include "support/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velor::test {

namespace {

// Copies the inherited environment without any variable named in options.env, then appends those.
// With env {{"PATH", "/x"}}, the inherited PATH=... is dropped and PATH=/x comes last.
std::vector<std::string> merged_environment(const ProcessOptions& options) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (auto& [k, v] : options.env)
            replaced = replaced || k == name;
        if (!replaced)
            env.push_back(std::move(entry));
    }
    for (auto& [k, v] : options.env)
        env.push_back(k + "=" + v);
    return env;
}

// A normal exit gives its code and a signal gives its negated number: exit(3) gives 3, and death
// by SIGTERM gives -15. Anything else gives -1.
int decode_status(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return -WTERMSIG(status);
    return -1;
}

} // namespace

Process Process::start(const std::vector<std::string>& argv, const ProcessOptions& options) {
    int out[2] = {-1, -1};
    int in[2] = {-1, -1};
    // O_CLOEXEC keeps these ends out of other children; the dup2 done in the child clears it on
    // the copy placed at 0 or 1.
    if (options.capture_stdout && pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (options.stdin_pipe && pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.capture_stdout)
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (options.stdin_pipe)
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    if (!options.cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    auto env_strings = merged_environment(options);
    std::vector<char*> envp;
    for (auto& e : env_strings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    Process p;
    int rc = posix_spawnp(&p.pid_, argv.at(0).c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends, so the child sees EOF on stdin when stdin_fd_ closes, and
    // read_line sees EOF once the child exits.
    if (options.capture_stdout)
        close(out[1]);
    if (options.stdin_pipe)
        close(in[0]);
    if (rc != 0) {
        if (options.capture_stdout)
            close(out[0]);
        if (options.stdin_pipe)
            close(in[1]);
        // pid_ is unspecified after a failed spawn; -1 keeps the destructor of p from signalling
        // it.
        p.pid_ = -1;
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    p.stdout_fd_ = options.capture_stdout ? out[0] : -1;
    p.stdin_fd_ = options.stdin_pipe ? in[1] : -1;
    return p;
}

Process::~Process() {
    if (pid_ > 0)
        stop();
    if (stdout_fd_ >= 0)
        close(stdout_fd_);
    if (stdin_fd_ >= 0)
        close(stdin_fd_);
}

Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // Swapping hands our old pid and pipe ends to the moved-from object, whose destructor then
        // stops and closes them. The move constructor starts from the defaults, so its source ends
        // empty.
        std::swap(pid_, other.pid_);
        std::swap(stdout_fd_, other.stdout_fd_);
        std::swap(stdin_fd_, other.stdin_fd_);
        std::swap(buffer_, other.buffer_);
        std::swap(status_, other.status_);
    }
    return *this;
}

bool Process::running() {
    if (pid_ <= 0 || status_)
        return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = decode_status(status);
        return false;
    }
    return true;
}

std::optional<std::string> Process::read_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Buffered lines are served first; a trailing partial line with no newline stays in
        // buffer_ and is not returned at EOF.
        auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        if (stdout_fd_ < 0)
            return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd pfd{stdout_fd_, POLLIN, 0};
        int r = poll(&pfd, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return std::nullopt;
        char chunk[4096];
        ssize_t n = ::read(stdout_fd_, chunk, sizeof chunk);
        if (n <= 0)
            return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Polls every 5 ms; status_ stays empty if the process never started.
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

int Process::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0)
        return -1;
    // A child that already exited is reaped by running() and not signalled. Clearing pid_
    // afterwards makes later calls return -1 at once.
    if (running()) {
        ::kill(pid_, SIGTERM);
        if (!wait(grace)) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
            status_ = decode_status(status);
        }
    }
    pid_ = -1;
    return status_.value_or(-1);
}

std::pair<int, std::string> run_capture(const std::vector<std::string>& argv,
                                        const ProcessOptions& options) {
    auto opts = options;
    opts.capture_stdout = true;
    auto p = Process::start(argv, opts);
    std::string out;
    // Reads until EOF or a five-minute silence. A child still running a minute later yields status
    // -1 and is then stopped.
    while (auto line = p.read_line(std::chrono::minutes(5)))
        out += *line + "\n";
    auto status = p.wait(std::chrono::minutes(1));
    p.stop();
    return {status.value_or(-1), out};
}

} // namespace velor::test
