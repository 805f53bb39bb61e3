// Argo CD through velor-cli batch against the simulator, in a D-Bus session of its own with
// gnome-keyring (the program keeps the session and the instance's token in the keyring): an
// account is created, a production instance saved, its live list follows a change made in the
// simulator, and a sync is refused without the typed instance name and then sent once per
// application with it, each audited.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/argocd_sim.hpp"
#include "support/app/cli_account.hpp"
#include "support/batch_cli.hpp"

namespace velor::argocd {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A minimal application: name, namespace, project, an in-cluster destination and a synced, healthy
// status.
Json app_json(const std::string& name) {
    return {
        {"metadata", {{"name", name}, {"namespace", "argocd"}}},
        {"spec",
         {{"project", "default"}, {"destination", {{"server", "https://kubernetes.default.svc"}}}}},
        {"status", {{"sync", {{"status", "Synced"}}}, {"health", {{"status", "Healthy"}}}}}};
}

// Reads the audit log under XDG_CONFIG_HOME, one JSON value per non-empty line.
std::vector<Json> audit_lines() {
    std::vector<Json> entries;
    std::ifstream in(fs::path(std::getenv("XDG_CONFIG_HOME")) / "Velor" / "audit" / "audit.jsonl");
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            entries.push_back(Json::parse(line));
    return entries;
}

TEST(ArgoCliChild, ArgoCdFlow) {
    // The child does its work only inside the keyring session the parent test starts; run alone it
    // is skipped.
    if (!test::in_keyring_session())
        GTEST_SKIP() << "runs inside ArgoCliFlow's session";
    // The simulator accepts only the token cli-token, as user admin, which the instance is saved
    // with below.
    auto sim = test::ArgoSimulator::start({"--token", "cli-token=admin"});
    sim.put_apps(Json::array({app_json("web"), app_json("api")}));
    test::BatchCli run({test::velor_cli_path().string(), "batch"});
    // An account is created before any Argo CD command is sent.
    test::create_cli_account(run);

    auto saved = Json::parse(run.call(
        "argocd_instance_save", {{"input",
                                  {{"name", "Prod Argo"},
                                   {"url", sim.url()},
                                   {"environment", "prod"},
                                   {"insecure", false},
                                   {"useProxy", false},
                                   {"alerts", true}}},
                                 {"credentials", {{"kind", "token"}, {"token", "cli-token"}}}}));
    // hasCredential shows the token was stored with the instance.
    ASSERT_EQ(saved["hasCredential"], true) << saved.dump();
    const std::string id = saved["instance"]["id"];

    // The watch sends its events to channel 5, which the waits below read; the reply is the
    // subscription number that argocd_unwatch takes at the end.
    auto subscription =
        Json::parse(run.call("argocd_watch", {{"id", id}, {"onEvent", "__CHANNEL__:5"}}));
    ASSERT_TRUE(subscription.is_number_unsigned()) << subscription.dump();
    // The first event must be a snapshot of both apps, and the next one must mark the list as
    // live.
    ASSERT_TRUE(run.wait_for_events(5, [](const auto& events) {
        return events.size() >= 2 && events[0]["type"] == "snapshot" &&
               events[0]["apps"].size() == 2 && events[1]["type"] == "live";
    }));
    // A third app added on the simulator side has to arrive in an upsert event.
    sim.put_apps(app_json("added-later"));
    EXPECT_TRUE(run.wait_for_events(5, [](const auto& events) {
        for (const auto& event : events)
            if (event["type"] == "upsert")
                for (const auto& app : event["apps"])
                    if (app["name"] == "added-later")
                        return true;
        return false;
    })) << "the live list did not follow the change";

    const Json apps = Json::array(
        {{{"namespace", "argocd"}, {"name", "web"}}, {{"namespace", "argocd"}, {"name", "api"}}});
    // A prod instance without the typed confirmation is refused as forbidden, and nothing reaches
    // the simulator.
    auto refused = Json::parse(
        run.call("argocd_sync", {{"id", id}, {"apps", apps}, {"options", Json::object()}}));
    EXPECT_EQ(refused["code"], "forbidden") << refused.dump();
    EXPECT_TRUE(sim.operations().empty());
    auto entries = audit_lines();
    // The refused sync is already audited, as the first of two entries.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["error"], "forbidden");

    // The confirmation is the instance's saved name.
    auto synced = Json::parse(run.call(
        "argocd_sync",
        {{"id", id}, {"apps", apps}, {"options", Json::object()}, {"confirmation", "Prod Argo"}}));
    ASSERT_TRUE(synced.is_array()) << synced.dump();
    EXPECT_EQ(synced[0]["error"], nullptr);
    EXPECT_EQ(synced[1]["error"], nullptr);
    auto operations = sim.operations();
    // One operation per application, in the order the apps were given.
    ASSERT_EQ(operations.size(), 2u) << operations.dump();
    EXPECT_EQ(operations[0]["key"], "argocd/web");
    EXPECT_EQ(operations[1]["key"], "argocd/api");
    entries = audit_lines();
    // Each sync adds one audit entry, with action argocd-sync, environment prod and no error.
    ASSERT_EQ(entries.size(), 4u);
    for (std::size_t i = 2; i < 4; ++i) {
        EXPECT_EQ(entries[i]["action"], "argocd-sync");
        EXPECT_EQ(entries[i]["environment"], "prod");
        EXPECT_EQ(entries[i]["error"], nullptr);
    }
    // Unwatching answers JSON null.
    EXPECT_EQ(run.call("argocd_unwatch", {{"subscription", subscription}}), "null");
}

TEST(ArgoCliFlow, ArgoCdThroughVelorCli) {
    // Both tools must be present, and a missing one fails the test rather than skipping it.
    for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon"}) {
        std::string probe = std::string("command -v ") + tool + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(probe.c_str()), 0) << tool << " is not installed";
    }
    if (!fs::exists(test::velor_cli_path()))
        GTEST_SKIP() << "velor-cli is not built";
    // Runs the child test by its full name inside a new D-Bus session with the keyring, and passes
    // only if the child passes.
    EXPECT_TRUE(test::run_in_keyring_session("ArgoCliChild.ArgoCdFlow"));
}

} // namespace
} // namespace velor::argocd
