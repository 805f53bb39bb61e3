// The store settings of a cluster: a central log store, a central metrics store and the options
// of log stores found inside the cluster; their JSON form (the same in stores.json, command
// arguments and replies) and the checks a record passes before it is saved or used.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/json_write.hpp"
#include "common/outcome.hpp"
#include "error.hpp"

namespace velor::logstore {

enum class StoreKind : std::uint8_t { loki, elasticsearch, open_search, prometheus };
enum class LogStoreKind : std::uint8_t { loki, elasticsearch, open_search };

// "loki", "elasticsearch", "openSearch", "prometheus".
std::string_view store_kind_name(StoreKind kind);
std::string_view log_store_kind_name(LogStoreKind kind);
std::optional<LogStoreKind> log_store_kind_from_name(std::string_view name);
// "Loki", "Elasticsearch", "OpenSearch": the name store errors use.
std::string_view store_display_name(LogStoreKind kind);

struct ClusterLabel {
    std::string name;
    std::string value;
    bool operator==(const ClusterLabel&) const = default;
};

struct SecretKeyRef {
    std::string namespace_;
    std::string name;
    std::string key;
    bool operator==(const SecretKeyRef&) const = default;
};

struct NoStoreAuth {
    bool operator==(const NoStoreAuth&) const = default;
};
struct ApiKeyStoreAuth {
    std::string namespace_, name, key;
    bool operator==(const ApiKeyStoreAuth&) const = default;
};
struct BasicStoreAuth {
    std::string namespace_, name, user_key, password_key;
    bool operator==(const BasicStoreAuth&) const = default;
};
struct BearerStoreAuth {
    std::string namespace_, name, key;
    bool operator==(const BearerStoreAuth&) const = default;
};
using StoreAuth = std::variant<NoStoreAuth, ApiKeyStoreAuth, BasicStoreAuth, BearerStoreAuth>;

struct StoreOptions {
    StoreAuth auth;
    std::optional<std::string> ca_pem;
    std::optional<SecretKeyRef> ca_secret;
    bool insecure = false;
    std::optional<std::string> index;
    std::optional<std::string> tenant;
    bool operator==(const StoreOptions&) const = default;
    // All members at their defaults.
    bool is_default() const { return *this == StoreOptions{}; }
};

struct CentralStore {
    StoreKind kind = StoreKind::loki;
    std::string url;
    bool use_proxy = false;
    StoreOptions options;
    std::optional<ClusterLabel> cluster_label;
    bool operator==(const CentralStore&) const = default;
};

// Keys of `found`: "<namespace>/<service>", kept in ascending byte order.
using FoundOptions = std::map<std::string, StoreOptions>;

struct ClusterStores {
    std::optional<CentralStore> logs;
    std::optional<CentralStore> metrics;
    FoundOptions found;
    bool operator==(const ClusterStores&) const = default;
    bool empty() const { return !logs && !metrics && found.empty(); }
};

inline constexpr std::size_t max_found_stores = 20;
inline constexpr std::size_t max_ca_bundle_bytes = 262'144;

// Readers: missing optional members take their defaults, unknown members are skipped, null
// only for the optional members; the reason names what did not fit.
common::Outcome<ClusterStores> read_cluster_stores_json(const nlohmann::json& value);
common::Outcome<StoreOptions> read_store_options(const nlohmann::json& value);

// Writers in the declared member order, every optional member written (null when absent).
common::OrderedJson store_options_json(const StoreOptions& options);
common::OrderedJson cluster_stores_json(const ClusterStores& stores);
// The compact reply text of the settings commands.
std::string write_cluster_stores(const ClusterStores& stores);

// The checks, each stopping at the first failure (invalid_input).
Status validate_cluster_stores(ClusterStores& stores); // normalises the central addresses
Status validate_central_store(CentralStore& store);
Status validate_store_options(const StoreOptions& options);
Status validate_secret_ref(std::string_view namespace_, std::string_view name,
                           std::initializer_list<std::string_view> keys);
Status check_dns_name(std::string_view name, std::string_view kind_word);

// The log-store kind of a central store's kind; invalid_input "Not a log store." for Prometheus.
Result<LogStoreKind> log_store_kind(StoreKind kind);

// Number of certificates in a PEM text, or the reader's reason when a block cannot be decoded.
common::Outcome<std::size_t> count_pem_certificates(std::string_view pem);

} // namespace velor::logstore
