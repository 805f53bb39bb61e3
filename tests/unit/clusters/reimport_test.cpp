// Re-import with its roll-back, and the places an export may write to.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "clusters/export.hpp"
#include "clusters/reimport.hpp"

namespace velor::clusters {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Stored kubeconfig file name of the "target" record. stored() reads this file back, and the first
// test expects the record to keep this name after a re-import.
constexpr std::string_view stored_name = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9-old.yaml";

// Each test starts with a fresh folder, a registry of two records ("first" and "target"), the
// target's stored file holding "old content", and an open import session. That session's pasted
// kubeconfig offers a single context, "new".
class ReimportFixture : public ::testing::Test {
protected:
    // sessions_ is built from references to clock_ and random_. The member declarations put those
    // two first, so they are constructed before sessions_ uses them.
    ReimportFixture() : random_(3), sessions_(clock_, random_) {}
    void SetUp() override {
        // The process id and test name in the folder keep concurrent runs and tests apart.
        // remove_all clears anything an earlier crashed run left there.
        root_ = fs::temp_directory_path() /
                ("velor-reimport-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        registry_ = std::make_unique<ClusterRegistry>(root_ / "Velor" / "clusters.json");
        store_ = std::make_unique<kubeconfig::KubeconfigStore>(root_ / "Velor" / "kubeconfigs");
        std::vector<ClusterRecord> list(2);
        list[0].id = "first";
        list[0].name = "First";
        list[1].id = "target";
        list[1].name = "Target";
        list[1].color = "#abcdef";
        list[1].kubeconfig_file = std::string(stored_name);
        list[1].context = "old";
        list[1].server = "https://old.example.com";
        // A fatal assertion in SetUp makes gtest skip the test body, so no test runs against a
        // half-built registry.
        ASSERT_TRUE(save_cluster_list(*registry_, list).ok());
        ASSERT_TRUE(kubeconfig::write_stored_kubeconfig(*store_, stored_name, "old content").ok());
        // The server URL carries "u:p@" credentials. The tests expect the record's server to lose
        // them while the stored file keeps them.
        auto opened = kubeconfig::open_import_session(
            sessions_, {kubeconfig::ImportSource::Kind::pasted,
                        "clusters: [{name: c1, cluster: {server: 'https://u:p@new.example.com'}}]\n"
                        "users: [{name: u, user: {token: t}}]\n"
                        "contexts: [{name: new, context: {cluster: c1, user: u}}]\n"});
        ASSERT_TRUE(opened.ok()) << opened.error().serialize_compact();
        // Every reimport() and session_open() call in the tests uses this id.
        session_ = Json::parse(*opened)["sessionId"];
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string stored() {
        std::ifstream in(store_->folder() / std::string(stored_name));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Takes the sessions lock for the lookup. A true result means the session still exists:
    // success should have closed it, and a failure should have left it open.
    bool session_open() {
        std::lock_guard lock(sessions_.lock());
        return kubeconfig::find_import_session(sessions_, session_).ok();
    }
    // The defaults re-import "target" with the "new" context. Tests pass other ids or contexts to
    // reach the lookup failures.
    Result<UpdatedCluster> reimport(const std::string& id = "target",
                                    const std::string& context = "new") {
        return reimport_cluster(sessions_, *registry_, *store_, id, session_, context);
    }

    runtime::ManualClock clock_;
    runtime::SeededRandom random_;
    kubeconfig::ImportSessions sessions_;
    fs::path root_;
    std::unique_ptr<ClusterRegistry> registry_;
    std::unique_ptr<kubeconfig::KubeconfigStore> store_;
    std::string session_;
};

// Only the context, server and stored content change. Colour, file name and order (1, the second
// record) carry over, the registry holds exactly the returned record, and the session is consumed.
TEST_F(ReimportFixture, ReplacesContentContextAndServerOnly) {
    auto replaced = reimport();
    ASSERT_TRUE(replaced.ok()) << replaced.error().serialize_compact();
    EXPECT_EQ(replaced->before.context, "old");
    const auto& after = replaced->after;
    EXPECT_EQ(after.context, "new");
    // Compared with the pasted URL, the credentials are dropped and a trailing slash is added.
    EXPECT_EQ(after.server, "https://new.example.com/");
    EXPECT_EQ(after.color, "#abcdef");
    EXPECT_EQ(after.kubeconfig_file, stored_name);
    EXPECT_EQ(after.order, 1u);
    EXPECT_EQ(get_cluster(*registry_, "target").value(), after);
    EXPECT_NE(stored().find("current-context: new"), std::string::npos);
    EXPECT_FALSE(session_open());
}

TEST_F(ReimportFixture, AListThatCannotBeSavedPutsTheOldContentBack) {
    // A directory at "clusters.json.tmp" makes saving the list fail with an io error. The test
    // then checks that the stored content, the record's context and the session are all as before.
    fs::create_directories(registry_->file().string() + ".tmp");
    auto replaced = reimport();
    ASSERT_FALSE(replaced.ok());
    EXPECT_EQ(replaced.error().code(), ErrorCode::io);
    EXPECT_EQ(stored(), "old content");
    EXPECT_EQ(get_cluster(*registry_, "target")->context, "old");
    EXPECT_TRUE(session_open());
}

// With the stored file deleted, re-import still succeeds and writes it again under the same name.
TEST_F(ReimportFixture, RepairsAClusterWhoseStoredFileWasLost) {
    fs::remove(store_->folder() / std::string(stored_name));
    auto replaced = reimport();
    ASSERT_TRUE(replaced.ok()) << replaced.error().serialize_compact();
    EXPECT_NE(stored().find("https://u:p@new.example.com"), std::string::npos);
}

TEST_F(ReimportFixture, LookupFailuresChangeNothing) {
    // Context lookup is case-sensitive: "NEW" is not found although "new" is.
    EXPECT_EQ(reimport("target", "NEW").error().message(),
              "This context is not in the kubeconfig.");
    EXPECT_EQ(reimport("gone").error().message(), "This cluster no longer exists.");
    // check_reimport gives the same lookup errors without writing. The last two checks show that
    // none of these calls touched the file or closed the session.
    EXPECT_EQ(check_reimport(sessions_, *registry_, "gone", session_, "new").error().message(),
              "This cluster no longer exists.");
    EXPECT_TRUE(check_reimport(sessions_, *registry_, "target", session_, "new").ok());
    EXPECT_EQ(stored(), "old content");
    EXPECT_TRUE(session_open());
}

// The store folder, anything below it (also when reached through "."), and a relative path are
// refused. "kubeconfigs-2" shares the folder's name as a text prefix yet is allowed, so
// containment is judged by path components.
TEST_F(ReimportFixture, ExportRefusesTheStoreFolderAndWhatLiesBelowIt) {
    fs::create_directories(root_ / "Velor" / "kubeconfigs-2");
    const std::pair<fs::path, bool> cases[] = {
        {store_->folder() / "x.yaml", false},
        {store_->folder() / "deeper" / "x.yaml", false},
        {root_ / "Velor" / "." / "kubeconfigs" / "x.yaml", false},
        {"x.yaml", false},
        {root_ / "Velor" / "x.yaml", true},
        {root_ / "Velor" / "kubeconfigs-2" / "x.yaml", true},
    };
    for (const auto& [path, allowed] : cases) {
        auto checked = check_export_path(*store_, path);
        EXPECT_EQ(checked.ok(), allowed) << path;
        if (!checked.ok()) {
            // A refusal carries the path exactly as given in its detail.
            EXPECT_EQ(checked.error().detail(), path.string());
        }
    }
    auto target = root_ / "out.yaml";
    // Export copies the stored bytes unchanged, and the new file gets owner read and write
    // permission only.
    ASSERT_TRUE(export_cluster_kubeconfig(*registry_, *store_, "target", target).ok());
    std::ifstream in(target);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "old content");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

} // namespace
} // namespace velor::clusters
