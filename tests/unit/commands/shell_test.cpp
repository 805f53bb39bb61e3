// The coroutine forms of the shell's callbacks and the Linux opener's refusals.
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "shell.hpp"
#include "support/app/test_shell.hpp"

namespace velor {
namespace {

namespace asio = boost::asio;

// Answers from a thread of its own, as a GUI thread would.
class ThreadedShell final : public Shell {
public:
    void emit_app_event(std::string_view, std::string) override {}
    // Returns an empty optional and does nothing else.
    std::optional<std::string> open_external(const std::string&) override { return {}; }
    // Answers on a detached thread, the way a GUI thread would. The chosen path echoes
    // default_name so the test can see that the request arrived intact.
    void show_dialog(DialogRequest request, std::function<void(DialogAnswer)> done) override {
        std::thread([request = std::move(request), done = std::move(done)] {
            DialogAnswer answer;
            answer.kind = DialogAnswer::Kind::chosen;
            answer.path = "/chosen/" + request.default_name;
            done(answer);
        }).detach();
    }
    void read_clipboard(std::function<void(ClipboardText)> done) override {
        std::thread([done = std::move(done)] {
            done(ClipboardText{ClipboardText::Kind::text, "pasted"});
        }).detach();
    }
};

// After each co_await, the coroutine checks that it is back on the runtime's context. Resuming
// anywhere else appends " off-runtime" to the path, which makes the path check fail.
TEST(ShellAwait, AnswersFromAnotherThreadResumeTheCoroutineOnItsExecutor) {
    runtime::Runtime runtime(2, 1);
    ThreadedShell shell;
    auto done = asio::co_spawn(
        runtime.executor(),
        [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
            DialogRequest request;
            request.kind = DialogKind::save_file;
            request.default_name = "pods.csv";
            auto answer = co_await await_dialog(shell, request);
            bool on_runtime = runtime.context().get_executor().running_in_this_thread();
            auto clip = co_await await_clipboard(shell);
            on_runtime = on_runtime && runtime.context().get_executor().running_in_this_thread();
            co_return std::make_pair(answer.path.string() + (on_runtime ? "" : " off-runtime"),
                                     clip.text);
        },
        asio::use_future);
    // The 30-second bound makes a callback that never fires fail the test instead of hanging it.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto [path, clip] = done.get();
    EXPECT_EQ(path, "/chosen/pods.csv");
    EXPECT_EQ(clip, "pasted");
    runtime.stop();
}

// With one answer scripted, the first dialog gets it and the second finds none and gets failed.
// Both requests are still recorded.
TEST(ShellAwait, ScriptedTestShellAnswersInOrderThenFails) {
    test::CommandHarness harness;
    DialogAnswer cancel;
    cancel.kind = DialogAnswer::Kind::cancelled;
    harness.shell().script_dialog(cancel);
    auto done = asio::co_spawn(
        harness.runtime().executor(),
        [&]() -> asio::awaitable<std::pair<DialogAnswer::Kind, DialogAnswer::Kind>> {
            DialogRequest request;
            auto first = co_await await_dialog(harness.shell(), request);
            auto second = co_await await_dialog(harness.shell(), request);
            co_return std::make_pair(first.kind, second.kind);
        },
        asio::use_future);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto kinds = done.get();
    EXPECT_EQ(kinds.first, DialogAnswer::Kind::cancelled);
    EXPECT_EQ(kinds.second, DialogAnswer::Kind::failed);
    EXPECT_EQ(harness.shell().dialogs().size(), 2u);
}

TEST(XdgOpen, TargetsThatWouldBeReadAsOptionsAreRefused) {
    // A leading '-' would be read by xdg-open as an option, and an empty string names nothing.
    // Both are refused before any wait, so a zero timeout is enough.
    for (std::string target : {"--help", "-v", ""}) {
        auto failure = open_with_xdg_open(target, std::chrono::milliseconds(0));
        ASSERT_TRUE(failure.has_value()) << target;
        EXPECT_TRUE(failure->starts_with("refusing to open")) << *failure;
    }
}

TEST(ChannelSend, WithoutAPageNothingIsDelivered) {
    // A default-built Channel has no page, so sending returns false.
    Channel nowhere;
    EXPECT_FALSE(nowhere.send_text("{}"));
    auto page = std::make_shared<test::TestPage>();
    Channel channel(page, 4);
    EXPECT_TRUE(channel.send(nlohmann::json{{"b", 2}, {"a", 1}}));
    // The object's keys come out sorted, and the text is delivered under the id given to the
    // Channel.
    EXPECT_EQ(page->events(4), std::vector<std::string>{R"({"a":1,"b":2})"});
}

} // namespace
} // namespace velor
