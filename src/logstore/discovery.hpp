// Finding the log stores that run inside a cluster from its Services: Loki (gateway, read path
// or single), Elasticsearch (Elastic operator or by name) and OpenSearch; one Loki per
// namespace; the list reused for 120 s.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "error.hpp"
#include "kube/client.hpp"
#include "logstore/state.hpp"

namespace velor::logstore {

// The rank (0 best) and the store of one Service, or none.
std::optional<std::pair<int, FoundStore>> classify_log_service(const nlohmann::json& service);

// The port among the Service's ports: the first named one of `names`, else the first whose
// number is one of `numbers`.
std::optional<std::uint16_t> pick_service_port(const nlohmann::json& service,
                                               std::initializer_list<std::string_view> names,
                                               std::initializer_list<int> numbers);

// The ordered list of the Services given (one Loki per namespace).
std::vector<FoundStore> found_stores_of(const nlohmann::json& services);

// The cluster's stores: the remembered list unless `refresh` or it is 120 s old, else one
// list of every Service.
boost::asio::awaitable<Result<std::vector<FoundStore>>>
discover_log_stores(LogStores& stores, const std::string& cluster_id,
                    const kube::KubeClient& client, bool refresh);

// The store whose "<namespace>/<name>" is the key.
std::optional<FoundStore> find_discovered_store(std::vector<FoundStore> stores,
                                                std::string_view key);

} // namespace velor::logstore
