// Hostile kubeconfigs through the dispatcher: server addresses whose port is not a port, YAML
// aliases that would nest past the bound once expanded, and exec plugins that write without
// end.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/app/replies.hpp"
#include "support/app/test_shell.hpp"
#include "support/net_peers.hpp"
#include "unit/clusters/signed_in.hpp"

namespace velor::kubeconfig {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Builds a kubeconfig with one cluster and one user, joined by its only context "ctx". The server
// is spliced inside single quotes, user_body is spliced as a YAML flow mapping, and extra is
// appended as further top-level keys.
std::string one_context(const std::string& server, const std::string& user_body,
                        const std::string& extra = "") {
    return "apiVersion: v1\nkind: Config\n"
           "clusters: [{name: c, cluster: {server: '" +
           server + "'}}]\nusers: [{name: u, user: " + user_body +
           "}]\ncontexts: [{name: ctx, context: {cluster: c, user: u}}]\n" + extra;
}

// Signs in before each test and out after it. TearDown removes the temporary folder through the
// error_code overload, so a failed removal throws nothing.
class HostileKubeconfig : public ::testing::Test {
protected:
    void SetUp() override { test::sign_in(); }
    void TearDown() override {
        test::sign_out();
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }

    // Sends pasted text to the kubeconfig_inspect command through the harness, in the same request
    // shape the dispatcher receives.
    CallResult inspect_pasted(const std::string& text) {
        return harness_.call("kubeconfig_inspect",
                             Json{{"source", {{"kind", "pasted"}, {"text", text}}}});
    }

    test::CommandHarness harness_;
    fs::path folder_ = test::make_temp_dir("velor-hostile-kubeconfig");
};

// A port must be made only of digits and lie between 1 and 65535. Trailing text, 0, 65536 and a
// leading plus make the context unusable, while leading zeros pass when the value is in range
// ("00443" is 443).
TEST_F(HostileKubeconfig, AServerPortMustBeDigitsFromOneTo65535) {
    struct Case {
        std::string server;
        bool usable;
    };
    const Case cases[] = {
        {"https://kube.example.com:6443evil.example/", false},
        {"https://kube.example.com:0/", false},
        {"https://kube.example.com:65536/", false},
        {"https://kube.example.com:+443/", false},
        {"https://kube.example.com:6443/", true},
        {"https://kube.example.com:00443/", true},
    };
    for (const auto& c : cases) {
        auto inspected = test::resolved_reply(inspect_pasted(one_context(c.server, "{token: t}")));
        // A context counts as usable only if it lands in summary.contexts; a refused one must be
        // reported with "is invalid" somewhere in the reply.
        const bool usable = inspected["summary"]["contexts"].size() == 1;
        EXPECT_EQ(usable, c.usable) << c.server << ": " << inspected.dump();
        if (!c.usable)
            EXPECT_NE(inspected.dump().find("is invalid"), std::string::npos) << inspected.dump();
    }
}

// These malformed addresses must still produce a reply with a summary rather than abort the
// process; whether the context is usable is not checked.
TEST_F(HostileKubeconfig, AServerAddressTheUrlLibraryStumblesOnIsReadWithoutAnAssertion) {
    for (const std::string server :
         {"httt:]", "https://h/[x]", "https://[::1]:6443/a]", "thtt:#", "a:?"}) {
        auto inspected = test::resolved_reply(inspect_pasted(one_context(server, "{token: t}")));
        EXPECT_TRUE(inspected.contains("summary")) << server << ": " << inspected.dump();
    }
}

// The text is small, so parsing can only fail here if the depth bound is applied to aliases as
// they expand, not just to the brackets as written.
TEST_F(HostileKubeconfig, AliasesCountTowardTheNestingBound) {
    // 39 anchors, each nesting the one before 250 levels deeper: a few kilobytes that would
    // expand into a tree nearly 10,000 deep.
    std::string anchors = "x:\n";
    for (int k = 0; k < 39; ++k) {
        // Anchor a0 wraps the scalar 1 in 250 brackets, and each later anchor wraps the alias of
        // the one before it: 39 times 250 gives 9,750 levels once fully expanded.
        anchors += "- &a" + std::to_string(k) + " " + std::string(250, '[');
        anchors += k == 0 ? "1" : "*a" + std::to_string(k - 1);
        anchors += std::string(250, ']') + "\n";
    }
    auto read = inspect_pasted(one_context("https://kube.example.com", "{token: t}", anchors));
    // Any result other than resolved passes this check; the message must then say that the text
    // nests deeper than the bound.
    ASSERT_NE(read.kind, CallResult::Kind::resolved) << read.text.substr(0, 300);
    EXPECT_NE(read.text.find("nests deeper than"), std::string::npos) << read.text.substr(0, 300);
}

// A plugin writing without end to standard output is cut off past 1048576 bytes, and one writing
// to standard error past 65536. kubeconfig_test must fail with the matching message.
TEST_F(HostileKubeconfig, AnExecPluginThatWritesWithoutEndIsStopped) {
    struct Case {
        std::string script;
        std::string message;
    };
    const Case cases[] = {
        {"exec cat /dev/zero", "wrote more than 1048576 bytes to its standard output"},
        {"exec cat /dev/zero >&2", "wrote more than 65536 bytes to its standard error"},
    };
    for (const auto& c : cases) {
        auto plugin = folder_ / "plugin";
        std::ofstream(plugin) << "#!/bin/sh\n" << c.script << "\n";
        // owner_all gives the script the execute bit it needs to run as the plugin command.
        fs::permissions(plugin, fs::perms::owner_all);
        auto config = folder_ / "config";
        std::ofstream(config) << one_context(
            "https://127.0.0.1:9",
            "{exec: {apiVersion: client.authentication.k8s.io/v1, command: " + plugin.string() +
                ", interactionMode: Never}}");
        // Inspecting the file source opens a session; its sessionId and the context name "ctx" are
        // the arguments kubeconfig_test takes.
        auto session = test::resolved_reply(harness_.call(
            "kubeconfig_inspect", Json{{"source", {{"kind", "file"}, {"path", config.string()}}}}));
        ASSERT_EQ(session["summary"]["contexts"].size(), 1u) << session.dump();
        auto tested = harness_.call("kubeconfig_test",
                                    Json{{"sessionId", session["sessionId"]}, {"context", "ctx"}});
        EXPECT_EQ(tested.kind, CallResult::Kind::failed) << tested.text;
        EXPECT_NE(tested.text.find(c.message), std::string::npos) << tested.text;
    }
}

} // namespace
} // namespace velor::kubeconfig
