// Importing the contexts of an import session: the records made, the stored file names, and
// all or nothing when a write fails.
#include <cerrno>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "clusters/import.hpp"
#include "clusters/preferences_view.hpp"
#include "kubeconfig/store.hpp"

namespace velor::clusters {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Each session reads this kubeconfig. Cluster a's server carries user information, context three
// adds a namespace, and context broken names a cluster that is not in the list, so the tests can
// pick accepted contexts or refused ones.
const std::string kubeconfig_text =
    "clusters:\n"
    "- {name: a, cluster: {server: 'https://ops:pw@a.example.com'}}\n"
    "- {name: b, cluster: {server: 'https://b.example.com'}}\n"
    "users: [{name: u, user: {token: t}}]\n"
    "contexts:\n"
    "- {name: one, context: {cluster: a, user: u}}\n"
    "- {name: two, context: {cluster: b, user: u}}\n"
    "- {name: three, context: {cluster: b, user: u, namespace: x}}\n"
    "- {name: broken, context: {cluster: none, user: u}}\n";

// The rename of the n-th stored file fails (0: none).
struct FailingRenames {
    // The counter is increased before it is compared, so its first value is 1 and the default 0
    // never matches: no rename fails.
    int fail_at = 0;
    // Tests set this back to 0 before setting fail_at, so the count starts with the import under
    // test.
    int renames = 0;
    common::FileSystemCalls calls;
    FailingRenames() {
        // The lambda captures this, so a copy of the object would still count on the original. The
        // fixture keeps one instance as a member and gives the store a pointer to its calls.
        calls.rename = [this](const char* from, const char* to) {
            // On the matching call it sets errno to EIO and returns -1, as a failed rename would.
            // Every other call does the real rename. With fail_at 3, the first two renames succeed
            // and the third fails.
            if (++renames == fail_at) {
                errno = EIO;
                return -1;
            }
            return ::rename(from, to);
        };
    }
};

// Each test gets its own folder and new registry, store and preferences objects. The clock, random
// source and sessions live as long as the fixture.
class ImportFixture : public ::testing::Test {
protected:
    // Members are built in declaration order, so clock_ and random_ exist before sessions_ is
    // built from them. The random source always starts from seed 11.
    ImportFixture() : random_(11), sessions_(clock_, random_) {}
    void SetUp() override {
        // The process id and the test name keep different tests and parallel runs in separate
        // folders. remove_all clears anything left by an earlier run.
        root_ = fs::temp_directory_path() /
                ("velor-import-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "source");
        // Only the source folder is created here. The registry and preferences paths name files
        // that do not exist yet.
        registry_ = std::make_unique<ClusterRegistry>(root_ / "Velor" / "clusters.json");
        // Only the store gets the rename hook, so only writes of stored files can be made to fail.
        // The registry gets no hook.
        store_ = std::make_unique<kubeconfig::KubeconfigStore>(root_ / "Velor" / "kubeconfigs",
                                                               &renames_.calls);
        prefs_ = std::make_unique<PreferencesStore>(root_ / "Velor" / "preferences.json");
    }
    void TearDown() override {
        // Clears the reader replaced by the custom-environment test, so the replacement does not
        // carry over into later tests.
        set_preferences_reader({});
        fs::remove_all(root_);
    }

    // The default file name has spaces and parentheses. Import turns it into the stored-name
    // suffix "-prod-cluster--eu.yaml". The helper returns the sessionId field of the JSON that the
    // open call returns.
    std::string open_session(const std::string& file_name = "prod cluster (eu).yaml") {
        auto path = root_ / "source" / file_name;
        std::ofstream(path) << kubeconfig_text;
        auto opened = kubeconfig::open_import_session(
            sessions_, {kubeconfig::ImportSource::Kind::file, path.string()});
        EXPECT_TRUE(opened.ok());
        return Json::parse(*opened)["sessionId"];
    }
    // Only context, name and environment are set. Every other field keeps ImportItem's default
    // until a test overrides it.
    ImportItem item(const std::string& context, const std::string& name,
                    Environment environment = Environment::test) {
        ImportItem item;
        item.context = context;
        item.name = name;
        item.environment = environment;
        return item;
    }
    // Imports into the fixture's own stores, so the test can then look at the registry, the stored
    // folder and the session.
    Result<std::vector<ClusterRecord>> run(const std::string& session,
                                           const std::vector<ImportItem>& items) {
        return import_clusters(sessions_, *registry_, *store_, *prefs_, session, items);
    }
    // The error_code form of directory_iterator gives an empty list, instead of throwing, when the
    // store folder does not exist yet.
    std::vector<std::string> stored_files() {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(store_->folder(), ec))
            out.push_back(entry.path().filename().string());
        return out;
    }
    bool session_open(const std::string& id) {
        // Looks the session up while holding the sessions lock. The result is ok only while the
        // session is still kept.
        std::lock_guard lock(sessions_.lock());
        return kubeconfig::find_import_session(sessions_, id).ok();
    }

    runtime::ManualClock clock_;
    runtime::SeededRandom random_;
    kubeconfig::ImportSessions sessions_;
    // renames_ is declared before store_, which holds a pointer to renames_.calls. store_ is
    // therefore destroyed first, and the pointer stays valid for the store's whole life.
    FailingRenames renames_;
    fs::path root_;
    std::unique_ptr<ClusterRegistry> registry_;
    std::unique_ptr<kubeconfig::KubeconfigStore> store_;
    std::unique_ptr<PreferencesStore> prefs_;
};

TEST_F(ImportFixture, MakesOneRecordAndOneStoredFilePerItem) {
    auto session = open_session();
    // The name and colour are trimmed, but the colour keeps its letter case. A namespace of only
    // blanks becomes no namespace.
    auto first = item("one", "  Prod A ", Environment::prod);
    first.color = " #A1b2C3 ";
    first.default_namespace = "  ";
    auto second = item("two", "Test B");
    second.read_only = std::nullopt;
    auto third = item("two", "Test B again"); // the same context twice: two clusters
    third.confirm_changes = true;
    // The same session serves all three items, and the whole request succeeds or fails as one.
    auto imported = run(session, {first, second, third});
    ASSERT_TRUE(imported.ok()) << imported.error().serialize_compact();
    ASSERT_EQ(imported->size(), 3u);
    const auto& a = (*imported)[0];
    EXPECT_EQ(a.name, "Prod A");
    EXPECT_EQ(a.color, "#A1b2C3");
    EXPECT_FALSE(a.default_namespace);
    EXPECT_TRUE(a.confirm_changes); // prod without a value
    EXPECT_FALSE(a.read_only);
    EXPECT_EQ(a.server, "https://a.example.com/"); // the address without its user information
    EXPECT_EQ(a.context, "one");
    EXPECT_FALSE((*imported)[1].confirm_changes);
    EXPECT_TRUE((*imported)[2].confirm_changes);
    // Importing the same context twice gives separate stored files and separate ids.
    EXPECT_NE((*imported)[1].kubeconfig_file, (*imported)[2].kubeconfig_file);
    EXPECT_NE(a.id, (*imported)[1].id);
    // Orders match positions 0, 1 and 2. Every stored name ends with the cleaned source stem.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*imported)[i].order, i);
        EXPECT_TRUE((*imported)[i].kubeconfig_file.ends_with("-prod-cluster--eu.yaml"));
        EXPECT_TRUE(kubeconfig::is_stored_file_name((*imported)[i].kubeconfig_file));
    }
    EXPECT_EQ(stored_files().size(), 3u);
    // The saved list holds exactly the returned records, in the same order.
    EXPECT_EQ(*list_clusters(*registry_), *imported);
    EXPECT_FALSE(session_open(session)); // consumed
    // A session that has been used up gives the same message as an unknown one.
    auto again = run(session, {item("one", "Other")});
    EXPECT_EQ(again.error().message(), "The import session expired.");

    // New records follow the existing ones.
    auto more = run(open_session(), {item("three", "C"), item("one", "D")});
    ASSERT_TRUE(more.ok());
    EXPECT_EQ((*more)[0].order, 3u);
    EXPECT_EQ((*more)[1].order, 4u);
}

TEST_F(ImportFixture, RefusalsLeaveTheSessionOpenAndWriteNothing) {
    auto session = open_session();
    struct Case {
        std::vector<ImportItem> items;
        std::string message;
    };
    auto bad_colour = item("two", "B");
    bad_colour.color = "#12";
    auto bad_group = item("two", "B");
    bad_group.group = "Vyn";
    // "ONE" shows that contexts are matched by exact case. "Same" against "SAME" shows that names
    // in one request clash regardless of case. The colour case fails even though its first item is
    // valid, so every item is checked before anything is written. "Vyn" is refused as a group
    // label in the same way.
    const Case cases[] = {
        {{}, "Choose at least one context."},
        {{item("broken", "X")}, "This context is not in the kubeconfig."},
        {{item("ONE", "X")}, "This context is not in the kubeconfig."},
        {{item("one", "Same"), item("two", "SAME")}, "A cluster named \"SAME\" already exists."},
        {{item("one", " ")}, "Enter a cluster name."},
        {{item("one", "A"), bad_colour}, "The colour must look like #1a2b3c."},
        {{bad_group}, "A group label cannot be an environment name."},
    };
    // All cases reuse one session, which works only because a refused import leaves the session
    // open.
    for (const auto& c : cases) {
        auto imported = run(session, c.items);
        ASSERT_FALSE(imported.ok()) << c.message;
        EXPECT_EQ(imported.error().message(), c.message);
    }
    EXPECT_TRUE(session_open(session));
    EXPECT_TRUE(stored_files().empty());
    EXPECT_FALSE(fs::exists(registry_->file()));
    // The items are empty, yet the message is about the session, not "Choose at least one
    // context.", so the session is looked up before the items are checked.
    EXPECT_EQ(run("no-such-session", {}).error().message(), "The import session expired.");
}

TEST_F(ImportFixture, AFailedThirdWriteTakesBackTheFirstTwo) {
    auto session = open_session();
    // This import makes one stored file and one record, which the failed import below must leave
    // as they are.
    ASSERT_TRUE(run(session, {item("one", "Existing")}).ok());
    auto before_list = *list_clusters(*registry_);
    auto before_files = stored_files();
    // The count restarts here, so the third rename of the coming import, the one for item C, is
    // the one that fails.
    renames_.renames = 0;
    renames_.fail_at = 3;
    session = open_session();
    // The files for A and B are renamed into place and C's rename fails. The EIO error comes back
    // as ErrorCode::io, and both new files are removed.
    auto imported = run(session, {item("one", "A"), item("two", "B"), item("three", "C")});
    ASSERT_FALSE(imported.ok());
    EXPECT_EQ(imported.error().code(), ErrorCode::io);
    // The registry and the stored folder match their state before the failed import, and the
    // session can be used again.
    EXPECT_EQ(*list_clusters(*registry_), before_list);
    EXPECT_EQ(stored_files(), before_files);
    EXPECT_TRUE(session_open(session));
    renames_.fail_at = 0;
    EXPECT_TRUE(run(session, {item("one", "A"), item("two", "B")}).ok());
}

TEST_F(ImportFixture, AListThatCannotBeSavedTakesBackEveryNewFile) {
    auto session = open_session();
    // A directory at the temporary path makes the registry save fail after the items have been
    // processed.
    fs::create_directories(registry_->file().string() + ".tmp"); // the save's temporary file
    auto imported = run(session, {item("one", "A"), item("two", "B")});
    ASSERT_FALSE(imported.ok());
    EXPECT_EQ(imported.error().code(), ErrorCode::io);
    // No file made for the two items is left behind, and the session stays open for another try.
    EXPECT_TRUE(stored_files().empty());
    EXPECT_TRUE(session_open(session));
}

TEST_F(ImportFixture, CustomEnvironmentOfTheGroupIsAppliedAndSaved) {
    // The replacement reader returns one custom environment, Payments, with prod protection, in
    // place of the stored preferences.
    set_preferences_reader([](const PreferencesStore&) -> Result<PreferencesView> {
        PreferencesView view;
        view.environments = {{"Payments", "#222222", Protection::prod}};
        return view;
    });
    // The item asks for test, but its group "payments" matches the environment "Payments"
    // regardless of case.
    auto grouped = item("one", "A", Environment::test);
    grouped.group = "payments";
    auto imported = run(open_session(), {grouped});
    ASSERT_TRUE(imported.ok());
    EXPECT_EQ((*imported)[0].environment, Environment::prod);
    EXPECT_TRUE((*imported)[0].confirm_changes);
    // The prod environment and confirmation taken from the group are stored in the record, not
    // only returned.
    EXPECT_EQ(list_clusters(*registry_)->front(), (*imported)[0]);
}

TEST(StoredFileBase, CleansTheSourceStem) {
    // With no source path, the base is the fixed pasted name. Spaces and parentheses become
    // hyphens, a leading dot is dropped, and .yaml is added where there is none. Inner dots are
    // kept, and a 100-character stem is cut to 70. Stems of Ä Ö Ü, of hyphens only, or containing
    // byte 0xff all fall back to kubeconfig.yaml.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "pasted-kubeconfig.yaml"},
        {"/x/prod cluster (eu).yaml", "prod-cluster--eu.yaml"},
        {"/x/.kube-config", "kube-config.yaml"},
        {"/x/config", "config.yaml"},
        {"/x/ÄÖÜ.yaml", "kubeconfig.yaml"},
        {"/x/a.b.c.yaml", "a.b.c.yaml"},
        {"/x/" + std::string(100, 'k') + ".yaml", std::string(70, 'k') + ".yaml"},
        {"/x/--.yaml", "kubeconfig.yaml"},
        {"/x/bad\xff.yaml", "kubeconfig.yaml"},
    };
    for (const auto& [path, base] : cases) {
        std::optional<fs::path> source;
        if (path)
            source = *path;
        // value_or labels the pasted case in the failure output.
        EXPECT_EQ(stored_file_base(source), base) << path.value_or("<pasted>");
    }
}

} // namespace
} // namespace velor::clusters
