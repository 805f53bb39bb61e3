// stores.json through the settings commands of the program's dispatcher: reading a cluster's
// settings, saving (normalised, checked, ordered), removing, the cluster limit, and damaged files.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "logstore/settings.hpp"
#include "support/app/replies.hpp"
#include "support/app/test_shell.hpp"

namespace velor::logstore {
namespace {

using Json = nlohmann::json;

// Reply for a cluster that has no stored record: no logs store, no metrics store and an empty
// found map.
constexpr std::string_view empty_reply = R"({"logs":null,"metrics":null,"found":{}})";

// Record holding only a Loki logs store at url, in the shape the save command takes as its stores
// argument.
Json loki(std::string url) {
    return {{"logs", {{"kind", "loki"}, {"url", std::move(url)}}}};
}

class StoreSettingsCommands : public ::testing::Test {
protected:
    // stores.json sits in the harness's roaming folder, so each fixture reads and writes its own
    // copy.
    std::filesystem::path file() const { return harness_.folders().velor_roaming() / "stores.json"; }
    // Returns the whole file as text; a file that does not exist reads as an empty string.
    std::string file_text() const {
        std::ifstream in(file());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The parent folder is created first so a file can be planted before any command has run.
    void write_file(std::string_view text) {
        std::filesystem::create_directories(file().parent_path());
        std::ofstream(file()) << text;
    }
    CallResult save(const std::string& id, Json stores) {
        return harness_.call("logstore_settings_save", Json{{"id", id}, {"stores", std::move(stores)}});
    }
    // Expects the read to resolve, so each caller gets the reply text directly.
    std::string settings(const std::string& id) {
        auto result = harness_.call("logstore_settings", Json{{"id", id}});
        EXPECT_EQ(result.kind, CallResult::Kind::resolved) << result.text;
        return result.text;
    }

    test::CommandHarness harness_;
};

// Reading leaves no file behind. The first save writes an empty clusters map, indented by two
// spaces and with no final newline.
TEST_F(StoreSettingsCommands, NoFileReadsAsEmptyAndAnEmptySaveCreatesIt) {
    EXPECT_EQ(settings("c1"), empty_reply);
    EXPECT_FALSE(std::filesystem::exists(file()));
    auto saved = save("c1", Json::object());
    EXPECT_EQ(saved.text, empty_reply);
    EXPECT_EQ(file_text(), "{\n  \"clusters\": {}\n}");
}

TEST_F(StoreSettingsCommands, SavedNormalisedInOrderAndRemovedAgain) {
    auto saved = test::resolved_reply(save("b", loki(" HTTPS://Loki.Example/// ")));
    EXPECT_EQ(saved["logs"]["url"], "https://loki.example");
    test::resolved_reply(save("a", {{"found", {{"z/loki", Json::object()}, {"m/es", {{"index", "logs-*"}}}}}}));
    auto text = file_text();
    EXPECT_LT(text.find("\"a\""), text.find("\"b\""));
    EXPECT_LT(text.find("\"m/es\""), text.find("\"z/loki\""));
    EXPECT_NE(text.find("\"url\": \"https://loki.example\""), std::string::npos);
    EXPECT_EQ(Json::parse(settings("b"))["logs"]["url"], "https://loki.example");
    test::resolved_reply(save("b", Json::object()));
    EXPECT_EQ(settings("b"), empty_reply);
    EXPECT_EQ(file_text().find("\"b\""), std::string::npos);
}

// Each refused record fails with invalid_input: a plain-http URL, a tenant holding CR LF, and a
// key containing a space. None of them touches the file.
TEST_F(StoreSettingsCommands, RefusedRecordsLeaveTheFileAlone) {
    test::resolved_reply(save("c1", loki("https://loki.example")));
    auto before = file_text();
    const Json refused[] = {
        loki("http://loki.example"),
        {{"found", {{"ns/svc", {{"tenant", "a\r\nX-Evil: 1"}}}}}},
        {{"found", {{"ns/svc", {{"auth", {{"kind", "bearer"}, {"namespace", "ns"}, {"name", "s"}, {"key", "bad key"}}}}}}}},
    };
    for (const auto& stores : refused) {
        auto error = test::failed_reply(save("c1", stores));
        EXPECT_EQ(error["code"], "invalid_input") << stores.dump();
    }
    EXPECT_EQ(file_text(), before);
    // An unreadable argument is the dispatcher's argument error, not an AppError.
    auto bad = save("c1", {{"logs", {{"kind", "Loki"}, {"url", "https://a"}}}});
    EXPECT_NE(bad.kind, CallResult::Kind::resolved);
    EXPECT_NE(bad.text.find("invalid args `stores` for command `logstore_settings_save`"), std::string::npos) << bad.text;
    EXPECT_EQ(file_text(), before);
}

// Each damaged text overwrites the previous one, so only the trailing-text file is left when the
// save moves it aside to stores.json.damaged.
TEST_F(StoreSettingsCommands, DamagedFilesReadAsEmptyAndAreMovedAsideBeforeASave) {
    // A kind with a capital letter, a duplicated member and text after the JSON each make the file
    // unreadable.
    const std::string damaged[] = {
        R"({"clusters":{"c1":{"logs":{"kind":"Loki","url":"https://a"}}}})",
        R"({"clusters":{"c1":{"logs":null,"logs":null}}})",
        R"({"clusters":{}} trailing)",
    };
    for (const auto& text : damaged) {
        write_file(text);
        EXPECT_EQ(settings("c1"), empty_reply) << text;
    }
    test::resolved_reply(save("c2", loki("https://loki.example")));
    std::ifstream aside(file().string() + ".damaged");
    std::stringstream kept;
    kept << aside.rdbuf();
    EXPECT_EQ(kept.str(), damaged[2]);
    EXPECT_NE(file_text().find("\"c2\""), std::string::npos);
}

// Members the reader does not know are ignored when reading and are not written back, while the
// known clusters survive the rewrite.
TEST_F(StoreSettingsCommands, ExtraMembersAreReadAndDroppedOnTheNextSave) {
    write_file(R"({"version":3,"clusters":{"c1":{"x":1,"logs":{"kind":"loki","url":"https://a","y":2}}}})");
    EXPECT_EQ(Json::parse(settings("c1"))["logs"]["url"], "https://a");
    test::resolved_reply(save("c2", Json::object()));
    EXPECT_EQ(file_text().find("version"), std::string::npos);
    EXPECT_NE(file_text().find("\"c1\""), std::string::npos);
}

// With 500 clusters stored, a new cluster is refused, an existing one can still change, and an
// empty save of an unknown cluster resolves.
TEST_F(StoreSettingsCommands, AtMostFiveHundredClusters) {
    StoresFile full;
    for (int i = 0; i < 500; ++i)
        full.clusters["c" + std::to_string(i)] = *read_cluster_stores_json(loki("https://a"));
    write_file(write_stores_file(full));
    auto error = test::failed_reply(save("new", loki("https://b")));
    EXPECT_EQ(error["message"], "Too many clusters with store settings.");
    test::resolved_reply(save("c7", loki("https://b")));
    test::resolved_reply(save("new", Json::object()));
}

} // namespace
} // namespace velor::logstore
