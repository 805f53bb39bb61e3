// Sessions through velor-cli batch against the simulator: an exec session echoes what is typed
// and reports its exit code, a port forward carries bytes both ways, and after sign-out no
// session or listener is left.
#include <filesystem>

#include <gtest/gtest.h>

#include "support/app/cli_account.hpp"
#include "support/batch_cli.hpp"
#include "support/sim.hpp"
#include "unit/sessions/sessions_fixture.hpp"
#include "unit/sessions/tcp_peers.hpp"

namespace velor::kube::testing {
namespace {

namespace fs = std::filesystem;

// Resolved once when the tests start. `CliSessions` skips everything if no binary exists there.
const fs::path cli = test::velor_cli_path();

// Joins the `data` of the `output` events in arrival order, so text split across events is matched
// as a whole.
std::string output_of(const std::vector<Json>& events) {
    std::string text;
    for (const auto& event : events)
        if (event["type"] == "output")
            text += event["data"].get<std::string>();
    return text;
}

bool has_exit(const std::vector<Json>& events) {
    return std::any_of(events.begin(), events.end(),
                       [](const Json& e) { return e["type"] == "exit"; });
}

// Only meaningful inside the keyring session that `CliSessions` starts by running this test by
// name. Run directly, it skips.
TEST(CliChild, SessionsFlow) {
    if (!test::in_keyring_session())
        GTEST_SKIP() << "runs inside CliSessions' session";
    auto simulator = test::Simulator::start();
    const std::string ns = fresh_namespace("cli");
    simulator.seed(running_pod(ns, "web"));
    test::EchoServer server;
    // The simulator forwards pod `web`'s port 8080 to the local echo server.
    simulator.admin(
        "POST", "/portforward",
        {{"namespace", ns}, {"pod", "web"}, {"port", 8080}, {"target", server.address()}});

    test::BatchCli run({cli.string(), "batch"});
    test::create_cli_account(run);
    auto cluster = test::import_cli_cluster(run, simulator.kubeconfig(), "Sim", "test");
    const std::string id = cluster["id"];

    // The `__CHANNEL__:` number routes a shell's events to its own channel, so shells 5 and 6 keep
    // their output apart.
    auto exec_args = [&](std::uint32_t channel) {
        return Json{{"id", id},
                    {"namespace", ns},
                    {"pod", "web"},
                    {"container", "c"},
                    {"shell", "sh"},
                    {"cols", 80},
                    {"rows", 24},
                    {"confirmed", false},
                    {"onEvent", "__CHANNEL__:" + std::to_string(channel)}};
    };
    // A successful start returns a numeric session id, which later `exec_input` calls use.
    auto shell = Json::parse(run.call("exec_start", exec_args(5)));
    ASSERT_TRUE(shell.is_number()) << shell;
    // Waits for the shell prompt before typing anything.
    ASSERT_TRUE(run.wait_for_events(
        5, [](const auto& e) { return output_of(e).find("/ # ") != std::string::npos; }));
    EXPECT_EQ(run.call("exec_input", {{"session", shell}, {"data", "echo from-cli\r"}}), "null");
    // The terminal echoes the typed line, which ends in `from-cli\r\n`, and the command's output
    // line follows directly, so the text appears twice in a row.
    ASSERT_TRUE(run.wait_for_events(5, [](const auto& e) {
        return output_of(e).find("from-cli\r\nfrom-cli\r\n") != std::string::npos;
    }));
    // `exit 4` should close the session with exit code 4.
    run.call("exec_input", {{"session", shell}, {"data", "exit 4\r"}});
    ASSERT_TRUE(run.wait_for_events(5, has_exit));
    for (const auto& event : run.events(5))
        if (event["type"] == "exit")
            EXPECT_EQ(event["code"], 4);

    // `localPort` 0 lets the CLI pick the listening port, and the reply gives the one it chose.
    auto forward = Json::parse(run.call("portforward_start", {{"id", id},
                                                              {"namespace", ns},
                                                              {"kind", "pod"},
                                                              {"name", "web"},
                                                              {"port", 8080},
                                                              {"localPort", 0},
                                                              {"https", false}}));
    ASSERT_TRUE(forward.contains("localPort")) << forward.dump();
    const std::uint16_t port = forward["localPort"];
    {
        auto client = test::TcpClient::connect(port);
        ASSERT_TRUE(client);
        client->send("through the cli");
        // The echo server prefixes `echo:`. 5 + 15 = 20 is exactly the length of the reply asked
        // for.
        EXPECT_EQ(client->receive(20), "echo:through the cli");
    }

    // A second shell stays open; signing out ends it and the forward.
    auto open_shell = Json::parse(run.call("exec_start", exec_args(6)));
    ASSERT_TRUE(run.wait_for_events(
        6, [](const auto& e) { return output_of(e).find("/ # ") != std::string::npos; }));
    // Signing out must end the open shell, remove the forward and close its listener, as the next
    // three checks confirm.
    EXPECT_EQ(run.call("account_sign_out"), "null");
    EXPECT_EQ(run.call("portforward_list"), "[]");
    EXPECT_FALSE(test::TcpClient::connect(port).has_value());
    auto ended = Json::parse(run.call("exec_input", {{"session", open_shell}, {"data", "ls\r"}}));
    EXPECT_EQ(ended["message"], "This shell has ended.");
}

TEST(CliSessions, ShellAndForwardThroughVelorCli) {
    if (!fs::exists(cli))
        GTEST_SKIP() << "velor-cli is not built";
    // Runs `CliChild.SessionsFlow` inside a keyring session and passes only if that child run
    // succeeds.
    EXPECT_TRUE(test::run_in_keyring_session("CliChild.SessionsFlow"));
}

} // namespace
} // namespace velor::kube::testing
