// The diagnostics engine through diagnostics_watch against the simulator: findings appear as
// objects go wrong and leave when they are mended, accepted findings leave the score, and the
// subscriptions share one engine per cluster, linger, and end on reload, sign-out and removal.
#include <gtest/gtest.h>

#include <filesystem>

#include "account/session.hpp"
#include "clusters/registry.hpp"
#include "diagnostics/trend.hpp"
#include "health/settings.hpp"
#include "kube/pool.hpp"
#include "kubeconfig/store.hpp"
#include "runtime/select.hpp"
#include "session_hooks.hpp"
#include "support/run_async.hpp"
#include "unit/diagnostics/diagnostics_fixture.hpp"

namespace velor::diagnostics::testing {
namespace {

// held adds the sim.velor.dev/hold annotation to the pod template; the tests expect a replicas
// group item while it is held and none once the deployment is seeded unheld.
Json deployment(const std::string& ns, bool held) {
    Json annotations = held ? Json{{"sim.velor.dev/hold", "true"}} : Json::object();
    return {
        {"apiVersion", "apps/v1"},
        {"kind", "Deployment"},
        {"metadata", {{"name", "web"}, {"namespace", ns}}},
        {"spec",
         {{"replicas", 2},
          {"selector", {{"matchLabels", {{"app", "web"}}}}},
          {"template",
           {{"metadata", {{"labels", {{"app", "web"}}}, {"annotations", annotations}}},
            {"spec", {{"containers", {{{"name", "web"}, {"image", "registry.test/web:2"}}}}}}}}}}};
}

// The id and created values are placeholders: health_accept stores the acceptance under an id of
// its own, as the accept test checks.
Json acceptance(const std::string& ns, const std::string& name) {
    return {{"id", "ignored"},
            {"rule", "crashloop"},
            {"title", "CrashLoopBackOff"},
            {"scope", "object"},
            {"kind", "Pod"},
            {"namespace", ns},
            {"name", name},
            {"reason", "Known flaky test pod."},
            {"until", nullptr},
            {"created", "ignored"}};
}

// The first report group with this rule, or null; the pointer is into event and lives only as long
// as it does.
const Json* group_of(const Json& event, const std::string& rule) {
    for (const auto& g : event["health"]["groups"])
        if (g["rule"] == rule)
            return &g;
    return nullptr;
}

const Json* category_of(const Json& event, const std::string& category) {
    for (const auto& c : event["health"]["categories"])
        if (c["category"] == category)
            return &c;
    return nullptr;
}

const Json* namespace_score(const Json& event, const std::string& ns) {
    for (const auto& n : event["health"]["namespaces"])
        if (n["namespace"] == ns)
            return &n;
    return nullptr;
}

// An event counts as a report once the engine is ready and carries a health object.
bool reported(const Json& e) {
    return e["ready"] == true && e["health"].is_object();
}

// The simulator is shared, so each object goes into a fresh namespace and the checks look only at
// findings there.
TEST_F(DiagnosticsCommands, FindingsAppearAndLeaveAsTheObjectsChange) {
    std::string ns = fresh_namespace("diag-mend");
    std::string node_name = "node-" + ns;
    sim_.seed(ready_node(node_name));
    // The node's stats give claim data 97 of its 100 bytes used, which the test expects as a
    // critical pvc-usage finding titled 97% full.
    sim_.admin("POST", "/nodes/" + node_name + "/stats", node_stats(node_name, ns, 97));
    sim_.seed(Json::array(
        {pvc(ns), pod_with_state(ns, "crash", waiting_state("CrashLoopBackOff"), Json::object(), 7),
         pod_with_state(ns, "pull", waiting_state("ImagePullBackOff")),
         tls_secret(ns, "cert", certificate_pem(10 * 86400, "shop.test")), deployment(ns, true)}));
    start_ticking();
    watch();

    auto broken = wait_for([&](const Json& e) {
        return reported(e) && has_finding(e, "crashloop", ns, "crash") &&
               has_finding(e, "image-pull", ns, "pull") &&
               has_finding(e, "cert-expiry", ns, "cert") &&
               has_finding(e, "pvc-usage", ns, "data") && has_group_item(e, "replicas", ns, "web");
    });
    ASSERT_TRUE(broken.is_object());
    for (const auto& f : findings_in(broken, ns)) {
        // The certificate ends ten days after real time, but the manual clock has moved on by the
        // time of the report, so fewer than ten whole days remain and the title says 9.
        if (f["rule"] == "cert-expiry") {
            EXPECT_EQ(f["severity"], "warning");
            EXPECT_EQ(f["title"], "Certificate expires in 9 days");
            EXPECT_EQ(f["facts"][0]["value"], "CN=shop.test");
        }
        if (f["rule"] == "pvc-usage") {
            EXPECT_EQ(f["severity"], "critical");
            EXPECT_EQ(f["title"], "Volume 97% full");
        }
        if (f["rule"] == "image-pull")
            EXPECT_EQ(f["title"], "ImagePullBackOff");
    }
    // The replicas problem shows as a group item with a text detail, checked through the health
    // report.
    EXPECT_EQ(group_of(broken, "replicas")->at("items")[0]["detail"].is_string(), true);

    // Each cause is undone: 10 of 100 bytes used, both pods running, a certificate of 400 days and
    // the deployment no longer held.
    sim_.admin("POST", "/nodes/" + node_name + "/stats", node_stats(node_name, ns, 10));
    sim_.seed(Json::array({pod_with_state(ns, "crash", running_state(), Json::object(), 7),
                           pod_with_state(ns, "pull", running_state()),
                           tls_secret(ns, "cert", certificate_pem(400 * 86400, "shop.test")),
                           deployment(ns, false)}));
    // Waits for one report in which all five problems are gone together.
    auto mended = wait_for([&](const Json& e) {
        return reported(e) && !has_finding(e, "crashloop", ns, "crash") &&
               !has_finding(e, "image-pull", ns, "pull") &&
               !has_finding(e, "cert-expiry", ns, "cert") &&
               !has_finding(e, "pvc-usage", ns, "data") &&
               !has_group_item(e, "replicas", ns, "web");
    });
    EXPECT_TRUE(mended.is_object());
}

TEST_F(DiagnosticsCommands, ATlsSecretThatTurnsUnreadableTakesItsCertificateAlong) {
    std::string ns = fresh_namespace("diag-tls");
    sim_.seed(tls_secret(ns, "cert", certificate_pem(3 * 86400, "gone.test")));
    start_ticking();
    watch();
    ASSERT_TRUE(wait_for([&](const Json& e) {
                    return has_finding(e, "cert-expiry", ns, "cert");
                }).is_object());
    // tls_secret base64-encodes this text, so the data decodes but its PEM body is not base64 and
    // no certificate can be read from it.
    Json broken = tls_secret(
        ns, "cert", "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n");
    sim_.seed(broken);
    // The earlier cert-expiry finding must leave along with the readable certificate instead of
    // staying from the last good read.
    EXPECT_TRUE(wait_for([&](const Json& e) {
                    return e["ready"] == true && !has_finding(e, "cert-expiry", ns, "cert");
                }).is_object());
}

TEST_F(DiagnosticsCommands, AnAcceptedFindingLeavesTheScoreAndComesBackWhenTakenBack) {
    std::string ns = fresh_namespace("diag-accept");
    sim_.seed(pod_with_state(ns, "crash", waiting_state("CrashLoopBackOff"), Json::object(), 3));
    start_ticking();
    watch();
    // Waits on the group item, since an accepted finding stays in findings but leaves the groups.
    auto before = wait_for(
        [&](const Json& e) { return reported(e) && has_group_item(e, "crashloop", ns, "crash"); });
    ASSERT_TRUE(before.is_object());
    ASSERT_NE(namespace_score(before, ns), nullptr);
    // The namespace score before acceptance, the baseline for the rise checked after it.
    auto ns_before = (*namespace_score(before, ns))["score"].get<int>();

    // stored is the acceptance as saved, and its new id is used later for health_unaccept.
    auto stored = ok("health_accept", {{"id", id_}, {"acceptance", acceptance(ns, "crash")}});
    EXPECT_NE(stored["id"], "ignored");
    EXPECT_EQ(stored["scope"], "object");
    auto after = wait_for(
        [&](const Json& e) { return reported(e) && !has_group_item(e, "crashloop", ns, "crash"); });
    ASSERT_TRUE(after.is_object());
    EXPECT_GE(after["health"]["accepted"].get<int>(), 1);
    EXPECT_TRUE(has_finding(after, "crashloop", ns, "crash")); // the finding itself stays
    // Taking the finding out of the report raises this namespace's score.
    EXPECT_GT((*namespace_score(after, ns))["score"].get<int>(), ns_before);
    // The pods' category, where the finding counted: other categories of the shared cluster
    // may change meanwhile (a volume-usage read that lands between the two reports).
    const Json* pods_before = category_of(before, "pods");
    const Json* pods_after = category_of(after, "pods");
    ASSERT_TRUE(pods_before && pods_after);
    // In the pods category the critical count must fall and the score must not drop.
    EXPECT_LT((*pods_after)["critical"].get<int>(), (*pods_before)["critical"].get<int>());
    EXPECT_GE((*pods_after)["score"].get<int>(), (*pods_before)["score"].get<int>());

    // Exactly the one acceptance made here is listed for the cluster.
    auto listed = ok("health_accepted", {{"id", id_}});
    ASSERT_EQ(listed.size(), 1u);
    ok("health_unaccept", {{"id", id_}, {"acceptance", stored["id"]}});
    // After health_unaccept the crashloop group item returns and the list is empty again.
    auto back = wait_for(
        [&](const Json& e) { return reported(e) && has_group_item(e, "crashloop", ns, "crash"); });
    EXPECT_TRUE(back.is_object());
    EXPECT_TRUE(ok("health_accepted", {{"id", id_}}).empty());
}

TEST_F(DiagnosticsCommands, OneEngineServesEveryWatchOfACluster) {
    auto first = watch(81);
    auto second = watch(82);
    // Subscription ids come from one counter, so the second is the first plus one.
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(hub().engine_count(), 1u);
    EXPECT_TRUE(wait_until([&] { return !events(81).empty() && !events(82).empty(); }));
    // The later watcher also gets a findings event, from the single engine both watches share.
    EXPECT_EQ(events(82).front()["type"], "findings");
    ok("diagnostics_unwatch", {{"subscription", first}});
    ok("diagnostics_unwatch", {{"subscription", first}}); // twice: no effect
    // An unknown subscription id is accepted without effect too.
    ok("diagnostics_unwatch", {{"subscription", 999999}});
    // The second watch remains, so the engine stays.
    EXPECT_EQ(hub().subscription_count(), 1u);
    EXPECT_TRUE(hub().has_engine(id_));
}

// Gives the hub a second manual clock for lingering releases, so the test moves the linger without
// moving the engine's clock.
class LingeringEngines : public DiagnosticsCommands {
protected:
    void SetUp() override {
        DiagnosticsCommands::SetUp();
        hub().set_clocks(clock_, linger_);
    }
    runtime::ManualClock linger_;
};

TEST_F(LingeringEngines, TheLastUnwatchLetsTheEngineGoAMinuteLaterUnlessSomeoneReturns) {
    auto first = watch();
    ok("diagnostics_unwatch", {{"subscription", first}});
    // The release must be asleep on linger_ before the clock moves, or the advance would come
    // before its wait began.
    ASSERT_TRUE(linger_.wait_for_sleepers(1));
    linger_.advance(30s);
    EXPECT_TRUE(hub().has_engine(id_));
    auto again = watch();
    // 30 + 31 = 61 s passes the first release's minute.
    linger_.advance(31s); // the first release finds a newer subscription and does nothing
    // No sleeper left means that release has run to its end.
    EXPECT_TRUE(wait_until([&] { return linger_.sleepers() == 0; }));
    EXPECT_TRUE(hub().has_engine(id_));

    ok("diagnostics_unwatch", {{"subscription", again}});
    ASSERT_TRUE(linger_.wait_for_sleepers(1));
    // The second release started at the new unwatch, so 59 s leaves its minute unfinished and the
    // 60th second ends it.
    linger_.advance(59s);
    EXPECT_TRUE(hub().has_engine(id_));
    linger_.advance(1s);
    // The engine's removal is polled for rather than expected at once.
    EXPECT_TRUE(wait_until([&] { return !hub().has_engine(id_); }));
}

TEST_F(DiagnosticsCommands, AReloadAndASignOutEndEverySubscriptionAndEngine) {
    watch(83);
    watch(84);
    // The reload hook ends both subscriptions and the engine they shared.
    reset_sessions_on_reload(harness_.app());
    EXPECT_EQ(hub().subscription_count(), 0u);
    EXPECT_EQ(hub().engine_count(), 0u);

    watch(85);
    EXPECT_EQ(hub().engine_count(), 1u);
    // The sign-out of this application's account (the process's gate cell may hold another).
    account::end_session(*harness_.app().state<Accounts>());
    EXPECT_EQ(hub().subscription_count(), 0u);
    EXPECT_EQ(hub().engine_count(), 0u);
}

TEST_F(DiagnosticsCommands, AWatchOfAnUnknownClusterFailsAndLeavesNoEngine) {
    // An unknown cluster fails with not_found before any engine is made.
    auto error = failed("diagnostics_watch", {{"id", "no-such-cluster"}, {"onEvent", channel_arg}});
    EXPECT_EQ(error["code"], "not_found");
    EXPECT_EQ(hub().engine_count(), 0u);
}

TEST_F(DiagnosticsCommands, RemovingTheClusterEndsItsEngineAndForgetsItsAcceptancesAndTrend) {
    std::string ns = fresh_namespace("diag-remove");
    sim_.seed(pod_with_state(ns, "crash", waiting_state("CrashLoopBackOff")));
    start_ticking();
    watch();
    ok("health_accept", {{"id", id_}, {"acceptance", acceptance(ns, "crash")}});
    // After the first report the trend file under the health settings' trend folder appears; it is
    // polled for.
    ASSERT_TRUE(wait_for(reported).is_object());
    auto settings = harness_.app().state<health::HealthSettings>();
    auto trend = health_trend_path(settings->trend_folder(), id_);
    EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(trend); }));

    // Removal ends the engine and its subscriptions at once, empties the cluster's acceptances and
    // deletes the trend file.
    ok("clusters_remove", {{"id", id_}});
    EXPECT_FALSE(hub().has_engine(id_));
    EXPECT_EQ(hub().subscription_count(), 0u);
    EXPECT_TRUE(health::read_acceptances(*settings, id_).empty());
    EXPECT_FALSE(std::filesystem::exists(trend));
}

TEST_F(DiagnosticsCommands, ASnapshotHandsOverTheFirstReadyStateAndSharesTheEngine) {
    std::string ns = fresh_namespace("diag-snap");
    sim_.seed(pod_with_state(ns, "crash", waiting_state("CrashLoopBackOff")));
    start_ticking();
    auto watched = watch();
    auto& runtime = *harness_.app().state<kube::ClusterRuntime>();
    // A watch client of its own for the cluster, made on the runtime, for diagnostics_snapshot.
    auto client = test::run_async(
        harness_.runtime(),
        kube::watch_client_for_cluster(runtime, *harness_.app().state<clusters::ClusterRegistry>(),
                                       *harness_.app().state<kubeconfig::KubeconfigStore>(), id_));
    ASSERT_TRUE(client.ok());
    // reply goes to diagnostics_snapshot, which sends one DiagnosticsState through it; answer is
    // awaited below.
    auto [reply, answer] = runtime::oneshot<DiagnosticsState>();
    auto id = diagnostics_snapshot(
        hub(), harness_.runtime().executor(), id_, client->client, runtime.shared_watches(),
        harness_.app().state<health::HealthSettings>(), std::move(reply));
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(*id, watched + 1); // one counter for both kinds of subscription
    EXPECT_EQ(hub().engine_count(), 1u);
    // Two optionals come back, one from with_timeout and one from recv; the assertion needs both
    // filled.
    auto state = test::run_async(
        harness_.runtime(),
        [](runtime::OneshotReceiver<DiagnosticsState> rx)
            -> boost::asio::awaitable<std::optional<std::optional<DiagnosticsState>>> {
            auto received = rx.recv();
            co_return co_await runtime::with_timeout(std::move(received), runtime::Duration(30s),
                                                     runtime::system_clock());
        }(std::move(answer)));
    ASSERT_TRUE(state && *state) << "no ready state within the limit";
    EXPECT_TRUE((*state)->ready);
    // Ending the snapshot's subscription leaves only the watch's.
    hub().unsubscribe(*id);
    EXPECT_EQ(hub().subscription_count(), 1u);
}

TEST_F(DiagnosticsCommands, AnEngineStartedWithoutHealthSettingsIsReplacedWhenTheyAppear) {
    auto& runtime = *harness_.app().state<kube::ClusterRuntime>();
    auto client = test::run_async(
        harness_.runtime(),
        kube::watch_client_for_cluster(runtime, *harness_.app().state<clusters::ClusterRegistry>(),
                                       *harness_.app().state<kubeconfig::KubeconfigStore>(), id_));
    ASSERT_TRUE(client.ok());
    // Shared with the subscriber's task, which may run a moment after the test has ended.
    struct Heard {
        std::atomic<bool> health{false};
        std::atomic<bool> closed{false};
    };
    // Each subscriber records whether a state with health arrived, and sets closed once changed()
    // stops yielding.
    auto listen = [](std::shared_ptr<Heard> heard) -> SubscriberBody {
        return
            [heard](StateReceiver receiver, runtime::AbortToken) -> boost::asio::awaitable<void> {
                while (co_await receiver.changed())
                    if (receiver.borrow().health)
                        heard->health = true;
                heard->closed = true;
            };
    };
    auto first = std::make_shared<Heard>();
    start_ticking();
    auto executor = harness_.runtime().executor();
    // Without health settings the engine is built with no health reports.
    auto a = hub().subscribe(executor, id_, client->client, runtime.shared_watches(), nullptr,
                             listen(first));
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(hub().engine_with_health(id_), false);
    // A subscriber with settings replaces that engine: the count stays at one, and the engine now
    // has health.
    auto b = hub().subscribe(executor, id_, client->client, runtime.shared_watches(),
                             harness_.app().state<health::HealthSettings>(),
                             listen(std::make_shared<Heard>()));
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(hub().engine_with_health(id_), true);
    EXPECT_EQ(hub().engine_count(), 1u);
    // The first subscriber keeps its channel and hears the new engine's reports.
    EXPECT_TRUE(wait_until([&] { return first->health.load(); }));
    // The replacement does not close the first subscriber's receiver.
    EXPECT_FALSE(first->closed.load());
    hub().unsubscribe(*a);
    hub().unsubscribe(*b);
}

} // namespace
} // namespace velor::diagnostics::testing

namespace velor::diagnostics::testing {
namespace {

// Each refused acceptance must leave the settings file untouched and still be written to the audit
// log with its error code.
TEST_F(DiagnosticsCommands, ARefusedAcceptanceLeavesTheFileAsItWasAndIsAudited) {
    auto settings = harness_.app().state<health::HealthSettings>();
    // A valid acceptance first, so the file exists and has a write time to compare.
    ok("health_accept", {{"id", id_}, {"acceptance", acceptance("team", "p")}});
    auto before = std::filesystem::last_write_time(settings->file());
    auto generation = settings->generation();
    Json bad = acceptance("team", "p");
    bad["rule"] = "not a rule";
    EXPECT_EQ(failed("health_accept", {{"id", id_}, {"acceptance", bad}})["message"],
              "Not a rule.");
    bad = acceptance("team", "p");
    bad["until"] = "tomorrow";
    EXPECT_EQ(failed("health_accept", {{"id", id_}, {"acceptance", bad}})["message"],
              "The end date is YYYY-MM-DD.");
    // A reason of Unicode white space only (no-break, em and ideographic spaces) says nothing.
    bad = acceptance("team", "p");
    bad["reason"] = "\u00a0\u2003\u3000";
    EXPECT_EQ(failed("health_accept", {{"id", id_}, {"acceptance", bad}})["message"],
              "Say why it is accepted (up to 500 characters).");
    // Neither the settings generation nor the file's write time moves for the three refusals.
    EXPECT_EQ(settings->generation(), generation);
    EXPECT_EQ(std::filesystem::last_write_time(settings->file()), before);
    // The stored acceptance and the three refusals, each refusal with its error code.
    auto entries = ok("audit_recent", {{"limit", 10}});
    std::vector<Json> accepts;
    for (const auto& entry : entries)
        if (entry["action"] == "health-accept")
            accepts.push_back(entry);
    ASSERT_EQ(accepts.size(), 4u) << entries.dump();
    std::size_t refused = 0;
    for (const auto& entry : accepts) {
        EXPECT_EQ(entry["kind"], "HealthAcceptance");
        // The stored acceptance has no error or a null one; each refusal carries invalid_input.
        if (entry.contains("error") && !entry["error"].is_null()) {
            EXPECT_EQ(entry["error"], "invalid_input") << entry.dump();
            ++refused;
        }
    }
    EXPECT_EQ(refused, 3u) << entries.dump();
    // An unknown cluster id fails with not_found.
    EXPECT_EQ(
        failed("health_accept", {{"id", "gone"}, {"acceptance", acceptance("team", "p")}})["code"],
        "not_found");
    // Unaccepting an unknown acceptance id succeeds and changes nothing, as the unchanged
    // generation shows.
    ok("health_unaccept", {{"id", id_}, {"acceptance", "no-such-id"}});
    EXPECT_EQ(settings->generation(), generation);
}

} // namespace
} // namespace velor::diagnostics::testing
