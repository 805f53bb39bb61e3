// The one road to a Prometheus: a Prometheus service inside the cluster, reached through the
// API server's service proxy with the cluster's client, or the cluster's central metrics store.
// One call of the HTTP API below api/v1/, the reading of query answers into series, and the
// writers of the query commands' answers.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/outcome.hpp"
#include "error.hpp"
#include "kube/client.hpp"
#include "runtime/clock.hpp"

namespace velor::monitoring {

// What the front end names: a Service by namespace, name and port, or the central store.
struct PromRef {
    std::string namespace_;
    std::string name;
    std::string port;
};

struct PromQuery {
    std::string id;
    std::string expr;
};

// The label that names this cluster in a central store.
struct ClusterLabel {
    std::string name;
    std::string value;
};

// Empty namespace and the name "central".
bool is_central_ref(const PromRef& ref);

// The readers of the `target` and `queries` arguments: an object (other keys ignored) or an
// array in field order, every field a text.
common::Outcome<PromRef> read_prom_ref(const nlohmann::json& value);
common::Outcome<PromQuery> read_prom_query(const nlohmann::json& value);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// One call to the central store: the path below the store address and the query pairs; the
// parsed answer or the store's own error, worded for Prometheus.
using CentralSend = std::function<boost::asio::awaitable<Result<nlohmann::json>>(
    std::string path, QueryPairs pairs, std::chrono::milliseconds limit)>;

struct InClusterEndpoint {
    kube::KubeClient client;
    PromRef ref;
};

struct CentralEndpoint {
    CentralSend send;
    std::optional<ClusterLabel> label;
};

// Where the calls of one command go; every call borrows it.
struct PromEndpoint {
    std::variant<InClusterEndpoint, CentralEndpoint> target;
    runtime::Clock* clock = nullptr; // the time limit's clock
    std::chrono::milliseconds limit{30000};

    bool central() const { return target.index() == 1; }
    const std::optional<ClusterLabel>& label() const;
};

// The answer cap of one call.
inline constexpr std::size_t prometheus_answer_cap = 32u << 20;

// GET api/v1/<endpoint>?<pairs>; an answer whose status is "error" is refused.
boost::asio::awaitable<Result<nlohmann::json>>
prometheus_get(const PromEndpoint& endpoint, std::string_view path, const QueryPairs& pairs);

// A failed request through the API server, worded for Prometheus.
AppError map_proxy_failure(const kube::ClusterFailure& failure);

// The build version, "?" when the answer has none.
boost::asio::awaitable<Result<std::string>> prometheus_version(const PromEndpoint& endpoint);

struct Point {
    double time = 0;
    std::optional<double> value;
};

struct Series {
    std::vector<std::pair<std::string, std::string>> labels; // sorted by name
    std::vector<Point> points;
};

struct QueryResult {
    std::string id;
    std::vector<Series> series;
    std::optional<AppError> error;
};

std::vector<Series> parse_prom_result(const nlohmann::json& data);
std::optional<double> parse_sample_value(const nlohmann::json& value);

void write_series(std::string& out, const std::vector<Series>& series);
std::string write_query_results(const std::vector<QueryResult>& results);

// 1 to 40 queries, each expression 1 to 4000 bytes, each id at most 100 bytes.
Status check_queries(const std::vector<PromQuery>& queries);

// Instant queries (api/v1/query) and range queries (api/v1/query_range), at most six open at
// once; one result per query in input order, a failing query carrying its error.
boost::asio::awaitable<std::vector<QueryResult>>
run_instant_queries(const PromEndpoint& endpoint, const std::vector<PromQuery>& queries);
boost::asio::awaitable<std::vector<QueryResult>>
run_range_queries(const PromEndpoint& endpoint, const std::vector<PromQuery>& queries,
                  double start, double end, double step);

// The step sent: the largest of step, range / 10000 and 1, rounded up to whole seconds.
double effective_step(double start, double end, double step);
// The shortest decimal text that reads back to the number, without an exponent.
std::string decimal_text(double value);

// Queries open at once in one command.
inline constexpr std::size_t queries_in_flight = 6;

} // namespace velor::monitoring
