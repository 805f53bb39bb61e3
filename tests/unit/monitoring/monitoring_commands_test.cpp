// The metrics commands through the dispatcher against a real Prometheus reached through the
// simulator's service proxy: targets, range and instant queries compared with Prometheus's own
// API, alerts, the limits of a request, and a Prometheus that answers badly or not at all.
#include <cmath>

#include "monitoring/state.hpp"
#include "unit/kube/commands_fixture.hpp"
#include "unit/monitoring/prometheus_fixture.hpp"

namespace velor::monitoring_test {
namespace {

// Points at the Service planted in SetUp, which is proxied to the shared real Prometheus; the port
// is text, as the commands take it.
const Json target_ref{{"namespace", "monitoring"}, {"name", "prometheus-server"}, {"port", "9090"}};

class MonitoringCommands : public kube::testing::ResourceCommands {
protected:
    void SetUp() override {
        ResourceCommands::SetUp();
        // The namespace is seeded before the Service placed in it.
        sim_.seed(Json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "monitoring"}}}});
        // The proxy sends this Service's traffic to the real Prometheus, so the commands reach it
        // through the simulator.
        plant_prometheus_service(sim_, "monitoring", "prometheus-server", prometheus().url());
    }

    // Runs one monitoring_query_range batch; the target defaults to the planted Service.
    Json range(const Json& queries, double start, double end, double step, Json target = target_ref) {
        return ok("monitoring_query_range", {{"id", id_},
                                             {"target", target},
                                             {"queries", queries},
                                             {"start", start},
                                             {"end", end},
                                             {"step", step}});
    }

    // Prometheus's own answer in the form of the command's series.
    Json direct_series(const std::string& path) {
        // Prometheus sends each value as text, so it is parsed with stod and non-finite values
        // become null, as the command writes them. Range answers carry values and instant answers
        // a single value.
        auto answer = prometheus().get(path);
        Json out = Json::array();
        for (const auto& element : answer["data"]["result"]) {
            Json points = Json::array();
            auto add = [&](const Json& pair) {
                double value = std::stod(pair[1].get<std::string>());
                points.push_back(Json::array({pair[0], std::isfinite(value) ? Json(value) : Json()}));
            };
            if (element.contains("values"))
                for (const auto& pair : element["values"])
                    add(pair);
            else
                add(element["value"]);
            out.push_back({{"labels", element["metric"]}, {"points", points}});
        }
        return out;
    }
};

// The kind follows the chart naming of prometheus-server, the version equals Prometheus's
// buildinfo, and the error stays null on success.
TEST_F(MonitoringCommands, TargetsNameTheProxiedPrometheusWithItsVersion) {
    auto targets = ok("monitoring_targets", {{"id", id_}});
    auto build = prometheus().get("/api/v1/status/buildinfo");
    Json found;
    for (const auto& t : targets)
        if (t["namespace"] == "monitoring" && t["name"] == "prometheus-server")
            found = t;
    ASSERT_FALSE(found.is_null()) << targets.dump();
    EXPECT_EQ(found["port"], "9090");
    EXPECT_EQ(found["kind"], "Prometheus chart");
    EXPECT_EQ(found["version"], build["data"]["version"]);
    EXPECT_TRUE(found["error"].is_null());
}

// Start and end stay ten minutes inside the loaded history, so the 5 minute rate window also falls
// on loaded samples. The history bounds are whole seconds, so the long cast in the direct query
// loses nothing. Each series must equal Prometheus's own answer point for point.
TEST_F(MonitoringCommands, RangeQueriesGivePrometheusOwnSeriesAndPoints) {
    const double start = prometheus().history_start() + 600;
    const double end = prometheus().history_end() - 600;
    const std::vector<std::string> exprs{"demo_requests_total", "rate(demo_requests_total[5m])",
                                         "sum by (job) (demo_requests_total)"};
    Json queries = Json::array();
    for (std::size_t i = 0; i < exprs.size(); ++i)
        queries.push_back({{"id", "q" + std::to_string(i)}, {"expr", exprs[i]}});
    auto results = range(queries, start, end, 60);
    ASSERT_EQ(results.size(), exprs.size());
    for (std::size_t i = 0; i < exprs.size(); ++i) {
        SCOPED_TRACE(exprs[i]);
        EXPECT_EQ(results[i]["id"], "q" + std::to_string(i));
        EXPECT_TRUE(results[i]["error"].is_null()) << results[i]["error"].dump();
        auto direct = direct_series("/api/v1/query_range?query=" + url_encode(exprs[i]) +
                                    "&start=" + std::to_string(static_cast<long>(start)) +
                                    "&end=" + std::to_string(static_cast<long>(end)) + "&step=60");
        EXPECT_FALSE(direct.empty());
        EXPECT_EQ(results[i]["series"], direct);
    }
}

// Both calls evaluate at the current moment, but not at the same instant. Labels and values must
// therefore match exactly, while the timestamps need only lie within 30 s of each other.
TEST_F(MonitoringCommands, InstantQueriesGivePrometheusOwnSeriesAndValues) {
    auto results = ok("monitoring_query",
                      {{"id", id_},
                       {"target", target_ref},
                       {"queries", Json::array({{{"id", "build"}, {"expr", "prometheus_build_info"}},
                                                {{"id", "count"}, {"expr", "count(up)"}}})}});
    ASSERT_EQ(results.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        auto expr = i == 0 ? "prometheus_build_info" : "count(up)";
        auto direct = direct_series("/api/v1/query?query=" + url_encode(expr));
        ASSERT_EQ(results[i]["series"].size(), direct.size());
        for (std::size_t s = 0; s < direct.size(); ++s) {
            EXPECT_EQ(results[i]["series"][s]["labels"], direct[s]["labels"]);
            EXPECT_EQ(results[i]["series"][s]["points"][0][1], direct[s]["points"][0][1]);
            EXPECT_NEAR(results[i]["series"][s]["points"][0][0].get<double>(),
                        direct[s]["points"][0][0].get<double>(), 30);
        }
    }
}

// The middle expression does not parse. Its entry carries an empty series and Prometheus's parse
// error in detail, while its neighbours answer normally.
TEST_F(MonitoringCommands, AFailedQueryCarriesItsErrorAndTheOthersAnswer) {
    auto results = range(Json::array({{{"id", "a"}, {"expr", "demo_requests_total"}},
                                      {{"id", "b"}, {"expr", "sum(("}},
                                      {{"id", "c"}, {"expr", "demo_requests_total"}}}),
                         prometheus().history_start(), prometheus().history_end(), 300);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(results[0]["error"].is_null());
    EXPECT_FALSE(results[0]["series"].empty());
    EXPECT_EQ(results[1]["series"], Json::array());
    EXPECT_EQ(results[1]["error"]["code"], "invalid_input");
    EXPECT_EQ(results[1]["error"]["message"], "Prometheus refused the query.");
    EXPECT_NE(results[1]["error"]["detail"].get<std::string>().find("parse error"),
              std::string::npos)
        << results[1]["error"].dump();
    EXPECT_TRUE(results[2]["error"].is_null());
}

// Each case breaks one limit: 0 or 41 queries, an expression of 4001 characters or none at all, an
// id of 101 characters, a range of zero length or of 2678400.5 s (31 days is 2678400 s), a central
// target with no store saved, or a Service that is not a Prometheus one.
TEST_F(MonitoringCommands, RequestLimitsAreRefusedWithTheirMessages) {
    Json one = Json::array({{{"id", "a"}, {"expr", "up"}}});
    Json many = Json::array();
    for (int i = 0; i < 41; ++i)
        many.push_back({{"id", "a"}, {"expr", "up"}});
    const double t = prometheus().history_end();
    struct Case {
        Json queries;
        double start;
        double end;
        Json target;
        std::string code;
        std::string message;
    };
    const Case cases[] = {
        {Json::array(), t - 60, t, target_ref, "invalid_input", "1 to 40 queries per request."},
        {many, t - 60, t, target_ref, "invalid_input", "1 to 40 queries per request."},
        {Json::array({{{"id", "a"}, {"expr", std::string(4001, 'x')}}}), t - 60, t, target_ref,
         "invalid_input", "A query is empty or too long."},
        {Json::array({{{"id", "a"}, {"expr", ""}}}), t - 60, t, target_ref, "invalid_input",
         "A query is empty or too long."},
        {Json::array({{{"id", std::string(101, 'i')}, {"expr", "up"}}}), t - 60, t, target_ref,
         "invalid_input", "A query is empty or too long."},
        {one, t, t, target_ref, "invalid_input", "Choose a time range of at most 31 days."},
        {one, t - 2678400.5, t, target_ref, "invalid_input",
         "Choose a time range of at most 31 days."},
        {one, t - 60, t, Json{{"namespace", ""}, {"name", "central"}, {"port", "1"}}, "not_found",
         "No central metrics store is set for this cluster."},
        {one, t - 60, t, Json{{"namespace", "monitoring"}, {"name", "other"}, {"port", "9090"}},
         "invalid_input", "This is not a Prometheus service of the cluster."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto error = failed("monitoring_query_range", {{"id", id_},
                                                        {"target", c.target},
                                                        {"queries", c.queries},
                                                        {"start", c.start},
                                                        {"end", c.end},
                                                        {"step", 15}});
        EXPECT_EQ(error["code"], c.code);
        EXPECT_EQ(error["message"], c.message);
    }
    // The longest range and the longest texts pass.
    auto passed = range(Json::array({{{"id", std::string(100, 'i')}, {"expr", "up"}}}),
                        t - 2678400, t, 60);
    // Exactly 31 days and a 100-character id are accepted.
    EXPECT_TRUE(passed[0]["error"].is_null()) << passed.dump();
}

// DemoFiring fires at once, while DemoPending's one-hour for clause keeps it pending through the
// tests, so it comes second. Its description is taken from its message annotation.
TEST_F(MonitoringCommands, AlertsComeFiringFirstWithSeverityAndSummary) {
    auto alerts = ok("monitoring_alerts", {{"id", id_}, {"target", target_ref}});
    ASSERT_GE(alerts.size(), 2u) << alerts.dump();
    EXPECT_EQ(alerts[0]["name"], "DemoFiring");
    EXPECT_EQ(alerts[0]["state"], "firing");
    EXPECT_EQ(alerts[0]["severity"], "warning");
    EXPECT_EQ(alerts[0]["summary"], "Always firing");
    EXPECT_EQ(alerts[0]["description"], "It fires");
    EXPECT_EQ(alerts[1]["name"], "DemoPending");
    EXPECT_EQ(alerts[1]["state"], "pending");
    EXPECT_EQ(alerts[1]["description"], "Waits its hour");
    EXPECT_EQ(alerts[1]["labels"]["alertname"], "DemoPending");
    EXPECT_TRUE(alerts[1]["activeAt"].is_string());
}

// The fake answers according to its mode: a garbage body, an html body, a huge body, or silence;
// the empty mode plants no proxy at all. Every query in the batch gets the same error while the
// command itself still resolves.
TEST_F(MonitoringCommands, BadAnswersGiveTheirErrorsAndNeverFailTheBatch) {
    auto& faulty = faulty_prometheus();
    auto& state = *harness_.app().state<monitoring::Monitoring>();
    struct Case {
        std::string mode;
        std::string code;
        std::string message;
    };
    const Case cases[] = {
        {"garbage", "internal", "Prometheus sent an answer Velor does not understand."},
        {"html", "internal", "Prometheus sent an answer Velor does not understand."},
        {"huge", "invalid_input", "The answer is too large."},
        {"silent", "timeout", "Prometheus did not answer in time."},
        {"", "connection", "Prometheus is not answering."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // Only the silent peer waits out the limit; it is shortened for it alone.
        state.set_call_limit(c.mode == "silent" ? std::chrono::milliseconds(300)
                                                : std::chrono::milliseconds(30000));
        // One namespace per mode keeps the planted Services apart.
        const std::string ns = "fault-" + (c.mode.empty() ? std::string("none") : c.mode);
        // An empty target plants the Service without a proxy, which gives the connection error.
        plant_prometheus_service(sim_, ns, "prometheus", c.mode.empty() ? "" : faulty.url(c.mode));
        auto results = ok("monitoring_query",
                          {{"id", id_},
                           {"target", {{"namespace", ns}, {"name", "prometheus"}, {"port", "9090"}}},
                           {"queries", Json::array({{{"id", "a"}, {"expr", "up"}},
                                                    {{"id", "b"}, {"expr", "up"}}})}});
        ASSERT_EQ(results.size(), 2u);
        for (const auto& r : results) {
            EXPECT_EQ(r["series"], Json::array());
            EXPECT_EQ(r["error"]["code"], c.code);
            EXPECT_EQ(r["error"]["message"], c.message);
        }
    }
    // Leaves the shared state at 30 s for the tests that follow.
    state.set_call_limit(std::chrono::seconds(30));
}

// Central metrics store pointing straight at the real Prometheus with useProxy false; its cluster
// label narrows every query.
Json central_store(const std::string& label_name, const std::string& label_value) {
    return {{"kind", "prometheus"},
            {"url", prometheus().url()},
            {"useProxy", false},
            {"clusterLabel", {{"name", label_name}, {"value", label_value}}}};
}

// An empty namespace with the name central selects the saved central store; the port is not used.
const Json central_ref{{"namespace", ""}, {"name", "central"}, {"port", "ignored"}};

// Once the store is saved, central becomes the first target. Each expression is compared with
// Prometheus's answer to the hand-narrowed form. Because up only carries job=prometheus, the
// narrowed count(up) has no series.
TEST_F(MonitoringCommands, TheCentralStoreAnswersForThisClusterOnly) {
    ok("logstore_settings_save",
       {{"id", id_}, {"stores", {{"logs", nullptr}, {"metrics", central_store("job", "api")}, {"found", Json::object()}}}});
    auto targets = ok("monitoring_targets", {{"id", id_}});
    ASSERT_FALSE(targets.empty());
    EXPECT_EQ(targets[0]["name"], "central");
    EXPECT_EQ(targets[0]["kind"], "Central Prometheus");
    EXPECT_EQ(targets[0]["version"], prometheus().get("/api/v1/status/buildinfo")["data"]["version"]);

    const double start = prometheus().history_start() + 600;
    const double end = prometheus().history_end() - 600;
    const std::pair<std::string, std::string> exprs[] = {
        {"demo_requests_total", "demo_requests_total{job=\"api\"}"},
        {"sum(rate(demo_requests_total[5m]))", "sum(rate(demo_requests_total{job=\"api\"}[5m]))"},
    };
    for (const auto& [expr, narrowed] : exprs) {
        SCOPED_TRACE(expr);
        auto results = range(Json::array({{{"id", "a"}, {"expr", expr}}}), start, end, 60, central_ref);
        EXPECT_TRUE(results[0]["error"].is_null()) << results[0]["error"].dump();
        auto direct = direct_series("/api/v1/query_range?query=" + url_encode(narrowed) +
                                    "&start=" + std::to_string(static_cast<long>(start)) +
                                    "&end=" + std::to_string(static_cast<long>(end)) + "&step=60");
        EXPECT_FALSE(direct.empty());
        EXPECT_EQ(results[0]["series"], direct);
    }
    auto instant = ok("monitoring_query", {{"id", id_},
                                           {"target", central_ref},
                                           {"queries", Json::array({{{"id", "up"}, {"expr", "count(up)"}}})}});
    EXPECT_EQ(instant[0]["series"], Json::array()) << "up carries job=prometheus, not job=api";
    // No alert carries job=api: the central store's alerts of other clusters are left out.
    EXPECT_EQ(ok("monitoring_alerts", {{"id", id_}, {"target", central_ref}}), Json::array());
}

// A draft is tested without being saved. With job=prometheus the test counts the one self-scrape
// target, and with job=elsewhere it counts none. Label names leave out those starting with a
// double underscore, and the values of job equal Prometheus's own list.
TEST_F(MonitoringCommands, ADraftCentralStoreIsTestedAndItsLabelsListed) {
    auto draft = [](Json metrics) {
        return Json{{"logs", nullptr}, {"metrics", metrics}, {"found", Json::object()}};
    };
    auto test = ok("monitoring_central_test", {{"id", id_}, {"draft", draft(central_store("job", "prometheus"))}});
    EXPECT_EQ(test["version"], prometheus().get("/api/v1/status/buildinfo")["data"]["version"]);
    EXPECT_EQ(test["targets"], 1);
    EXPECT_TRUE(test["tookMs"].is_number_unsigned());
    auto none = ok("monitoring_central_test", {{"id", id_}, {"draft", draft(central_store("job", "elsewhere"))}});
    EXPECT_EQ(none["targets"], 0);

    auto names = ok("monitoring_central_labels", {{"id", id_}, {"draft", draft(central_store("job", "api"))}});
    EXPECT_NE(std::find(names.begin(), names.end(), "job"), names.end()) << names.dump();
    for (const auto& n : names)
        EXPECT_FALSE(n.get<std::string>().starts_with("__"));
    auto values = ok("monitoring_central_labels",
                     {{"id", id_}, {"draft", draft(central_store("job", "api"))}, {"name", "job"}});
    EXPECT_EQ(values, prometheus().get("/api/v1/label/job/values")["data"]);

    // Both the empty name and the name with a hyphen are refused.
    for (const char* bad : {"", "bad-name"}) {
        auto refused = failed("monitoring_central_labels",
                              {{"id", id_}, {"draft", draft(central_store("job", "api"))}, {"name", bad}});
        EXPECT_EQ(refused["message"], "Not a label name.");
    }
    // A draft without a metrics store answers as a cluster with none set.
    auto no_store = failed("monitoring_central_test", {{"id", id_}, {"draft", draft(nullptr)}});
    EXPECT_EQ(no_store["code"], "not_found");
    EXPECT_EQ(no_store["message"], "No central metrics store is set for this cluster.");
}

// The slow fake holds each request open. All 14 queries must come back in their order, while the
// fake never sees more than six requests open at once.
TEST_F(MonitoringCommands, AtMostSixQueriesAreOpenAtOnce) {
    auto& faulty = faulty_prometheus();
    plant_prometheus_service(sim_, "fault-slow", "prometheus", faulty.url("slow"));
    Json queries = Json::array();
    for (int i = 0; i < 14; ++i)
        queries.push_back({{"id", std::to_string(i)}, {"expr", "up"}});
    auto results = range(queries, 1000, 4600, 15,
                         {{"namespace", "fault-slow"}, {"name", "prometheus"}, {"port", "9090"}});
    ASSERT_EQ(results.size(), 14u);
    for (int i = 0; i < 14; ++i)
        EXPECT_EQ(results[i]["id"], std::to_string(i));
    EXPECT_EQ(faulty.peak()["peak"], 6);
}

} // namespace
} // namespace velor::monitoring_test
