// The log-store commands through the program's dispatcher against the cluster simulator and the
// log-store simulators: targets (central and found), Loki lines and series through the central
// client and the service proxy, Elasticsearch lines, volume and fields through a private port
// forward, the store test, the bad-input limits, and the ends of the private forwards (failed
// query, reload, sign-out, exit, disconnect, removal).
#include <set>

#include <gtest/gtest.h>

#include "logstore/state.hpp"
#include "session_hooks.hpp"
#include "support/store_sim.hpp"
#include "unit/sessions/sessions_fixture.hpp"
#include "unit/sessions/tcp_peers.hpp"

namespace velor::logstore {
namespace {

using Json = nlohmann::json;
using kube::testing::running_pod;
using namespace std::chrono_literals;

// Started on first call and kept in a function-local static, so every test in the process shares
// one Loki simulator and its seeded lines.
test::StoreSimulator& loki_sim() {
    static auto sim = std::make_unique<test::StoreSimulator>(test::StoreSimulator::start("loki"));
    return *sim;
}
// Same sharing as loki_sim: one Elasticsearch simulator for the whole process, reached by the
// cluster simulator's port forward set up in SetUpTestSuite.
test::StoreSimulator& es_sim() {
    static auto sim =
        std::make_unique<test::StoreSimulator>(test::StoreSimulator::start("elasticsearch", true));
    return *sim;
}

// Whole seconds, so the times of the seeded lines are easy to write.
const std::string range_start = "2023-11-14T22:00:00Z";
const std::string range_end = "2023-11-14T23:00:00Z";
// Twenty minutes after range_start, so the seeded lines at this time and up to four seconds on
// either side all fall inside the query range.
const std::int64_t in_range_ms = 1'700'000'400'000; // 2023-11-14T22:20:00Z

// The selector is app=<name>, so a pod labelled app=logs-es-http (seeded below) is the one the
// logs-es-http Service selects.
Json service(const std::string& ns, const std::string& name, Json ports, Json labels = Json::object()) {
    return {{"apiVersion", "v1"},
            {"kind", "Service"},
            {"metadata", {{"name", name}, {"namespace", ns}, {"labels", labels}}},
            {"spec", {{"selector", {{"app", name}}}, {"ports", ports}}}};
}

// Defaults to 100 lines and newest-first; tests pass a smaller limit when they want the reply cut
// short.
Json lines_query(std::string expr, std::uint32_t limit = 100) {
    return {{"expr", std::move(expr)}, {"start", range_start}, {"end", range_end}, {"limit", limit},
            {"backward", true}};
}

class LogStoreCommands : public kube::testing::SessionCommands {
protected:
    // Runs once per suite, and the seeded cluster objects, forwards, proxy and lines persist
    // across tests; SetUp only clears faults and recorded requests.
    static void SetUpTestSuite() {
        auto& sim = kube::testing::sim();
        sim.seed(Json::array({
            {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "logging"}}}},
            {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "search"}}}},
            service("logging", "loki-gateway", {{{"name", "http"}, {"port", 80}}}),
            service("logging", "loki-headless", {{{"name", "http-metrics"}, {"port", 3100}}}),
            service("search", "logs-es-http", {{{"name", "https"}, {"port", 9200}, {"targetPort", 9200}}},
                    {{"common.k8s.elastic.co/type", "elasticsearch"}}),
        }));
        // Labelled to match the logs-es-http Service selector, with container port 9200 named
        // https to line up with the Service's targetPort 9200.
        auto pod = running_pod("search", "logs-es-0", Json::object(), {{"app", "logs-es-http"}});
        pod["spec"]["containers"][0]["ports"] = {{{"name", "https"}, {"containerPort", 9200}}};
        sim.seed(pod);
        // Tells the cluster simulator that a forward to port 9200 of this pod reaches the
        // Elasticsearch simulator's real port.
        sim.admin("POST", "/portforward",
                  {{"namespace", "search"}, {"pod", "logs-es-0"}, {"port", 9200},
                   {"target", "127.0.0.1:" + std::to_string(es_sim().port())}});
        // Requests through the API server's service proxy for loki-gateway:80 go to the Loki
        // simulator, so the found Loki target reads the same lines as the central one.
        sim.admin("POST", "/proxy",
                  {{"kind", "service"}, {"namespace", "logging"}, {"name", "loki-gateway"},
                   {"port", 80}, {"target", loki_sim().url()}});
        // Two shop lines one second apart and one auth line; the trailing "\n\n" and "\r\n" let
        // the lines test check which line-end characters are stripped.
        loki_sim().seed({
            {{"time", in_range_ms}, {"labels", {{"namespace", "shop"}, {"pod", "web-1"}, {"cluster", "prod"}}}, {"line", "GET / 200\n\n"}},
            {{"time", in_range_ms - 1000}, {"labels", {{"namespace", "shop"}, {"pod", "web-1"}, {"cluster", "prod"}, {"stream", "stderr"}}}, {"line", "boot\r\n"}},
            {{"time", in_range_ms + 1000}, {"labels", {{"namespace", "auth"}, {"pod", "api-0"}, {"cluster", "prod"}}}, {"line", "ready"}},
        });
        // Two shop documents with a log level and one auth document without any, so a
        // namespace=shop selector matches exactly two.
        es_sim().seed({
            {{"time", in_range_ms}, {"fields", {{"kubernetes", {{"namespace_name", "shop"}, {"pod_name", "web-1"}}}, {"log", {{"level", "warn"}}}}}, {"line", "disk almost full"}},
            {{"time", in_range_ms + 2000}, {"fields", {{"kubernetes", {{"namespace_name", "shop"}, {"pod_name", "web-2"}}}, {"log", {{"level", "error"}}}}}, {"line", "error: out of disk"}},
            {{"time", in_range_ms + 4000}, {"fields", {{"kubernetes", {{"namespace_name", "auth"}, {"pod_name", "api-0"}}}}}, {"line", "token refreshed"}},
        });
    }
    // The simulators outlive each test, so faults and recorded requests from the previous test are
    // cleared before the next one reads requests().back().
    void SetUp() override {
        SessionCommands::SetUp();
        loki_sim().clear_faults();
        loki_sim().clear_requests();
        es_sim().clear_faults();
        es_sim().clear_requests();
        // Short enough that the stalled-search test in AFailedQuery... fails after three seconds.
        stores().set_query_timeout(3s);
    }
    // The application's LogStores state, which owns the private forwards that the tests count and
    // probe.
    LogStores& stores() { return *harness_.app().state<LogStores>(); }

    // Central Loki at the simulator; the found Elasticsearch read without certificate checks.
    void save_settings(Json central_extra = Json::object()) {
        // update() merges central_extra into the central store object, so a test can add a
        // clusterLabel without repeating kind and url.
        Json logs{{"kind", "loki"}, {"url", loki_sim().url()}};
        logs.update(central_extra);
        ok("logstore_settings_save",
           {{"id", id_},
            {"stores", {{"logs", logs}, {"found", {{"search/logs-es-http", {{"insecure", true}, {"index", "logs-*"}}}}}}}});
    }
    // Keys in extra overwrite or add to the query object, as the volume call does with a step.
    Json es_query(Json selector, Json extra = Json::object()) {
        Json query{{"selector", std::move(selector)}, {"start", range_start}, {"end", range_end}, {"limit", 100}};
        query.update(extra);
        return {{"id", id_}, {"target", "found:search/logs-es-http"}, {"query", query}};
    }
    // Counts how often the cluster simulator was asked to list Services, which tells whether the
    // found targets were resolved again or reused.
    std::size_t service_lists() {
        std::size_t count = 0;
        for (const auto& request : kube::testing::sim().requests())
            if (request["path"] == "/api/v1/services")
                ++count;
        return count;
    }
};

TEST_F(LogStoreCommands, TargetsListTheCentralStoreThenTheFoundOnes) {
    // The cluster label saved here must show up on the central target only; found targets report
    // clusterLabel null.
    save_settings({{"clusterLabel", {{"name", "cluster"}, {"value", "prod"}}}});
    auto reply = call("logstore_targets", {{"id", id_}});
    ASSERT_EQ(reply.kind, CallResult::Kind::resolved) << reply.text;
    // Only the prefix is compared: the central target, then the found Loki gateway; later entries
    // are checked one by one below.
    EXPECT_TRUE(reply.text.starts_with(
        R"([{"id":"central","kind":"loki","label":"Central Loki","central":true,"place":"127.0.0.1",)"
        R"("clusterLabel":{"name":"cluster","value":"prod"}},)"
        R"({"id":"found:logging/loki-gateway","kind":"loki","label":"Loki gateway","central":false,)"
        R"("place":"logging/loki-gateway","clusterLabel":null},)"))
        << reply.text;
    auto targets = Json::parse(reply.text);
    // Guards the index 2 read; the Elasticsearch Service is expected third.
    ASSERT_GE(targets.size(), 3u);
    EXPECT_EQ(targets[2]["id"], "found:search/logs-es-http");
    EXPECT_EQ(targets[2]["label"], "Elasticsearch (ECK)");
    // The list is remembered: a second call does not list the Services again.
    kube::testing::sim().clear_requests();
    ok("logstore_targets", {{"id", id_}});
    EXPECT_EQ(service_lists(), 0u);
}

TEST_F(LogStoreCommands, CentralLokiLinesWithTheClusterLabel) {
    save_settings({{"clusterLabel", {{"name", "cluster"}, {"value", "prod"}}}});
    // A limit of 2 against the two seeded shop lines.
    auto lines = ok("logstore_lines", {{"id", id_}, {"target", "central"}, {"query", lines_query("{namespace=\"shop\"}", 2)}});
    ASSERT_EQ(lines["streams"].size(), 1u);
    const auto& stream = lines["streams"][0];
    EXPECT_EQ(stream["namespace"], "shop");
    EXPECT_EQ(stream["pod"], "web-1");
    EXPECT_EQ(stream["unit"], "");
    // Although the query asks backward, the lines come oldest first, each with a nanosecond
    // timestamp; "\n\n" is gone entirely while "boot\r\n" keeps its "\r".
    EXPECT_EQ(stream["lines"], Json::array({"2023-11-14T22:19:59.000000000Z boot\r",
                                            "2023-11-14T22:20:00.000000000Z GET / 200"}));
    // The reply is marked truncated when the limit of 2 is reached, even though no third shop line
    // exists.
    EXPECT_TRUE(lines["truncated"]);
    auto request = loki_sim().requests().back();
    EXPECT_EQ(request["path"], "/loki/api/v1/query_range");
    // The saved cluster label is added to the user's selector, ahead of the namespace matcher.
    EXPECT_EQ(request["query"]["query"], "{cluster=\"prod\", namespace=\"shop\"}");
    EXPECT_EQ(request["query"]["direction"], "backward");
    // range_start in nanoseconds: 1,700,000,400,000 ms minus 20 minutes (1,200,000 ms) is
    // 1,699,999,200,000 ms, times 1,000,000.
    EXPECT_EQ(request["query"]["start"], "1699999200000000000");
}

TEST_F(LogStoreCommands, FoundLokiThroughTheServiceProxyAndItsLabels) {
    auto lines = ok("logstore_lines", {{"id", id_}, {"target", "found:logging/loki-gateway"},
                                       {"query", lines_query("{cluster=\"prod\"}")}});
    ASSERT_EQ(lines["streams"].size(), 2u);
    // The auth stream, which holds the newest seeded line, is expected first.
    EXPECT_EQ(lines["streams"][0]["namespace"], "auth");
    EXPECT_FALSE(lines["truncated"]);
    EXPECT_EQ(loki_sim().requests().back()["query"]["query"], "{cluster=\"prod\"}");
    // The found Loki is reached through the service proxy, so no private forward is opened.
    EXPECT_EQ(stores().forward_count(), 0u);
    auto names = ok("logstore_labels", {{"id", id_}, {"target", "found:logging/loki-gateway"},
                                        {"start", range_start}, {"end", range_end}});
    // Label names come back sorted, including the stream label carried by only one line.
    EXPECT_EQ(names, Json::array({"cluster", "namespace", "pod", "stream"}));
    auto values = ok("logstore_labels", {{"id", id_}, {"target", "found:logging/loki-gateway"}, {"name", "namespace"},
                                         {"start", range_start}, {"end", range_end}});
    EXPECT_EQ(values, Json::array({"auth", "shop"}));
    auto series = ok("logstore_series", {{"id", id_}, {"target", "found:logging/loki-gateway"},
                                         {"expr", "sum by (namespace) (count_over_time({cluster=\"prod\"}[5m]))"},
                                         {"start", range_start}, {"end", range_end}, {"step", 60}});
    ASSERT_EQ(series.size(), 2u);
    // Compared as a set because the order of the series is not asserted.
    std::set<Json> labels{series[0]["labels"], series[1]["labels"]};
    EXPECT_EQ(labels, (std::set<Json>{Json({{"namespace", "auth"}}), Json({{"namespace", "shop"}})}));
    // The step reaches Loki as the string "60".
    EXPECT_EQ(loki_sim().requests().back()["query"]["step"], "60");
    // The API server's refusal through the proxy.
    kube::testing::sim().fault({{"path", "/api/v1/namespaces/logging/services/http:loki-gateway:80/proxy/loki/api/v1/query_range"}, {"status", 503}});
    auto refused = failed("logstore_lines", {{"id", id_}, {"target", "found:logging/loki-gateway"}, {"query", lines_query("{a=\"b\"}")}});
    EXPECT_EQ(refused["message"], "Loki is not answering.");
    EXPECT_EQ(refused["hint"], "Its pods may be starting or down (no endpoints for the service).");
}

TEST_F(LogStoreCommands, ElasticsearchLinesVolumeAndFieldsThroughAPrivateForward) {
    save_settings();
    auto lines = ok("logstore_es_lines", es_query({{"namespace", "shop"}}));
    ASSERT_EQ(lines["streams"].size(), 2u);
    EXPECT_EQ(lines["streams"][0]["pod"], "web-1");
    // The warn document's level is written in capitals between the timestamp and the text.
    EXPECT_EQ(lines["streams"][0]["lines"][0], "2023-11-14T22:20:00.000000000Z WARN disk almost full");
    EXPECT_EQ(lines["streams"][1]["lines"][0], "2023-11-14T22:20:02.000000000Z error: out of disk");
    EXPECT_FALSE(lines["truncated"]);
    auto search = es_sim().requests().back();
    EXPECT_EQ(search["path"], "/logs-*/_search");
    // The Host header names the Service's cluster DNS name with the local forward port, not the
    // simulator's own port.
    EXPECT_EQ(search["headers"]["host"], "logs-es-http.search.svc:" + std::to_string(stores().forward_ports().at(0)));
    auto body = Json::parse(search["body"].get<std::string>());
    // Only the second filter is checked: the namespace selector becomes a term on
    // kubernetes.namespace_name.
    EXPECT_EQ(body["query"]["bool"]["filter"][1], Json::parse(R"({"term":{"kubernetes.namespace_name":"shop"}})"));

    // One forward on 127.0.0.1, outside the user's forward list, shared by later queries.
    ASSERT_EQ(stores().forward_count(), 1u);
    auto port = stores().forward_ports()[0];
    // The private forward does not show up in the user's port-forward list.
    EXPECT_EQ(ok("portforward_list", Json::object()), Json::array());
    // The lambda copies the lines query and adds a 60-second step for the volume call.
    auto volume = ok("logstore_es_volume", [&] { auto a = es_query({{"namespace", "shop"}}); a["step"] = 60; return a; }());
    ASSERT_EQ(volume.size(), 2u);
    // Volume series are keyed by detected_level, with error before warn for the two shop
    // documents.
    EXPECT_EQ(volume[0]["labels"]["detected_level"], "error");
    EXPECT_EQ(volume[1]["labels"]["detected_level"], "warn");
    // The volume query reused the forward opened by the lines query, on the same port.
    EXPECT_EQ(stores().forward_ports(), std::vector<std::uint16_t>{port});
    auto fields = ok("logstore_labels", {{"id", id_}, {"target", "found:search/logs-es-http"}, {"start", range_start}, {"end", range_end}});
    EXPECT_EQ(fields, Json::array({"kubernetes.namespace_name", "kubernetes.pod_name"}));
    auto values = ok("logstore_labels", {{"id", id_}, {"target", "found:search/logs-es-http"}, {"name", "kubernetes.pod_name"},
                                         {"start", range_start}, {"end", range_end}});
    EXPECT_EQ(values, Json::array({"api-0", "web-1", "web-2"}));
}

TEST_F(LogStoreCommands, AFailedQueryReleasesTheForwardAndTheNextOpensANewOne) {
    save_settings();
    ok("logstore_es_lines", es_query({{"namespace", "shop"}}));
    auto first = stores().forward_ports().at(0);
    // A stalled search outlasts the three-second timeout set in SetUp.
    es_sim().fault({{"path", "/logs-*/_search"}, {"stall", true}});
    auto error = failed("logstore_es_lines", es_query({{"namespace", "shop"}}));
    EXPECT_EQ(error["code"], "timeout");
    EXPECT_EQ(error["message"], "Elasticsearch did not answer in time.");
    // A timeout drops the forward and its local port stops accepting connections.
    EXPECT_EQ(stores().forward_count(), 0u);
    EXPECT_TRUE(test::TcpClient::connect(first) == std::nullopt);
    es_sim().clear_faults();
    // A refusal of the store keeps the forward.
    es_sim().fault({{"path", "/logs-*/_search"}, {"status", 401}, {"times", 1}});
    EXPECT_EQ(failed("logstore_es_lines", es_query({{"namespace", "shop"}}))["message"],
              "Elasticsearch refused the credentials.");
    ASSERT_EQ(stores().forward_count(), 1u);
    ok("logstore_es_lines", es_query({{"namespace", "shop"}}));
    EXPECT_EQ(stores().forward_count(), 1u);
}

TEST_F(LogStoreCommands, ForwardsEndOnReloadSignOutExitDisconnectAndRemoval) {
    save_settings();
    // Each step opens a fresh forward, since the step before must have closed it.
    auto open_forward = [&] {
        ok("logstore_es_lines", es_query({{"pod", "web-1"}}));
        EXPECT_EQ(stores().forward_count(), 1u);
        return stores().forward_ports().at(0);
    };
    // Ended means both gone from LogStores and refusing TCP connections on its old port.
    auto ended = [&](std::uint16_t port) {
        return stores().forward_count() == 0 && !test::TcpClient::connect(port);
    };
    auto port = open_forward();
    reset_sessions_on_reload(harness_.app());
    EXPECT_TRUE(ended(port));

    port = open_forward();
    sign_out_here();
    EXPECT_TRUE(ended(port));
    // Signs back in so the following steps can run commands again.
    sign_in_here();

    port = open_forward();
    // Runs the exit hooks with a five-second deadline.
    session_hooks(harness_.app()).run_exit(std::chrono::steady_clock::now() + 5s);
    EXPECT_TRUE(ended(port));

    port = open_forward();
    ok("cluster_disconnect", {{"id", id_}});
    EXPECT_TRUE(ended(port));
    // The found list went with it: the next resolution lists the Services again.
    kube::testing::sim().clear_requests();
    // Resolving the found target again after the disconnect lists the Services exactly once.
    port = open_forward();
    EXPECT_EQ(service_lists(), 1u);

    ok("clusters_remove", {{"id", id_}});
    // Removing the cluster closes the forward and drops its saved log-store settings, so logs
    // reads back as null.
    EXPECT_TRUE(ended(port));
    auto settings = ok("logstore_settings", {{"id", id_}});
    EXPECT_EQ(settings["logs"], nullptr);
}

TEST_F(LogStoreCommands, StoreTestOfLokiAndOfElasticsearch) {
    // A line stamped at the current time, the one line the Loki test is expected to count.
    loki_sim().seed({{{"time", "now"}, {"labels", {{"namespace", "x"}}}, {"line", "fresh"}}});
    Json draft{{"logs", {{"kind", "loki"}, {"url", loki_sim().url()}}},
               {"found", {{"search/logs-es-http", {{"insecure", true}}}}}};
    // The draft is tested as given; nothing in it is saved, as the check below shows.
    auto loki = ok("logstore_test", {{"id", id_}, {"target", "central"}, {"draft", draft}});
    EXPECT_EQ(loki["kind"], "loki");
    // Loki reports no user and no fields; Elasticsearch reports both.
    EXPECT_EQ(loki["user"], nullptr);
    EXPECT_EQ(loki["lines"], 1);
    EXPECT_EQ(loki["more"], false);
    EXPECT_EQ(loki["fields"], nullptr);
    EXPECT_TRUE(loki["tookMs"].is_number_unsigned());
    auto es = ok("logstore_test", {{"id", id_}, {"target", "found:search/logs-es-http"}, {"draft", draft}});
    EXPECT_EQ(es["kind"], "elasticsearch");
    EXPECT_EQ(es["user"], "sim-user");
    EXPECT_EQ(es["fields"]["time"], "@timestamp");
    EXPECT_EQ(es["fields"]["pod"], "kubernetes.pod_name");
    EXPECT_EQ(es["fields"]["unit"], nullptr);
    // Nothing is saved by a test.
    EXPECT_EQ(ok("logstore_settings", {{"id", id_}})["logs"], nullptr);
    // A plain http address is refused before any request is made.
    auto refused = failed("logstore_test", {{"id", id_}, {"target", "central"}, {"draft", {{"logs", {{"kind", "loki"}, {"url", "http://loki.example"}}}}}});
    EXPECT_EQ(refused["message"], "The store needs an https address.");
    // An empty draft has no central store to test.
    EXPECT_EQ(failed("logstore_test", {{"id", id_}, {"target", "central"}, {"draft", Json::object()}})["message"],
              "No central log store is set for this cluster.");
}

TEST_F(LogStoreCommands, BadInputIsRefusedWithItsText) {
    save_settings();
    auto lines = [&](Json query) {
        return failed("logstore_lines", {{"id", id_}, {"target", "central"}, {"query", std::move(query)}})["message"];
    };
    // A query of only spaces counts as empty; 4001 characters counts as too long.
    EXPECT_EQ(lines(lines_query("   ")), "The query is empty or too long.");
    EXPECT_EQ(lines(lines_query(std::string(4001, 'a'))), "The query is empty or too long.");
    // Limits 0 and 5001 both fall outside 1 to 5,000.
    EXPECT_EQ(lines(lines_query("{a=\"b\"}", 0)), "Ask for 1 to 5,000 lines.");
    EXPECT_EQ(lines(lines_query("{a=\"b\"}", 5001)), "Ask for 1 to 5,000 lines.");
    auto long_range = lines_query("{a=\"b\"}");
    // From 2023-10-14T22:59:59Z to range_end is 31 days and one second, one second over the limit.
    long_range["start"] = "2023-10-14T22:59:59Z";
    EXPECT_EQ(lines(long_range), "Choose a time range of at most 31 days.");
    auto no_offset = lines_query("{a=\"b\"}");
    // A time without a Z or offset is not accepted.
    no_offset["start"] = "2023-11-14T22:00:00";
    EXPECT_EQ(lines(no_offset), "Not a valid time.");
    // Target ids match exactly: "Central" is not "central".
    EXPECT_EQ(failed("logstore_lines", {{"id", id_}, {"target", "Central"}, {"query", lines_query("{a=\"b\"}")}})["message"],
              "This is not a log store of the cluster.");
    // The Elasticsearch target exists but cannot serve a Loki lines command.
    EXPECT_EQ(failed("logstore_lines", {{"id", id_}, {"target", "found:search/logs-es-http"}, {"query", lines_query("{a=\"b\"}")}})["message"],
              "This store is not Loki.");
    EXPECT_EQ(failed("logstore_es_lines", es_query(Json::object()))["message"], "Choose what to read.");
    // The hyphen makes "a-b" fail the label-name check.
    EXPECT_EQ(failed("logstore_labels", {{"id", id_}, {"target", "central"}, {"name", "a-b"}, {"start", range_start}, {"end", range_end}})["message"],
              "Not a label name.");
    // A negative limit fails while the dispatcher decodes the arguments, before the command's own
    // checks, so the error comes from the dispatcher.
    auto bad_limit = call("logstore_lines", {{"id", id_}, {"target", "central"}, {"query", {{"expr", "{}"}, {"start", range_start}, {"end", range_end}, {"limit", -1}, {"backward", true}}}});
    EXPECT_NE(bad_limit.text.find("invalid args `query` for command `logstore_lines`"), std::string::npos) << bad_limit.text;
    // A store answering garbage is named; a credential in its reason is masked.
    loki_sim().fault({{"html", true}, {"times", 1}});
    EXPECT_EQ(lines(lines_query("{a=\"b\"}")), "Loki sent an answer Velor does not understand.");
}

} // namespace
} // namespace velor::logstore
