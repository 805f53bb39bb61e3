// The cluster and kubeconfig commands driven through the dispatcher: a kubeconfig pointing at a
// made-up server is inspected, tested, imported, listed, changed, re-imported, probed,
// exported, disconnected and removed; the guarded ones refuse without sign-in.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audit/log_files.hpp"
#include "audit_log.hpp"
#include "clusters/hooks.hpp"
#include "clusters/preferences_view.hpp"
#include "kubeconfig/inspect.hpp"
#include "kubeconfig/store.hpp"
#include "runtime/clock.hpp"
#include "support/app/replies.hpp"
#include "support/app/test_shell.hpp"
#include "unit/clusters/signed_in.hpp"

namespace velor::clusters {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Kind = CallResult::Kind;

// Two contexts: dev skips TLS verification and ops has CA data and a namespace; the servers use
// the .invalid top-level domain, which never resolves.
const std::string made_up =
    "apiVersion: v1\nkind: Config\ncurrent-context: dev\n"
    "clusters:\n"
    "- {name: dev, cluster: {server: 'https://dev.invalid:6443', insecure-skip-tls-verify: "
    "true}}\n"
    "- {name: ops, cluster: {server: 'https://ops.invalid', certificate-authority-data: Y2E=}}\n"
    "users: [{name: me, user: {token: secret-token}}]\n"
    "contexts:\n"
    "- {name: dev, context: {cluster: dev, user: me}}\n"
    "- {name: ops, context: {cluster: ops, user: me, namespace: tools}}\n";

class CommandsFixture : public ::testing::Test {
protected:
    // The test_context hook is replaced with a stub that returns fixed numbers and derives the TLS
    // trust and proxy fields from the context summary, so no network is used.
    void SetUp() override {
        test::sign_in();
        hooks().access.test_context =
            [](kubeconfig::UsableContext context) -> boost::asio::awaitable<Result<ClusterHealth>> {
            ClusterHealth health;
            health.server_version = "v1.30.0";
            health.platform = "linux/amd64";
            health.node_count = 3;
            health.latency_ms = 7;
            health.tls_trust =
                tls_trust_of(context.summary.insecure_skip_tls_verify, context.summary.has_ca_data);
            health.via_rancher = context.summary.via_rancher;
            health.proxy_url = context.summary.proxy_url;
            co_return health;
        };
    }
    void TearDown() override { test::sign_out(); }

    // The app's cluster hooks; tests assign their fields to replace access, forgetting and clock
    // behaviour for the rest of the test.
    ClusterHooks& hooks() { return cluster_hooks(harness_.app()); }

    Json ok(std::string_view name, Json args = Json::object()) {
        return test::resolved_reply(harness_.call(name, std::move(args)), name);
    }
    Json failed(std::string_view name, Json args = Json::object()) {
        return test::failed_reply(harness_.call(name, std::move(args)), name);
    }
    // Each call opens a new import session; an import consumes its session, so helpers inspect
    // again before each import.
    std::string inspect_pasted(const std::string& text = made_up) {
        return ok("kubeconfig_inspect",
                  {{"source", {{"kind", "pasted"}, {"text", text}}}})["sessionId"];
    }
    // Imports only the dev context as a test cluster and returns its stored record.
    Json import_dev(const std::string& name = "Dev") {
        auto session = inspect_pasted();
        return ok(
            "clusters_import",
            {{"sessionId", session},
             {"items",
              Json::array({{{"context", "dev"}, {"name", name}, {"environment", "test"}}})}})[0];
    }
    std::vector<audit::AuditEntry> audit_entries() {
        // Reads up to 100 entries from the audit log's folder.
        return audit::read_recent_entries(harness_.app().state<AuditLog>()->folder(), 100);
    }

    test::CommandHarness harness_;
};

TEST_F(CommandsFixture, InspectTestImportAndList) {
    auto inspected =
        ok("kubeconfig_inspect", {{"source", {{"kind", "pasted"}, {"text", made_up}}}});
    EXPECT_EQ(inspected["sourceLabel"], "pasted");
    EXPECT_EQ(inspected["summary"]["contexts"].size(), 2u);
    std::string session = inspected["sessionId"];

    auto tested =
        harness_.call("kubeconfig_test", Json{{"sessionId", session}, {"context", "dev"}});
    ASSERT_EQ(tested.kind, Kind::resolved) << tested.text;
    // "disabled" follows from dev's insecure-skip-tls-verify; the exact text also fixes the field
    // order and the empty notes array.
    EXPECT_EQ(tested.text, R"({"serverVersion":"v1.30.0","platform":"linux/amd64","nodeCount":3,)"
                           R"("notes":[],"latencyMs":7,"tlsTrust":"disabled","viaRancher":false,)"
                           R"("proxyUrl":null})");
    // Context names are matched case-sensitively, so "DEV" is not found.
    EXPECT_EQ(failed("kubeconfig_test", {{"sessionId", session}, {"context", "DEV"}})["message"],
              "This context is not in the kubeconfig.");

    auto imported = ok("clusters_import", {{"sessionId", session},
                                           {"items", Json::array({{{"context", "dev"},
                                                                   {"name", "Dev"},
                                                                   {"environment", "prod"},
                                                                   {"readOnly", nullptr}},
                                                                  {{"context", "ops"},
                                                                   {"name", "Ops"},
                                                                   {"environment", "test"},
                                                                   {"group", "Platform"}}})}});
    ASSERT_EQ(imported.size(), 2u);
    // The test expects confirmChanges to be true for the prod cluster although the request did not
    // set it.
    EXPECT_EQ(imported[0]["confirmChanges"], true);
    EXPECT_EQ(imported[1]["group"], "Platform");
    // The import used up the session, so a later test on it fails.
    EXPECT_EQ(failed("kubeconfig_test", {{"sessionId", session}, {"context", "dev"}})["message"],
              "The import session expired.");
    auto listed = harness_.call("clusters_list");
    ASSERT_EQ(listed.kind, Kind::resolved);
    EXPECT_EQ(Json::parse(listed.text), imported);
    EXPECT_TRUE(listed.text.starts_with(R"([{"id":")"));
    // The stored file holds the one context, owner-only.
    auto stored = harness_.folders().velor_roaming() / "kubeconfigs" /
                  imported[1]["kubeconfigFile"].get<std::string>();
    std::ifstream in(stored);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_THAT(text.str(), ::testing::HasSubstr("current-context: ops\n"));
    EXPECT_THAT(text.str(), ::testing::Not(::testing::HasSubstr("dev.invalid")));
    // The stored file is readable and writable by its owner only (0600).
    EXPECT_EQ(fs::status(stored).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(CommandsFixture, ArgumentRecordsAreReadStrictly) {
    auto session = inspect_pasted();
    auto rejected = harness_.call(
        "clusters_import",
        Json{{"sessionId", session},
             {"items", Json::array({{{"context", "dev"}, {"environment", "test"}}})}});
    // Strict reading turns a missing field into a rejection, a plain message string, not a failed
    // call.
    EXPECT_EQ(rejected.kind, Kind::rejected);
    EXPECT_EQ(rejected.text,
              "invalid args `items` for command `clusters_import`: missing field `name`");
    auto source = harness_.call("kubeconfig_inspect", Json{{"source", {{"kind", "web"}}}});
    EXPECT_EQ(source.text, "invalid args `source` for command `kubeconfig_inspect`: unknown "
                           "variant `web`, expected one of `pasted`, `file`");
    auto patch =
        harness_.call("clusters_update", Json{{"id", "x"}, {"patch", {{"confirmChanges", "yes"}}}});
    EXPECT_EQ(patch.text, "invalid args `patch` for command `clusters_update`: invalid type: "
                          "string \"yes\", expected a boolean");
    // Discarding a session that was never opened resolves with null instead of failing.
    EXPECT_EQ(ok("kubeconfig_discard", {{"sessionId", "never-opened"}}), Json());
}

TEST_F(CommandsFixture, GuardedCommandsNeedASignedInUser) {
    auto id = import_dev()["id"].get<std::string>();
    // Signs out only after importing, so the cluster exists and each call below fails only because
    // no one is signed in.
    test::sign_out();
    const std::pair<std::string, Json> guarded[] = {
        {"clusters_update", {{"id", id}, {"patch", Json::object()}}},
        {"clusters_remove", {{"id", id}}},
        {"clusters_reimport", {{"id", id}, {"sessionId", "s"}, {"context", "dev"}}},
        {"clusters_export", {{"id", id}}},
    };
    for (const auto& [name, args] : guarded) {
        auto error = failed(name, args);
        EXPECT_EQ(error["code"], "unauthorized") << name;
        EXPECT_EQ(error["message"], "Sign in to Velor first.") << name;
    }
    // The import path and the list stay open.
    EXPECT_EQ(ok("clusters_list").size(), 1u);
    import_dev("Second");
    // No dialog was opened, so export refuses before asking for a location.
    EXPECT_TRUE(harness_.shell().dialogs().empty());
}

TEST_F(CommandsFixture, UpdateAuditsProtectionChangesOnly) {
    auto id = import_dev()["id"].get<std::string>();
    auto renamed = ok("clusters_update", {{"id", id}, {"patch", {{"name", " Dev EU "}}}});
    // The new name is stored with its surrounding spaces trimmed.
    EXPECT_EQ(renamed["name"], "Dev EU");
    // A rename is not a protection change and writes no audit entry.
    EXPECT_TRUE(audit_entries().empty());
    auto guarded = ok("clusters_update",
                      {{"id", id}, {"patch", {{"readOnly", true}, {"environment", "prod"}}}});
    EXPECT_EQ(guarded["readOnly"], true);
    auto entries = audit_entries();
    // Changing readOnly and environment in one patch gives a single cluster-protect entry.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].action, "cluster-protect");
    EXPECT_EQ(entries[0].cluster_id, id);
    EXPECT_EQ(failed("clusters_update", {{"id", "gone"}, {"patch", Json::object()}})["message"],
              "This cluster no longer exists.");
}

TEST_F(CommandsFixture, ReimportReplacesTheStoredContextAndKeepsTheRest) {
    auto first = import_dev();
    std::string id = first["id"];
    ok("clusters_update", {{"id", id}, {"patch", {{"color", "#123456"}}}});
    std::vector<std::string> taken;
    // Both hooks only record their calls, so the test can see that re-import takes the cluster's
    // node shells and forgets its runtime.
    hooks().access.take_node_shells = [&taken](kube::ClusterRuntime&, const std::string& cluster) {
        taken.push_back(cluster);
        return std::vector<NodeShellPod>{};
    };
    int forgotten = 0;
    hooks().forget.forget_cluster = [&forgotten](kube::ClusterRuntime&, const std::string&) {
        ++forgotten;
    };
    auto session = inspect_pasted();
    auto missing =
        failed("clusters_reimport", {{"id", id}, {"sessionId", session}, {"context", "nope"}});
    EXPECT_EQ(missing["message"], "This context is not in the kubeconfig.");
    // A missing context fails before anything is taken from the running cluster.
    EXPECT_TRUE(taken.empty());
    auto record = ok("clusters_reimport", {{"id", id}, {"sessionId", session}, {"context", "ops"}});
    EXPECT_EQ(record["context"], "ops");
    EXPECT_EQ(record["server"], "https://ops.invalid");
    EXPECT_EQ(record["color"], "#123456");
    // Re-import keeps the id, the colour and the stored file name, and replaces the context and
    // server with those of ops.
    EXPECT_EQ(record["kubeconfigFile"], first["kubeconfigFile"]);
    EXPECT_EQ(record["id"], id);
    EXPECT_EQ(taken, std::vector<std::string>{id});
    EXPECT_EQ(forgotten, 1);
    EXPECT_EQ(failed("clusters_reimport",
                     {{"id", id}, {"sessionId", session}, {"context", "ops"}})["message"],
              "The import session expired.");
    EXPECT_EQ(audit_entries().at(0).action, "cluster-reimport");
}

TEST_F(CommandsFixture, ExportWritesTheStoredFileWhereTheUserChose) {
    auto record = import_dev();
    std::string id = record["id"];
    auto target = harness_.root() / "exported" / "dev.yaml";
    fs::create_directories(target.parent_path());
    auto kubeconfigs = harness_.folders().velor_roaming() / "kubeconfigs";
    // Scripted answers are used in order: a cancel, then three refused locations (inside the
    // stored kubeconfigs folder, in a subfolder of it, and a relative path), then the real target.
    harness_.shell().script_dialog({DialogAnswer::Kind::cancelled, {}, {}});
    harness_.shell().script_dialog({DialogAnswer::Kind::chosen, kubeconfigs / "x.yaml", {}});
    harness_.shell().script_dialog(
        {DialogAnswer::Kind::chosen, kubeconfigs / "sub" / "x.yaml", {}});
    harness_.shell().script_dialog({DialogAnswer::Kind::chosen, "relative.yaml", {}});
    harness_.shell().script_dialog({DialogAnswer::Kind::chosen, target, {}});

    // A cancelled dialog resolves with null and writes nothing.
    EXPECT_EQ(ok("clusters_export", {{"id", id}}), Json());
    for (int i = 0; i < 3; ++i) {
        auto refused = failed("clusters_export", {{"id", id}});
        EXPECT_EQ(refused["code"], "invalid_input");
        EXPECT_EQ(refused["message"], "Choose another location for the exported file.");
    }
    // A successful export resolves with the path it wrote.
    EXPECT_EQ(ok("clusters_export", {{"id", id}}), target.string());
    auto dialogs = harness_.shell().dialogs();
    ASSERT_EQ(dialogs.size(), 5u);
    EXPECT_EQ(dialogs[0].title, "Export kubeconfig");
    // The default file name is the cluster's name with ".yaml" added.
    EXPECT_EQ(dialogs[0].default_name, "Dev.yaml");
    EXPECT_EQ(dialogs[0].kind, DialogKind::save_file);
    ASSERT_EQ(dialogs[0].filters.size(), 1u);
    EXPECT_EQ(dialogs[0].filters[0].extensions, (std::vector<std::string>{"yaml", "yml"}));
    auto read = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    EXPECT_EQ(read(target), read(kubeconfigs / record["kubeconfigFile"].get<std::string>()));
    EXPECT_EQ(audit_entries().at(0).action, "cluster-export");
    EXPECT_EQ(failed("clusters_export", {{"id", "gone"}})["message"],
              "This cluster no longer exists.");
    // An unknown id fails before any dialog opens, so the count of dialogs does not change.
    EXPECT_EQ(dialogs.size(), harness_.shell().dialogs().size()); // no dialog for a lost id
}

// An export over an existing file leaves it owner-only, and the user's "<name>.tmp" beside it
// alone.
TEST_F(CommandsFixture, AnExportOverAnExistingFileIsOwnerOnly) {
    std::string id = import_dev()["id"];
    auto target = harness_.root() / "exported-again" / "dev.yaml";
    fs::create_directories(target.parent_path());
    std::ofstream(target) << "old";
    // The existing file starts readable by group and others (0644).
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    std::ofstream(target.string() + ".tmp") << "the user's own";
    harness_.shell().script_dialog({DialogAnswer::Kind::chosen, target, {}});
    EXPECT_EQ(ok("clusters_export", {{"id", id}}), target.string());
    // The export leaves the file 0600 even though it was 0644 before.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    std::ifstream kept(target.string() + ".tmp");
    // A file named like the target plus ".tmp" is left with its own content.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the user's own");
}

TEST_F(CommandsFixture, HealthProbeIsBoundedByTheDeadline) {
    auto id = import_dev()["id"].get<std::string>();
    runtime::ManualClock clock;
    hooks().clock = &clock;
    // The probe sleeps an hour on the manual clock, so only the clock decides when time passes.
    hooks().access.pooled_probe =
        [&clock](ClusterAccessStates, std::string) -> boost::asio::awaitable<Result<PooledProbe>> {
        co_return PooledProbe([&clock]() -> boost::asio::awaitable<Result<ClusterHealth>> {
            co_await clock.sleep_for(std::chrono::hours(1)); // a server that never answers
            co_return ClusterHealth{};
        });
    };
    // The call blocks until the clock moves, so it runs on another thread while this one drives
    // the clock.
    auto pending = std::async(std::launch::async, [&] {
        return harness_.call("clusters_health", Json{{"id", id}});
    });
    // Waits until two sleeps are pending on the manual clock, so the advance is not lost on a
    // timer that has not started yet.
    ASSERT_TRUE(clock.wait_for_sleepers(2));
    // 25 seconds is enough to end the call with a timeout but far short of the probe's hour.
    clock.advance(std::chrono::seconds(25));
    auto result = pending.get();
    ASSERT_EQ(result.kind, Kind::failed);
    auto error = Json::parse(result.text);
    EXPECT_EQ(error["code"], "timeout");
    EXPECT_EQ(error["message"], "The cluster did not answer in time.");
    EXPECT_EQ(error["hint"],
              "Check VPN and network access to the API server, or whether a proxy is required.");

    // A probe that fails outright passes its error through, including the detail set here.
    hooks().access.pooled_probe =
        [](ClusterAccessStates,
           std::string cluster) -> boost::asio::awaitable<Result<PooledProbe>> {
        co_return AppError::make(ErrorCode::not_found, "This cluster no longer exists.")
            .with_detail(cluster);
    };
    EXPECT_EQ(failed("clusters_health", {{"id", "gone"}})["detail"], "gone");
}

TEST_F(CommandsFixture, DisconnectAndRemove) {
    auto id = import_dev()["id"].get<std::string>();
    std::vector<std::string> steps;
    hooks().forget.forget_cluster = [&steps](kube::ClusterRuntime&, const std::string& c) {
        steps.push_back("runtime " + c);
    };
    hooks().forget.forget_log_state = [&steps](logstore::LogStores&, const std::string& c) {
        steps.push_back("log-state " + c);
    };
    EXPECT_EQ(ok("cluster_disconnect", {{"id", id}}), Json());
    // Disconnect forgets the cluster's runtime first and its log state second.
    EXPECT_EQ(steps, (std::vector<std::string>{"runtime " + id, "log-state " + id}));
    EXPECT_EQ(failed("cluster_disconnect", {{"id", "gone"}})["code"], "not_found");
    EXPECT_EQ(ok("clusters_remove", {{"id", id}}), Json());
    EXPECT_TRUE(ok("clusters_list").empty());
    EXPECT_EQ(audit_entries().at(0).action, "cluster-remove");
    EXPECT_EQ(failed("clusters_remove", {{"id", id}})["message"], "This cluster no longer exists.");
    // Removal also deletes the stored kubeconfig file, leaving the folder empty.
    EXPECT_TRUE(fs::is_empty(harness_.folders().velor_roaming() / "kubeconfigs"));
}

TEST_F(CommandsFixture, ConnectionCommandsWithoutClusterAccessSaySo) {
    // With no test_context hook the command fails with a message instead of trying to connect.
    hooks().access.test_context = nullptr;
    auto session = inspect_pasted();
    EXPECT_EQ(failed("kubeconfig_test", {{"sessionId", session}, {"context", "dev"}})["message"],
              "Cluster access is not available in this build.");
}

TEST_F(CommandsFixture, ScanLooksInTheHomeAndTheSyncedPlaces) {
    auto home = harness_.root() / "home";
    fs::create_directories(home / ".kube");
    std::ofstream(home / ".kube" / "config") << made_up;
    fs::create_directories(harness_.root() / "synced");
    std::ofstream(harness_.root() / "synced" / "team.yaml") << made_up;
    const char* old_home = std::getenv("HOME");
    std::string saved = old_home ? old_home : "";
    ::setenv("HOME", home.c_str(), 1);
    // The preferences reader is replaced so the scan sees the temporary synced folder as an
    // enabled synced place.
    set_preferences_reader([this](const PreferencesStore&) -> Result<PreferencesView> {
        PreferencesView view;
        view.synced = {{(harness_.root() / "synced").string(), true}};
        return view;
    });
    // Importing dev first means one of the two contexts in each scanned file is already
    // registered.
    import_dev();
    auto entries = ok("kubeconfig_scan");
    // The reader and HOME are restored before the assertions, so a failing ASSERT cannot leave
    // them changed for later tests.
    set_preferences_reader({});
    if (old_home)
        ::setenv("HOME", saved.c_str(), 1);
    else
        ::unsetenv("HOME");
    // One entry per file: the home kubeconfig first, then the synced one.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["location"], "Home");
    EXPECT_EQ(entries[0]["fileName"], "config");
    EXPECT_EQ(entries[0]["contextCount"], 2);
    EXPECT_EQ(entries[0]["newContexts"], 1); // dev is registered
    EXPECT_EQ(entries[1]["location"], "Synced");
    EXPECT_EQ(entries[1]["path"], (harness_.root() / "synced" / "team.yaml").string());
}

} // namespace
} // namespace velor::clusters
