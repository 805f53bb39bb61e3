// The resilient watch against the simulator on a manual clock: no pause before the first
// list, pauses that grow with failures that force a new list and start again after a
// complete list, and broken watches resumed in bursts whose pauses reset after a quiet spell.
#include <future>
#include <mutex>

#include "kube/resilient.hpp"
#include "watch_test.hpp"

namespace velor::kube {
namespace {

using namespace watch_testing;

// A back-off of 1 s that remembers the attempts it was asked for.
struct RecordingBackoff {
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::uint32_t>> attempts =
        std::make_shared<std::vector<std::uint32_t>>();

    WatchBackoff function() const {
        return [m = mutex, a = attempts](std::uint32_t attempt) -> runtime::Duration {
            std::lock_guard lock(*m);
            a->push_back(attempt);
            return std::chrono::seconds(1);
        };
    }
    std::vector<std::uint32_t> seen() const {
        std::lock_guard lock(*mutex);
        return *attempts;
    }
};

std::future<ResilientItem> start_next(ResilientWatch& watch) {
    return boost::asio::co_spawn(
        test_runtime().executor(),
        [](ResilientWatch& w) -> boost::asio::awaitable<ResilientItem> {
            co_return co_await w.next();
        }(watch),
        boost::asio::use_future);
}

ResilientItem next_now(ResilientWatch& watch) {
    auto item = start_next(watch);
    if (item.wait_for(guard) != std::future_status::ready)
        throw std::runtime_error("the watch gave no item");
    return item.get();
}

std::string kind_of(const ResilientItem& item) {
    if (auto* failure = std::get_if<ClusterFailure>(&item))
        return "failure " + std::to_string(failure->status_code());
    return std::string(watch_event_kind_name(std::get<WatcherEvent>(item).kind));
}

WatchResource resource_in(const std::string& plural, const std::string& kind,
                          const std::string& ns) {
    return WatchResource{"", "v1", kind, plural, ns, false};
}

class ResilientWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().admin("DELETE", "/faults");
        client_.emplace(admin_client());
    }
    runtime::ManualClock clock_;
    RecordingBackoff backoff_;
    std::optional<KubeClient> client_;
};

TEST_F(ResilientWatchTest, ListFailuresPauseLongerEachTimeUntilAListCompletes) {
    const std::string ns = fresh_namespace("rw");
    const std::string path = "/api/v1/namespaces/" + ns + "/podtemplates";
    sim().seed(podtemplate(ns, "a", "1"));
    sim().fault(Json{{"path", path}, {"query", {{"limit", "500"}}}, {"status", 500}, {"times", 2}});
    ResilientWatch watch(*client_, resource_in("podtemplates", "PodTemplate", ns), WatchConfig{},
                         "podtemplates", backoff_.function(), clock_);

    // The first list goes out at once and its failure is an item.
    EXPECT_EQ(kind_of(next_now(watch)), "failure 500");
    EXPECT_TRUE(backoff_.seen().empty());

    auto second = start_next(watch);
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    EXPECT_EQ(backoff_.seen(), (std::vector<std::uint32_t>{0}));
    clock_.advance(std::chrono::seconds(1));
    EXPECT_EQ(kind_of(second.get()), "failure 500");

    auto third = start_next(watch);
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    EXPECT_EQ(backoff_.seen(), (std::vector<std::uint32_t>{0, 1}));
    clock_.advance(std::chrono::seconds(1));
    EXPECT_EQ(kind_of(third.get()), "Init");
    EXPECT_EQ(kind_of(next_now(watch)), "InitApply");
    EXPECT_EQ(kind_of(next_now(watch)), "InitDone");

    // After a complete list the next failure pauses the shortest time again.
    sim().fault(Json{{"path", path}, {"query", {{"watch", "true"}}}, {"status", 500}, {"times", 1}});
    sim().seed(podtemplate(ns, "b", "1")); // not seen: the watch never starts
    EXPECT_EQ(kind_of(next_now(watch)), "failure 500");
    auto relist = start_next(watch);
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    EXPECT_EQ(backoff_.seen(), (std::vector<std::uint32_t>{0, 1, 0}));
    clock_.advance(std::chrono::seconds(1));
    EXPECT_EQ(kind_of(relist.get()), "Init");
}

// The server ends a watch with nothing to say once its time-out has run: the watch starts
// again at once, with no pause and no break counted.
TEST_F(ResilientWatchTest, AWatchTheServerEndsAfterItsTimeOutResumesAtOnce) {
    const std::string ns = fresh_namespace("timeout");
    ResilientWatch watch(*client_, resource_in("podtemplates", "PodTemplate", ns), WatchConfig{},
                         "podtemplates", backoff_.function(), clock_);
    EXPECT_EQ(kind_of(next_now(watch)), "Init");
    EXPECT_EQ(kind_of(next_now(watch)), "InitDone");

    auto item = start_next(watch);
    ASSERT_TRUE(eventually([] { return open_watches("/podtemplates") == 1; }));
    clock_.advance(watch_timeout);
    sim().admin("POST", "/watches/close", {{"resource", "podtemplates"}});
    ASSERT_TRUE(eventually([] { return open_watches("/podtemplates") == 1; }))
        << "the watch was not started again";
    EXPECT_EQ(clock_.sleepers(), 0u);
    sim().seed(podtemplate(ns, "after", "1"));
    ASSERT_EQ(item.wait_for(guard), std::future_status::ready) << "the watch is pausing";
    EXPECT_EQ(kind_of(item.get()), "Apply");
    EXPECT_TRUE(backoff_.seen().empty());
}

TEST_F(ResilientWatchTest, BrokenWatchesPauseLongerInABurstAndAfreshAfterAQuietSpell) {
    const std::string ns = fresh_namespace("burst");
    ResilientWatch watch(*client_, resource_in("limitranges", "LimitRange", ns), WatchConfig{},
                         "limitranges", backoff_.function(), clock_);
    EXPECT_EQ(kind_of(next_now(watch)), "Init");
    EXPECT_EQ(kind_of(next_now(watch)), "InitDone");

    auto item = start_next(watch);
    auto break_watch = [&](std::uint32_t expected_attempt) {
        ASSERT_TRUE(eventually([] { return open_watches("/limitranges") == 1; }));
        sim().admin("POST", "/connections/drop");
        ASSERT_TRUE(clock_.wait_for_sleepers(1));
        EXPECT_EQ(backoff_.seen().back(), expected_attempt);
        clock_.advance(std::chrono::seconds(10));
    };
    break_watch(0);
    break_watch(1);
    break_watch(2);
    ASSERT_TRUE(eventually([] { return open_watches("/limitranges") == 1; }));
    clock_.advance(std::chrono::seconds(121));
    break_watch(0);
    EXPECT_EQ(backoff_.seen().size(), 4u);

    // Nothing was produced for the breaks: the first item is the next change.
    ASSERT_TRUE(eventually([] { return open_watches("/limitranges") == 1; }));
    sim().seed(Json{{"apiVersion", "v1"},
                    {"kind", "LimitRange"},
                    {"metadata", {{"name", "l"}, {"namespace", ns}}},
                    {"spec", {{"limits", Json::array()}}}});
    ASSERT_EQ(item.wait_for(guard), std::future_status::ready);
    EXPECT_EQ(kind_of(item.get()), "Apply");
}

} // namespace
} // namespace velor::kube
