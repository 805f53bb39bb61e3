/*
 * Tests the audit sink settings: the rules in check_sink_config, sink_origin's reduction of a URL
 * to scheme, host and port, strict reading of the saved JSON, and set_sink_settings. That setter
 * writes audit-sink.json into the Velor folder, keeps any password or key in the secret store
 * under audit-sink, and returns the resulting SinkStatus. SinkSettingsTest wires an AuditSink to a
 * temporary folder and an in-memory store, so each test can inspect both the file and the stored
 * secret.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audit/sink_config.hpp"
#include "audit/sink_settings.hpp"
#include "audit_fixture.hpp"
#include "platform/secret_store.hpp"

namespace velor::audit {
namespace {

namespace fs = std::filesystem;

using nlohmann::json;
using test::read_text;
using test::write_text;

// Builds an enabled Loki config, with no auth unless one is given.
SinkConfig loki(std::string url, std::map<std::string, std::string> labels = {},
                SinkAuth auth = NoAuth{}) {
    return {true, LokiTarget{std::move(url), std::move(labels)}, std::move(auth)};
}

SinkConfig elastic(std::string url, std::string index = "audit", SinkAuth auth = NoAuth{}) {
    return {true, ElasticsearchTarget{std::move(url), std::move(index)}, std::move(auth)};
}

// The names l0, l1 and so on with value "v" are all valid, so only the label-count rule can fail.
std::map<std::string, std::string> labels(int count) {
    std::map<std::string, std::string> out;
    for (int i = 0; i < count; ++i)
        out["l" + std::to_string(i)] = "v";
    return out;
}

// The table sits on both sides of each limit: 10 labels pass and 11 fail, a 200-byte value passes
// and 201 fails, a 63-character name passes and 64 fails, and a 255-character index passes and 256
// fails.
TEST(SinkConfig, Rules) {
    const std::string labels_msg = "Loki labels: up to 10, names like app_env, non-empty values.";
    const std::string index_msg = "The index name must be lowercase letters, digits, . _ or -.";
    const std::string scheme_msg = "The URL must start with https:// (or http://).";
    const std::string user_msg = "Put the username in the Basic auth field, not in the URL.";
    const std::string https_msg = "A password or key is only sent over https://.";
    const std::string name_msg = "The username must not be empty or contain ':'.";
    struct Case {
        std::string name;
        SinkConfig config;
        std::string message; // empty: passes
    };
    std::vector<Case> cases{
        {"ten labels", loki("http://l", labels(10)), ""},
        {"eleven labels", loki("http://l", labels(11)), labels_msg},
        {"empty labels", loki("http://l"), ""},
        {"value of 200 bytes", loki("http://l", {{"env", std::string(200, 'v')}}), ""},
        {"value of 201 bytes", loki("http://l", {{"env", std::string(201, 'v')}}), labels_msg},
        {"empty value", loki("http://l", {{"env", ""}}), labels_msg},
        {"name with digit first", loki("http://l", {{"1env", "x"}}), labels_msg},
        {"name with dash", loki("http://l", {{"app-env", "x"}}), labels_msg},
        {"name of 63", loki("http://l", {{"_" + std::string(62, 'a'), "x"}}), ""},
        {"name of 64", loki("http://l", {{std::string(64, 'a'), "x"}}), labels_msg},
        {"index", elastic("http://e", "audit-2025.x_y"), ""},
        {"index with underscore first", elastic("http://e", "_audit"), index_msg},
        {"index with dot first", elastic("http://e", ".audit"), index_msg},
        {"index with capital", elastic("http://e", "Audit"), index_msg},
        {"index of 255", elastic("http://e", std::string(255, 'a')), ""},
        {"index of 256", elastic("http://e", std::string(256, 'a')), index_msg},
        {"no URL", loki("not a url"), "The URL is not valid."},
        {"ftp", loki("ftp://l"), scheme_msg},
        {"upper-case scheme", loki("HTTPS://l"), ""},
        {"user in URL", loki("http://u@l"), user_msg},
        {"password in URL", loki("http://u:p@l"), user_msg},
        {"basic over http", loki("http://l", {}, BasicAuth{"u"}), https_msg},
        {"key over http", elastic("http://e", "a", ApiKeyAuth{}), https_msg},
        {"basic over https", loki("https://l", {}, BasicAuth{"u"}), ""},
        {"empty user", loki("https://l", {}, BasicAuth{""}), name_msg},
        {"user with colon", loki("https://l", {}, BasicAuth{"a:b"}), name_msg},
        {"label rule first", loki("ftp://l", labels(11)), labels_msg},
    };
    for (const auto& c : cases) {
        auto status = check_sink_config(c.config);
        if (c.message.empty()) {
            EXPECT_TRUE(status.ok()) << c.name << ": " << status.error().message();
        } else {
            ASSERT_FALSE(status.ok()) << c.name;
            EXPECT_EQ(status.error().code(), ErrorCode::invalid_input) << c.name;
            EXPECT_EQ(status.error().message(), c.message) << c.name;
        }
    }
}

// The result is scheme, host and the default port filled in (443 or 80), with the path dropped. A
// different scheme or port gives a different origin, and text that is not a URL gives none.
TEST(SinkConfig, Origins) {
    EXPECT_EQ(sink_origin("https://logs.example.com/"), "https://logs.example.com:443");
    EXPECT_EQ(sink_origin("https://logs.example.com:443/a"),
              sink_origin("https://logs.example.com"));
    EXPECT_EQ(sink_origin("http://h/x//"), "http://h:80");
    EXPECT_NE(sink_origin("http://h"), sink_origin("https://h"));
    EXPECT_NE(sink_origin("https://h:9200"), sink_origin("https://h"));
    EXPECT_FALSE(sink_origin("nonsense"));
}

TEST(SinkConfig, ReadsStrictlyAboutStructure) {
    struct Case {
        std::string text;
        bool reads;
    };
    // Unknown extra fields are accepted, but each case below is refused: missing labels, an
    // unknown kind, an enabled value that is not a bool, basic auth with no username, a duplicate
    // key, a label value that is not a string, or a missing enabled.
    std::vector<Case> cases{
        {R"({"enabled":true,"target":{"kind":"loki","url":"u","labels":{}},"auth":{"kind":"none"}})",
         true},
        {R"({"enabled":true,"target":{"kind":"elasticsearch","url":"u","index":"i","x":1},"auth":{"kind":"apiKey"},"extra":[]})",
         true},
        {R"({"enabled":true,"target":{"kind":"loki","url":"u"},"auth":{"kind":"none"}})", false},
        {R"({"enabled":true,"target":{"kind":"splunk","url":"u"},"auth":{"kind":"none"}})", false},
        {R"({"enabled":"yes","target":{"kind":"loki","url":"u","labels":{}},"auth":{"kind":"none"}})",
         false},
        {R"({"enabled":true,"target":{"kind":"loki","url":"u","labels":{}},"auth":{"kind":"basic"}})",
         false},
        {R"({"enabled":true,"enabled":true,"target":{"kind":"loki","url":"u","labels":{}},"auth":{"kind":"none"}})",
         false},
        {R"({"enabled":true,"target":{"kind":"loki","url":"u","labels":{"a":1}},"auth":{"kind":"none"}})",
         false},
        {R"({"target":{"kind":"loki","url":"u","labels":{}},"auth":{"kind":"none"}})", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_sink_config(c.text).ok(), c.reads) << c.text;
    auto missing = parse_sink_config(R"({"enabled":true,"target":{"url":"u"},"auth":{}})");
    EXPECT_EQ(missing.reason(), "missing field `kind`");
}

class SinkSettingsTest : public ::testing::Test {
protected:
    fs::path velor() const { return temp_.path() / "Velor"; }
    fs::path file() const { return velor() / "audit-sink.json"; }
    bool has_secret() { return store_->get("audit-sink").value().has_value(); }
    // A null config removes the sink. A nullopt secret asks for no new secret.
    Result<SinkStatus> set(const SinkConfig* config, std::optional<std::string> secret) {
        return set_sink_settings(sink_, config, secret);
    }

    test::TempFolder temp_;
    std::shared_ptr<platform::MemorySecretStore> store_ =
        std::make_shared<platform::MemorySecretStore>();
    AuditSink sink_{velor(), velor() / "audit", platform::SecretEntry(store_, "audit-sink")};
};

// With no settings, every status field is null or zero, and removing a sink that does not exist
// still succeeds.
TEST_F(SinkSettingsTest, NothingConfigured) {
    auto status = read_sink_status(sink_);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(sink_status_json(*status),
              R"({"config":null,"hasSecret":false,"lastOk":null,"lastError":null,"shipped":0})");
    auto removed = set(nullptr, std::nullopt);
    ASSERT_TRUE(removed.ok());
    EXPECT_FALSE(removed->config);
}

TEST_F(SinkSettingsTest, SavesThePrettyFileAndKeepsTheSecretOut) {
    auto config =
        loki("https://loki.example.com", {{"env", "prod"}, {"app_x", "y"}}, BasicAuth{"shipper"});
    auto saved = set(&config, "hunter2");
    ASSERT_TRUE(saved.ok()) << saved.error().message();
    // Two-space indents, labels in sorted key order and no trailing line feed. The secret appears
    // only in the store and never in the file.
    EXPECT_EQ(read_text(file()), "{\n"
                                 "  \"enabled\": true,\n"
                                 "  \"target\": {\n"
                                 "    \"kind\": \"loki\",\n"
                                 "    \"url\": \"https://loki.example.com\",\n"
                                 "    \"labels\": {\n"
                                 "      \"app_x\": \"y\",\n"
                                 "      \"env\": \"prod\"\n"
                                 "    }\n"
                                 "  },\n"
                                 "  \"auth\": {\n"
                                 "    \"kind\": \"basic\",\n"
                                 "    \"username\": \"shipper\"\n"
                                 "  }\n"
                                 "}");
    EXPECT_EQ(store_->get("audit-sink").value(), "hunter2");
    EXPECT_EQ(
        sink_status_json(*saved),
        R"({"config":{"enabled":true,"target":{"kind":"loki","url":"https://loki.example.com","labels":{"app_x":"y","env":"prod"}},"auth":{"kind":"basic","username":"shipper"}},"hasSecret":true,"lastOk":null,"lastError":null,"shipped":0})");
    // No .tmp file is left beside the settings file once the save is done.
    EXPECT_FALSE(fs::exists(velor() / "audit-sink.json.tmp"));

    auto empty_labels = elastic("https://e", "audit");
    ASSERT_TRUE(set(&empty_labels, std::nullopt).ok());
    EXPECT_NE(read_text(file()).find("\"index\": \"audit\""), std::string::npos);
}

TEST_F(SinkSettingsTest, SecretSurvivesOnlyOnTheSameOrigin) {
    auto first = elastic("https://es.example.com/", "a", ApiKeyAuth{});
    ASSERT_TRUE(set(&first, "key-1").ok());

    // Another path on the same scheme, host and port (443 written out) keeps it.
    auto same = elastic("https://es.example.com:443/other", "a", ApiKeyAuth{});
    // The origin is the same, and the path does not count, so the secret is kept.
    ASSERT_TRUE(set(&same, std::nullopt).ok());
    EXPECT_TRUE(has_secret());
    // An empty string counts as no new secret, so key-1 stays.
    ASSERT_TRUE(set(&same, "").ok()); // an empty text is no new secret
    EXPECT_EQ(store_->get("audit-sink").value(), "key-1");

    // Another host without a new secret drops it.
    auto moved = elastic("https://elsewhere.example.com", "a", ApiKeyAuth{});
    auto status = set(&moved, std::nullopt);
    ASSERT_TRUE(status.ok());
    // A different host without a new secret drops the old secret.
    EXPECT_FALSE(status->has_secret);

    // Another host with a new secret stores that one.
    ASSERT_TRUE(set(&first, "key-2").ok());
    EXPECT_EQ(store_->get("audit-sink").value(), "key-2");

    // Switching to no auth deletes the secret, then stores a passed one.
    auto open = elastic("https://es.example.com", "a");
    // Switching to no auth deletes the secret, yet a secret passed together with no auth is still
    // stored.
    ASSERT_TRUE(set(&open, std::nullopt).ok());
    EXPECT_FALSE(has_secret());
    ASSERT_TRUE(set(&open, "key-3").ok());
    EXPECT_EQ(store_->get("audit-sink").value(), "key-3");

    // Removing the sink deletes file and secret; the status stays.
    sink_.record_delivery("2025-01-01T00:00:00Z", 4);
    auto removed = set(nullptr, std::nullopt);
    ASSERT_TRUE(removed.ok());
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_FALSE(has_secret());
    EXPECT_EQ(removed->run.shipped, 4u);
    EXPECT_EQ(removed->run.last_ok, "2025-01-01T00:00:00Z");
}

// A rule violation fails before any write, so both the file and the secret keep their earlier
// values.
TEST_F(SinkSettingsTest, RuleViolationChangesNothing) {
    auto good = elastic("https://e", "a", ApiKeyAuth{});
    ASSERT_TRUE(set(&good, "k").ok());
    auto before = read_text(file());
    auto bad = elastic("http://e", "a", ApiKeyAuth{});
    auto status = set(&bad, "other");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "A password or key is only sent over https://.");
    EXPECT_EQ(read_text(file()), before);
    EXPECT_EQ(store_->get("audit-sink").value(), "k");
}

// A file that cannot be parsed blocks both reading the status and removing the sink with
// invalid_input, and the file is left in place.
TEST_F(SinkSettingsTest, DamagedFileBlocksEveryCommand) {
    fs::create_directories(velor());
    write_text(file(), "{\"enabled\": tru");
    for (auto status : {read_sink_status(sink_), set(nullptr, std::nullopt)}) {
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().code(), ErrorCode::invalid_input);
        EXPECT_EQ(status.error().message(), "audit-sink.json is not valid.");
        EXPECT_TRUE(status.error().detail().has_value());
    }
    EXPECT_TRUE(fs::exists(file())); // the user repairs or deletes it by hand
}

// Saving settings clears the recorded error and changes what the wake receiver sees, which starts
// a shipper pass at once.
TEST_F(SinkSettingsTest, SettingClearsTheLastErrorAndWakesTheShipper) {
    sink_.record_failure("The audit sink could not be reached.");
    auto config = loki("http://l");
    EXPECT_FALSE(sink_.wake_receiver().has_changed());
    auto status = set(&config, std::nullopt);
    ASSERT_TRUE(status.ok());
    EXPECT_FALSE(status->run.last_error);
    EXPECT_TRUE(sink_.wake_receiver().has_changed());
}

// The store's failure comes back with the keyring code, and the store keeps failing, so reading
// the status fails as well.
TEST_F(SinkSettingsTest, KeyringFailuresPassThrough) {
    auto config = loki("https://l", {}, ApiKeyAuth{});
    store_->fail_with("no keyring here");
    auto status = set(&config, "k");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code(), ErrorCode::keyring);
    EXPECT_FALSE(read_sink_status(sink_).ok());
}

// With a file where the Velor folder should be, saving fails with the io code and the settings
// message.
TEST_F(SinkSettingsTest, UnwritableFolderIsASettingsError) {
    write_text(temp_.path() / "Velor", "a file where the folder should be");
    auto config = loki("http://l");
    auto status = set(&config, std::nullopt);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code(), ErrorCode::io);
    EXPECT_EQ(status.error().message(), "The audit sink settings could not be saved or read.");
}

} // namespace
} // namespace velor::audit
