// Local terminals through the dispatcher: /bin/sh on a real pseudo terminal with the cluster's
// kubeconfig copy, kubectl from the program's bin/ first on PATH, sizes, exit codes, and the
// copy gone after the exit and after a page reload.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kube/runtime.hpp"
#include "session_hooks.hpp"
#include "terminal/terminal_sessions.hpp"
#include "unit/sessions/sessions_fixture.hpp"

namespace velor::kube::testing {
namespace {

namespace fs = std::filesystem;

class TerminalCommands : public SessionCommands {
protected:
    void SetUp() override {
        ::setenv("SHELL", "/bin/sh", 1);
        SessionCommands::SetUp();
    }
    std::uint32_t start(Json extra = Json::object()) {
        Json args = {{"id", id_},
                     {"profile", {{"kind", "cmd"}}},
                     {"cols", 80},
                     {"rows", 24},
                     {"onEvent", channel_arg}};
        args.update(extra);
        return ok("terminal_start", args).get<std::uint32_t>();
    }
    void type(std::uint32_t session, const std::string& text) {
        ok("terminal_input", {{"session", session}, {"data", text}});
    }
    fs::path sessions_folder() {
        return *harness_.app().state<ClusterRuntime>()->sessions_folder().get();
    }
    std::vector<fs::path> copies() {
        std::vector<fs::path> out;
        std::error_code ec;
        for (fs::directory_iterator it(sessions_folder(), ec), end; !ec && it != end; ++it)
            out.push_back(it->path());
        return out;
    }
};

TEST_F(TerminalCommands, RunsTheShellWithTheClustersKubeconfigCopy) {
    // A kubectl in the program's bin/ comes first on PATH.
    auto bin = harness_.folders().resources / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "kubectl") << "#!/bin/sh\necho fake-kubectl\n";
    fs::permissions(bin / "kubectl", fs::perms::owner_all);

    auto session = start({{"namespace", "team-a"}});
    ASSERT_EQ(copies().size(), 1u);
    const auto copy = copies()[0];
    EXPECT_EQ(copy.extension(), ".yaml");
    EXPECT_EQ(copy.stem().string().size(), 36u);
    struct stat info {};
    ASSERT_EQ(::stat(copy.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);

    type(session, "echo \"cluster=$VELOR_CLUSTER\"; kubectl; echo \"prompt=$PROMPT\"\n");
    ASSERT_TRUE(output_contains("cluster=Sim")) << output();
    ASSERT_TRUE(output_contains("fake-kubectl")) << output();
    ASSERT_TRUE(output_contains("prompt=[Sim|team-a] $P$G")) << output();
    type(session,
         "grep -c 'namespace: team-a' \"$KUBECONFIG\"; grep current-context \"$KUBECONFIG\"\n");
    ASSERT_TRUE(output_contains("current-context: sim")) << output();

    EXPECT_EQ(ok("terminal_resize", {{"session", session}, {"cols", 101}, {"rows", 33}}), nullptr);
    type(session, "stty size\n");
    ASSERT_TRUE(output_contains("33 101")) << output();

    type(session, "exit 5\n");
    ASSERT_TRUE(eventually([&] { return exit_event().has_value(); }));
    EXPECT_EQ((*exit_event())["code"], 5);
    EXPECT_EQ((*exit_event())["reason"], "Exited");
    EXPECT_TRUE(eventually([&] { return copies().empty(); }));
    // An exited terminal keeps its place: a resize answers null; input is refused.
    EXPECT_EQ(ok("terminal_resize", {{"session", session}, {"cols", 1}, {"rows", 1}}), nullptr);
    EXPECT_TRUE(eventually([&] {
        return call("terminal_input", {{"session", session}, {"data", "x"}}).kind ==
               CallResult::Kind::failed;
    }));
    EXPECT_EQ(ok("terminal_stop", {{"session", session}}), nullptr);
    EXPECT_EQ(failed("terminal_input", {{"session", session}, {"data", "x"}})["message"],
              "This terminal has ended.");
}

TEST_F(TerminalCommands, ReloadExitAndRemovalEndTerminals) {
    auto first = start();
    ASSERT_EQ(copies().size(), 1u);
    reset_sessions_on_reload(harness_.app());
    EXPECT_TRUE(copies().empty());
    EXPECT_EQ(failed("terminal_input", {{"session", first}, {"data", "ls\n"}})["message"],
              "This terminal has ended.");
    EXPECT_TRUE(eventually([&] { return exit_event().has_value(); })); // killed: it still exits

    auto second = start();
    EXPECT_EQ(second, first + 1);
    end_sessions_on_exit(harness_.app(), std::chrono::seconds(2));
    EXPECT_TRUE(copies().empty());
    EXPECT_EQ(harness_.app().state<ClusterRuntime>()->terminals().size(), 0u);

    start();
    ok("cluster_disconnect", {{"id", id_}});
    EXPECT_TRUE(copies().empty());

    start();
    sign_out_here();
    EXPECT_TRUE(copies().empty());
}

TEST_F(TerminalCommands, RefusalsAndTheLimit) {
    EXPECT_EQ(failed("terminal_start", {{"id", id_},
                                        {"profile", {{"kind", "wsl"}, {"distro", "Ubuntu"}}},
                                        {"cols", 1},
                                        {"rows", 1},
                                        {"onEvent", channel_arg}})["message"],
              "This WSL distro is not installed.");
    EXPECT_EQ(failed("terminal_start", {{"id", id_},
                                        {"namespace", "Not_Valid"},
                                        {"profile", {{"kind", "cmd"}}},
                                        {"cols", 1},
                                        {"rows", 1},
                                        {"onEvent", channel_arg}})["code"],
              "invalid_input");
    EXPECT_EQ(
        failed("terminal_input", {{"session", 1}, {"data", std::string(65537, 'x')}})["message"],
        "The input is too large to send at once.");
    EXPECT_EQ(ok("terminal_stop", {{"session", 4242}}), nullptr);
    std::vector<std::uint32_t> open;
    for (int i = 0; i < 16; ++i)
        open.push_back(start());
    auto refused = failed("terminal_start", {{"id", id_},
                                             {"profile", {{"kind", "cmd"}}},
                                             {"cols", 0},
                                             {"rows", 0},
                                             {"onEvent", channel_arg}});
    EXPECT_EQ(refused["message"], "Too many terminals are open.");
    EXPECT_EQ(copies().size(), 16u);
    for (auto session : open)
        ok("terminal_stop", {{"session", session}});
    EXPECT_TRUE(copies().empty());
}

TEST(TerminalPrompt, KeepsOnlyLabelCharacters) {
    EXPECT_EQ(terminal::terminal_prompt_label("my cluster!", std::nullopt), "[mycluster|default]");
    EXPECT_EQ(terminal::terminal_prompt_label("prod eu", "kube-system"), "[prodeu|kube-system]");
    EXPECT_EQ(terminal::terminal_wslenv(std::nullopt, {{"TOKEN", "x"}}), "KUBECONFIG/p:TOKEN");
    EXPECT_EQ(terminal::terminal_wslenv("KUBECONFIG/up", {}), "KUBECONFIG/up");
    EXPECT_EQ(terminal::terminal_wslenv("A", {}), "A:KUBECONFIG/p");
}

} // namespace
} // namespace velor::kube::testing
