// velor-cli as a child for flow tests: a batch run on pipes, a run of this test program's own
// child case inside a private D-Bus session with gnome-keyring (the program keeps the account
// session in the system keyring), and an account created and signed in within the run.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/totp.hpp"

namespace velor::test {

using Json = nlohmann::json;

// velor-cli batch with its standard input and output on pipes: one command line in, one result
// line out.
class BatchCli {
public:
    BatchCli(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = ::fork();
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
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~BatchCli() {
        if (stdin_ >= 0)
            ::close(stdin_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::close(stdout_);
    }

    // The result line of one command; throws when none comes within two minutes. Channel
    // event lines that arrive meanwhile are kept (see events).
    std::string call(const std::string& name, const Json& args = Json::object()) {
        std::string line = name + " " + args.dump() + "\n";
        if (::write(stdin_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("write to velor-cli failed");
        for (;;) {
            auto next = next_line(120'000, name);
            if (!next)
                throw std::runtime_error("no answer from velor-cli to " + name);
            if (!keep_if_event(*next))
                return *next;
        }
    }

    // The events of one channel received so far.
    std::vector<Json> events(std::uint32_t channel) const {
        std::vector<Json> out;
        for (const auto& event : events_)
            if (event["channel"] == channel)
                out.push_back(event["event"]);
        return out;
    }
    // Reads event lines until `done` holds for the channel's events; false after 20 s.
    template <class Done> bool wait_for_events(std::uint32_t channel, Done done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done(events(channel))) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            auto next = next_line(static_cast<int>(left.count()), "an event");
            if (next && !keep_if_event(*next))
                throw std::runtime_error("unexpected result line: " + *next);
        }
        return true;
    }

private:
    bool keep_if_event(const std::string& line) {
        if (!line.starts_with("{\"channel\":"))
            return false;
        events_.push_back(Json::parse(line));
        return true;
    }
    // The next output line, or nullopt when none came within `wait_ms`.
    std::optional<std::string> next_line(int wait_ms, const std::string& what) {
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                auto result = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return result;
            }
            pollfd ready{stdout_, POLLIN, 0};
            if (::poll(&ready, 1, wait_ms) <= 0)
                return std::nullopt;
            char chunk[4096];
            auto got = ::read(stdout_, chunk, sizeof chunk);
            if (got <= 0)
                throw std::runtime_error("velor-cli ended before " + what);
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

public:
private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffer_;
    std::vector<Json> events_;
};

// Runs this program with --gtest_filter=`child_case` under dbus-run-session with an unlocked
// gnome-keyring, HOME and the XDG folders private, VELOR_CLI_CHILD set; true when it passed.
inline bool run_in_keyring_session(const std::string& child_case) {
    namespace fs = std::filesystem;
    for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon"}) {
        std::string probe = std::string("command -v ") + tool + " >/dev/null 2>&1";
        if (std::system(probe.c_str()) != 0)
            throw std::runtime_error(std::string(tool) + " is not installed");
    }
    char pattern[] = "/tmp/velor-cli-flow-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    fs::path root = pattern;
    for (const char* sub : {"home", "data", "config", "run"})
        fs::create_directory(root / sub);
    fs::permissions(root / "run", fs::perms::owner_all);
    std::string r = root.string();
    auto self = fs::read_symlink("/proc/self/exe").string();
    std::string command =
        "env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + r + "/home XDG_DATA_HOME=" + r +
        "/data XDG_CONFIG_HOME=" + r + "/config XDG_RUNTIME_DIR=" + r +
        "/run VELOR_CLI_CHILD=1 timeout 600 dbus-run-session -- sh -c 'printf %s velor-test | "
        "gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec \"$0\" "
        "--gtest_filter=" +
        child_case + "' '" + self + "'";
    int status = std::system(command.c_str());
    fs::remove_all(root);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Creates the account Ada Lovelace in the run; its finish signs in.
inline void create_account(BatchCli& run) {
    auto begun = Json::parse(run.call("account_create_begin", {{"firstName", "Ada"},
                                                               {"lastName", "Lovelace"},
                                                               {"userName", "ada"},
                                                               {"password", "analytical1engine"}}));
    ASSERT_TRUE(begun.contains("manualKey")) << begun.dump();
    std::string secret = begun["manualKey"];
    std::erase(secret, ' ');
    auto step = account::time_step(static_cast<std::uint64_t>(::time(nullptr)));
    auto code = account::Authenticator::build(secret, "phone")->code_at(step);
    auto finished = run.call("account_create_finish", {{"code", code}});
    ASSERT_TRUE(Json::parse(finished).is_array()) << finished;
}

} // namespace velor::test
