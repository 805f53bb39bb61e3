// Removing a cluster: the node shells first, then the record and its stored file, then the
// forget steps of the other subsystems in their order, recorded by fake hooks.
#include <algorithm>
#include <filesystem>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clusters/registry.hpp"
#include "clusters/removal.hpp"
#include "health/settings.hpp"
#include "kube/runtime.hpp"
#include "kube/saved_forwards.hpp"
#include "kube/scale_memory.hpp"
#include "kubeconfig/store.hpp"
#include "logstore/settings.hpp"
#include "logstore/state.hpp"

namespace velor::clusters {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// One stored file name per record a, b and c. Tests delete or replace these files to see how
// removal treats the stored file.
constexpr std::string_view file_a = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9-a.yaml";
constexpr std::string_view file_b = "1f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9-b.yaml";
constexpr std::string_view file_c = "2f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9-c.yaml";

// Runs the coroutine to completion on its own io_context and returns its value. get() rethrows any
// exception the coroutine ended with.
template <class T> T run(boost::asio::awaitable<T> work) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    io.run();
    return done.get();
}

class RemovalFixture : public ::testing::Test {
protected:
    // The subsystem states point at paths under "/nowhere". In these tests every step that would
    // use them is either a recording hook or, with empty hooks, skipped.
    RemovalFixture()
        : memory_("/nowhere/scale-memory.json"), store_settings_("/nowhere/stores.json"),
          health_("/nowhere/health.json", "/nowhere/health-trend"),
          forwards_("/nowhere/port-forwards.json") {}

    // Each test starts with clusters a, b and c registered at orders 0 to 2, each with a stored
    // file holding "x", and with hooks that record every step.
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("velor-removal-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        registry_ = std::make_unique<ClusterRegistry>(root_ / "clusters.json");
        store_ = std::make_unique<kubeconfig::KubeconfigStore>(root_ / "kubeconfigs");
        std::vector<ClusterRecord> list;
        // ASSERT_TRUE inside this loop returns from SetUp on failure, so no test body runs with a
        // partial list.
        for (auto [id, file] : {std::pair{"a", file_a}, {"b", file_b}, {"c", file_c}}) {
            ClusterRecord record;
            record.id = id;
            record.name = std::string("cluster ") + id;
            record.kubeconfig_file = std::string(file);
            list.push_back(record);
            ASSERT_TRUE(kubeconfig::write_stored_kubeconfig(*store_, file, "x").ok());
        }
        ASSERT_TRUE(save_cluster_list(*registry_, list).ok());
        install_recording_hooks();
    }
    void TearDown() override { fs::remove_all(root_); }

    // Records "step:id" plus " (registered)" when the id is still in the registry at that moment.
    // This shows which steps run before the record is deleted. An unreadable list counts as empty.
    void note(std::string step, const std::string& id) {
        std::vector<std::string> ids;
        for (const auto& record : list_clusters(*registry_).value_or(std::vector<ClusterRecord>{}))
            ids.push_back(record.id);
        bool registered = std::find(ids.begin(), ids.end(), id) != ids.end();
        steps_.push_back(step + ":" + id + (registered ? " (registered)" : ""));
    }

    void install_recording_hooks() {
        auto& access = hooks_.access;
        // Returns one fake pod for the id, so the removal hook always gets a non-empty list and
        // pods.at(0) cannot throw.
        access.take_node_shells = [this](kube::ClusterRuntime&, const std::string& id) {
            note("take-node-shells", id);
            return std::vector<NodeShellPod>{{id, "node-shell-1"}};
        };
        access.remove_node_shell_pods =
            [this](std::vector<NodeShellPod> pods,
                   ClusterAccessStates) -> boost::asio::awaitable<void> {
            // Putting the pod name into the step proves the removal hook received the very pods
            // take_node_shells returned.
            note("remove-pods " + pods.at(0).pod, pods.at(0).cluster_id);
            co_return;
        };
        auto& forget = hooks_.forget;
        forget.forget_cluster = [this](kube::ClusterRuntime&, const std::string& id) {
            note("runtime", id);
        };
        forget.forget_log_state = [this](logstore::LogStores&, const std::string& id) {
            note("log-state", id);
        };
        forget.forget_accepted = [this](health::HealthSettings&, const std::string& id) {
            note("accepted", id);
            // This hook and forget_saved_forwards report failures. The first test still expects an
            // ok outcome, so these errors do not stop removal or reach its result.
            return Status(AppError::make(ErrorCode::io, "health.json not written"));
        };
        forget.forget_trend_cache = [this](health::HealthSettings&, const std::string& id) {
            note("trend-cache", id);
        };
        forget.forget_trend_file = [this](health::HealthSettings&, const std::string& id) {
            note("trend-file", id);
            return ok_status();
        };
        forget.clear_store_settings = [this](logstore::StoreSettings&, const std::string& id) {
            note("store-settings", id);
            return ok_status();
        };
        forget.forget_saved_forwards = [this](kube::SavedForwards&, const std::string& id) {
            note("forwards", id);
            return Status(AppError::make(ErrorCode::io, "The port forwards file is damaged."));
        };
        forget.forget_scale_memory = [this](kube::ScaleMemory&, const std::string& id) {
            note("replicas", id);
            return ok_status();
        };
    }

    // Bundles the fixture's states into RemovalStates and drives remove_cluster synchronously
    // through run().
    Removal remove(const std::string& id) {
        RemovalStates states{runtime_,    *registry_,      *store_, memory_,
                             log_stores_, store_settings_, health_, forwards_};
        return run(remove_cluster(hooks_, states, id));
    }
    // Renders each record as "id:order", so tests can see that the remaining records are
    // renumbered from 0.
    std::vector<std::string> listed() {
        std::vector<std::string> out;
        auto list = list_clusters(*registry_);
        for (const auto& record : *list)
            out.push_back(record.id + ":" + std::to_string(record.order));
        return out;
    }

    kube::ClusterRuntime runtime_;
    kube::ScaleMemory memory_;
    logstore::LogStores log_stores_;
    logstore::StoreSettings store_settings_;
    health::HealthSettings health_;
    kube::SavedForwards forwards_;
    ClusterHooks hooks_;
    std::vector<std::string> steps_;
    fs::path root_;
    std::unique_ptr<ClusterRegistry> registry_;
    std::unique_ptr<kubeconfig::KubeconfigStore> store_;
};

// Node shells are taken and removed while b is still registered, and every forget step runs after
// the record is gone, in a fixed order. The failing accepted and forwards steps do not stop the
// later ones, and only b's stored file is deleted.
TEST_F(RemovalFixture, ForgetsInOrderAndFailedStepsDoNotStopIt) {
    auto removal = remove("b");
    ASSERT_TRUE(removal.outcome.ok()) << removal.outcome.error().serialize_compact();
    ASSERT_TRUE(removal.removed);
    EXPECT_EQ(removal.removed->name, "cluster b");
    EXPECT_THAT(steps_, ElementsAre("take-node-shells:b (registered)",
                                    "remove-pods node-shell-1:b (registered)", "runtime:b",
                                    "log-state:b", "accepted:b", "trend-cache:b", "trend-file:b",
                                    "store-settings:b", "forwards:b", "replicas:b"));
    EXPECT_THAT(listed(), ElementsAre("a:0", "c:1"));
    EXPECT_FALSE(fs::exists(store_->folder() / std::string(file_b)));
    EXPECT_TRUE(fs::exists(store_->folder() / std::string(file_a)));
}

// The node shell steps run even for an unknown id, before the lookup fails. The outcome is then
// not_found with the id as detail, no forget step runs, and the list keeps its order.
TEST_F(RemovalFixture, UnknownIdRemovesNodeShellsButNothingElse) {
    auto removal = remove("zzz");
    ASSERT_FALSE(removal.outcome.ok());
    EXPECT_EQ(removal.outcome.error().code(), ErrorCode::not_found);
    EXPECT_EQ(removal.outcome.error().detail(), "zzz");
    EXPECT_FALSE(removal.removed);
    EXPECT_THAT(steps_, ElementsAre("take-node-shells:zzz", "remove-pods node-shell-1:zzz"));
    EXPECT_THAT(listed(), ElementsAre("a:0", "b:1", "c:2"));
}

// Deleting a stored file that no longer exists is not reported as an error.
TEST_F(RemovalFixture, StoredFileAlreadyGoneIsNoFailure) {
    fs::remove(store_->folder() / std::string(file_a));
    EXPECT_TRUE(remove("a").outcome.ok());
}

// "replicas" is still the last step, so a failed file deletion does not cut the forget steps
// short. The record is still removed, and only the final outcome reports the io error.
TEST_F(RemovalFixture, AFailedFileDeletionStillForgetsAndIsReportedAtTheEnd) {
    // A folder in the stored file's place cannot be removed as a file.
    auto path = store_->folder() / std::string(file_c);
    fs::remove(path);
    fs::create_directories(path / "inside");
    auto removal = remove("c");
    ASSERT_FALSE(removal.outcome.ok());
    EXPECT_EQ(removal.outcome.error().code(), ErrorCode::io);
    ASSERT_TRUE(removal.removed);
    EXPECT_EQ(steps_.back(), "replicas:c");
    EXPECT_THAT(listed(), ElementsAre("a:0", "b:1"));
}

// Default ClusterHooks have no functions set. Removal skips those steps and still deletes the
// record and renumbers the rest.
TEST_F(RemovalFixture, SubsystemsWithoutHooksAreSkipped) {
    hooks_ = ClusterHooks{};
    EXPECT_TRUE(remove("a").outcome.ok());
    EXPECT_THAT(listed(), ElementsAre("b:0", "c:1"));
}

// disconnect_cluster runs only the runtime and log-state hooks and keeps the record registered.
// For an unknown id it fails before any hook runs.
TEST_F(RemovalFixture, DisconnectForgetsOnlyTheLiveState) {
    EXPECT_TRUE(disconnect_cluster(hooks_, *registry_, runtime_, log_stores_, "a").ok());
    EXPECT_THAT(steps_, ElementsAre("runtime:a (registered)", "log-state:a (registered)"));
    steps_.clear();
    auto unknown = disconnect_cluster(hooks_, *registry_, runtime_, log_stores_, "zzz");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message(), "This cluster no longer exists.");
    EXPECT_TRUE(steps_.empty());
    EXPECT_THAT(listed(), ElementsAre("a:0", "b:1", "c:2"));
}

} // namespace
} // namespace velor::clusters
