// The Elasticsearch and OpenSearch reader: the field map of an index pattern (which known field
// holds the time, the text, the Kubernetes origin and the level), the bool query of a log
// question, searches, hits as log streams, and the level volume histogram.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/json_write.hpp"
#include "common/outcome.hpp"
#include "error.hpp"
#include "logstore/mod.hpp"
#include "logstore/streams.hpp"

namespace velor::logstore {

inline constexpr std::chrono::seconds es_timeout{60};

struct EsTarget {
    const StoreClient* client = nullptr;
    std::string index;
    std::optional<ClusterLabel> cluster_label;
};

struct EsFieldMap {
    std::string time;
    std::string message = "message";
    std::optional<std::string> namespace_, pod, container, node, level, unit;
};

struct EsSelector {
    std::optional<std::string> namespace_, pod, pod_pattern;
    std::optional<std::vector<std::string>> units;
};

struct EsQuery {
    EsSelector selector;
    std::optional<std::string> text;
    bool regex = false;
    std::optional<std::string> exclude;
    std::optional<std::string> lucene;
    std::string start, end;
    std::uint32_t limit = 0;
};

common::Outcome<EsQuery> read_es_query(const nlohmann::json& value);

// invalid_input "This store is not Elasticsearch or OpenSearch." for Loki endpoints.
Result<EsTarget> es_target(const LogStoreEndpoint& endpoint);

common::OrderedJson es_field_map_json(const EsFieldMap& fields);

std::optional<std::string> pick_es_field(const nlohmann::json& caps,
                                         std::span<const std::string_view> candidates,
                                         bool keyword);
Result<EsFieldMap> es_field_map_of(const nlohmann::json& caps);

boost::asio::awaitable<Result<EsFieldMap>> read_es_field_map(const EsTarget& target,
                                                             std::chrono::milliseconds timeout = es_timeout);
boost::asio::awaitable<Result<nlohmann::json>> es_search(const EsTarget& target, nlohmann::json body,
                                                         std::chrono::milliseconds timeout = es_timeout);

const nlohmann::json* lookup_source_field(const nlohmann::json& source, std::string_view name);
std::string source_value_text(const nlohmann::json* value);
std::vector<LogStream> es_hits_to_streams(const EsFieldMap& fields, const nlohmann::json& hits);

Result<nlohmann::json> es_bool_query(const EsFieldMap& fields, const EsQuery& query,
                                     const std::optional<ClusterLabel>& label);

// The seconds of one histogram bucket for the range and the asked step.
std::int64_t es_volume_interval(const TimeRange& range, std::int64_t step);
nlohmann::json es_volume_body(const EsFieldMap& fields, nlohmann::json bool_query,
                              std::int64_t interval);
// [{"labels":{"detected_level":name},"points":[[t,v],...]}] by level name.
nlohmann::json es_volume_series(const nlohmann::json& answer, std::int64_t interval);

} // namespace velor::logstore
