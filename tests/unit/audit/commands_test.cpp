/*
 * Drives the audit commands audit_recent, audit_sink_get, audit_sink_set and audit_sink_test
 * through a command harness, the way the dispatcher receives them. The fixture starts an account
 * session before each test and ends it afterwards, because the commands check the signed-in state.
 * change() writes an entry through the audit API, the same way change commands do. The tests cover
 * argument rejection, saving and removing sink settings without exposing the secret, the
 * signed-out gate, and delivery to the fake sink. One test uses a rotated file whose first line is
 * not UTF-8. Each delivery is awaited by polling the fake sink's store.
 */
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account.hpp"
#include "account/session.hpp"
#include "audit/log_files.hpp"
#include "audit/steps.hpp"
#include "audit_fixture.hpp"
#include "audit_log.hpp"
#include "support/app/replies.hpp"
#include "support/app/test_shell.hpp"

namespace velor::audit {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using nlohmann::json;

// Unwraps the reply value of a call that resolved; failed() below does the same for a call that
// failed.
json resolved(const CallResult& result) {
    return velor::test::resolved_reply(result);
}

json failed(const CallResult& result) {
    return velor::test::failed_reply(result);
}

class AuditCommandsTest : public ::testing::Test {
protected:
    // The gate reads the process's account state, which the first harness of the process set.
    void SetUp() override { ASSERT_TRUE(account::start_session(*account_cell()).ok()); }
    // Ending the session matters because the account state belongs to the whole process; a session
    // left open would carry into the next test.
    void TearDown() override { account::end_session(*account_cell()); }

    CallResult call(std::string_view name, json args = json::object()) {
        return harness_.call(name, std::move(args));
    }
    // A change through the audit API, as every change command makes it.
    void change(const std::string& name) {
        auto& log = *harness_.app().state<AuditLog>();
        // The log must be made writable before appending; the entry records cluster c1 in preprod,
        // a scale of a Deployment in namespace shop, no force, and the hash of the scale value.
        ASSERT_TRUE(ensure_audit_writable(log).ok());
        nlohmann::json value = {{"type", "scale"}, {"replicas", 3}};
        auto entry = new_object_audit_entry({"c1", "Cluster One", Environment::preprod}, "scale",
                                            {"apps", "v1", "Deployment", name, "shop"}, false,
                                            change_hash(value), std::nullopt);
        ASSERT_TRUE(append_audit_entry(log, entry).ok());
    }

    velor::test::CommandHarness harness_;
};

TEST_F(AuditCommandsTest, RecentEntriesThroughTheDispatcher) {
    // With nothing written yet, the answer is an empty array, not an error.
    EXPECT_EQ(resolved(call("audit_recent", {{"limit", 10}})), json::array());
    change("web");
    change("api");
    auto entries = resolved(call("audit_recent", {{"limit", 1}}));
    ASSERT_EQ(entries.size(), 1u);
    // Entries come newest first: with limit 1, the later change "api" is returned, not "web".
    EXPECT_EQ(entries[0]["name"], "api");
    EXPECT_EQ(entries[0]["environment"], "preprod");
    EXPECT_EQ(entries[0]["error"], nullptr);
    EXPECT_EQ(resolved(call("audit_recent", {{"limit", 10}})).size(), 2u);

    // The limit is required and must be a u32.
    EXPECT_EQ(call("audit_recent").kind, CallResult::Kind::rejected);
    EXPECT_EQ(call("audit_recent", {{"limit", -1}}).kind, CallResult::Kind::rejected);
}

TEST_F(AuditCommandsTest, SinkSettingsThroughTheDispatcher) {
    auto status = resolved(call("audit_sink_get"));
    // With no saved settings, every field is null or empty and nothing has been shipped.
    EXPECT_EQ(status, json::parse(R"({"config":null,"hasSecret":false,"lastOk":null,
                                      "lastError":null,"shipped":0})"));
    json config = {
        {"enabled", false},
        {"target",
         {{"kind", "elasticsearch"}, {"url", "https://es.example.com"}, {"index", "audit"}}},
        {"auth", {{"kind", "apiKey"}}}};
    // The secret is kept apart from the config: the reply reports only that one exists.
    auto saved = resolved(call("audit_sink_set", {{"config", config}, {"secret", "k"}}));
    EXPECT_EQ(saved["hasSecret"], true);
    EXPECT_EQ(saved["config"], config);
    // The secret's text "k" appears nowhere in the settings that are read back.
    EXPECT_EQ(call("audit_sink_get").text.find("\"k\""), std::string::npos);

    auto refused = failed(
        call("audit_sink_set",
             {{"config",
               {{"enabled", true},
                {"target", {{"kind", "loki"}, {"url", "ftp://l"}, {"labels", json::object()}}},
                {"auth", {{"kind", "none"}}}}}}));
    EXPECT_EQ(refused["message"], "The URL must start with https:// (or http://).");

    // A record that does not read is the dispatcher's argument error.
    auto rejected = call("audit_sink_set", {{"config", {{"enabled", true}}}});
    EXPECT_EQ(rejected.kind, CallResult::Kind::rejected);
    EXPECT_NE(rejected.text.find("missing field `target`"), std::string::npos) << rejected.text;

    // A null config removes both the settings and the stored secret.
    auto removed = resolved(call("audit_sink_set", {{"config", nullptr}}));
    EXPECT_EQ(removed["config"], nullptr);
    EXPECT_EQ(removed["hasSecret"], false);
}

TEST_F(AuditCommandsTest, SinkTestThroughTheDispatcher) {
    test::FakeSink fake;
    json config = {{"enabled", true},
                   {"target", {{"kind", "loki"}, {"url", fake.url()}, {"labels", json::object()}}},
                   {"auth", {{"kind", "none"}}}};
    // The check contacts the running fake Loki and reports readiness as a text.
    EXPECT_EQ(resolved(call("audit_sink_test", {{"config", config}})), "Loki is ready.");
    EXPECT_EQ(call("audit_sink_test").kind, CallResult::Kind::rejected); // config required
}

TEST_F(AuditCommandsTest, SignedOutCallsAreRefusedButTheViewIsOpen) {
    // The session is ended here, although SetUp opened one, so that every call below runs signed
    // out.
    account::end_session(*account_cell());
    json config = {{"enabled", true},
                   {"target", {{"kind", "loki"}, {"url", "http://l"}, {"labels", json::object()}}},
                   {"auth", {{"kind", "none"}}}};
    for (auto [name, args] : {std::pair<std::string, json>{"audit_recent", {{"limit", 1}}},
                              {"audit_sink_set", {{"config", config}}},
                              {"audit_sink_test", {{"config", config}}}})
        EXPECT_EQ(failed(call(name, args))["message"], "Sign in to Velor first.") << name;
    // Reading the settings still works while signed out, and the refused set call left no settings
    // file behind.
    resolved(call("audit_sink_get"));
    EXPECT_FALSE(fs::exists(harness_.folders().velor_roaming() / "audit-sink.json"));
}

// The whole path: a change written through the audit API shows in audit_recent and reaches the
// sink exactly once, shipped by the task the set-up step started (woken by audit_sink_set).
TEST_F(AuditCommandsTest, AChangeReachesRecentEntriesAndTheSinkOnce) {
    test::FakeSink fake;
    // The entry is written before any sink is configured, so the shipper must also deliver entries
    // already on disk.
    change("web");
    json config = {{"enabled", true},
                   {"target", {{"kind", "elasticsearch"}, {"url", fake.url()}, {"index", "audit"}}},
                   {"auth", {{"kind", "none"}}}};
    resolved(call("audit_sink_set", {{"config", config}}));

    json store;
    // Polls up to 2000 times at 10 ms, about 20 seconds, until the first document arrives.
    for (int i = 0; i < 2000; ++i) {
        store = fake.store();
        if (!store["documents"].empty())
            break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(store["documents"].size(), 1u);
    EXPECT_EQ(store["indexed"], 1);

    auto recent = resolved(call("audit_recent", {{"limit", 10}}));
    ASSERT_EQ(recent.size(), 1u);
    // The shipped document's source parses to the same JSON that audit_recent reports for the
    // entry.
    EXPECT_EQ(json::parse(store["documents"][0]["source"].get<std::string>()), recent[0]);

    // The status is set just after the delivery.
    json status = json::object();
    // The shipped counter is updated after the delivery, so it is polled on its own instead of
    // being read once.
    for (int i = 0; i < 2000 && status.value("shipped", 0) == 0; ++i) {
        status = resolved(call("audit_sink_get"));
        if (status["shipped"] == 0)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(status["shipped"], 1);
    EXPECT_NE(status["lastOk"], nullptr);
    // A single request reached the sink, so the entry was neither retried nor sent twice.
    EXPECT_EQ(fake.requests().size(), 1u);
}

// An older file whose first line is not UTF-8: the shipper skips that line and goes on to the
// newer file; audit_recent takes nothing from the damaged file.
TEST_F(AuditCommandsTest, AFileStartingWithBytesThatAreNotUtf8NeitherStallsNorShows) {
    test::FakeSink fake;
    change("old");
    change("older");
    const auto folder = harness_.folders().velor_roaming() / "audit";
    // After rotation, "old" and "older" sit in audit.1.jsonl, and later changes go to a fresh
    // current file.
    ASSERT_FALSE(rotate_audit_log(folder));
    {
        // The first line of audit.1.jsonl gets a stray byte; its second line stays whole.
        auto path = folder / "audit.1.jsonl";
        std::ifstream in(path, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        // find gives the position of the opening quote of "old"; adding 2 puts the stray byte
        // after 'o', so that line now holds a byte that never occurs in UTF-8.
        text.insert(text.find("\"old\"") + 2, "\xff");
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    change("new");
    // The intact "older" line of the damaged file is left out too, so only "new" is returned.
    EXPECT_EQ(resolved(call("audit_recent", {{"limit", 10}})).size(), 1u)
        << "only the entry of the file that is UTF-8 text";

    json config = {{"enabled", true},
                   {"target", {{"kind", "elasticsearch"}, {"url", fake.url()}, {"index", "audit"}}},
                   {"auth", {{"kind", "none"}}}};
    resolved(call("audit_sink_set", {{"config", config}}));
    std::set<std::string> names;
    // Up to 3000 polls at 10 ms; the set of names is rebuilt from every stored document on each
    // pass.
    for (int i = 0; i < 3000 && names.size() < 2; ++i) {
        names.clear();
        const json store = fake.store();
        for (const auto& document : store["documents"])
            names.insert(
                json::parse(document["source"].get<std::string>())["name"].get<std::string>());
        if (names.size() < 2)
            std::this_thread::sleep_for(10ms);
    }
    // Only the damaged line is lost: "older" from the rotated file and "new" from the current file
    // both arrive, while "old" never does.
    EXPECT_EQ(names, (std::set<std::string>{"older", "new"}));
    // No batch is sent twice: one request for each file's lines.
    EXPECT_EQ(fake.store()["indexed"], 2);
}

} // namespace
} // namespace velor::audit
