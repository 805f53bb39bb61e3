// The scan over a fake home folder and synced places in a temporary folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kubeconfig/inspect.hpp"
#include "kubeconfig/scan.hpp"

namespace velor::kubeconfig {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

std::string kubeconfig_with(const std::vector<std::string>& servers) {
    std::string clusters, contexts;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        auto n = std::to_string(i);
        clusters += "- name: c" + n + "\n  cluster:\n    server: " + servers[i] + "\n";
        contexts += "- name: x" + n + "\n  context:\n    cluster: c" + n + "\n    user: u\n";
    }
    return "clusters:\n" + clusters + "users:\n- name: u\n  user:\n    token: t\ncontexts:\n" +
           contexts;
}

const std::string valid = kubeconfig_with({"https://one.example.com"});

class ScanFixture : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("velor-scan-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        kube_ = root_ / "home" / ".kube";
        fs::create_directories(kube_);
    }
    void TearDown() override { fs::remove_all(root_); }

    void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    std::vector<std::string> names(const std::vector<ScanEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& entry : entries)
            out.push_back(entry.location + ":" + entry.file_name);
        return out;
    }

    fs::path root_;
    fs::path kube_;
};

TEST_F(ScanFixture, ListsOnlyKubeconfigsThatPassEveryRule) {
    write(kube_ / "config",
          kubeconfig_with({"https://registered.example.com", "https://new.example.com"}));
    write(kube_ / "config2", valid);
    write(kube_ / "Zeta", valid);
    write(kube_ / "alpha", valid);
    write(kube_ / "config.BAK", valid);
    for (auto skipped : {".config", "config.lock", "config.log", "config.bak", "config.tmp"})
        write(kube_ / skipped, valid);
    write(kube_ / "empty", "");
    write(kube_ / "all-invalid", "contexts:\n- name: a\n  context:\n    cluster: none\n");
    write(kube_ / "not-yaml", "clusters: [\n");
    write(kube_ / "latin1", valid + "# caf\xe9\n");
    std::string oversized = valid + "#";
    oversized.resize(kubeconfig_max_bytes + 1, 'x');
    write(kube_ / "oversized", oversized);
    std::string exact = valid + "#";
    exact.resize(kubeconfig_max_bytes, 'x');
    write(kube_ / "exact", exact);
    write(root_ / "elsewhere" / "target", valid);
    fs::create_symlink(root_ / "elsewhere" / "target", kube_ / "link");
    fs::create_symlink(root_ / "elsewhere", kube_ / "folder-link");
    fs::create_symlink(root_ / "gone", kube_ / "dangling");
    write(kube_ / "cache" / "inner", valid); // sub-folders are not entered

    auto entries = scan_kubeconfig_files(root_ / "home", {}, {"https://registered.example.com"});
    EXPECT_THAT(names(entries),
                ElementsAre("Home:Zeta", "Home:alpha", "Home:config", "Home:config.BAK",
                            "Home:config2", "Home:exact", "Home:link"));
    const auto& config = entries[2];
    EXPECT_EQ(config.path, (kube_ / "config").string());
    EXPECT_EQ(config.context_count, 2u);
    EXPECT_EQ(config.new_contexts, 1u);
    EXPECT_EQ(entries[6].path, (kube_ / "link").string());
}

TEST_F(ScanFixture, SyncedPlacesFollowTheHomeAndReachedTwiceKeepTheFirstLabel) {
    write(kube_ / "config", valid);
    write(root_ / "synced" / "b", valid);
    write(root_ / "synced" / "a", valid);
    write(root_ / "single.yaml", valid);
    std::vector<clusters::SyncedPath> synced = {
        {(root_ / "single.yaml").string(), false},
        {kube_.string(), true}, // the home folder again, same text
        {(root_ / "synced").string(), true},
        {(root_ / "synced").string(), false},     // a folder named as a file
        {(root_ / "single.yaml").string(), true}, // a file named as a folder
        {(root_ / "missing").string(), true},
    };
    auto entries = scan_kubeconfig_files(root_ / "home", synced, {});
    EXPECT_THAT(names(entries),
                ElementsAre("Home:config", "Synced:single.yaml", "Synced:a", "Synced:b"));
}

TEST_F(ScanFixture, NoHomeOrNoKubeFolderGivesNoEntries) {
    fs::remove_all(kube_);
    EXPECT_TRUE(scan_kubeconfig_files(root_ / "home", {}, {}).empty());
    EXPECT_TRUE(scan_kubeconfig_files(std::nullopt, {}, {}).empty());
}

TEST_F(ScanFixture, ModificationTimeInMillisecondsAndZeroBefore1970) {
    write(kube_ / "config", valid);
    write(kube_ / "old", valid);
    timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (kube_ / "config").c_str(), times, 0), 0);
    times[1] = {-1000, 0};
    ASSERT_EQ(::utimensat(AT_FDCWD, (kube_ / "old").c_str(), times, 0), 0);
    auto entries = scan_folder(kube_, home_location);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].modified_ms, 1'700'000'000'123u);
    EXPECT_EQ(entries[1].modified_ms, 0u);
    EXPECT_EQ(scan_entries_json({entries[0]}),
              R"([{"path":")" + (kube_ / "config").string() +
                  R"(","location":"Home","fileName":"config","contextCount":1,"newContexts":0,)"
                  R"("modifiedMs":1700000000123}])");
}

} // namespace
} // namespace velor::kubeconfig
