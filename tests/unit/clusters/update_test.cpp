// Partial updates of a registered cluster and custom environments.
#include <filesystem>

#include <unistd.h>

#include <gtest/gtest.h>

#include "clusters/preferences_view.hpp"
#include "clusters/update.hpp"

namespace velor::clusters {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Each test starts with three records, alpha, beta and gamma, with ids "id-<name>", all in the
// test environment and at orders 0 to 2.
class UpdateFixture : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("velor-update-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        registry_ = std::make_unique<ClusterRegistry>(root_ / "clusters.json");
        prefs_ = std::make_unique<PreferencesStore>(root_ / "preferences.json");
        std::vector<ClusterRecord> list;
        for (auto name : {"alpha", "beta", "gamma"}) {
            ClusterRecord record;
            record.id = std::string("id-") + name;
            record.name = name;
            record.environment = Environment::test;
            record.kubeconfig_file = "f.yaml";
            record.context = "c";
            record.server = "https://s";
            list.push_back(record);
        }
        ASSERT_TRUE(save_cluster_list(*registry_, list).ok());
    }
    void TearDown() override {
        // Clears the reader a test installed. Its lambda captures a local of that test, which
        // would dangle in later tests.
        set_preferences_reader({});
        fs::remove_all(root_);
    }

    // A patch that fails to parse records a test failure and yields an empty update, so the test
    // still runs to its end.
    ClusterUpdate patch(const Json& value) {
        auto read = read_cluster_update(value);
        EXPECT_TRUE(read.ok()) << read.reason();
        return read.ok() ? *read : ClusterUpdate{};
    }
    // Renders each record as "name:order", so a test can compare before and after and confirm a
    // refused update saved nothing.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        auto list = list_clusters(*registry_);
        for (const auto& record : *list)
            out.push_back(record.name + ":" + std::to_string(record.order));
        return out;
    }

    fs::path root_;
    std::unique_ptr<ClusterRegistry> registry_;
    std::unique_ptr<PreferencesStore> prefs_;
};

// Name and group are trimmed and the colour keeps its letter case. A null environment leaves the
// record at test.
TEST_F(UpdateFixture, AppliesTheGivenMembersAndLeavesTheRest) {
    auto updated = update_cluster(*registry_, "id-beta",
                                  patch({{"name", "  Beta EU "},
                                         {"color", " #AbCdEf "},
                                         {"defaultNamespace", "apps"},
                                         {"readOnly", true},
                                         {"argocdUrl", "https://argocd.example.com"},
                                         {"group", " Team "},
                                         {"environment", nullptr}}));
    ASSERT_TRUE(updated.ok()) << updated.error().serialize_compact();
    EXPECT_EQ(updated->before.name, "beta");
    const auto& after = updated->after;
    EXPECT_EQ(after.name, "Beta EU");
    EXPECT_EQ(after.color, "#AbCdEf");
    EXPECT_EQ(after.default_namespace, "apps");
    EXPECT_TRUE(after.read_only);
    EXPECT_EQ(after.group, "Team");
    EXPECT_EQ(after.environment, Environment::test);
    EXPECT_EQ(*get_cluster(*registry_, "id-beta"), after);
    // Blank clears, null leaves unchanged.
    auto cleared = update_cluster(*registry_, "id-beta",
                                  patch({{"color", "  "}, {"group", ""}, {"argocdUrl", nullptr}}));
    ASSERT_TRUE(cleared.ok());
    EXPECT_FALSE(cleared->after.color);
    EXPECT_FALSE(cleared->after.group);
    EXPECT_EQ(cleared->after.argocd_url, "https://argocd.example.com");
}

// Only the first refusal is reported. The name is checked before colour, group and order, and
// colour before namespace. Renaming a record to its own name in another case is allowed, and an
// unknown id gives its id as the detail.
TEST_F(UpdateFixture, FirstRefusalWinsAndNothingIsSaved) {
    auto before = names();
    auto refused = update_cluster(
        *registry_, "id-beta",
        patch({{"name", "GAMMA"}, {"color", "red"}, {"group", "prod"}, {"order", 0}}));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "A cluster named \"GAMMA\" already exists.");
    auto colour = update_cluster(*registry_, "id-beta",
                                 patch({{"color", "red"}, {"defaultNamespace", "Bad"}}));
    EXPECT_EQ(colour.error().message(), "The colour must look like #1a2b3c.");
    EXPECT_EQ(names(), before);
    auto self = update_cluster(*registry_, "id-beta", patch({{"name", "BETA"}}));
    EXPECT_TRUE(self.ok());
    auto gone = update_cluster(*registry_, "id-none", patch(Json::object()));
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().message(), "This cluster no longer exists.");
    EXPECT_EQ(gone.error().detail(), "id-none");
}

// Moving gamma to 0 shifts the others up and renumbers them. An order past the end, such as 99,
// places the record last, so its stored order becomes 2.
TEST_F(UpdateFixture, OrderMovesTheRecordAndRenumbers) {
    ASSERT_TRUE(update_cluster(*registry_, "id-gamma", patch({{"order", 0}})).ok());
    EXPECT_EQ(names(), (std::vector<std::string>{"gamma:0", "alpha:1", "beta:2"}));
    auto last = update_cluster(*registry_, "id-gamma", patch({{"order", 99}}));
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(last->after.order, 2u);
    EXPECT_EQ(names(), (std::vector<std::string>{"alpha:0", "beta:1", "gamma:2"}));
}

// Order must fit an unsigned 32-bit integer, readOnly must be a boolean, and environment names are
// lowercase and case-sensitive. Unknown members are ignored.
TEST_F(UpdateFixture, PatchReadingRefusesWrongTypes) {
    EXPECT_EQ(read_cluster_update(Json{{"order", -1}}).reason(),
              "invalid value: integer `-1`, expected an integer from 0 to 4294967295");
    EXPECT_EQ(read_cluster_update(Json{{"readOnly", "yes"}}).reason(),
              "invalid type: string \"yes\", expected a boolean");
    EXPECT_EQ(read_cluster_update(Json{{"environment", "Prod"}}).reason(),
              "unknown variant `Prod`, expected one of `prod`, `preprod`, `test`, `vyn`");
    EXPECT_TRUE(read_cluster_update(Json{{"unknown", 1}}).ok());
}

// A group matching a preference environment by name, ignoring case ("payments" for "Payments"),
// gives the record the environment named by that protection, and the result is saved. Moving to
// prod turns confirm_changes on.
TEST_F(UpdateFixture, CustomEnvironmentSetsTheProtectionItNames) {
    int reads = 0;
    set_preferences_reader([&reads](const PreferencesStore&) -> Result<PreferencesView> {
        ++reads;
        PreferencesView view;
        view.environments = {{"Staging", "#111111", Protection::test},
                             {"Payments", "#222222", Protection::prod}};
        return view;
    });
    auto record = *get_cluster(*registry_, "id-alpha");
    // A record without a group comes back unchanged, and the reader is never called.
    EXPECT_EQ(*apply_custom_environment(*registry_, *prefs_, record), record);
    EXPECT_EQ(reads, 0); // no group: the preferences are not read

    auto grouped = update_cluster(*registry_, "id-alpha", patch({{"group", "payments"}}));
    auto applied = apply_custom_environment(*registry_, *prefs_, grouped->after);
    ASSERT_TRUE(applied.ok());
    EXPECT_EQ(applied->environment, Environment::prod);
    EXPECT_TRUE(applied->confirm_changes);
    EXPECT_EQ(*get_cluster(*registry_, "id-alpha"), *applied);

    // Already prod: confirmChanges stays as the user left it.
    auto relaxed = update_cluster(*registry_, "id-alpha", patch({{"confirmChanges", false}}));
    auto kept = apply_custom_environment(*registry_, *prefs_, relaxed->after);
    EXPECT_FALSE(kept->confirm_changes);

    // "STAGING" matches "Staging", whose test protection moves the record back to the test
    // environment.
    auto staging = update_cluster(*registry_, "id-alpha", patch({{"group", "STAGING"}}));
    auto tested = apply_custom_environment(*registry_, *prefs_, staging->after);
    EXPECT_EQ(tested->environment, Environment::test);
    EXPECT_FALSE(tested->confirm_changes);
}

} // namespace
} // namespace velor::clusters
