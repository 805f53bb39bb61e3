// Shared watches against the cluster simulator: one server watch per cluster, kind and
// namespace set, replay to late joiners, namespace subsets served by a complete cluster-wide
// watch, private Secret watches, lag repaired by a fresh snapshot, and the server stream
// closed with the last subscriber.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "kube/runtime.hpp"
#include "runtime/task.hpp"
#include "watch_test.hpp"

namespace velor::kube {
namespace {

using namespace watch_testing;

// Collects the uid of each InitApply event in order, skipping Init, InitDone, live and error
// events. Tests use it to count and order the objects in a list or replay.
std::vector<std::string> uids_of(const std::vector<SharedWatchEvent>& events) {
    std::vector<std::string> out;
    for (const auto& event : events)
        if (event.kind == WatchEventKind::InitApply)
            out.emplace_back(event.object->uid());
    return out;
}

// Events until `count` InitDone events have come.
std::vector<SharedWatchEvent> events_until_lists_done(SharedWatchSubscription& subscription,
                                                      int count) {
    // The loop stops after `count` InitDone events. If a part does not end in InitDone, what was
    // gathered so far is returned, so the caller sees a short list rather than hanging.
    std::vector<SharedWatchEvent> out;
    for (int done = 0; done < count;) {
        auto part = events_until(subscription, WatchEventKind::InitDone);
        if (part.empty() || part.back().kind != WatchEventKind::InitDone)
            return out;
        out.insert(out.end(), part.begin(), part.end());
        ++done;
    }
    return out;
}

// SetUp clears any faults left in the simulator by an earlier test and makes a fresh admin client.
// The manual clock lets a test release a watch's pause by advancing time.
class SharedWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().admin("DELETE", "/faults");
        client_.emplace(admin_client());
    }
    runtime::ManualClock clock_;
    std::optional<KubeClient> client_;
};

TEST_F(SharedWatchTest, LateJoinerGetsTheStateReplayedThenTheSameLiveObjects) {
    const auto ns = fresh_namespace("late");
    sim().seed(Json::array(
        {podtemplate(ns, "b", "1"), podtemplate(ns, "a", "1"), podtemplate(ns, "c", "1")}));
    sim().clear_requests();
    // A new registry per test, so no watch is shared with another test.
    auto registry = make_registry(clock_);
    auto first = join(registry, *client_, templates(), {ns});
    auto listed = events_until(first, WatchEventKind::InitDone);
    // Seeded as b, a, c but listed as a, b, c. The leading "0" in each brief is the stream index.
    EXPECT_EQ(briefs(listed), (std::vector<std::string>{"0 Init", "0 InitApply " + ns + "/a",
                                                        "0 InitApply " + ns + "/b",
                                                        "0 InitApply " + ns + "/c", "0 InitDone"}));

    // The same kind and namespace set find the running watch, so this subscription is not private.
    auto second = join(registry, *client_, templates(), {ns});
    EXPECT_FALSE(second.is_private());
    auto replay = events_until(second, WatchEventKind::InitDone);
    // Five events: Init, three InitApply and InitDone, all replayed from the stored state without
    // a new list.
    ASSERT_EQ(replay.size(), 5u);
    EXPECT_EQ(replay.front().kind, WatchEventKind::Init);
    auto uids = uids_of(replay);
    // The replayed InitApply events come in uid order.
    EXPECT_TRUE(std::is_sorted(uids.begin(), uids.end()));
    // The replay hands out the objects the first subscriber got, not copies.
    std::set<const WatchedObject*> first_objects;
    // Comparing pointers shows that the replay hands over the same WatchedObject instances the
    // first subscriber saw.
    for (const auto& event : listed)
        first_objects.insert(event.object.get());
    for (const auto& event : replay)
        if (event.object)
            EXPECT_TRUE(first_objects.count(event.object.get()));
    // The replay is there at once, without waiting; then nothing is buffered.
    auto third = join(registry, *client_, templates(), {ns});
    // try_next does not wait. Draining it until it gives nothing shows that the whole replay is
    // ready at join time and that nothing follows it yet.
    std::vector<SharedWatchEvent> polled;
    while (auto event = third.try_next())
        polled.push_back(std::move(*event));
    EXPECT_EQ(briefs(polled), briefs(replay));

    // A change made after both joined reaches each subscriber as one shared object, not two
    // copies.
    sim().seed(podtemplate(ns, "d", "2"));
    auto live_first = next_event(first);
    auto live_second = next_event(second);
    ASSERT_TRUE(live_first && live_second);
    EXPECT_EQ(brief(*live_first), "0 Apply " + ns + "/d");
    EXPECT_EQ(live_first->object.get(), live_second->object.get());

    // One list and one watch on the server for both subscribers.
    EXPECT_EQ(count_list_requests("/api/v1/namespaces/" + ns + "/podtemplates"), 1u);
    EXPECT_EQ(count_watch_requests("/api/v1/namespaces/" + ns + "/podtemplates"), 1u);
    // One registry entry serves both subscribers.
    EXPECT_EQ(registry->running_count(), 1u);
}

TEST(WatchedObject, DropsManagedFieldsUnlessSecretAndMakesItsTextOnce) {
    Json object{{"apiVersion", "v1"},
                {"kind", "ConfigMap"},
                {"metadata",
                 {{"name", "one"},
                  {"namespace", "ns"},
                  {"uid", "u1"},
                  {"managedFields", Json::array({{{"manager", "kubectl"}}})},
                  {"annotations",
                   {{"kubectl.kubernetes.io/last-applied-configuration", "{}"}, {"keep", "yes"}}}}},
                {"data", {{"value", "v"}}}};
    // The flag is false here; the Secret below passes true and so keeps its fields.
    WatchedObject watched(object, false);
    // With the flag false, managedFields is removed from the object's view.
    EXPECT_FALSE(watched.view().find_path({"metadata", "managedFields"}));
    EXPECT_EQ(watched.uid(), "u1");
    EXPECT_EQ(watched.name(), "one");
    EXPECT_EQ(watched.namespace_(), "ns");
    const auto text = watched.sanitized_text();
    ASSERT_TRUE(text);
    // Two calls return the same data pointer, so the sanitized text is built once and kept.
    EXPECT_EQ(text->data(), watched.sanitized_text()->data()) << "made once";
    EXPECT_EQ(text->find('\n'), std::string::npos);
    Json sent = Json::parse(*text);
    EXPECT_EQ(sent["kind"], "ConfigMap");
    EXPECT_EQ(sent["data"]["value"], "v");
    // The last-applied-configuration annotation is dropped from the sent text, while other
    // annotations stay.
    EXPECT_EQ(sent["metadata"]["annotations"], Json({{"keep", "yes"}}));

    Json secret = object;
    secret["kind"] = "Secret";
    secret["data"] = {{"password", "c2VjcmV0"}};
    secret["stringData"] = {{"token", "plain"}};
    // With true, the view keeps managedFields and the Secret's data as sent. Only the sanitized
    // text blanks data values and removes stringData.
    WatchedObject private_object(secret, true);
    EXPECT_TRUE(private_object.view().find_path({"metadata", "managedFields"}));
    EXPECT_EQ(private_object.view().find_path({"data", "password"}).string(), "c2VjcmV0");
    Json blanked = Json::parse(*private_object.sanitized_text());
    EXPECT_EQ(blanked["data"]["password"], "");
    EXPECT_FALSE(blanked.contains("stringData"));

    // Without a uid, uid() is empty and sanitized_text() gives no text.
    object["metadata"].erase("uid");
    WatchedObject no_uid(object, false);
    EXPECT_EQ(no_uid.uid(), "");
    EXPECT_FALSE(no_uid.sanitized_text());
}

TEST_F(SharedWatchTest, NamespaceListsInAnyOrderShareOneWatchWithAStreamPerNamespace) {
    sim().seed(Json::array({podtemplate("nsa", "x", "1"), podtemplate("nsb", "y", "1")}));
    sim().clear_requests();
    auto registry = make_registry(clock_);
    // {"nsb","nsa","nsa"} and {"nsa","nsb"} count as the same namespace set despite order and
    // duplicate, so both subscriptions share one watch.
    auto first = join(registry, *client_, templates(), {"nsb", "nsa", "nsa"});
    auto second = join(registry, *client_, templates(), {"nsa", "nsb"});
    for (auto* subscription : {&first, &second}) {
        auto events = events_until_lists_done(*subscription, 2);
        // Streams are numbered by sorted namespace, so nsa is stream 0 and nsb is stream 1
        // whatever order a subscriber gave.
        for (const auto& event : events)
            if (event.object)
                EXPECT_EQ(event.stream, event.object->namespace_() == "nsa" ? 0u : 1u)
                    << brief(event);
        auto uids = uids_of(events);
        // Two objects, one per namespace, so the repeated nsa did not list that namespace twice.
        EXPECT_EQ(uids.size(), 2u);
    }
    EXPECT_EQ(registry->running_count(), 1u);
    // One list per namespace on the server for both subscribers.
    EXPECT_EQ(count_list_requests("/api/v1/namespaces/nsa/podtemplates"), 1u);
    EXPECT_EQ(count_list_requests("/api/v1/namespaces/nsb/podtemplates"), 1u);
}

TEST_F(SharedWatchTest, AClusterScopedKindIsWatchedClusterWideWhateverTheNamespaces) {
    sim().clear_requests();
    auto registry = make_registry(clock_);
    auto subscription = join(registry, *client_, nodes(), {"a", "b"});
    auto events = events_until(subscription, WatchEventKind::InitDone);
    // A cluster-scoped kind puts every event on stream 0, and the given namespaces are not used in
    // the request path.
    for (const auto& event : events)
        EXPECT_EQ(event.stream, 0u);
    EXPECT_EQ(count_list_requests("/api/v1/nodes"), 1u);
    EXPECT_TRUE(requests_to("/api/v1/namespaces/a/nodes").empty());
    // Joining without namespaces finds the same watch.
    auto again = join(registry, *client_, nodes(), {});
    events_until(again, WatchEventKind::InitDone);
    EXPECT_EQ(count_list_requests("/api/v1/nodes"), 1u);
}

TEST_F(SharedWatchTest, ACompleteClusterWideWatchServesANamespaceSubset) {
    const auto subx = fresh_namespace("subx");
    const auto suby = fresh_namespace("suby");
    sim().seed(Json::array({podtemplate(subx, "x1", "1"), podtemplate(suby, "y1", "1")}));
    auto registry = make_registry(clock_);
    // An empty namespace list makes a cluster-wide watch. It is listed completely before the
    // subset joins.
    auto wide = join(registry, *client_, templates(), {});
    events_until(wide, WatchEventKind::InitDone);
    // Clearing here means the checks below see only requests caused by the subset's join.
    sim().clear_requests();

    auto subset = join(registry, *client_, templates(), {subx});
    auto replay = events_until(subset, WatchEventKind::InitDone);
    // At least Init, one InitApply and InitDone, and every replayed object is in subx.
    ASSERT_GE(replay.size(), 3u);
    EXPECT_EQ(replay.front().kind, WatchEventKind::Init);
    for (const auto& event : replay)
        if (event.object)
            EXPECT_EQ(event.object->namespace_(), subx) << brief(event);
    // The replay is filtered to subx, so only x1 appears, not y1.
    EXPECT_EQ(uids_of(replay).size(), 1u);

    // y2 is seeded first but never reaches the subset. Its first live event is x2.
    sim().seed(podtemplate(suby, "y2", "1"));
    sim().seed(podtemplate(subx, "x2", "1"));
    auto live = next_event(subset);
    ASSERT_TRUE(live);
    EXPECT_EQ(brief(*live), "0 Apply " + subx + "/x2");
    // No namespaced request was made: the subset is served from the complete cluster-wide watch.
    EXPECT_TRUE(requests_to("/api/v1/namespaces/" + subx + "/podtemplates").empty());
    EXPECT_EQ(registry->running_count(), 1u);
}

TEST_F(SharedWatchTest, AFailedClusterWideWatchIsNotSharedAndReplaysItsError) {
    sim().seed(podtemplate("subz", "z1", "1"));
    // The fault fails the first cluster-wide list with status 500, once.
    sim().fault(Json{{"path", "/api/v1/podtemplates"}, {"query", {{"limit", "500"}}},
                     {"status", 500}, {"times", 1}});
    auto registry = make_registry(clock_);
    auto wide = join(registry, *client_, templates(), {});
    // The list failure arrives as an Error event carrying a nonempty message.
    auto failed = next_event(wide);
    ASSERT_TRUE(failed);
    ASSERT_EQ(failed->kind, WatchEventKind::Error);
    ASSERT_TRUE(failed->error);
    EXPECT_FALSE(failed->error->message().empty());

    // A later subscriber of the same watch hears of the failure in its replay.
    auto late = join(registry, *client_, templates(), {});
    auto replayed = next_event(late);
    ASSERT_TRUE(replayed);
    EXPECT_EQ(replayed->kind, WatchEventKind::Error);
    EXPECT_EQ(*replayed->error, *failed->error);

    // The subset gets a watch of its own.
    sim().clear_requests();
    // A watch that has not completed its list cannot serve a subset. The subset lists its own
    // namespace, which makes two running entries.
    auto subset = join(registry, *client_, templates(), {"subz"});
    auto listed = events_until(subset, WatchEventKind::InitDone);
    EXPECT_EQ(briefs(listed),
              (std::vector<std::string>{"0 Init", "0 InitApply subz/z1", "0 InitDone"}));
    EXPECT_EQ(count_list_requests("/api/v1/namespaces/subz/podtemplates"), 1u);
    EXPECT_EQ(registry->running_count(), 2u);

    // The cluster-wide watch lists again after its pause and recovers.
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance(std::chrono::seconds(2));
    auto recovered = events_until(wide, WatchEventKind::InitDone);
    ASSERT_FALSE(recovered.empty());
    EXPECT_EQ(recovered.front().kind, WatchEventKind::Init);
}

TEST_F(SharedWatchTest, SecretSubscribersEachGetAWatchOfTheirOwn) {
    sim().seed(Json{{"apiVersion", "v1"},
                    {"kind", "Secret"},
                    {"metadata", {{"name", "s"}, {"namespace", "sec"}}},
                    {"data", {{"password", "c2VjcmV0"}}}});
    sim().clear_requests();
    auto registry = make_registry(clock_);
    // Secret watches are never shared: each join is private and lists on its own.
    auto first = join(registry, *client_, secrets(), {"sec"});
    auto second = join(registry, *client_, secrets(), {"sec"});
    EXPECT_TRUE(first.is_private());
    EXPECT_TRUE(second.is_private());
    for (auto* subscription : {&first, &second}) {
        auto events = events_until(*subscription, WatchEventKind::InitDone);
        // Init, one InitApply and InitDone, so events[1] holds the Secret.
        ASSERT_EQ(events.size(), 3u);
        const auto& object = *events[1].object;
        // Passed on as the server sent it; only the text that leaves the backend is blanked.
        EXPECT_EQ(object.view().find_path({"data", "password"}).string(), "c2VjcmV0");
        ASSERT_TRUE(object.sanitized_text());
        EXPECT_EQ(Json::parse(*object.sanitized_text())["data"]["password"], "");
    }
    EXPECT_EQ(count_list_requests("/api/v1/namespaces/sec/secrets"), 2u);
    // Two list requests for the two subscribers. Private watches leave no entry in the registry.
    EXPECT_EQ(registry->running_count(), 0u);
}

// Reads a subscription in a task of its own and remembers the names of the objects it saw.
struct BackgroundReader {
    // Shared through shared_ptr between the reading task and the test thread. The mutex guards
    // names, and the set counts each name once even when replay and live events repeat it.
    struct Seen {
        std::mutex mutex;
        std::set<std::string> names;
    };
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    runtime::Task task;

    // Loops forever. It ends only when the task is aborted in the destructor.
    static boost::asio::awaitable<void> read(SharedWatchSubscription subscription,
                                             std::shared_ptr<Seen> seen) {
        for (;;) {
            SharedWatchEvent event = co_await subscription.next();
            if (event.object) {
                std::lock_guard lock(seen->mutex);
                seen->names.emplace(event.object->name());
            }
        }
    }
    // The subscription is moved into the task, and `seen` is copied into it, so the task holds its
    // own reference.
    explicit BackgroundReader(SharedWatchSubscription subscription) {
        task = runtime::Task::spawn(test_runtime().executor(),
                                    [s = std::move(subscription), seen = seen]() mutable {
                                        return read(std::move(s), seen);
                                    });
    }
    // abort ends the endless read loop before the subscription and task go away.
    ~BackgroundReader() { task.abort(); }
    std::size_t count() {
        std::lock_guard lock(seen->mutex);
        return seen->names.size();
    }
};

TEST_F(SharedWatchTest, ASubscriberThatFellBehindGetsAFreshSnapshot) {
    const auto ns = fresh_namespace("lag");
    sim().seed(podtemplate(ns, "first", "1"));
    // `slow` is joined and then not read while the ten changes below arrive; the background reader
    // keeps up.
    auto registry = make_registry(clock_, 4);
    auto slow = join(registry, *client_, templates(), {ns});
    events_until(slow, WatchEventKind::InitDone);
    BackgroundReader reader(join(registry, *client_, templates(), {ns}));

    for (int i = 0; i < 10; ++i)
        sim().seed(podtemplate(ns, "n" + std::to_string(i), "1"));
    // 11 names: "first" plus n0 to n9.
    ASSERT_TRUE(eventually([&] { return reader.count() == 11; }));

    // Instead of the missed single events, the lagging subscriber gets Init, all 11 objects as a
    // fresh snapshot, then InitDone.
    auto replay = events_until(slow, WatchEventKind::InitDone);
    ASSERT_FALSE(replay.empty());
    EXPECT_EQ(replay.front().kind, WatchEventKind::Init);
    EXPECT_EQ(uids_of(replay).size(), 11u);
    // After the snapshot the subscription goes on with live events.
    sim().seed(podtemplate(ns, "after", "1"));
    auto live = next_event(slow);
    ASSERT_TRUE(live);
    EXPECT_EQ(brief(*live), "0 Apply " + ns + "/after");
}

TEST_F(SharedWatchTest, TheLastSubscriberClosesTheServerStream) {
    const WatchTarget quotas{"", "v1", "ResourceQuota", "resourcequotas", true};
    sim().seed(Json{{"apiVersion", "v1"},
                    {"kind", "ResourceQuota"},
                    {"metadata", {{"name", "q"}, {"namespace", "closing"}}},
                    {"spec", Json::object()}});
    sim().clear_requests();
    auto registry = make_registry(clock_);
    // Held in optionals so each subscription can be destroyed at a chosen moment with reset().
    std::optional<SharedWatchSubscription> first = join(registry, *client_, quotas, {"closing"});
    std::optional<SharedWatchSubscription> second = join(registry, *client_, quotas, {"closing"});
    events_until(*first, WatchEventKind::InitDone);
    ASSERT_TRUE(eventually([] { return open_watches("/resourcequotas") == 1; }));

    // Dropping one of two subscribers keeps the entry running and the server stream open, and the
    // other still gets changes.
    first.reset();
    EXPECT_EQ(registry->running_count(), 1u);
    sim().seed(Json{{"apiVersion", "v1"},
                    {"kind", "ResourceQuota"},
                    {"metadata", {{"name", "q2"}, {"namespace", "closing"}}},
                    {"spec", Json::object()}});
    auto still = events_until(*second, WatchEventKind::Apply);
    ASSERT_FALSE(still.empty());
    EXPECT_EQ(brief(still.back()), "0 Apply closing/q2");
    EXPECT_EQ(open_watches("/resourcequotas"), 1u);

    second.reset();
    EXPECT_EQ(registry->running_count(), 0u);
    // With the last subscriber gone, the registry entry is removed at once. The server stream's
    // close is checked with eventually.
    EXPECT_TRUE(eventually([] { return open_watches("/resourcequotas") == 0; }));

    // Joining again lists again.
    auto again = join(registry, *client_, quotas, {"closing"});
    events_until(again, WatchEventKind::InitDone);
    EXPECT_EQ(count_list_requests("/api/v1/namespaces/closing/resourcequotas"), 2u);
}

TEST_F(SharedWatchTest, ABookmarkMovesTheVersionAWatchResumesFrom) {
    sim().seed(podtemplate("bm", "a", "1"));
    sim().clear_requests();
    const std::string path = "/api/v1/namespaces/bm/podtemplates";
    auto registry = make_registry(clock_);
    auto subscription = join(registry, *client_, templates(), {"bm"});
    events_until(subscription, WatchEventKind::InitDone);
    ASSERT_TRUE(eventually([&] { return count_watch_requests(path) == 1; }));
    // The watch request carries the version from the list and asks for bookmarks.
    std::string listed_version = requests_to(path).back()["query"]["resourceVersion"];
    EXPECT_EQ(requests_to(path).back()["query"]["allowWatchBookmarks"], "true");

    // Changes elsewhere move the server's version; the bookmark hands it to the watch.
    sim().seed(podtemplate("bm-other", "x", "1"));
    long current = sim().admin("GET", "/info")["resourceVersion"].get<long>();
    ASSERT_GT(current, std::stol(listed_version));
    // A bookmark, then a forced close. The resumed watch must start at least at the server's
    // current version, with no second list.
    sim().admin("POST", "/watches/bookmark");
    sim().admin("POST", "/watches/close", Json{{"resource", "podtemplates"}});

    ASSERT_TRUE(eventually([&] { return count_watch_requests(path) == 2; }));
    std::string resumed = requests_to(path).back()["query"]["resourceVersion"];
    EXPECT_GE(std::stol(resumed), current);
    EXPECT_EQ(count_list_requests(path), 1u);
    // Bookmarks are no events: the next one is the next change.
    sim().seed(podtemplate("bm", "b", "1"));
    auto live = next_event(subscription);
    ASSERT_TRUE(live);
    EXPECT_EQ(brief(*live), "0 Apply bm/b");
}

TEST_F(SharedWatchTest, ADroppedConnectionIsResumedFromTheLastVersion) {
    sim().seed(podtemplate("drop", "a", "1"));
    sim().clear_requests();
    const std::string path = "/api/v1/namespaces/drop/podtemplates";
    auto registry = make_registry(clock_);
    auto subscription = join(registry, *client_, templates(), {"drop"});
    events_until(subscription, WatchEventKind::InitDone);
    ASSERT_TRUE(eventually([&] { return count_watch_requests(path) == 1; }));
    std::string version = requests_to(path).back()["query"]["resourceVersion"];

    // The dropped connection makes the watch pause on the clock. b is created during the pause,
    // and advancing 1 s resumes the watch.
    sim().admin("POST", "/connections/drop");
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    // Changed while nobody watched: the resumed watch brings it from the history.
    sim().seed(podtemplate("drop", "b", "1"));
    clock_.advance(std::chrono::seconds(1));

    auto live = next_event(subscription);
    ASSERT_TRUE(live);
    // b arrives as a live Apply from the resumed watch, which asked for the same version as before
    // and did not list again.
    EXPECT_EQ(brief(*live), "0 Apply drop/b");
    EXPECT_EQ(count_watch_requests(path), 2u);
    EXPECT_EQ(requests_to(path).back()["query"]["resourceVersion"], version);
    EXPECT_EQ(count_list_requests(path), 1u);
}

TEST_F(SharedWatchTest, AnExpiredVersionListsAgainAndDropsWhatWentAway) {
    sim().seed(Json::array({podtemplate("rel", "a", "1"), podtemplate("rel", "b", "1")}));
    auto registry = make_registry(clock_);
    auto subscription = join(registry, *client_, templates(), {"rel"});
    events_until(subscription, WatchEventKind::InitDone);

    // Expiring the version makes the watch fail with 410 inside the stream. During the pause b is
    // removed and c is created.
    sim().admin("POST", "/watches/expire", Json{{"resource", "podtemplates"}});
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    remove_podtemplate("rel", "b");
    sim().seed(podtemplate("rel", "c", "1"));
    clock_.advance(std::chrono::seconds(1));

    // No error: a 410 inside the watch is a broken watch, mended by a new list.
    auto relisted = events_until(subscription, WatchEventKind::InitDone);
    // The new list holds a and c only, and no Error event appears. The late joiner's replay shows
    // two objects, so b was dropped from the stored state.
    EXPECT_EQ(briefs(relisted), (std::vector<std::string>{"0 Init", "0 InitApply rel/a",
                                                          "0 InitApply rel/c", "0 InitDone"}));
    auto late = join(registry, *client_, templates(), {"rel"});
    auto replay = events_until(late, WatchEventKind::InitDone);
    EXPECT_EQ(uids_of(replay).size(), 2u);
}

TEST_F(SharedWatchTest, AFailedWatchStartIsReportedAndListedAgain) {
    sim().seed(podtemplate("err", "a", "1"));
    const std::string path = "/api/v1/namespaces/err/podtemplates";
    // The first watch request for this path fails with 403, once.
    sim().fault(Json{{"path", path}, {"query", {{"watch", "true"}}}, {"status", 403},
                     {"times", 1}});
    auto registry = make_registry(clock_);
    auto subscription = join(registry, *client_, templates(), {"err"});
    auto first = events_until(subscription, WatchEventKind::Error);
    // The list succeeds, so Init to InitDone come first. The failed watch start then follows as an
    // Error event with code forbidden.
    EXPECT_EQ(briefs(first), (std::vector<std::string>{"0 Init", "0 InitApply err/a",
                                                       "0 InitDone", "0 Error"}));
    EXPECT_EQ(first.back().error->code(), ErrorCode::forbidden);

    // After the 1 s pause the watch lists again from scratch rather than only restarting the
    // watch.
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance(std::chrono::seconds(1));
    auto again = events_until(subscription, WatchEventKind::InitDone);
    EXPECT_EQ(briefs(again),
              (std::vector<std::string>{"0 Init", "0 InitApply err/a", "0 InitDone"}));
}

TEST_F(SharedWatchTest, ForgettingTheClusterDropsItsEntriesButNotItsSubscribers) {
    sim().seed(podtemplate("forget", "a", "1"));
    ClusterRuntime cluster_runtime(clock_);
    const auto& registry = cluster_runtime.shared_watches();
    auto subscription = join(registry, *client_, templates(), {"forget"});
    // Joined under cluster name "c2", this is a separate entry, so two are running.
    auto other = join_shared_watch(registry, test_runtime().executor(), "c2", *client_,
                                   templates(), {"forget"});
    events_until(subscription, WatchEventKind::InitDone);
    EXPECT_EQ(registry->running_count(), 2u);

    // Forgetting "c1" removes the entry that `subscription` joined but leaves "c2"'s. The
    // forgotten watch keeps delivering to its existing subscriber.
    forget_cluster(cluster_runtime, "c1");
    EXPECT_EQ(registry->running_count(), 1u);
    sim().seed(podtemplate("forget", "b", "1"));
    auto live = events_until(subscription, WatchEventKind::Apply);
    ASSERT_FALSE(live.empty());
    EXPECT_EQ(brief(live.back()), "0 Apply forget/b");
    // A new join cannot find the old watch and starts its own.
    sim().clear_requests();
    // The forgotten entry cannot be found, so this join starts a new watch and lists once more.
    auto fresh = join(registry, *client_, templates(), {"forget"});
    events_until(fresh, WatchEventKind::InitDone);
    EXPECT_EQ(count_list_requests("/api/v1/namespaces/forget/podtemplates"), 1u);
}

} // namespace
} // namespace velor::kube
