// Cluster records and clusters.json: reading, the damaged and newer files, display order and
// renumbering, the lookup.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "clusters/registry.hpp"
#include "common/json_read.hpp"

namespace velor::clusters {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Builds one complete record whose name equals its id. extra is added before the closing brace, so
// a test can add or repeat fields. For example, R"(,"order":1)" gives the record two order fields.
std::string record_text(const std::string& id, std::uint32_t order, const std::string& extra = "") {
    return R"({"id":")" + id + R"(","name":")" + id +
           R"(","environment":"test","confirmChanges":false,"readOnly":false,)"
           R"("kubeconfigFile":"f.yaml","context":"c","server":"https://s","order":)" +
           std::to_string(order) + extra + "}";
}

// Each test gets its own folder. clusters.json does not exist until write_file or a save creates
// it.
class RegistryFixture : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("velor-registry-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        registry_ = std::make_unique<ClusterRegistry>(root_ / "Velor" / "clusters.json");
    }
    void TearDown() override { fs::remove_all(root_); }

    void write_file(const std::string& text) {
        // Nothing else creates the Velor folder before a raw file is written.
        fs::create_directories(registry_->file().parent_path());
        // Binary mode writes bytes such as \xff exactly as given.
        std::ofstream(registry_->file(), std::ios::binary) << text;
    }
    std::string file_text() {
        // The raw bytes are read so that tests can compare the exact layout, including whether a
        // newline ends the file.
        std::ifstream in(registry_->file(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path root_;
    std::unique_ptr<ClusterRegistry> registry_;
};

// A missing file is read as an empty list, and reading it does not create the file.
TEST_F(RegistryFixture, MissingFileIsTheEmptyListAndIsNotCreated) {
    auto list = list_clusters(*registry_);
    ASSERT_TRUE(list.ok());
    EXPECT_TRUE(list->empty());
    EXPECT_FALSE(fs::exists(registry_->file()));
    // Looking up an id that is not there gives not_found, with the id as the detail.
    auto missing = get_cluster(*registry_, "abc");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code(), ErrorCode::not_found);
    EXPECT_EQ(missing.error().message(), "This cluster no longer exists.");
    EXPECT_EQ(missing.error().detail(), "abc");
}

TEST_F(RegistryFixture, RefusedFilesAndTheirErrors) {
    struct Case {
        std::string text;
        std::string message; // empty: loads
        std::string detail_part = "";
    };
    const std::string damaged = "The cluster list file is damaged.";
    const std::string newer = "The cluster list was written by a newer Velor version.";
    // Version 0 and unknown top-level keys load. Version 2 with broken JSON reports damaged, not
    // newer, so the text is parsed before the version is checked. The float 1.0 is refused. A
    // trailing 0xff byte gives the general read message, not the damaged one.
    const Case cases[] = {
        {R"({"version":0,"clusters":[]})", ""},
        {R"({"version":1,"clusters":[],"other":true})", ""},
        {R"({"version":2,"clusters":[]})", newer},
        {R"({"version":2,"clusters":[})", damaged},
        {R"({"clusters":[]})", damaged, "missing field `version`"},
        {R"({"version":1})", damaged, "missing field `clusters`"},
        {R"({"version":1,"clusters":[]} x)", damaged, "trailing characters"},
        {R"({"version":1,"version":1,"clusters":[]})", damaged, "duplicate field `version`"},
        {R"({"version":1.0,"clusters":[]})", damaged},
        {R"({"version":1,"clusters":[)" + record_text("a", 0, R"(,"order":1)") + "]}", damaged,
         "duplicate field `order`"},
        {R"({"version":1,"clusters":[{"id":"a"}]})", damaged, "missing field `name`"},
        {"{\"version\":1,\"clusters\":[]}\xff", "A file could not be read or written."},
    };
    for (const auto& c : cases) {
        write_file(c.text);
        auto list = list_clusters(*registry_);
        if (c.message.empty()) {
            EXPECT_TRUE(list.ok()) << c.text;
            continue;
        }
        ASSERT_FALSE(list.ok()) << c.text;
        // Every refusal uses ErrorCode::io, including the newer-version one.
        EXPECT_EQ(list.error().code(), ErrorCode::io) << c.text;
        EXPECT_EQ(list.error().message(), c.message) << c.text;
        if (c.message == damaged) {
            EXPECT_EQ(list.error().hint(),
                      "Fix or remove clusters.json; the kubeconfig files are not affected.");
            // The detail is the file path, then ": ", then the parser's reason.
            EXPECT_TRUE(list.error().detail()->starts_with(registry_->file().string() + ": "));
            EXPECT_NE(list.error().detail()->find(c.detail_part), std::string::npos)
                << *list.error().detail();
        }
    }
}

TEST_F(RegistryFixture, RecordShapes) {
    // Replaces the first occurrence of from in a valid record, so each case changes one field.
    auto with = [](const std::string& from, const std::string& to) {
        auto text = record_text("a", 0);
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Environment names are case-sensitive, so "vyn" reads but "Prod" does not. An order of
    // 4294967296 is too large for the uint32 field, and -1 is refused too. A missing order or
    // confirmChanges, or a readOnly given as a string, is refused.
    const std::pair<std::string, bool> cases[] = {
        {record_text("a", 0), true},
        {record_text("a", 0, R"(,"color":null,"group":"team")"), true},
        {with(R"("environment":"test")", R"("environment":"vyn")"), true},
        {with(R"("environment":"test")", R"("environment":"Prod")"), false},
        {with(R"("order":0)", R"("order":4294967296)"), false},
        {with(R"("order":0)", R"("order":-1)"), false},
        {with(R"(,"order":0)", ""), false},
        {with(R"("confirmChanges":false,)", ""), false},
        {with(R"("readOnly":false)", R"("readOnly":"no")"), false},
    };
    for (const auto& [text, reads] : cases)
        EXPECT_EQ(read_cluster_record(Json::parse(text)).ok(), reads) << text;
    // The reason gives the bad value and the four accepted names.
    EXPECT_EQ(
        read_cluster_record(Json::parse(with(R"("environment":"test")", R"("environment":"Prod")")))
            .reason(),
        "unknown variant `Prod`, expected one of `prod`, `preprod`, `test`, `vyn`");
}

// Orders 5, 1, 3 and 1 sort to one-a, one-b, three, five. The two records with order 1 keep their
// order in the file.
TEST_F(RegistryFixture, SortsStablyByOrderAndRenumbersOnSave) {
    write_file(R"({"version":1,"clusters":[)" + record_text("five", 5) + "," +
               record_text("one-a", 1, R"(,"extra":"dropped")") + "," + record_text("three", 3) +
               "," + record_text("one-b", 1) + "]}");
    auto list = list_clusters(*registry_);
    ASSERT_TRUE(list.ok());
    std::vector<std::string> ids;
    for (const auto& record : *list)
        ids.push_back(record.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"one-a", "one-b", "three", "five"}));
    EXPECT_FALSE(list->front().color.has_value());
    // The save renumbers the list in place and in the file: five's order goes from 5 to 3.
    ASSERT_TRUE(save_cluster_list(*registry_, *list).ok());
    EXPECT_EQ((*list)[3].order, 3u);
    auto saved = Json::parse(file_text());
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(saved["clusters"][i]["order"], i);
    // The unknown key "extra" is not kept, and a missing colour is written as null.
    EXPECT_FALSE(saved["clusters"][0].contains("extra"));
    EXPECT_TRUE(saved["clusters"][0]["color"].is_null());
    EXPECT_FALSE(fs::exists(registry_->file().string() + ".tmp"));
}

// Unset defaultNamespace and argocdUrl are written as null. Order 9 is written as 0 because a save
// numbers records by position. "Team é" is written without escaping.
TEST_F(RegistryFixture, WritesThePrettyLayoutWithKeysInOrder) {
    ClusterRecord record;
    record.id = "0a";
    record.name = "Prod EU";
    record.environment = Environment::prod;
    record.color = "#1A2b3c";
    record.confirm_changes = true;
    record.kubeconfig_file = "f.yaml";
    record.context = "ctx";
    record.server = "https://api";
    record.order = 9;
    record.group = "Team é";
    std::vector<ClusterRecord> list{record};
    ASSERT_TRUE(save_cluster_list(*registry_, list).ok()); // creates the Velor folder
    EXPECT_EQ(file_text(), R"({
  "version": 1,
  "clusters": [
    {
      "id": "0a",
      "name": "Prod EU",
      "environment": "prod",
      "color": "#1A2b3c",
      "defaultNamespace": null,
      "confirmChanges": true,
      "readOnly": false,
      "kubeconfigFile": "f.yaml",
      "context": "ctx",
      "server": "https://api",
      "order": 0,
      "argocdUrl": null,
      "group": "Team é"
    }
  ]
})");
    // The compact form uses the same key order as the file, with no spaces.
    EXPECT_EQ(write_cluster_record(list[0]),
              R"({"id":"0a","name":"Prod EU","environment":"prod","color":"#1A2b3c",)"
              R"("defaultNamespace":null,"confirmChanges":true,"readOnly":false,)"
              R"("kubeconfigFile":"f.yaml","context":"ctx","server":"https://api","order":0,)"
              R"("argocdUrl":null,"group":"Team é"})");
    // An empty list still writes the version and an empty array, with no newline at the end.
    std::vector<ClusterRecord> empty;
    ASSERT_TRUE(save_cluster_list(*registry_, empty).ok());
    EXPECT_EQ(file_text(), "{\n  \"version\": 1,\n  \"clusters\": []\n}");
}

// Ids are matched exactly, so "ABC" does not find "abc".
TEST_F(RegistryFixture, LookupIsByExactId) {
    write_file(R"({"version":1,"clusters":[)" + record_text("abc", 0) + "]}");
    EXPECT_TRUE(get_cluster(*registry_, "abc").ok());
    EXPECT_FALSE(get_cluster(*registry_, "ABC").ok());
}

} // namespace
} // namespace velor::clusters
