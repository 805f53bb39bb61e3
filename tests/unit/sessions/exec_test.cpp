// Exec sessions through the dispatcher against the simulator's exec endpoint: typing and
// echo, resizing, exit codes, a shell the image lacks, an older kubelet, and the ends of a
// session by stop, page reload, sign-out and disconnect.
#include "account.hpp"
#include "kube/runtime.hpp"
#include "session_hooks.hpp"
#include "unit/sessions/sessions_fixture.hpp"

namespace velor::kube::testing {
namespace {

// Each test gets its own namespace, made in SetUp, and seeds its pods there, so names such as
// "web" can repeat across tests.
class ExecCommands : public SessionCommands {
protected:
    void SetUp() override {
        SessionCommands::SetUp();
        // This runs after the base SetUp, so every later start_args call has a namespace to name.
        ns_ = fresh_namespace("exec");
    }
    // These are the exec_start arguments every test starts from: container "c", an 80 by 24
    // terminal, confirmed false, and onEvent set to the fixture's channel_arg, which receives the
    // session's events.
    Json start_args(const std::string& pod, const std::string& shell = "sh") {
        return {{"id", id_},        {"namespace", ns_},   {"pod", pod},
                {"container", "c"}, {"shell", shell},     {"cols", 80},
                {"rows", 24},       {"confirmed", false}, {"onEvent", channel_arg}};
    }
    // The resolved reply of exec_start is the session number that later input, resize and stop
    // calls name.
    std::uint32_t open(const std::string& pod, const std::string& shell = "sh") {
        return ok("exec_start", start_args(pod, shell)).get<std::uint32_t>();
    }
    // A trailing carriage return in text acts as the Enter key, so the shell runs the line.
    Json type(std::uint32_t session, const std::string& text) {
        return ok("exec_input", {{"session", session}, {"data", text}});
    }
    // The runtime is read from the app's state so tests can check which shells it still holds
    // after an end or a refusal.
    ClusterRuntime& runtime() { return *harness_.app().state<ClusterRuntime>(); }
    std::string ns_;
};

TEST_F(ExecCommands, EchoesTypingFollowsResizeAndReportsTheExitCode) {
    sim().seed(running_pod(ns_, "web"));
    auto session = open("web");
    ASSERT_TRUE(output_contains("# ")) << output();
    type(session, "echo velor-says-hi\r");
    // The text appears twice: once as the terminal's echo of the typed line, and once as the
    // output of echo itself.
    ASSERT_TRUE(output_contains("velor-says-hi\r\nvelor-says-hi\r\n")) << output();

    // Sizes and keystrokes travel apart, so the size is asked for until it shows.
    auto shows_size = [&](const std::string& size) {
        // The loop makes up to 20 tries of 500 ms each, so about ten seconds at most before the
        // size counts as never shown.
        for (int i = 0; i < 20; ++i) {
            type(session, "stty size\r");
            // Matching from a newline to "\r\n" requires the size to fill a whole output line, so
            // a partial match inside other text does not count.
            if (eventually([&] { return output().find("\n" + size + "\r\n") != std::string::npos; },
                           500ms))
                return true;
        }
        return false;
    };
    EXPECT_EQ(ok("exec_resize", {{"session", session}, {"cols", 132}, {"rows", 43}}), nullptr);
    // stty prints rows before columns, so cols 132 and rows 43 show as "43 132".
    ASSERT_TRUE(shows_size("43 132")) << output();
    // A size of 0 is raised to 1.
    ok("exec_resize", {{"session", session}, {"cols", 0}, {"rows", 0}});
    // Both values of 0 become 1, so stty reports "1 1".
    ASSERT_TRUE(shows_size("1 1")) << output();

    type(session, "exit 3\r");
    // The exit code reaches the test only as an event on the channel, so the test waits for it.
    ASSERT_TRUE(eventually([&] { return exit_event().has_value(); }));
    EXPECT_EQ((*exit_event())["code"], 3);
    // Once the session's tasks are gone, input is refused; a resize still answers null.
    ASSERT_TRUE(eventually([&] {
        return call("exec_input", {{"session", session}, {"data", "x"}}).kind ==
               CallResult::Kind::failed;
    }));
    EXPECT_EQ(failed("exec_input", {{"session", session}, {"data", "x"}})["message"],
              "This shell has ended.");
    EXPECT_EQ(ok("exec_resize", {{"session", session}, {"cols", 10}, {"rows", 10}}), nullptr);
    // Stopping an ended session answers null, and so does a second stop of the same session.
    EXPECT_EQ(ok("exec_stop", {{"session", session}}), nullptr);
    EXPECT_EQ(ok("exec_stop", {{"session", session}}), nullptr);
}

TEST_F(ExecCommands, ZeroExitAndTheAutoShell) {
    sim().seed(running_pod(ns_, "web"));
    auto session = open("web", "auto");
    ASSERT_TRUE(output_contains("root@web:/# ")) << output(); // auto picks bash
    type(session, "exit\r");
    ASSERT_TRUE(eventually([&] { return exit_event().has_value(); }));
    // The whole event is compared, so a plain exit must carry exactly type, code 0 and reason
    // "Exited", with no other fields.
    EXPECT_EQ(*exit_event(), Json({{"type", "exit"}, {"code", 0}, {"reason", "Exited"}}));
}

TEST_F(ExecCommands, TheShellMayBeGivenInItsObjectForm) {
    sim().seed(running_pod(ns_, "web"));
    auto args = start_args("web");
    // A one-key object whose value is null names the shell just as the string form does.
    args["shell"] = {{"bash", nullptr}};
    ok("exec_start", args);
    ASSERT_TRUE(output_contains("root@web:/# ")) << output();
    args["shell"] = {{"zsh", nullptr}};
    // An unknown shell name fails while the arguments are read, and the reply text quotes the
    // unknown variant.
    EXPECT_NE(call("exec_start", args).text.find("unknown variant `zsh`"), std::string::npos);
    args["shell"] = {{"bash", nullptr}, {"sh", nullptr}};
    // Two keys at once give the rejected kind rather than a failed reply with a message.
    EXPECT_EQ(call("exec_start", args).kind, CallResult::Kind::rejected);
}

TEST_F(ExecCommands, AShellMissingFromTheImageIsTheStartsFailure) {
    // The annotation tells the simulator which programs this pod's image lacks.
    sim().seed(running_pod(ns_, "slim", {{"sim.velor.dev/missing-programs", "bash"}}));
    auto error = failed("exec_start", start_args("slim", "bash"));
    EXPECT_EQ(error["code"], "not_found");
    EXPECT_EQ(error["message"], "This shell is not in the container image.");
    EXPECT_EQ(error["hint"],
              "Choose another shell (sh is in most images; distroless images have none).");
    // A start that fails on a missing program keeps no shell in the runtime.
    EXPECT_TRUE(runtime().shells().ids().empty());
    // sh is there.
    open("slim", "sh");
    // "/ # " is the sh prompt here, unlike the "root@web:/# " prompt that bash shows.
    EXPECT_TRUE(output_contains("/ # "));
}

TEST_F(ExecCommands, AnOlderKubeletIsSpokenToInVersionFour) {
    // The annotation limits the simulator's exec endpoint to the v4 channel protocol for this pod.
    sim().seed(running_pod(ns_, "old", {{"sim.velor.dev/exec-protocols", "v4.channel.k8s.io"}}));
    auto session = open("old");
    ASSERT_TRUE(output_contains("/ # "));
    type(session, "echo four\r");
    ASSERT_TRUE(output_contains("four\r\nfour"));
    type(session, "exit 9\r");
    ASSERT_TRUE(eventually([&] { return exit_event().has_value(); }));
    // The exit code still comes through when the session speaks the older protocol.
    EXPECT_EQ((*exit_event())["code"], 9);
}

TEST_F(ExecCommands, RefusalsLeaveNoSession) {
    sim().seed(running_pod(ns_, "web"));
    // Too much input is refused before the session is looked up.
    EXPECT_EQ(
        failed("exec_input", {{"session", 999}, {"data", std::string(65537, 'x')}})["message"],
        "The input is too large to send at once.");
    EXPECT_EQ(failed("exec_input", {{"session", 999}, {"data", "ls"}})["message"],
              "This shell has ended.");
    EXPECT_EQ(failed("exec_resize", {{"session", 999}, {"cols", 1}, {"rows", 1}})["message"],
              "This shell has ended.");
    // A container the pod does not have, and a pod that does not exist: the cluster's answer.
    auto args = start_args("web");
    args["container"] = "nope";
    // The detail holds the cluster's own error text, which names the missing container.
    EXPECT_NE(failed("exec_start", args)["detail"].get<std::string>().find("nope"),
              std::string::npos);
    EXPECT_NE(failed("exec_start", start_args("ghost"))["detail"].get<std::string>().find(
                  "pods \"ghost\" not found"),
              std::string::npos);
    auto bad = start_args("web");
    bad["namespace"] = "Bad_Namespace";
    // Uppercase letters and an underscore make this an invalid namespace name, and it is refused
    // as invalid_input.
    EXPECT_EQ(failed("exec_start", bad)["code"], "invalid_input");
    // None of the refused starts above left a shell in the runtime.
    EXPECT_TRUE(runtime().shells().ids().empty());
    // A session stays usable after its own refusals.
    auto session = open("web");
    ASSERT_TRUE(output_contains("/ # "));
    // Exactly 65536 bytes is at the limit and is accepted.
    EXPECT_EQ(ok("exec_input", {{"session", session}, {"data", std::string(65536, 'x')}}), nullptr);
}

TEST_F(ExecCommands, SixteenShellsAtMostAndFinishedOnesMakeRoom) {
    sim().seed(running_pod(ns_, "web"));
    std::vector<std::uint32_t> sessions;
    for (int i = 0; i < 16; ++i)
        sessions.push_back(open("web"));
    // The seventeenth start is refused because all 16 slots are taken.
    auto refused = failed("exec_start", start_args("web"));
    EXPECT_EQ(refused["message"], "Too many shells are open.");
    EXPECT_EQ(refused["hint"], "Close some terminal tabs.");
    type(sessions[0], "exit\r");
    ASSERT_TRUE(eventually([&] { return exit_event().has_value(); }));
    // The exited session's slot frees only once its tasks end, so the start is retried until it
    // resolves.
    ASSERT_TRUE(eventually(
        [&] { return call("exec_start", start_args("web")).kind == CallResult::Kind::resolved; }));
}

TEST_F(ExecCommands, ReloadSignOutAndDisconnectEndSessions) {
    sim().seed(running_pod(ns_, "web"));
    auto first = open("web");
    reset_sessions_on_reload(harness_.app());
    // A reload clears every shell at once, and input to the old session then gets the ended
    // message.
    EXPECT_TRUE(runtime().shells().ids().empty());
    EXPECT_EQ(failed("exec_input", {{"session", first}, {"data", "ls\r"}})["message"],
              "This shell has ended.");

    auto second = open("web");
    EXPECT_GT(second, first); // ids are never reused
    // A disconnect ends the shells of that cluster.
    ok("cluster_disconnect", {{"id", id_}});
    EXPECT_TRUE(runtime().shells().ids().empty());

    open("web");
    // Sign-out ends the shell opened just before it.
    sign_out_here();
    EXPECT_TRUE(runtime().shells().ids().empty());
}

} // namespace
} // namespace velor::kube::testing
