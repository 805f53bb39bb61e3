// The event writer, health.json and the trend files: exact texts, tolerant reading, damaged
// files kept aside, and the checks of the health commands through the dispatcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "diagnostics/helpers.hpp"
#include "diagnostics/pvc_usage.hpp"
#include "diagnostics/records.hpp"
#include "diagnostics/tls.hpp"
#include "diagnostics/trend.hpp"
#include "health/acceptances.hpp"
#include "health/settings.hpp"
#include "support/app/replies.hpp"
#include "support/app/test_shell.hpp"
#include "unit/clusters/signed_in.hpp"
#include "unit/diagnostics/diagnostics_fixture.hpp"

namespace velor::diagnostics::testing {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(DiagnosticsEvent, WritesEveryMemberInOrder) {
    EXPECT_EQ(write_diagnostics_event(DiagnosticsState{}),
              R"({"type":"findings","findings":[],"ready":false,"error":null,"health":null})");
    Finding f = new_finding("node", Severity::critical, {"Node", std::nullopt, "n\"1", "u"},
                            std::nullopt, "T\\", "d\n", "s", {});
    HealthReport report;
    report.categories.push_back({Category::pods, std::nullopt, 2, 1, 0, true});
    report.trend = {{-5, 90}};
    DiagnosticsState state;
    state.findings = std::make_shared<Findings>(Findings{f});
    state.ready = true;
    state.error = AppError(ErrorCode::forbidden, "No.");
    state.health = std::make_shared<HealthReport>(report);
    EXPECT_EQ(
        write_diagnostics_event(state),
        R"({"type":"findings","findings":[{"id":"node:u","rule":"node","severity":"critical",)"
        R"("object":{"kind":"Node","namespace":null,"name":"n\"1","uid":"u"},"container":null,)"
        R"("title":"T\\","detail":"d\n","suggestion":"s","facts":[],"since":null}],"ready":true,)"
        R"("error":{"code":"forbidden","message":"No.","detail":null,"hint":null},)"
        R"("health":{"score":100,"grade":"A","categories":[{"category":"pods","score":null,)"
        R"("objects":2,"critical":1,"warnings":0,"unchecked":true}],"groups":[],"namespaces":[],)"
        R"("accepted":0,"excluded":[],"trend":[[-5,90]]}})");
}

TEST(DiagnosticsEvent, ErrorsCompareByMessageOnly) {
    DiagnosticsState a, b;
    a.error = AppError(ErrorCode::forbidden, "No.");
    b.error = AppError(ErrorCode::forbidden, "No.").with_hint("Other hint.");
    EXPECT_TRUE(same_state(a, b));
    b.ready = true;
    EXPECT_FALSE(same_state(a, b));
}

class HealthFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("velor-health-" + fresh_namespace("t"));
        fs::create_directories(dir_);
        settings_ =
            std::make_unique<health::HealthSettings>(dir_ / "health.json", dir_ / "health-trend");
    }
    void TearDown() override { fs::remove_all(dir_); }
    void write(const std::string& text) { std::ofstream(dir_ / "health.json") << text; }

    fs::path dir_;
    std::unique_ptr<health::HealthSettings> settings_;
};

TEST_F(HealthFileTest, DamagedOrIncompleteFilesReadAsDefaults) {
    auto defaults = health::default_health_prefs();
    EXPECT_EQ(defaults.excluded.size(), 7u);
    EXPECT_EQ(health::read_health_prefs(*settings_), defaults);
    for (
        const std::string text :
        {"not json", R"({"prefs":{"excluded":[]}})",
         R"({"accepted":{"c":[{"id":"1","rule":"r","title":"t","scope":{"scope":"Rule"},"reason":"x","created":"d"}]}})",
         R"({"prefs":{"excluded":[],"registries":[]},"prefs":{"excluded":[],"registries":[]}})"}) {
        write(text);
        EXPECT_EQ(health::read_health_prefs(*settings_), defaults) << text;
        EXPECT_TRUE(health::read_acceptances(*settings_, "c").empty()) << text;
    }
    write(R"({"accepted":{},"extra":1})");
    EXPECT_EQ(health::read_health_prefs(*settings_), defaults);
}

TEST_F(HealthFileTest, OptionalMembersAreWrittenBackAsNull) {
    write(
        R"({"prefs":{"excluded":["a"],"registries":["r.io"]},"accepted":{"c":[)"
        R"({"id":"1","rule":"r","title":"t","scope":{"scope":"object","kind":"Pod","name":"p"},"reason":"x","created":"d"}]}})");
    auto before = settings_->generation();
    ASSERT_TRUE(health::remove_cluster_acceptances(*settings_, "other").ok());
    EXPECT_EQ(settings_->generation(), before); // nothing removed, nothing written
    std::lock_guard lock(settings_->lock());
    auto file = health::load_health_file(*settings_);
    ASSERT_EQ(file.accepted["c"].size(), 1u);
    ASSERT_TRUE(health::save_health_file(*settings_, file).ok());
    EXPECT_EQ(settings_->generation(), before + 1);
    EXPECT_EQ(read(dir_ / "health.json"), R"({
  "prefs": {
    "excluded": [
      "a"
    ],
    "registries": [
      "r.io"
    ]
  },
  "accepted": {
    "c": [
      {
        "id": "1",
        "rule": "r",
        "title": "t",
        "scope": {
          "scope": "object",
          "kind": "Pod",
          "namespace": null,
          "name": "p"
        },
        "reason": "x",
        "until": null,
        "created": "d"
      }
    ]
  }
})");
}

TEST_F(HealthFileTest, ADamagedFileIsMovedAsideBeforeTheNextSave) {
    write("{ broken");
    std::lock_guard lock(settings_->lock());
    auto file = health::load_health_file(*settings_);
    ASSERT_TRUE(health::save_health_file(*settings_, file).ok());
    EXPECT_EQ(read(dir_ / "health.json.damaged"), "{ broken");
    EXPECT_TRUE(health::parse_health_file(read(dir_ / "health.json")).ok());
}

TEST_F(HealthFileTest, TrendAddsAPointAnHourAndKeepsThirtyDays) {
    HealthReport report;
    report.score = 80;
    auto path = health_trend_path(settings_->trend_folder(), "prod eu/1");
    EXPECT_EQ(path.filename().string().substr(0, 10), "prod_eu_1-");
    EXPECT_NE(health_trend_path(settings_->trend_folder(), "a.b"),
              health_trend_path(settings_->trend_folder(), "a b"));
    fs::create_directories(settings_->trend_folder());
    std::ofstream(path) << "[[1000,70]]";
    const std::int64_t start = 1000 + 31 * 86400;
    update_health_trend(*settings_, "prod eu/1", start, report);
    EXPECT_EQ(read(path), "[[" + std::to_string(start) + ",80]]"); // 31 days old: gone
    update_health_trend(*settings_, "prod eu/1", start + 3599, report);
    EXPECT_EQ(report.trend.size(), 1u);
    update_health_trend(*settings_, "prod eu/1", start + 3600, report);
    EXPECT_EQ(report.trend.size(), 2u);

    for (const std::string bad : {"[[1,300]]", "[[1,87.5]]", "[[1,2,3]]", "[[1,2]] x"}) {
        std::ofstream(path) << bad;
        EXPECT_TRUE(read_trend_file(path).empty()) << bad;
    }
    std::ofstream(path) << "[[1,2],[3,4]]";
    EXPECT_EQ(read_trend_file(path).size(), 2u);

    // A damaged file is kept aside when the next point is written.
    auto other = health_trend_path(settings_->trend_folder(), "other");
    std::ofstream(other) << "[[1,";
    update_health_trend(*settings_, "other", start, report);
    EXPECT_EQ(read(fs::path(other.string() + ".damaged")), "[[1,");
    EXPECT_EQ(read_trend_file(other).size(), 1u);
    forget_trend_cache(*settings_, "prod eu/1");
    EXPECT_TRUE(forget_trend_file(*settings_, "prod eu/1").ok());
    EXPECT_FALSE(fs::exists(path));
}

std::optional<TlsSummary> summarize(const Json& secret) {
    return summarize_tls_secret(common::CompactJson(secret).root());
}

std::vector<PvcUsage> parse_usage(const Json& summary) {
    return parse_pvc_usage(common::CompactJson(summary).root());
}

TEST(TlsSummary, DescribesTheFirstCertificateOnly) {
    std::string pem =
        "bag attributes\n" + certificate_pem(86400, "first") + certificate_pem(10, "second");
    auto secret = tls_secret("team", "c", pem);
    secret["metadata"]["uid"] = "u1";
    auto summary = summarize(secret);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->subject, "CN=first");
    EXPECT_EQ(summary->uid, "u1");

    auto key_first = tls_secret(
        "team", "c", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + pem);
    key_first["metadata"]["uid"] = "u1";
    EXPECT_FALSE(summarize(key_first));
    EXPECT_FALSE(summarize(tls_secret("team", "c", pem))); // no uid
    Json wrong = secret;
    wrong["data"]["tls.crt"] = 5;
    EXPECT_FALSE(summarize(wrong));
}

TEST(PvcUsageSummary, KeepsOnlyClaimVolumesWithWholeCounts) {
    Json summary = {{"pods",
                     {{{"volume",
                        {{{"pvcRef", {{"name", "a"}, {"namespace", "n"}}},
                          {"usedBytes", 1},
                          {"capacityBytes", 0}},
                         {{"pvcRef", {{"name", "b"}, {"namespace", "n"}}},
                          {"usedBytes", 1.5},
                          {"capacityBytes", 2}},
                         {{"pvcRef", {{"name", "c"}, {"namespace", "n"}}},
                          {"usedBytes", 1},
                          {"capacityBytes", -2}},
                         {{"name", "empty-dir"}, {"usedBytes", 1}, {"capacityBytes", 2}}}}},
                      "not a pod"}}};
    auto entries = parse_usage(summary);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "a");
    EXPECT_TRUE(parse_usage({{"pods", nullptr}}).empty());
}

class HealthCommands : public ::testing::Test {
protected:
    void SetUp() override { test::sign_in(); }
    void TearDown() override { test::sign_out(); }
    test::CommandHarness harness_;
};

TEST_F(HealthCommands, PreferencesAreCleanedAndChecked) {
    auto prefs = test::resolved_reply(harness_.call("health_prefs"));
    EXPECT_EQ(prefs["excluded"].size(), 7u);
    // Unicode white space goes too: a no-break space, an em space, an ideographic space.
    Json dirty = {{"excluded", {" team-a ", "\u00a0kube-*\u2003", "\u3000"}},
                  {"registries", {"r.io/", "///"}}};
    auto saved = test::resolved_reply(harness_.call("health_prefs_save", Json{{"prefs", dirty}}));
    EXPECT_EQ(saved, (Json{{"excluded", {"team-a", "kube-*"}}, {"registries", {"r.io"}}}));
    for (const auto& [entry, message] : std::vector<std::pair<Json, std::string>>{
             {{{"excluded", {"Team"}}, {"registries", Json::array()}},
              "\"Team\" is not a namespace name (a trailing * is allowed)."},
             {{{"excluded", {"a*b"}}, {"registries", Json::array()}},
              "\"a*b\" is not a namespace name (a trailing * is allowed)."},
             {{{"excluded", {"*"}}, {"registries", Json::array()}},
              "\"*\" is not a namespace name (a trailing * is allowed)."},
             {{{"excluded", Json::array()}, {"registries", {"https://r.io"}}},
              "\"https://r.io\" is not a registry (like registry.example.com, without "
              "https://)."}}) {
        auto error = test::failed_reply(harness_.call("health_prefs_save", Json{{"prefs", entry}}));
        EXPECT_EQ(error["message"], message);
    }
    Json many = Json::array();
    for (int i = 0; i < 201; ++i)
        many.push_back("ns-" + std::to_string(i));
    Json too_many = {{"excluded", many}, {"registries", Json::array()}};
    EXPECT_EQ(test::failed_reply(
                  harness_.call("health_prefs_save", Json{{"prefs", too_many}}))["message"],
              "Too many entries.");
    EXPECT_EQ(test::resolved_reply(harness_.call("health_prefs"))["excluded"],
              (Json{"team-a", "kube-*"}));
}

TEST(AcceptanceChecks, RefuseWhatCannotBeStored) {
    health::Acceptance a;
    a.rule = "no-pdb";
    a.reason = "\u00a0 fine\u3000";
    a.title = std::string(250, 't');
    auto ok = health::check_acceptance(a);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->reason, "fine");
    EXPECT_EQ(ok->title.size(), 200u);
    struct Case {
        std::function<void(health::Acceptance&)> change;
        std::string message;
    };
    for (const auto& c : std::vector<Case>{
             {[](auto& x) { x.rule = "has space"; }, "Not a rule."},
             {[](auto& x) { x.rule = std::string(65, 'a'); }, "Not a rule."},
             {[](auto& x) { x.reason = "   "; }, "Say why it is accepted (up to 500 characters)."},
             {[](auto& x) { x.reason = "\u00a0\u2003\u3000"; },
              "Say why it is accepted (up to 500 characters)."},
             {[](auto& x) { x.reason = std::string(501, 'r'); },
              "Say why it is accepted (up to 500 characters)."},
             {[](auto& x) { x.until = "2025-02-30"; }, "The end date is YYYY-MM-DD."},
             {[](auto& x) {
                  x.scope.kind = health::AcceptScope::Kind::object;
                  x.scope.object_kind = "";
                  x.scope.name = "p";
              },
              "Not an object."}}) {
        health::Acceptance bad = a;
        c.change(bad);
        auto refused = health::check_acceptance(bad);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message(), c.message);
    }
    health::Acceptance multibyte = a;
    multibyte.reason.clear();
    for (int i = 0; i < 500; ++i)
        multibyte.reason += "é";
    EXPECT_TRUE(health::check_acceptance(multibyte).ok());
}

} // namespace
} // namespace velor::diagnostics::testing

namespace velor::diagnostics::testing {
namespace {

TEST_F(HealthCommands, AcceptingAndTakingBackNeedASignedInUser) {
    test::sign_out();
    Json acceptance = {{"id", ""},      {"rule", "crashloop"}, {"title", "t"}, {"scope", "rule"},
                       {"reason", "r"}, {"until", nullptr},    {"created", ""}};
    EXPECT_EQ(test::failed_reply(harness_.call("health_accept",
                                               {{"id", "c"}, {"acceptance", acceptance}}))["code"],
              "unauthorized");
    EXPECT_EQ(test::failed_reply(
                  harness_.call("health_unaccept", {{"id", "c"}, {"acceptance", "x"}}))["code"],
              "unauthorized");
    EXPECT_FALSE(fs::exists(harness_.app().state<health::HealthSettings>()->file()));
    test::sign_in();
}

} // namespace
} // namespace velor::diagnostics::testing
