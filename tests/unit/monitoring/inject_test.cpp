// Narrowing expressions to one cluster, and the readers of Prometheus answers and Services.
#include <gtest/gtest.h>

#include "monitoring/alerts.hpp"
#include "monitoring/discovery.hpp"
#include "monitoring/inject.hpp"
#include "monitoring/prometheus.hpp"

namespace velor::monitoring {
namespace {

using nlohmann::json;

// The cluster matcher goes first inside each selector's braces, ahead of any existing matchers,
// and braces are added where a metric has none. Function names, aggregation words in any case,
// grouping labels, offset and @ modifiers, quoted arguments and numbers are left alone.
TEST(InjectClusterLabel, EveryMetricSelectorGetsTheMatcher) {
    const std::optional<ClusterLabel> label = ClusterLabel{"cluster", "prod-1"};
    const std::string m = "cluster=\"prod-1\"";
    // In the last two cases, an unclosed block still gets the matcher, and a brace inside a quoted
    // value does not end the block.
    const std::pair<std::string, std::string> cases[] = {
        {"up", "up{" + m + "}"},
        {"rate(requests_total{job='api'}[5m])", "rate(requests_total{" + m + ", job='api'}[5m])"},
        {"sum by (job) (rate(x[5m]))", "sum by (job) (rate(x{" + m + "}[5m]))"},
        {"sum(rate(x[5m])) by (job)", "sum(rate(x{" + m + "}[5m])) by (job)"},
        {"a / on(instance) group_left(node) b", "a{" + m + "} / on(instance) group_left(node) b{" + m + "}"},
        {"x offset 5m @ 1000", "x{" + m + "} offset 5m @ 1000"},
        {"up @ start()", "up{" + m + "} @ start()"},
        {"{__name__='up'}", "{" + m + ", __name__='up'}"},
        {"up{}", "up{" + m + "}"},
        {"up { }", "up {" + m + " }"},
        {"label_replace(up, 'dst', '$1', 'src', '(.*)')",
         "label_replace(up{" + m + "}, 'dst', '$1', 'src', '(.*)')"},
        {"SUM(up)", "SUM(up{" + m + "})"},
        {"Count(up)", "Count(up{" + m + "})"},
        {"histogram_quantile(0.95, sum by (le) (rate(x_bucket[5m])))",
         "histogram_quantile(0.95, sum by (le) (rate(x_bucket{" + m + "}[5m])))"},
        {"topk(5, x) > bool 1", "topk(5, x{" + m + "}) > bool 1"},
        {"up{job='a'", "up{" + m + ", job='a'"},
        {"up{job=\"}\"}", "up{" + m + ", job=\"}\"}"},
    };
    for (const auto& [expr, expected] : cases)
        EXPECT_EQ(inject_cluster_label(true, label, expr), expected) << expr;
}

// Nothing changes for a store that is not central or has no label. The value is escaped as a
// PromQL string: the quote, the backslash and the newline each get a backslash.
TEST(InjectClusterLabel, OnlyTheCentralStoreWithALabelChangesAnything) {
    const std::optional<ClusterLabel> label = ClusterLabel{"cluster", "a\"b\\c\n"};
    EXPECT_EQ(inject_cluster_label(false, label, "up"), "up");
    EXPECT_EQ(inject_cluster_label(true, std::nullopt, "sum(up)"), "sum(up)");
    EXPECT_EQ(inject_cluster_label(true, label, "up"), "up{cluster=\"a\\\"b\\\\c\\n\"}");
    // A trailing brace has no block; the call still returns.
    EXPECT_EQ(inject_cluster_label(true, ClusterLabel{"c", "v"}, "up{"), "up{c=\"v\"");
}

// Labels with non-text values, such as up: 1, are dropped. Values are parsed from text, and NaN
// and +Inf become absent. A series that carries value instead of values yields a single point. A
// missing or non-array result gives no series.
TEST(PrometheusAnswers, SeriesKeepTextLabelsAndFinitePoints) {
    auto data = json::parse(R"({"result":[
        {"metric":{"job":"a","up":1},"values":[[1000,"1"],[1015,"NaN"]]},
        {"metric":{},"value":[1000.5,"+Inf"]}]})");
    auto series = parse_prom_result(data);
    ASSERT_EQ(series.size(), 2u);
    EXPECT_EQ(series[0].labels, (std::vector<std::pair<std::string, std::string>>{{"job", "a"}}));
    ASSERT_EQ(series[0].points.size(), 2u);
    EXPECT_EQ(series[0].points[0].value, 1.0);
    EXPECT_FALSE(series[0].points[1].value);
    EXPECT_EQ(series[1].points[0].time, 1000.5);
    std::string out;
    write_series(out, series);
    // Times are written with a fraction, so 1000 appears as 1000.0, and absent values appear as
    // null.
    EXPECT_EQ(out, R"([{"labels":{"job":"a"},"points":[[1000.0,1.0],[1015.0,null]]},{"labels":{},"points":[[1000.5,null]]}])");
    EXPECT_TRUE(parse_prom_result(json()).empty());
    EXPECT_TRUE(parse_prom_result(json::parse(R"({"result":{}})")).empty());
}

// A 60 s step over 31 days (2678400 s) comes back as 268, so the step can be raised above the
// request. Steps below 1, such as 0.5 or -5, come back as 1.
TEST(PrometheusAnswers, StepAndNumbersAreWrittenAsSent) {
    EXPECT_EQ(effective_step(0, 3600, 15), 15);
    EXPECT_EQ(effective_step(0, 2678400, 60), 268);
    EXPECT_EQ(effective_step(0, 100, 0.5), 1);
    EXPECT_EQ(effective_step(0, 3600, -5), 1);
    // Whole numbers lose their fraction, and fractional ones keep it.
    EXPECT_EQ(decimal_text(1000), "1000");
    EXPECT_EQ(decimal_text(1000.5), "1000.5");
}

TEST(PrometheusDiscovery, ServicesAreClassifiedByNameLabelsAndPorts) {
    // Builds a Service in the API shape the classifier reads: metadata with namespace, name and
    // labels, and the ports under spec.
    auto service = [](std::string ns, std::string name, json ports, json labels = json::object()) {
        return json{{"metadata", {{"namespace", ns}, {"name", name}, {"labels", labels}}},
                    {"spec", {{"ports", ports}}}};
    };
    // The name keeps its case, the http port 80 comes back as text, and the name gives the chart
    // kind.
    auto chart = classify_prometheus_service(
        service("monitoring", "Prometheus-Server", json::array({{{"name", "http"}, {"port", 80}}})));
    ASSERT_TRUE(chart);
    EXPECT_EQ(chart->service.name, "Prometheus-Server");
    EXPECT_EQ(chart->service.port, "80");
    EXPECT_EQ(chart->service.kind, "Prometheus chart");
    // Companion services are refused even though their names contain prometheus.
    EXPECT_FALSE(classify_prometheus_service(
        service("m", "grafana-prometheus", json::array({{{"port", 9090}}}))));
    EXPECT_FALSE(classify_prometheus_service(
        service("m", "prometheus-operator-prometheus", json::array({{{"port", 9090}}}))));
    auto operated = classify_prometheus_service(
        service("m", "prometheus-operated", json::array({{{"port", 9090}}})));
    ASSERT_TRUE(operated);
    EXPECT_EQ(operated->service.kind, "Prometheus (operator)");
    // The unnamed 9090 port is chosen over the port named metrics on 8080.
    auto ports = classify_prometheus_service(service(
        "m", "prometheus", json::array({{{"name", "metrics"}, {"port", 8080}}, {{"port", 9090}}})));
    EXPECT_EQ(ports->service.port, "9090");
    // A Service with no ports gives nothing.
    EXPECT_FALSE(classify_prometheus_service(service("m", "prometheus", json::array())));
    // Here the kind follows the namespace and the release label.
    auto rancher = classify_prometheus_service(
        service("cattle-monitoring-system", "rancher-monitoring-prometheus",
                json::array({{{"port", 9090}}}), {{"release", "x"}}));
    EXPECT_EQ(rancher->service.kind, "Rancher Monitoring");
    auto stack = classify_prometheus_service(service(
        "o", "kps-kube-prometheus-stack-prometheus", json::array({{{"port", 9090}}}), {{"release", "kps"}}));
    EXPECT_EQ(stack->service.kind, "kube-prometheus-stack");
    auto plain = classify_prometheus_service(service("o", "prometheus-k8s", json::array({{{"port", 9090}}})));
    EXPECT_EQ(plain->service.kind, "Prometheus");
}

// Alerts sort firing before pending, then by severity, then by name. Severity is compared as
// written, so "Critical" ranks after the lowercase warnings. An alert without alertname has an
// empty name, which sorts before "A", and takes its description from the message annotation.
TEST(PrometheusAlerts, FiringFirstThenSeverityThenName) {
    auto answer = json::parse(R"({"data":{"alerts":[
        {"state":"pending","labels":{"alertname":"P","severity":"critical"}},
        {"state":"firing","labels":{"alertname":"B","severity":"critical","cluster":"x"}},
        {"state":"firing","labels":{"alertname":"A","severity":"warning","cluster":"y"}},
        {"state":"firing","labels":{"alertname":"C","severity":"Critical","cluster":7}},
        {"state":"firing","labels":{"severity":"warning"},"annotations":{"message":"m"}}]}})");
    auto alerts = alerts_of_answer(answer, std::nullopt);
    std::vector<std::string> names;
    for (const auto& a : alerts)
        names.push_back(a.name);
    EXPECT_EQ(names, (std::vector<std::string>{"B", "", "A", "C", "P"}));
    EXPECT_EQ(alerts[1].description, "m");
    EXPECT_EQ(alerts[3].severity, "Critical");
    // Narrowing keeps only alerts whose cluster label equals the value, so C's numeric 7 and P
    // with no cluster label are dropped.
    auto narrowed = alerts_of_answer(answer, ClusterLabel{"cluster", "x"});
    ASSERT_EQ(narrowed.size(), 1u);
    EXPECT_EQ(narrowed[0].name, "B");
    EXPECT_TRUE(alerts_of_answer(json::parse(R"({"data":{}})"), std::nullopt).empty());
}

} // namespace
} // namespace velor::monitoring
