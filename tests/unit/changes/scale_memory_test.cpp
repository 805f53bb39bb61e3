// scale-memory.json: its strict reader and its writer, the read-change-write operations, and the
// removal of a cluster clearing its counts through the set-up's forget steps.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/files.hpp"

#include "kube/scale_memory.hpp"
#include "support/app/replies.hpp"
#include "support/app/test_shell.hpp"
#include "unit/changes/changes_fixture.hpp"

namespace velor::kube {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Reads up to 1 << 24 bytes (16 MiB). Any read failure, such as a missing file, gives empty text,
// so tests can compare contents without checking for errors first.
std::string read_text(const fs::path& path) {
    return common::read_file(path, 1 << 24).value_or("");
}

class ScaleMemoryFileTest : public ::testing::Test {
protected:
    // The folder name joins the process id and the test name, so separate processes and tests get
    // separate files. Leftovers from an earlier run are removed first.
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("velor-scale-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        // The file sits one folder below folder_, so a test can check whether that intermediate
        // Velor folder was created.
        path_ = folder_ / "Velor" / "scale-memory.json";
    }
    void TearDown() override { fs::remove_all(folder_); }
    // Creates the parent folders and writes the text byte for byte, for planting damaged or
    // hand-made files.
    void write(const std::string& text) {
        fs::create_directories(path_.parent_path());
        std::ofstream(path_, std::ios::binary) << text;
    }

    fs::path folder_;
    fs::path path_;
};

// Builds the apps/deployments entry named web; only the namespace and the replica count vary
// between calls.
RememberedScale web(std::optional<std::string> ns, std::int32_t replicas) {
    return {"apps", "deployments", std::move(ns), "web", replicas};
}

TEST_F(ScaleMemoryFileTest, NoFileListsNothingAndTheFirstCountCreatesFolderAndFile) {
    ScaleMemory memory(path_);
    auto listed = cluster_scales(memory, "c1");
    ASSERT_TRUE(listed.ok());
    EXPECT_TRUE(listed->empty());
    // Listing a cluster when no file exists succeeds with nothing, and creates neither the file
    // nor its folder.
    EXPECT_FALSE(fs::exists(path_.parent_path()));

    ASSERT_TRUE(remember_scale(memory, "c1", web("default", 3)).ok());
    // The first remember writes the whole file, pretty-printed with two-space indents and no
    // trailing newline.
    EXPECT_EQ(read_text(path_), R"({
  "clusters": {
    "c1": [
      {
        "group": "apps",
        "plural": "deployments",
        "namespace": "default",
        "name": "web",
        "replicas": 3
      }
    ]
  }
})");
    // No .tmp file is left beside the file after the write.
    EXPECT_FALSE(fs::exists(fs::path(path_.string() + ".tmp")));
}

TEST_F(ScaleMemoryFileTest, RememberingAgainReplacesAndMovesToTheEnd) {
    ScaleMemory memory(path_);
    ASSERT_TRUE(remember_scale(memory, "c1", web("default", 3)).ok());
    RememberedScale api{"apps", "statefulsets", std::string("default"), "api", 2};
    ASSERT_TRUE(remember_scale(memory, "c1", api).ok());
    // Same group, plural, namespace and name as the first entry, so the count 3 is replaced by 5
    // and the entry moves behind api.
    ASSERT_TRUE(remember_scale(memory, "c1", web("default", 5)).ok());
    // Without a namespace it is another object.
    ASSERT_TRUE(remember_scale(memory, "c1", web(std::nullopt, 1)).ok());
    auto listed = cluster_scales(memory, "c1");
    ASSERT_TRUE(listed.ok());
    // Order follows the last remember: api, then web in default, then web with no namespace.
    EXPECT_EQ(*listed,
              (std::vector<RememberedScale>{api, web("default", 5), web(std::nullopt, 1)}));
    // The compact form keeps the file's field order and writes a missing namespace as null.
    EXPECT_EQ(
        write_remembered_scales(*listed),
        R"([{"group":"apps","plural":"statefulsets","namespace":"default","name":"api","replicas":2},)"
        R"({"group":"apps","plural":"deployments","namespace":"default","name":"web","replicas":5},)"
        R"({"group":"apps","plural":"deployments","namespace":null,"name":"web","replicas":1}])");
}

TEST_F(ScaleMemoryFileTest,
       ForgettingTheLastEntryDropsTheClusterAndForgettingNothingWritesNothing) {
    ScaleMemory memory(path_);
    ASSERT_TRUE(remember_scale(memory, "c1", web("default", 3)).ok());
    ASSERT_TRUE(remember_scale(memory, "c2", web("default", 4)).ok());
    // Updating c1's only entry with zero replicas empties c1, and the c1 key itself leaves the
    // file while c2 stays.
    ASSERT_TRUE(update_scale_memory(memory, "c1", web("default", 0), std::nullopt).ok());
    auto text = read_text(path_);
    EXPECT_EQ(text.find("\"c1\""), std::string::npos);
    EXPECT_NE(text.find("\"c2\""), std::string::npos);

    auto before = fs::last_write_time(path_);
    // The write time is moved back an hour, so any rewrite by the next two calls would show up as
    // a changed time.
    fs::last_write_time(path_, before - std::chrono::hours(1));
    // Neither call finds anything to remove: c1 is already gone and c-none never existed.
    ASSERT_TRUE(update_scale_memory(memory, "c1", web("other", 0), std::nullopt).ok());
    ASSERT_TRUE(forget_cluster_scales(memory, "c-none").ok());
    EXPECT_EQ(fs::last_write_time(path_), before - std::chrono::hours(1)) << "nothing rewritten";

    ASSERT_TRUE(forget_cluster_scales(memory, "c2").ok());
    // With the last cluster forgotten, the file keeps an empty clusters object rather than being
    // deleted.
    EXPECT_EQ(read_text(path_), "{\n  \"clusters\": {}\n}");
}

TEST_F(ScaleMemoryFileTest, ReaderAcceptsArraysAndExtraKeys) {
    // An entry may be an array in the order group, plural, namespace, name, replicas. Unknown
    // top-level keys such as extra are ignored.
    auto read = read_scale_memory_text(
        R"({"clusters": {"b": [["apps", "replicasets", null, "r", 2]], "a": []}, "extra": 1})");
    ASSERT_TRUE(read.ok()) << read.reason();
    EXPECT_EQ(read->clusters.at("b"),
              (std::vector<RememberedScale>{{"apps", "replicasets", std::nullopt, "r", 2}}));
    // A top-level array holding a map of clusters is read as well. A missing namespace reads as
    // none, and the entry's unknown key other is ignored.
    auto as_array = read_scale_memory_text(R"([{"c": [{"group": "apps", "plural": "deployments",
        "name": "w", "replicas": 1, "other": true}]}])");
    ASSERT_TRUE(as_array.ok()) << as_array.reason();
    EXPECT_EQ(as_array->clusters.at("c")[0], (RememberedScale{"apps", "deployments", {}, "w", 1}));
    EXPECT_TRUE(read_scale_memory_text(R"({"clusters": {}})").ok());
}

TEST_F(ScaleMemoryFileTest, DamagedFilesBlockEveryOperationAndAreNeverOverwritten) {
    // Each text breaks one rule: no clusters key, a count one past the largest 32-bit signed
    // value, a count written as a float, a missing count, a duplicated key, text after the JSON, a
    // non-string group, and text that is not JSON at all.
    const std::vector<std::string> damaged = {
        "{}",
        R"({"clusters": {"c": [{"group": "apps", "plural": "deployments", "name": "w",
            "replicas": 2147483648}]}})",
        R"({"clusters": {"c": [{"group": "apps", "plural": "deployments", "name": "w",
            "replicas": 1.0}]}})",
        R"({"clusters": {"c": [{"group": "apps", "plural": "deployments", "name": "w"}]}})",
        R"({"clusters": {}, "clusters": {}})",
        R"({"clusters": {}} trailing)",
        R"({"clusters": {"c": [{"group": 1, "plural": "p", "name": "w", "replicas": 1}]}})",
        "not json",
    };
    for (const auto& text : damaged) {
        write(text);
        ScaleMemory memory(path_);
        // All four operations are tried on each damaged file, including remember and forget, which
        // would otherwise write the file.
        std::vector<Status> outcomes = {
            remember_scale(memory, "c", web("default", 3)),
            update_scale_memory(memory, "c", web("default", 0), std::nullopt),
            forget_cluster_scales(memory, "c"),
        };
        auto listed = cluster_scales(memory, "c");
        ASSERT_FALSE(listed.ok()) << text;
        outcomes.push_back(Status(listed.error()));
        for (const auto& outcome : outcomes) {
            ASSERT_FALSE(outcome.ok()) << text;
            EXPECT_EQ(outcome.error().code(), ErrorCode::io);
            EXPECT_EQ(outcome.error().message(), "The remembered replicas file is damaged.");
            EXPECT_EQ(outcome.error().hint(),
                      "Remove scale-memory.json; only the remembered replica counts are lost.");
            // The detail starts with the file's path followed by a colon and a space.
            EXPECT_EQ(outcome.error().detail()->rfind(path_.string() + ": ", 0), 0u)
                << *outcome.error().detail();
        }
        // None of the failed operations changed the damaged text.
        EXPECT_EQ(read_text(path_), text);
    }
}

TEST_F(ScaleMemoryFileTest, TextThatIsNotUtf8IsAFileError) {
    // The byte 0xFF cannot occur in UTF-8, so loading fails with the general file error, not the
    // damaged-file message.
    write("{\"clusters\": {\"\xFF\": []}}");
    auto loaded = load_scale_memory(path_);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().code(), ErrorCode::io);
    EXPECT_EQ(loaded.error().message(), "A file could not be read or written.");
}

TEST_F(ScaleMemoryFileTest, ConcurrentRemembersAllLand) {
    ScaleMemory memory(path_);
    std::vector<std::thread> threads;
    // Eight threads remember eight different names on one ScaleMemory. All eight must be listed
    // afterwards, so no thread's read-change-write may drop another's.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&memory, i] {
            RememberedScale entry{"apps", "deployments", std::string("ns"), "w" + std::to_string(i),
                                  i + 1};
            EXPECT_TRUE(remember_scale(memory, "c", entry).ok());
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(cluster_scales(memory, "c")->size(), 8u);
}

// Through the set-up: removing a cluster clears only its counts; a damaged file does not stop
// the removal and is left as it was.
class RemovalForgetsCounts : public testing::ChangeCommands {};

TEST_F(RemovalForgetsCounts, RemovingAClusterClearsItsCountsOnly) {
    // The app's own ScaleMemory is used, so clusters_remove acts on the same file the test fills.
    auto& memory = *harness_.app().state<ScaleMemory>();
    ASSERT_TRUE(remember_scale(memory, id_, web("default", 3)).ok());
    ASSERT_TRUE(remember_scale(memory, "other-cluster", web("default", 4)).ok());
    // Removing id_ must clear only its counts; other-cluster's entry stays in the file.
    ok("clusters_remove", {{"id", id_}});
    auto text = read_text(memory.file());
    EXPECT_EQ(text.find(id_), std::string::npos);
    EXPECT_NE(text.find("other-cluster"), std::string::npos);
}

TEST_F(RemovalForgetsCounts, ADamagedFileDoesNotStopTheRemoval) {
    auto& memory = *harness_.app().state<ScaleMemory>();
    fs::create_directories(memory.file().parent_path());
    // A file without a clusters key counts as damaged.
    std::ofstream(memory.file()) << "{}";
    ok("clusters_remove", {{"id", id_}});
    // The removal still succeeds and leaves the cluster list empty.
    EXPECT_EQ(ok("clusters_list", Json::object()), Json::array());
    // The damaged file is left exactly as it was, so a later listing still reports it as damaged.
    EXPECT_EQ(read_text(memory.file()), "{}");
    auto refused = failed("scale_memory_list", {{"id", id_}});
    EXPECT_EQ(refused["message"], "The remembered replicas file is damaged.");
}

} // namespace
} // namespace velor::kube
