/*
 * Runs velor-cli as a child on two pipes, writes one command line per call and reads its stdout as
 * newline-ended lines. Lines starting with {"channel": are parsed into a kept event list, and the
 * first other line is returned as the command's result. next_line, events and wait_for_events
 * share that buffer and list, so events seen while a call waited stay available afterwards. A
 * second pair of functions runs the whole test program again under a fresh D-Bus session with its
 * own HOME and XDG folders and an unlocked keyring.
 */
#include "support/batch_cli.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace velor::test {

namespace fs = std::filesystem;

fs::path velor_cli_path() {
    return fs::path(VELOR_BINARY_DIR) / "velor-cli";
}

BatchCli::BatchCli(const std::vector<std::string>& args) {
    int in[2], out[2];
    // O_CLOEXEC keeps the parent's pipe ends out of other children; the copies dup2 makes at 0 and
    // 1 lack that flag, so they survive the exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    // In the child, the input pipe's read end becomes stdin and the output pipe's write end
    // stdout; args[0] must be a path, as execv does no PATH search, and a failed exec exits with
    // 127.
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        std::vector<char*> argv;
        for (const auto& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent closed the ends it does not use, so velor-cli sees end of input once stdin_
    // closes, and a read here sees end of file once the child exits.
    stdin_ = in[1];
    stdout_ = out[0];
}

// Closing stdin first lets velor-cli reach end of input and exit, which the blocking waitpid below
// depends on to return.
BatchCli::~BatchCli() {
    if (stdin_ >= 0)
        ::close(stdin_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(stdout_);
}

std::string BatchCli::call(const std::string& name, const nlohmann::json& args) {
    send(name, args);
    auto result = next_result_line(std::chrono::minutes(2));
    if (!result)
        throw std::runtime_error("no answer from velor-cli to " + name);
    return *result;
}

std::string BatchCli::call_text(const std::string& name, const std::string& args_text) {
    // The argument text is sent as given, so it reaches velor-cli unparsed whether or not it is
    // valid JSON.
    send_line(name + " " + args_text + "\n");
    auto result = next_result_line(std::chrono::minutes(2));
    if (!result)
        throw std::runtime_error("no answer from velor-cli to " + name);
    return *result;
}

void BatchCli::send(const std::string& name, const nlohmann::json& args) {
    send_line(name + " " + args.dump() + "\n");
}

void BatchCli::send_line(const std::string& line) {
    std::size_t written = 0;
    // write may take only part of the line, so this loops until every byte is out; zero or an
    // error throws.
    while (written < line.size()) {
        auto n = ::write(stdin_, line.data() + written, line.size() - written);
        if (n <= 0)
            throw std::runtime_error("write to velor-cli failed");
        written += static_cast<std::size_t>(n);
    }
}

bool BatchCli::read_more(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Once the deadline has passed, returns false without polling; otherwise poll waits at most
    // the milliseconds left, and a timeout or poll error also gives false.
    if (left.count() <= 0)
        return false;
    pollfd ready{stdout_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
        return false;
    char chunk[4096];
    auto got = ::read(stdout_, chunk, sizeof chunk);
    // Readable with zero bytes means the child closed stdout; that throws instead of returning
    // false, since no more output can come.
    if (got <= 0)
        throw std::runtime_error("velor-cli ended");
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
}

std::string BatchCli::next_line() {
    // Events stored by next_result_line while a call waited come out first, in order, before new
    // output is read.
    if (events_handed_out_ < events_.size())
        return events_[events_handed_out_++].dump();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
        if (auto end = buffer_.find('\n'); end != std::string::npos) {
            auto line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            // An event read here is both stored and counted as handed out, so a later next_line
            // does not return it twice while events() still sees it.
            if (line.starts_with(R"({"channel":)")) {
                events_.push_back(nlohmann::json::parse(line));
                ++events_handed_out_;
            }
            return line;
        }
        if (!read_more(deadline))
            throw std::runtime_error("no output line from velor-cli");
    }
}

std::optional<std::string> BatchCli::next_result_line(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Every complete line already buffered is handled before reading more; a partial last line
        // stays in buffer_ for the next read.
        for (auto end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
            auto line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            if (!line.starts_with(R"({"channel":)"))
                return line;
            events_.push_back(nlohmann::json::parse(line));
        }
        if (!read_more(deadline))
            return std::nullopt;
    }
}

std::vector<nlohmann::json> BatchCli::events(std::uint32_t channel) const {
    std::vector<nlohmann::json> out;
    for (const auto& line : events_)
        if (line["channel"] == channel)
            out.push_back(line["event"]);
    return out;
}

bool BatchCli::wait_for_events(
    std::uint32_t channel, const std::function<bool(const std::vector<nlohmann::json>&)>& done,
    std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(events(channel))) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        // Reads for at most 200 ms per round so done is checked again as events arrive; a
        // non-event line here is a result with no pending call, and throws.
        if (auto stray = next_result_line(std::min(left, std::chrono::milliseconds(200))))
            throw std::runtime_error("unexpected line from velor-cli: " + *stray);
    }
    return true;
}

bool in_keyring_session() {
    return std::getenv("VELOR_CLI_CHILD") != nullptr;
}

bool run_in_keyring_session(const std::string& gtest_filter) {
    // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/velor-cli-flow-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return false;
    fs::path root = pattern;
    for (const char* sub : {"home", "data", "config", "run"})
        fs::create_directory(root / sub);
    // The runtime folder is made owner-only, as XDG_RUNTIME_DIR is expected to be.
    fs::permissions(root / "run", fs::perms::owner_all);
    std::string r = root.string();
    auto self = fs::read_symlink("/proc/self/exe").string();
    // Drops DISPLAY and WAYLAND_DISPLAY, points HOME and the XDG folders into the new tree, marks
    // the child with VELOR_CLI_CHILD, starts a private D-Bus session under a 600-second timeout,
    // unlocks a secrets-only gnome-keyring with a password fed on its stdin, then execs this same
    // program, passed to sh -c as $0, with the filter.
    std::string command =
        "env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + r + "/home XDG_DATA_HOME=" + r +
        "/data XDG_CONFIG_HOME=" + r + "/config XDG_RUNTIME_DIR=" + r +
        "/run VELOR_CLI_CHILD=1 timeout 600 dbus-run-session -- sh -c 'printf %s velor-test | "
        "gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec \"$0\" "
        "--gtest_filter=" +
        gtest_filter + "' '" + self + "'";
    int status = std::system(command.c_str());
    fs::remove_all(root);
    // Only a normal exit with status 0 gives true; a signal, the timeout or a failing test gives
    // false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace velor::test
