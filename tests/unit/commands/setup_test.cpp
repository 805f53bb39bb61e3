// The set-up step: which states exist after it, where their files lie, the process-wide
// cells, and the emptying of the sessions folder.
#include <fstream>

#include <gtest/gtest.h>

#include "account.hpp"
#include "argocd/store.hpp"
#include "audit_log.hpp"
#include "audit_sink.hpp"
#include "clusters/registry.hpp"
#include "health/settings.hpp"
#include "helm_repos.hpp"
#include "kube/helm_cli.hpp"
#include "kube/runtime.hpp"
#include "kube/saved_forwards.hpp"
#include "kube/scale_memory.hpp"
#include "kubeconfig/import_sessions.hpp"
#include "kubeconfig/store.hpp"
#include "logstore/settings.hpp"
#include "logstore/state.hpp"
#include "monitoring/state.hpp"
#include "news/store.hpp"
#include "notes.hpp"
#include "preferences.hpp"
#include "support/app/test_shell.hpp"

namespace velor {
namespace {

namespace fs = std::filesystem;

// Every id below state_id_count is checked, so a command-table state that set-up did not register
// fails here. The streamed type name identifies which one.
TEST(Setup, EveryStateOfTheCommandTableIsRegistered) {
    test::CommandHarness harness;
    for (std::size_t i = 0; i < commands::state_id_count; ++i) {
        auto id = static_cast<commands::StateId>(i);
        EXPECT_NE(harness.app().state(commands::state_type(id)), nullptr)
            << commands::state_type_name(id);
    }
}

TEST(Setup, StatesGetTheirFilesAndFolders) {
    test::CommandHarness harness;
    auto& app = harness.app();
    // Roaming and local paths get a "Velor" subfolder. The helm path below is built from the
    // resources folder without it.
    const fs::path roaming = harness.folders().roaming / "Velor";
    const fs::path local = harness.folders().local / "Velor";

    EXPECT_EQ(app.state<kubeconfig::KubeconfigStore>()->folder(), roaming / "kubeconfigs");
    EXPECT_EQ(app.state<clusters::ClusterRegistry>()->file(), roaming / "clusters.json");
    EXPECT_EQ(app.state<AuditLog>()->folder(), roaming / "audit");
    EXPECT_EQ(app.state<kube::ScaleMemory>()->file(), roaming / "scale-memory.json");
    EXPECT_EQ(app.state<PreferencesStore>()->file(), roaming / "preferences.json");
    EXPECT_EQ(app.state<Accounts>()->file(), roaming / "account.json");
    // Accounts holds two secret entries. Only their names are checked here.
    EXPECT_EQ(app.state<Accounts>()->totp_entry().name(), "account-totp");
    EXPECT_EQ(app.state<Accounts>()->session_entry().name(), "account-session");
    EXPECT_EQ(app.state<NotesStore>()->file(), roaming / "notes.json");
    EXPECT_EQ(app.state<kube::SavedForwards>()->file(), roaming / "port-forwards.json");
    // Kept in the Velor folder with the other settings.
    EXPECT_EQ(app.state<logstore::StoreSettings>()->file(), roaming / "stores.json");
    EXPECT_EQ(app.state<health::HealthSettings>()->file(), roaming / "health.json");
    EXPECT_EQ(app.state<health::HealthSettings>()->trend_folder(), roaming / "health-trend");
    EXPECT_EQ(app.state<argocd::ArgoCd>()->file(), roaming / "argocd.json");
    // The secret's name is the argument passed to secret().
    EXPECT_EQ(app.state<argocd::ArgoCd>()->secret("argocd-x").name(), "argocd-x");
    // The news cache sits under the local folder, while its read marks sit under roaming.
    EXPECT_EQ(app.state<news::NewsStore>()->cache_file(), local / "news" / "cache.json");
    EXPECT_EQ(app.state<news::NewsStore>()->read_file(), roaming / "news-read.json");
    EXPECT_EQ(app.state<AuditSink>()->velor_folder(), roaming);
    EXPECT_EQ(app.state<AuditSink>()->audit_folder(), roaming / "audit");
    EXPECT_EQ(app.state<AuditSink>()->secret().name(), "audit-sink");
    EXPECT_EQ(app.state<kube::HelmCli>()->helm_path(),
              harness.folders().resources / "bin" / "helm");
    // Helm's work root and the runtime's sessions folder are the same local path.
    EXPECT_EQ(app.state<kube::HelmCli>()->work_root(), local / "sessions");
    EXPECT_EQ(app.state<kube::ClusterRuntime>()->sessions_folder().get(), local / "sessions");
    // Set-up fills the process-wide account cell.
    EXPECT_NE(account_cell(), nullptr);

    // Set-up reads and creates nothing in the settings folders.
    EXPECT_FALSE(fs::exists(roaming));
    // The sessions folder is recorded in the runtime but not created.
    // SessionsFolder.MissingFolderIsNotCreatedButRecorded checks the same rule directly.
    EXPECT_FALSE(fs::exists(local / "sessions"));
}

TEST(Setup, StateOfATypeIsManagedOnce) {
    test::CommandHarness harness;
    auto first = harness.app().state<kube::ClusterRuntime>();
    // manage refuses a second state of a type that is already held, and the first instance stays
    // the one returned.
    EXPECT_FALSE(harness.app().manage(std::make_shared<kube::ClusterRuntime>()));
    EXPECT_EQ(harness.app().state<kube::ClusterRuntime>(), first);
}

// Each test gets a fresh harness root and a SessionsFolderCell of its own, separate from the one
// the runtime holds.
class SessionsFolder : public ::testing::Test {
protected:
    SessionsFolder() : folder_(harness_.root() / "sessions") {}
    // Creates any missing parent folders, then writes a one-byte file.
    void write(const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "x";
    }
    test::CommandHarness harness_;
    fs::path folder_;
    kube::ClusterRuntime::SessionsFolderCell cell_;
};

TEST_F(SessionsFolder, LeftoversAreRemovedAndTheFolderStays) {
    write(folder_ / "terminal-1" / "kubeconfig");
    write(folder_ / "helm-2" / "deep" / "values.yaml");
    write(folder_ / "loose.txt");
    // A link to a folder outside is removed as a link; what it points to stays.
    write(harness_.root() / "outside" / "keep.txt");
    // The link target sits outside the sessions folder. It must survive the clearing, which shows
    // that the link is removed without following it.
    fs::create_directory_symlink(harness_.root() / "outside", folder_ / "link");

    clear_sessions_folder(cell_, folder_);

    EXPECT_TRUE(fs::is_directory(folder_));
    // Clearing removes the folder's contents but keeps the folder itself.
    EXPECT_TRUE(fs::is_empty(folder_));
    EXPECT_TRUE(fs::exists(harness_.root() / "outside" / "keep.txt"));
    // The cell records the folder even after the folder has been emptied.
    EXPECT_EQ(cell_.get(), folder_);
}

TEST_F(SessionsFolder, MissingFolderIsNotCreatedButRecorded) {
    clear_sessions_folder(cell_, folder_);
    EXPECT_FALSE(fs::exists(folder_));
    EXPECT_EQ(cell_.get(), folder_);
}

// A second call with another path leaves the cell's first value in place.
TEST_F(SessionsFolder, CellKeepsItsFirstValue) {
    clear_sessions_folder(cell_, folder_);
    clear_sessions_folder(cell_, harness_.root() / "other");
    EXPECT_EQ(cell_.get(), folder_);
}

TEST(StripVerbatimPrefix, RemovesOnlyALeadingPrefix) {
    struct Case {
        std::string in, out;
    };
    // Only a leading "\\?\" with its final backslash is stripped. "\\?" alone stays, the same text
    // later in a path stays, and the bare prefix becomes empty.
    for (const auto& c : std::vector<Case>{{R"(\\?\C:\Velor\bin\helm)", R"(C:\Velor\bin\helm)"},
                                           {R"(\\?\)", ""},
                                           {R"(\\?)", R"(\\?)"},
                                           {"/opt/velor/bin/helm", "/opt/velor/bin/helm"},
                                           {R"(/x/\\?\y)", R"(/x/\\?\y)"}})
        EXPECT_EQ(strip_verbatim_prefix(c.in).string(), c.out) << c.in;
}

// published_app must hold the application only weakly. The weak_ptr outlives the harness to prove
// the application was freed.
TEST(PublishedApp, IsSetOnceAndDoesNotKeepTheApplicationAlive) {
    std::weak_ptr<App> first;
    {
        test::CommandHarness harness;
        first = harness.app_ptr();
        // The process's first set-up published its application; a later one keeps it.
        auto published = published_app();
        // The check is conditional: if an earlier test in the process already published an
        // application that has since gone, published_app gives null here.
        if (published)
            EXPECT_EQ(published, harness.app_ptr());
    }
    EXPECT_TRUE(first.expired());
    EXPECT_EQ(published_app(), nullptr);
    test::CommandHarness later;
    // A later set-up does not publish again, so the value stays null once the first application
    // has gone.
    EXPECT_EQ(published_app(), nullptr);
}

} // namespace
} // namespace velor
