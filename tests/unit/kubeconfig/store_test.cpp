// Stored kubeconfigs: the file-name rule, owner-only writes, and a cluster's context loaded
// afresh behind the signed-in gate.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "clusters/registry.hpp"
#include "kubeconfig/store.hpp"
#include "unit/clusters/signed_in.hpp"

namespace velor::kubeconfig {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view good_name = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9-prod.yaml";

TEST(StoredFileName, AcceptsOnlyNamesInsideTheFolder) {
    struct Case {
        std::string name;
        bool valid;
    };
    const Case cases[] = {
        {std::string(good_name), true},
        {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9-a.b_c-d.yml", true},
        {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9-" + std::string(80, 'x') + ".yaml", true},
        {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9-" + std::string(81, 'x') + ".yaml", false},
        {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9-.yaml", false},
        {"..\\0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9-prod.yaml", false},
        {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9-a/b.yaml", false},
        {"C:0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9-prod.yaml", false},
        {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9-prod.YAML", false},
        {"0F1E2D3C-4b5a-4978-8695-a4b3c2d1e0f9-prod.yaml", false},
        {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9-prod yaml.yaml", false},
        {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9-prod.yaml\n", false},
        {"", false},
    };
    KubeconfigStore store("/nowhere/kubeconfigs");
    for (const auto& c : cases) {
        EXPECT_EQ(is_stored_file_name(c.name), c.valid) << c.name;
        auto path = check_kubeconfig_file_name(store, c.name);
        if (c.valid)
            continue;
        ASSERT_FALSE(path.ok());
        EXPECT_EQ(path.error().message(), "Invalid kubeconfig file name.");
        EXPECT_EQ(path.error().detail(), c.name);
        auto read = read_stored_kubeconfig(store, c.name);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().code(), ErrorCode::invalid_input);
    }
}

class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("velor-store-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        store_ = std::make_unique<KubeconfigStore>(root_ / "Velor" / "kubeconfigs");
        registry_ = std::make_unique<clusters::ClusterRegistry>(root_ / "Velor" / "clusters.json");
    }
    void TearDown() override {
        test::sign_out();
        fs::remove_all(root_);
    }

    // Registers a cluster whose stored file holds `text`.
    void register_cluster(const std::string& text, const std::string& context) {
        ASSERT_TRUE(write_stored_kubeconfig(*store_, good_name, text).ok());
        clusters::ClusterRecord record;
        record.id = "id-1";
        record.name = "prod";
        record.kubeconfig_file = std::string(good_name);
        record.context = context;
        record.server = "https://c.example.com";
        std::vector<clusters::ClusterRecord> list{record};
        ASSERT_TRUE(clusters::save_cluster_list(*registry_, list).ok());
    }

    fs::path root_;
    std::unique_ptr<KubeconfigStore> store_;
    std::unique_ptr<clusters::ClusterRegistry> registry_;
};

const std::string single = "clusters: [{name: c, cluster: {server: 'https://c.example.com'}}]\n"
                           "users: [{name: u, user: {token: t}}]\n"
                           "contexts: [{name: ctx, context: {cluster: c, user: u}}]\n"
                           "current-context: ctx\n";

TEST_F(StoreFixture, WritesOwnerOnlyThroughATemporaryFileAndReadsBack) {
    ASSERT_TRUE(write_stored_kubeconfig(*store_, good_name, "first").ok());
    ASSERT_TRUE(write_stored_kubeconfig(*store_, good_name, "second").ok());
    auto read = read_stored_kubeconfig(*store_, good_name);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, "second");
    struct stat info {};
    ASSERT_EQ(::stat((store_->folder() / std::string(good_name)).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(store_->folder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_FALSE(fs::exists(store_->folder() / "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9-prod.tmp"));
}

TEST_F(StoreFixture, MissingFilesReadAsNotFoundAndDeleteQuietly) {
    auto read = read_stored_kubeconfig(*store_, good_name);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().code(), ErrorCode::not_found);
    EXPECT_EQ(read.error().message(), "The kubeconfig file of this cluster is missing.");
    EXPECT_EQ(read.error().detail(), (store_->folder() / std::string(good_name)).string());
    EXPECT_EQ(read.error().hint(), "Re-import the kubeconfig for this cluster.");
    EXPECT_TRUE(delete_stored_kubeconfig(*store_, good_name).ok());
}

TEST_F(StoreFixture, LoadsTheContextOnlyWhenSignedIn) {
    register_cluster(single, "ctx");
    test::sign_out();
    auto refused = load_cluster_context(*registry_, *store_, "id-1");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), ErrorCode::unauthorized);
    EXPECT_FALSE(render_cluster_kubeconfig(*registry_, *store_, "id-1").ok());

    test::sign_in();
    auto context = load_cluster_context(*registry_, *store_, "id-1");
    ASSERT_TRUE(context.ok()) << context.error().serialize_compact();
    EXPECT_EQ(context->summary.server, "https://c.example.com");
    auto text = render_cluster_kubeconfig(*registry_, *store_, "id-1");
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "clusters:\n- name: c\n  cluster:\n    server: https://c.example.com\n"
                     "users:\n- name: u\n  user:\n    token: t\n"
                     "contexts:\n- name: ctx\n  context:\n    cluster: c\n    user: u\n"
                     "current-context: ctx\nkind: Config\napiVersion: v1\n");
    auto missing = load_cluster_context(*registry_, *store_, "id-2");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "This cluster no longer exists.");
}

TEST_F(StoreFixture, ContextRenamedOrFileLostByHandIsReported) {
    test::sign_in();
    register_cluster(single, "old-name");
    auto renamed = load_cluster_context(*registry_, *store_, "id-1");
    ASSERT_FALSE(renamed.ok());
    EXPECT_EQ(renamed.error().code(), ErrorCode::kubeconfig_invalid);
    EXPECT_EQ(renamed.error().message(),
              "The stored kubeconfig no longer contains this cluster's context.");
    EXPECT_EQ(renamed.error().detail(), "old-name");
    EXPECT_EQ(renamed.error().hint(), "Re-import the kubeconfig for this cluster.");
    fs::remove(store_->folder() / std::string(good_name));
    auto lost = load_cluster_context(*registry_, *store_, "id-1");
    ASSERT_FALSE(lost.ok());
    EXPECT_EQ(lost.error().message(), "The kubeconfig file of this cluster is missing.");
}

} // namespace
} // namespace velor::kubeconfig
