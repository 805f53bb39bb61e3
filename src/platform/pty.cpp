/*
 * Runs a program on a pseudo terminal made by forkpty and serves its output through a poll loop
 * that a self-pipe can interrupt. start builds argv and the environment before forking, so the
 * child only closes descriptors, changes folder and calls execve. The reads share stopped_,
 * draining_ and drain_deadline_ with stop_reading and drain_and_stop_reading, which set them and
 * then write to the wake pipe. end_session signals the whole session and leaves the SIGKILL round
 * to a detached thread counted in ending_sessions, which wait_for_ended_sessions waits on.
 */
#include "platform/pty.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace velor::platform {

namespace {

// Reads errno when it is called, so it has to be built straight after the failing call, before
// anything else can change errno.
AppError pty_error(std::string_view step) {
    return internal_error(std::string(step) + ": " + std::strerror(errno));
}

// A zero dimension becomes 1; for example, cols 0 and rows 24 give a 1x24 window.
winsize size_of(std::uint16_t cols, std::uint16_t rows) {
    winsize size{};
    size.ws_col = cols == 0 ? 1 : cols;
    size.ws_row = rows == 0 ? 1 : rows;
    return size;
}

// In the child: every descriptor above 2 is closed, whatever flags it was opened with.
void close_inherited_descriptors() {
#ifdef SYS_close_range
    // close_range(3, ~0u, 0) closes every descriptor from 3 upward in one call. When the kernel
    // lacks it, the loop below closes them one at a time.
    if (::syscall(SYS_close_range, 3u, ~0u, 0u) == 0)
        return;
#endif
    rlimit limit{};
    // An unlimited or unreadable limit falls back to trying descriptors up to 65536.
    const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                            ? limit.rlim_cur
                            : 65536;
    for (rlim_t fd = 3; fd < last; ++fd)
        ::close(static_cast<int>(fd));
}

// In the child, before exec: only async-signal-safe calls.
[[noreturn]] void exec_child(const std::vector<char*>& argv, const std::vector<char*>& envp,
                             const char* folder) {
    close_inherited_descriptors();
    // A failed chdir is ignored, and the program then starts in the inherited folder.
    if (folder)
        (void)::chdir(folder);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

// The session id in /proc/<pid>/stat (the field after state, parent and group), or -1.
pid_t session_of(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return -1;
    // The command name in parentheses may itself hold spaces or ')', so parsing starts after the
    // last ')'. For example, " S 1 1234 1234" gives state S, parent 1, group 1234 and session
    // 1234.
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long parent = 0, group = 0, session = -1;
    rest >> state >> parent >> group >> session;
    if (!rest || state == 'Z' || state == 'X') // already dead
        return -1;
    return static_cast<pid_t>(session);
}

// kill(-leader) reaches the leader's process group and kill(leader) the leader itself. Both are
// skipped once the leader is reaped, because its id may then belong to another process. Members in
// other groups are found through /proc.
void signal_session(pid_t leader, int signal, bool leader_alive) {
    if (leader_alive) {
        ::kill(-leader, signal);
        ::kill(leader, signal);
    }
    for (pid_t member : session_members(leader))
        ::kill(member, signal);
}

// The SIGKILL rounds still under way, so that the program's exit can wait for them.
struct EndingSessions {
    std::mutex mutex;
    std::condition_variable done;
    // SIGKILL threads not yet finished. end_session raises this before starting one, and the
    // thread lowers it and notifies when it is done.
    int running = 0;
};

EndingSessions& ending_sessions() {
    static EndingSessions ending;
    return ending;
}

} // namespace

std::vector<pid_t> session_members(pid_t leader) {
    std::vector<pid_t> members;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return members;
    while (dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        // Only numeric /proc entries are processes; names such as self are skipped.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process that exits between readdir and the stat read gives -1 and is left out.
        if (session_of(name) == leader)
            members.push_back(static_cast<pid_t>(std::stol(name)));
    }
    ::closedir(proc);
    return members;
}

void wait_for_ended_sessions(std::chrono::steady_clock::time_point deadline) {
    auto& ending = ending_sessions();
    std::unique_lock lock(ending.mutex);
    // Returns as soon as running reaches zero, or at the deadline with rounds still under way.
    ending.done.wait_until(lock, deadline, [&] { return ending.running == 0; });
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
    // A name with a slash is used as given, relative to the current folder, and is never searched
    // for on PATH.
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
        // Empty PATH entries, as in "a::b", are skipped rather than meaning the current folder.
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
        // An inherited variable is dropped when command.env sets the same name. For example, env
        // {TERM, xterm} replaces the inherited TERM instead of adding a second one.
        for (const auto& [key, value] : command.env)
            replaced = replaced || key == name;
        if (!replaced)
            environment.emplace_back(entry);
    }
    for (const auto& [key, value] : command.env)
        environment.push_back(key + "=" + value);
    // These pointers point into words and environment, which must stay alive and unchanged until
    // the child has called execve.
    std::vector<char*> argv, envp;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    // An empty string means no working folder and becomes a null pointer in the child.
    std::string folder = command.working_folder ? command.working_folder->string() : "";

    int wake[2] = {-1, -1};
    // O_NONBLOCK keeps wake() from blocking on a full pipe, and O_CLOEXEC keeps both ends out of
    // the executed program.
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return pty_error("pipe");
    winsize size = size_of(command.cols, command.rows);
    int master = -1;
    // forkpty makes the child a session leader with the terminal as its controlling terminal and
    // gives the parent the master side.
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) {
        auto error = pty_error("forkpty");
        ::close(wake[0]);
        ::close(wake[1]);
        return error;
    }
    if (pid == 0)
        exec_child(argv, envp, folder.empty() ? nullptr : folder.c_str());
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    // The constructor is private, so make_shared cannot be used.
    return std::shared_ptr<Pty>(new Pty(master, pid, wake[0], wake[1]));
}

Pty::~Pty() {
    ::close(master_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::string Pty::read(std::size_t max) {
    bool timed_out = false;
    return read_waiting(max, -1, timed_out);
}

std::optional<std::string> Pty::read_within(std::size_t max, std::chrono::milliseconds wait) {
    bool timed_out = false;
    // A negative wait is clamped to 0, which makes poll return at once instead of waiting without
    // limit.
    auto bytes =
        read_waiting(max, static_cast<int>(std::max<std::int64_t>(0, wait.count())), timed_out);
    // Empty without a timeout means the read ended, so nothing is returned; empty after a timeout
    // stays an empty string.
    if (bytes.empty() && !timed_out)
        return std::nullopt;
    return bytes;
}

std::string Pty::read_waiting(std::size_t max, int wait_ms, bool& timed_out) {
    // What is still on its way after the program ended arrives within this time; a job
    // that goes on writing is not followed for longer than the limit.
    constexpr int drain_wait_ms = 50;
    timed_out = false;
    std::string buffer(max, '\0');
    for (;;) {
        if (stopped_.load())
            return {};
        const bool draining = draining_.load();
        // drain_deadline_ holds raw steady_clock ticks, so it is compared in ticks, not as a time
        // point.
        if (draining &&
            std::chrono::steady_clock::now().time_since_epoch().count() > drain_deadline_.load())
            return {};
        pollfd fds[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // While draining, each poll waits at most 50 ms: a wait_ms of 1000 gives 50, 20 gives 20
        // and -1 gives 50.
        const int timeout =
            draining ? (wait_ms < 0 ? drain_wait_ms : std::min(wait_ms, drain_wait_ms)) : wait_ms;
        // While draining, only the master is polled, so the wake byte left in the pipe does not
        // keep ending the poll.
        const int ready = ::poll(fds, draining ? 1 : 2, timeout);
        if (ready < 0 && errno == EINTR)
            continue;
        // A timeout is the caller's only when the caller's own wait bounded the poll. While
        // draining, a wait of 20 ms counts as a timeout; with 1000 ms it was the 50 ms cap that
        // ran out, so draining ends.
        if (ready == 0 && wait_ms >= 0 && (!draining || wait_ms < drain_wait_ms)) {
            timed_out = true; // nothing within the caller's wait
            return {};
        }
        if (ready <= 0) // a failure, or nothing more came while draining
            return {};
        // Only the wake pipe was ready. Its byte is never read, but the flag set with it makes the
        // next pass either return or poll the master alone.
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue; // woken: the flags say what to do
        auto n = ::read(master_, buffer.data(), buffer.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) // EIO once the terminal's other side is closed
            return {};
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }
}

void Pty::wake() {
    const char byte = 1;
    (void)!::write(wake_[1], &byte, 1);
}

void Pty::stop_reading() {
    stopped_ = true;
    wake();
}

void Pty::drain_and_stop_reading() {
    constexpr auto drain_limit = std::chrono::milliseconds(500);
    // The deadline is stored before draining_ is set, so a reader that sees draining_ also sees
    // this deadline.
    drain_deadline_ = (std::chrono::steady_clock::now() + drain_limit).time_since_epoch().count();
    draining_ = true;
    wake();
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

void Pty::end_session(std::chrono::milliseconds grace) {
    // The program leads its own session (forkpty made it so); job-control jobs have process
    // groups of their own in it, so the session's members are looked up one by one.
    signal_session(pid_, SIGHUP, !reaped_.load());
    // SIGCONT lets stopped jobs run, so they can act on the SIGHUP.
    signal_session(pid_, SIGCONT, !reaped_.load());
    auto& ending = ending_sessions();
    {
        std::lock_guard lock(ending.mutex);
        // Counted before the thread starts, so a wait_for_ended_sessions call right after cannot
        // miss this round.
        ++ending.running;
    }
    // Captures pid_ by value rather than this, so the thread may outlive the Pty.
    std::thread([leader = pid_, grace, &ending] {
        constexpr auto poll_step = std::chrono::milliseconds(10);
        const auto deadline = std::chrono::steady_clock::now() + grace;
        // Checks every 10 ms until the session is empty or the grace period ends; a grace of 2000
        // ms means up to about 200 checks.
        while (!session_members(leader).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(poll_step);
        // leader_alive is false here, so only processes /proc lists under the session get SIGKILL,
        // never a group id that may have been reused.
        signal_session(leader, SIGKILL, false);
        // Done once they have gone, not only been told to.
        const auto killed_by = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!session_members(leader).empty() && std::chrono::steady_clock::now() < killed_by)
            std::this_thread::sleep_for(poll_step);
        std::lock_guard lock(ending.mutex);
        --ending.running;
        ending.done.notify_all();
    }).detach();
}

std::optional<int> Pty::wait() {
    int status = 0;
    for (;;) {
        // Blocks until the child ends; an interrupted wait is retried.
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
