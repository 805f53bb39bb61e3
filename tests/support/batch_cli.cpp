#include "support/batch_cli.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>

namespace velor::test {

BatchCliSession::BatchCliSession(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        std::vector<char*> args;
        for (const auto& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
}

BatchCliSession::~BatchCliSession() {
    if (stdin_ >= 0)
        ::close(stdin_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(stdout_);
}

std::optional<std::string> BatchCliSession::next_line(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (auto end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
            auto line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            if (line.starts_with(R"({"channel":)")) {
                events_.push_back(nlohmann::json::parse(line));
                continue;
            }
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd ready{stdout_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            return std::nullopt;
        char chunk[4096];
        auto got = ::read(stdout_, chunk, sizeof chunk);
        if (got <= 0)
            throw std::runtime_error("velor-cli ended");
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
}

std::string BatchCliSession::call(const std::string& name, const nlohmann::json& args) {
    std::string line = name + " " + args.dump() + "\n";
    if (::write(stdin_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        throw std::runtime_error("write to velor-cli failed");
    auto result = next_line(std::chrono::minutes(2));
    if (!result)
        throw std::runtime_error("no answer from velor-cli to " + name);
    return *result;
}

std::vector<nlohmann::json> BatchCliSession::events(std::uint32_t channel) const {
    std::vector<nlohmann::json> out;
    for (const auto& line : events_)
        if (line["channel"] == channel)
            out.push_back(line["event"]);
    return out;
}

bool BatchCliSession::wait_for_events(
    std::uint32_t channel, const std::function<bool(const std::vector<nlohmann::json>&)>& done,
    std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(events(channel))) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        // Only events arrive while no command is pending; a result line here would be a fault.
        if (auto stray = next_line(std::min(left, std::chrono::milliseconds(200))))
            throw std::runtime_error("unexpected line from velor-cli: " + *stray);
    }
    return true;
}

} // namespace velor::test
