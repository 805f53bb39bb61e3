/*
 * Implements the parts of the shell interface that need no GUI: channel senders bound to a page,
 * coroutine forms of the shell's callback-style dialog and clipboard calls, and the Linux opener.
 * await_callback turns a one-shot callback, which may fire on any thread, into an awaitable by
 * posting the answer to the awaiting handler's executor, with a work guard keeping that executor
 * busy meanwhile. open_with_xdg_open spawns the opener with silenced standard streams, polls for
 * its exit until a deadline, and leaves a detached thread to reap it if it is still running.
 */
#include "shell.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/spawn_actions.hpp"
#include "error.hpp"

extern char** environ;

namespace velor {

namespace asio = boost::asio;

bool Channel::send_text(std::string json_text) const {
    // A default-constructed channel has no page, so it reports false without sending anything.
    return page_ && page_->send_channel(id_, std::move(json_text));
}

bool Channel::send(const nlohmann::json& event) const {
    // The -1 indent writes everything on one line; the replace handler turns invalid UTF-8 in
    // strings into U+FFFD instead of throwing.
    return send_text(event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

namespace {

// Hands a callback answer of the shell (from any thread) back to the awaiting coroutine.
// `start` goes to the initiation as an argument: GCC 12 moves from the wrong address when a
// lambda in a coroutine init-captures one of the coroutine's parameters.
template <class Answer, class Start> asio::awaitable<Answer> await_callback(Start start) {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Answer)>(
        [](auto handler, Start start) {
            using Handler = decltype(handler);
            auto executor = asio::get_associated_executor(handler);
            // The guard keeps the awaiting executor counted as busy while the shell has not
            // answered yet.
            auto work = asio::make_work_guard(executor);
            // The completion handler can only be moved, while the callback handed to the shell is
            // a copyable std::function, so the handler is shared through a pointer instead.
            auto shared = std::make_shared<Handler>(std::move(handler));
            start([shared, work](Answer answer) mutable {
                auto target = work.get_executor();
                // Posting resumes the coroutine on its own executor rather than on whatever thread
                // the shell answered from, such as a GUI thread.
                asio::post(target, [shared, answer = std::move(answer)]() mutable {
                    std::move (*shared)(std::move(answer));
                });
                // Released only after the post, so the executor never runs out of work between the
                // answer and the resumption.
                work.reset();
            });
        },
        asio::use_awaitable, std::move(start));
}

} // namespace

asio::awaitable<DialogAnswer> await_dialog(Shell& shell, const DialogRequest& request) {
    return await_callback<DialogAnswer>(
        [&shell, request](std::function<void(DialogAnswer)> done) mutable {
            shell.show_dialog(std::move(request), std::move(done));
        });
}

asio::awaitable<ClipboardText> await_clipboard(Shell& shell) {
    return await_callback<ClipboardText>([&shell](std::function<void(ClipboardText)> done) {
        shell.read_clipboard(std::move(done));
    });
}

namespace {

// Success only for a normal exit with code 0; any other status is reported as either the exit code
// or the ending signal.
std::optional<std::string> exit_failure(int status) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return std::nullopt;
    if (WIFEXITED(status))
        return fmt::format("xdg-open exited with status {}", WEXITSTATUS(status));
    return fmt::format("xdg-open was ended by signal {}", WTERMSIG(status));
}

} // namespace

std::optional<std::string> open_with_xdg_open(const std::string& target,
                                              std::chrono::milliseconds wait_limit) {
    // A leading dash would be read as one of xdg-open's own options.
    if (target.empty() || target.front() == '-')
        return fmt::format("refusing to open \"{}\": not an address or a folder", target);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The opener gets /dev/null for stdin, stdout and stderr, and none of this process's other
    // descriptors.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    common::close_descriptors_above_stderr(&actions);
    std::string program = "xdg-open";
    // argv needs non-const char pointers, so the program name and target are held in local
    // strings.
    std::string argument = target;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    // posix_spawnp searches PATH and returns an error number instead of setting errno.
    int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return fmt::format("xdg-open could not be started: {}",
                           io_error_text(std::error_code(rc, std::generic_category())));

    auto deadline = std::chrono::steady_clock::now() + wait_limit;
    for (;;) {
        int status = 0;
        // With WNOHANG, 0 means the opener is still running.
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return exit_failure(status);
        // A failed wait is treated as a started opener.
        if (done < 0)
            return std::nullopt;
        // With a wait_limit of 0 the opener is polled once and then left to the background thread.
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        // Polls every 10 ms until the deadline.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Some openers stay until the program they started ends; reap them in the background.
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    return std::nullopt;
}

} // namespace velor
