// The pieces of the log readers that need no store: discovery's classification and order, the
// log-store state's tables, time checks and streams, Loki's cluster matcher and answers, and
// the Elasticsearch field map, bool query, hits and volume.
#include <gtest/gtest.h>

#include "logstore/discovery.hpp"
#include "logstore/elastic.hpp"
#include "logstore/loki.hpp"
#include "logstore/state.hpp"
#include "logstore/streams.hpp"

namespace velor::logstore {
namespace {

using Json = nlohmann::json;

// A minimal Service object: metadata name, namespace and labels, plus spec.ports.
Json discovered_service(const std::string& ns, const std::string& name, Json ports, Json labels = Json::object()) {
    return {{"metadata", {{"name", name}, {"namespace", ns}, {"labels", labels}}}, {"spec", {{"ports", ports}}}};
}
// An empty name leaves the name member out, as for an unnamed Service port.
Json port(const std::string& name, int number) {
    return name.empty() ? Json{{"port", number}} : Json{{"name", name}, {"port", number}};
}

TEST(Discovery, ClassifiesOrdersAndKeepsOneLokiPerNamespace) {
    Json items = Json::array({
        discovered_service("logs", "loki-read", {port("http-metrics", 3100)}),
        discovered_service("logs", "loki-gateway", {port("http-metrics", 80)}),
        discovered_service("logs", "loki-headless", {port("http-metrics", 3100)}),
        discovered_service("b", "loki", {port("", 3100)}),
        discovered_service("a", "loki", {port("", 3100)}),
        discovered_service("x", "promtail-loki", {port("http", 3100)}),
        discovered_service("x", "loki-canary", {port("http", 3100)}),
        discovered_service("x", "loki-write", {port("http", 3100)}),
        discovered_service("e", "logs-es-default", {port("https", 9200)}, {{"common.k8s.elastic.co/type", "elasticsearch"}}),
        discovered_service("e", "logs-es-http", {port("https", 9200)}, {{"common.k8s.elastic.co/type", "elasticsearch"}}),
        discovered_service("e", "logs-es-internal-http", {port("https", 9200)}),
        discovered_service("o", "opensearch-dashboards", {port("http", 5601)}),
        discovered_service("o", "opensearch-cluster-master", {port("http", 9200)}),
        discovered_service("g", "web-loki-gateway", {port("web", 8080)}),
        discovered_service("s", "single-loki", {port("web", 8080)}),
        discovered_service("n", "elasticsearch", {port("", 9200), port("http", 9300)}),
    });
    auto found = found_stores_of({{"items", items}});
    std::vector<std::string> shown;
    for (const auto& store : found)
        shown.push_back(store.namespace_ + "/" + store.name + ":" + std::to_string(store.port) + " " + store.label +
                        (store.https ? " https" : ""));
    // Several services are dropped: loki-read, loki-headless, loki-write, loki-canary,
    // promtail-loki, single-loki, opensearch-dashboards and logs-es-internal-http. Of the two
    // ECK-labelled services only logs-es-http stays, and in namespace logs only the gateway
    // survives. Groups run gateways, Loki, ECK, Elasticsearch, then OpenSearch, each sorted by
    // namespace. For n/elasticsearch the port named http, 9300, wins over the unnamed 9200.
    EXPECT_EQ(shown, (std::vector<std::string>{
                         "g/web-loki-gateway:8080 Loki gateway",
                         "logs/loki-gateway:80 Loki gateway",
                         "a/loki:3100 Loki",
                         "b/loki:3100 Loki",
                         "e/logs-es-http:9200 Elasticsearch (ECK) https",
                         "n/elasticsearch:9300 Elasticsearch https",
                         "o/opensearch-cluster-master:9200 OpenSearch https",
                     }));
    // Lookup needs the exact namespace/service id; a bare service name or an empty id finds
    // nothing.
    EXPECT_TRUE(find_discovered_store(found, "logs/loki-gateway"));
    EXPECT_FALSE(find_discovered_store(found, "loki-gateway"));
    EXPECT_FALSE(find_discovered_store(found, ""));
}

TEST(LogStoreState, DiscoveryIsReusedFor120SecondsAndForgottenByExactId) {
    runtime::ManualClock clock;
    LogStores stores(&clock);
    stores.remember_discovery("c1", {FoundStore{"ns", "loki", 3100, false, LogStoreKind::loki, "Loki"}});
    stores.remember_discovery("c10", {});
    // At 119 seconds the entry is still recent and at 120 it is gone, so a discovery is reused for
    // less than 120 seconds.
    clock.advance(std::chrono::seconds(119));
    EXPECT_TRUE(stores.recent_discovery("c1"));
    clock.advance(std::chrono::seconds(1));
    EXPECT_FALSE(stores.recent_discovery("c1"));
    stores.remember_discovery("c1", {});
    // Forgetting drops the discovery at once. Forgetting an unknown cluster, or a forward that was
    // never made, does not fail and leaves no forwards.
    forget_cluster_log_state(stores, "c1");
    EXPECT_FALSE(stores.recent_discovery("c1"));
    forget_cluster_log_state(stores, "nobody");
    forget_store_forward(stores, {"c1", "ns", "svc", 9200});
    EXPECT_EQ(stores.forward_count(), 0u);
}

TEST(TimeChecks, RangesAndTimeTexts) {
    struct Case {
        std::string start, end, message;
    };
    // Exactly 31 days, May 1 to June 1, passes; one second more fails, as do equal and reversed
    // ends. 10.9 to 11.1 passes while 10.1 to 10.9 fails, which matches comparing whole seconds.
    // 02:00+02:00 is midnight UTC, one second before the end.
    const Case cases[] = {
        {"2024-05-01T00:00:00Z", "2024-06-01T00:00:00Z", ""},
        {"2024-05-01T00:00:00Z", "2024-06-01T00:00:01Z", "Choose a time range of at most 31 days."},
        {"2024-05-01T00:00:00Z", "2024-05-01T00:00:00Z", "Choose a time range of at most 31 days."},
        {"2024-05-01T00:00:01Z", "2024-05-01T00:00:00Z", "Choose a time range of at most 31 days."},
        {"2024-05-01T00:00:10.9Z", "2024-05-01T00:00:11.1Z", ""},
        {"2024-05-01T00:00:10.1Z", "2024-05-01T00:00:10.9Z", "Choose a time range of at most 31 days."},
        {"2024-05-01T00:00:00", "nonsense", "Not a valid time."},
        {"2024-05-01T02:00:00+02:00", "2024-05-01T00:00:01Z", ""},
    };
    for (const auto& c : cases) {
        auto checked = check_time_range(c.start, c.end);
        EXPECT_EQ(checked.ok() ? "" : checked.error().message(), c.message) << c.start << " " << c.end;
    }
    // The argument is nanoseconds since the epoch. -1 prints as the last nanosecond of 1969, so a
    // negative value borrows from the previous second, and the fraction is printed with nine
    // digits.
    EXPECT_EQ(log_time_text(0), "1970-01-01T00:00:00.000000000Z");
    EXPECT_EQ(log_time_text(-1), "1969-12-31T23:59:59.999999999Z");
    // Lines of one group come out ordered by their number, and equal numbers keep the order they
    // were added (B1 before A1). open makes a stream with no lines. Streams are ordered by
    // namespace byte by byte, so "" comes before "B", which comes before "a".
    StreamBuilder builder;
    GroupKey b{"a", "p", "", "", ""}, upper{"B", "", "", "", ""}, none{"", "", "", "", ""};
    builder.add(b, 3, "3");
    builder.add(b, 1, "B1");
    builder.add(b, 1, "A1");
    builder.add(b, 2, "2");
    builder.open(upper);
    builder.add(none, 5, "n");
    auto streams = std::move(builder).finish();
    ASSERT_EQ(streams.size(), 3u);
    EXPECT_EQ(streams[0].namespace_, "");
    EXPECT_EQ(streams[1].namespace_, "B");
    EXPECT_TRUE(streams[1].lines.empty());
    EXPECT_EQ(streams[2].lines, (std::vector<std::string>{"B1", "A1", "2", "3"}));
}

TEST(LokiReader, ClusterMatcherGoesIntoEverySelectorOutsideQuotes) {
    ClusterLabel label{"cluster", "prod \"1\""};
    const std::string m = R"(cluster="prod \"1\"")";
    struct Case {
        std::string in, out;
    };
    // The matcher goes first in each selector, followed by ", " only when the selector has
    // content; the space in "{ }" is kept. Braces inside double-quoted strings with escaped
    // quotes, or inside backtick strings, are not selectors. Quotes in the label value are escaped
    // with backslashes.
    const Case cases[] = {
        {R"({app="x"} |= "a{b")", "{" + m + R"(, app="x"} |= "a{b")"},
        {"{}", "{" + m + "}"},
        {"sum(rate({ }[5m]))", "sum(rate({" + m + " }[5m]))"},
        {R"({a="q\"{"} or `{` + {b="c"})", "{" + m + R"(, a="q\"{"} or `{` + {)" + m + R"(, b="c"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(inject_cluster_matcher(label, c.in), c.out) << c.in;
}

TEST(LokiReader, AnswerStreamsBecomeLines) {
    // "+1000000000" is accepted, while an empty string, "-", "1a" and the number 5 drop their
    // entries. Trailing \n characters are removed but \r is kept. The two a/p streams differ only
    // in extra and merge into one time-ordered stream. The third stream's numeric unit becomes
    // empty and its non-text pair is dropped.
    auto answer = Json::parse(R"({"status":"success","data":{"result":[
      {"stream":{"namespace":"a","pod":"p","extra":"1"},"values":[["3000000000","three\n\n"],["+1000000000","one\r\n"],["","x"],["-","x"],["1a","x"],[5,"x"]]},
      {"stream":{"namespace":"a","pod":"p","extra":"2"},"values":[["2000000000","two"]]},
      {"stream":{"namespace":"m","unit":7},"values":[[1,2]]}]}})");
    // Exactly three readable lines exist: a limit of 3 marks the answer truncated and 4 does not,
    // so reaching the limit counts as truncated.
    auto lines = loki_answer_lines(answer, 3);
    ASSERT_EQ(lines.streams.size(), 2u);
    EXPECT_EQ(lines.streams[0].lines, (std::vector<std::string>{"1970-01-01T00:00:01.000000000Z one\r",
                                                                 "1970-01-01T00:00:02.000000000Z two",
                                                                 "1970-01-01T00:00:03.000000000Z three"}));
    EXPECT_TRUE(lines.truncated);
    EXPECT_EQ(lines.streams[1].namespace_, "m");
    EXPECT_EQ(lines.streams[1].unit, "");
    EXPECT_TRUE(lines.streams[1].lines.empty());
    EXPECT_FALSE(loki_answer_lines(answer, 4).truncated);
    // An answer without data yields no streams rather than an error.
    EXPECT_TRUE(loki_answer_lines(Json::parse(R"({"status":"success"})"), 1).streams.empty());
}

Json caps(Json fields) {
    return {{"fields", std::move(fields)}};
}

TEST(ElasticReader, FieldMapFromFieldCapabilities) {
    // The date field becomes the time, and message defaults to "message" though it is not listed.
    // The pod takes the keyword sub-field over the text one, and the namespace takes
    // constant_keyword over text. No unit field is found.
    auto map = es_field_map_of(caps({{"timestamp", {{"date", Json::object()}}},
                                     {"kubernetes.pod_name", {{"text", Json::object()}}},
                                     {"kubernetes.pod_name.keyword", {{"keyword", Json::object()}}},
                                     {"kubernetes.namespace_name", {{"text", Json::object()}}},
                                     {"k8s.namespace.name", {{"constant_keyword", Json::object()}}},
                                     {"log.level", {{"keyword", Json::object()}}}}));
    ASSERT_TRUE(map.ok());
    EXPECT_EQ(map->time, "timestamp");
    EXPECT_EQ(map->message, "message");
    EXPECT_EQ(map->pod, "kubernetes.pod_name.keyword");
    EXPECT_EQ(map->namespace_, "k8s.namespace.name");
    EXPECT_EQ(map->level, "log.level");
    EXPECT_FALSE(map->unit);
    auto none = es_field_map_of(caps(Json::object()));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "No log index with a time field matches the index pattern.");
    EXPECT_EQ(none.error().hint(), "Set the index pattern in Preferences → Monitoring and logs.");
}

TEST(ElasticReader, BoolQueryOfASelector) {
    EsFieldMap fields;
    fields.time = "@timestamp";
    fields.namespace_ = "kubernetes.namespace_name.keyword";
    fields.unit = "systemd.unit";
    EsQuery query;
    query.start = "s";
    query.end = "e";
    query.selector.namespace_ = "shop";
    query.text = "timeout";
    query.exclude = "healthz";
    auto built = es_bool_query(fields, query, ClusterLabel{"cluster", "prod-1"});
    ASSERT_TRUE(built.ok());
    // The time range, each selector term and the cluster label term go under filter. The search
    // text is a match_phrase under must, and the exclusion is one under must_not.
    EXPECT_EQ(built->dump(),
              R"({"bool":{"filter":[{"range":{"@timestamp":{"format":"strict_date_optional_time","gte":"s","lte":"e"}}},)"
              R"({"term":{"kubernetes.namespace_name.keyword":"shop"}},{"term":{"cluster":"prod-1"}}],)"
              R"("must":[{"match_phrase":{"message":"timeout"}}],"must_not":[{"match_phrase":{"message":"healthz"}}]}})");
    struct Case {
        EsSelector selector;
        std::optional<std::string> text;
        std::string message;
    };
    // Each case starts from the query above, without exclude or cluster label. An empty selector
    // is refused, and a pod value needs a pod field. The third selector member and the text allow
    // at most 1000 characters, and 1001 spaces already fail. An empty namespace string still
    // counts as a choice, and blank text passes.
    const Case cases[] = {
        {{}, std::nullopt, "Choose what to read."},
        {{std::nullopt, "web", std::nullopt, std::nullopt}, std::nullopt, "The store's logs have no pod field."},
        {{std::nullopt, std::nullopt, std::string(1001, 'a'), std::nullopt}, std::nullopt, "The pod pattern is too long."},
        {{"shop", std::nullopt, std::nullopt, std::nullopt}, std::string(1001, ' '), "The search text is too long."},
        {{std::string(), std::nullopt, std::nullopt, std::nullopt}, "   ", ""},
    };
    for (const auto& c : cases) {
        EsQuery q = query;
        q.selector = c.selector;
        q.text = c.text;
        q.exclude.reset();
        auto result = es_bool_query(fields, q, std::nullopt);
        EXPECT_EQ(result.ok() ? "" : result.error().message(), c.message);
    }
    // With regex set, the text becomes a case-insensitive regexp wrapped in .* on both sides. The
    // units become a terms filter right after the time range.
    query.selector = {std::nullopt, std::nullopt, std::nullopt, std::vector<std::string>{"kubelet.service"}};
    query.text = "err(or)?";
    query.regex = true;
    query.exclude.reset();
    auto regex = es_bool_query(fields, query, std::nullopt);
    ASSERT_TRUE(regex.ok());
    EXPECT_EQ((*regex)["bool"]["filter"][1].dump(), R"({"terms":{"systemd.unit":["kubelet.service"]}})");
    EXPECT_EQ((*regex)["bool"]["must"][0].dump(),
              R"({"regexp":{"message":{"case_insensitive":true,"value":".*err(or)?.*"}}})");
}

TEST(ElasticReader, HitsBecomeStreamsWithTheirLevel) {
    EsFieldMap fields;
    fields.time = "@timestamp";
    fields.pod = "kubernetes.pod_name.keyword";
    fields.level = "level";
    // Hits with a numeric time or a time without a zone are skipped. The flat kubernetes.pod_name
    // member wins over the nested object, so the second hit lands in pod b. String levels are
    // upper-cased before the message, but "  info: ok" gets no prefix. The trailing newline of
    // Started is removed.
    auto hits = Json::parse(R"([
      {"_source":{"@timestamp":"2024-05-01T08:15:02Z","message":"Started\n","level":"info","kubernetes":{"pod_name":"b"}}},
      {"_source":{"@timestamp":"2024-05-01T08:15:01Z","message":"  info: ok","level":"info","kubernetes.pod_name":"b","kubernetes":{"pod_name":"x"}}},
      {"_source":{"@timestamp":"2024-05-01T08:15:00Z","message":"err: bad","level":"error","kubernetes":{"pod_name":"b"}}},
      {"_source":{"@timestamp":1714551300000,"message":"skipped"}},
      {"_source":{"@timestamp":"2024-05-01T08:15:00","message":"skipped"}},
      {"_source":{"@timestamp":"2024-05-01T08:15:03.5Z","message":"[INFO] lvl","level":30}}
    ])");
    auto streams = es_hits_to_streams(fields, hits);
    // The stream with pod "" comes first, then b, and the lines within each stream are in time
    // order.
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].pod, "");
    EXPECT_EQ(streams[0].lines, std::vector<std::string>{"2024-05-01T08:15:03.500000000Z [INFO] lvl"});
    EXPECT_EQ(streams[1].lines, (std::vector<std::string>{"2024-05-01T08:15:00.000000000Z ERROR err: bad",
                                                           "2024-05-01T08:15:01.000000000Z   info: ok",
                                                           "2024-05-01T08:15:02.000000000Z INFO Started"}));
    Json number = 30;
    EXPECT_EQ(source_value_text(&number), "30");
}

TEST(ElasticReader, VolumeIntervalBodyAndSeries) {
    TimeRange hour{{0, 0}, {3600, 0}};
    TimeRange month{{0, 0}, {2'678'400, 0}};
    TimeRange short_range{{0, 0}, {100, 0}};
    EXPECT_EQ(es_volume_interval(hour, 60), 60);
    EXPECT_EQ(es_volume_interval(month, 60), 1339);
    // A negative step still yields an interval of 1.
    EXPECT_EQ(es_volume_interval(short_range, -5), 1);
    EsFieldMap fields;
    fields.time = "@timestamp";
    // The interval is written in seconds with an s suffix, and an empty query makes the words
    // filter match_all. No level aggregation is added because the field map has no level field.
    auto body = es_volume_body(fields, Json::object(), 60);
    EXPECT_EQ(body["aggs"]["t"]["date_histogram"]["fixed_interval"], "60s");
    EXPECT_TRUE(body["aggs"]["t"]["aggs"]["words"]["filter"].contains("match_all"));
    EXPECT_FALSE(body["aggs"]["t"]["aggs"].contains("level"));
    auto answer = Json::parse(R"({"aggregations":{"t":{"buckets":[
      {"key":90000,"level":{"buckets":[{"key":"ERROR","doc_count":2},{"key":"warn","doc_count":3}]},
       "words":{"w":{"buckets":{"warn":{"doc_count":2},"info":{"doc_count":0}}}}},
      {"key":"x","level":{"buckets":[{"key":3,"doc_count":1}]}}]}}})");
    // Each point sits at its bucket key in seconds plus the interval: 90000 ms gives 90 + 30 =
    // 120, and the non-numeric key x gives 30. Levels are lower-cased and numbers turned to text.
    // warn adds its level count 3 to its words count 2 for 5, and info with 0 adds no series.
    auto series = es_volume_series(answer, 30);
    EXPECT_EQ(series.dump(),
              R"([{"labels":{"detected_level":"3"},"points":[[30.0,1.0]]},)"
              R"({"labels":{"detected_level":"error"},"points":[[120.0,2.0]]},)"
              R"({"labels":{"detected_level":"warn"},"points":[[120.0,5.0]]}])");
    EXPECT_EQ(es_volume_series(Json::object(), 30), Json::array());
}

} // namespace
} // namespace velor::logstore
