// The Loki reader: one GET below loki/api/v1/ through the store's client or the API server's
// service proxy, the lines query with the cluster label narrowed in for central stores, and
// the answer's streams as log lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "error.hpp"
#include "kube/client.hpp"
#include "logstore/http.hpp"
#include "logstore/mod.hpp"
#include "logstore/streams.hpp"

namespace velor::logstore {

inline constexpr std::chrono::seconds loki_timeout{60};

struct StoreQuery {
    std::string expr;
    std::string start;
    std::string end;
    std::uint32_t limit = 0;
    bool backward = true;
};

struct LokiInCluster {
    kube::KubeClient client;
    ProxiedEndpoint service;
};
struct LokiThroughClient {
    const StoreClient* client = nullptr;
    std::optional<ClusterLabel> cluster_label;
};
using LokiTarget = std::variant<LokiInCluster, LokiThroughClient>;

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// invalid_input "This store is not Loki." for Elasticsearch and OpenSearch.
Result<LokiTarget> loki_target(const LogStoreEndpoint& endpoint, const kube::KubeClient& client);

// The expression checks (1 to 4000 bytes, not blank).
Status check_expression(std::string_view expr);
Result<TimeRange> check_store_query(const StoreQuery& query);

// Every stream selector outside quotes gets name="value" first.
std::string inject_cluster_matcher(const ClusterLabel& label, std::string_view logql);
std::string inject_loki_cluster_label(const LokiTarget& target, std::string_view logql);

boost::asio::awaitable<Result<nlohmann::json>>
loki_get(const LokiTarget& target, std::string_view path, const QueryPairs& query,
         std::chrono::milliseconds timeout = loki_timeout);

// The lines of an answer's data.result streams.
LogLines loki_answer_lines(const nlohmann::json& answer, std::uint32_t limit);

// The series of a matrix or vector answer's data: [{"labels":{...},"points":[[t,v|null]]}].
nlohmann::json loki_series(const nlohmann::json& data);

boost::asio::awaitable<Result<LogLines>>
read_loki_lines(const LokiTarget& target, const StoreQuery& query,
                std::chrono::milliseconds timeout = loki_timeout);

} // namespace velor::logstore
