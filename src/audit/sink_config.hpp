// The audit sink's settings: where the shipper copies the audit log (Loki or
// Elasticsearch/OpenSearch) and how it authenticates. The password or API key is never part of
// the settings: it lives in the keyring entry "audit-sink".
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/json_write.hpp"
#include "common/outcome.hpp"
#include "error.hpp"

namespace velor::audit {

inline constexpr std::string_view sink_settings_file = "audit-sink.json";
// The total time-out of every request to the sink.
inline constexpr std::chrono::milliseconds sink_request_timeout{20'000};

struct ElasticsearchTarget {
    std::string url;
    std::string index;
    bool operator==(const ElasticsearchTarget&) const = default;
};

struct LokiTarget {
    std::string url;
    std::map<std::string, std::string> labels; // sorted by name (byte order)
    bool operator==(const LokiTarget&) const = default;
};

using SinkTarget = std::variant<ElasticsearchTarget, LokiTarget>;

struct NoAuth {
    bool operator==(const NoAuth&) const = default;
};
struct BasicAuth {
    std::string username;
    bool operator==(const BasicAuth&) const = default;
};
struct ApiKeyAuth {
    bool operator==(const ApiKeyAuth&) const = default;
};

using SinkAuth = std::variant<NoAuth, BasicAuth, ApiKeyAuth>;

struct SinkConfig {
    bool enabled = false;
    SinkTarget target;
    SinkAuth auth;
    bool operator==(const SinkConfig&) const = default;
};

const std::string& target_url(const SinkTarget& target);
bool is_loki(const SinkTarget& target);
// True for "basic" and "apiKey": the kinds that send the stored secret.
bool uses_secret(const SinkAuth& auth);

// Reads the record: every listed key required (kind in target and auth, the variant's keys),
// values of their JSON type, unknown keys ignored at every level.
common::Outcome<SinkConfig> read_sink_config(const nlohmann::json& value);
// The same from the file's text (white space around the object allowed, no key twice).
common::Outcome<SinkConfig> parse_sink_config(std::string_view text);

// The record in its declared key order, for the compact status and the pretty file.
common::OrderedJson sink_config_json(const SinkConfig& config);

// The rules a configuration must pass before it is saved or tested; invalid_input otherwise.
Status check_sink_config(const SinkConfig& config);

// "scheme://host:port" of the URL (trailing "/" removed first; the scheme's default port when
// none is written); none when it does not parse or has no host.
std::optional<std::string> sink_origin(std::string_view url);

// The URL without its trailing "/" characters.
std::string_view trim_trailing_slashes(std::string_view url);

// io "The audit sink settings could not be saved or read." with "<step>: <error>" as detail.
AppError sink_settings_error(std::string_view error_text, std::string_view step);
AppError sink_settings_error(const std::error_code& error, std::string_view step);

// audit-sink.json in the folder: none when the file does not exist.
Result<std::optional<SinkConfig>> load_sink_config(const std::filesystem::path& folder);
// Writes audit-sink.json (pretty form) through a temporary file and a rename.
Status save_sink_config(const std::filesystem::path& folder, const SinkConfig& config);
// Deletes audit-sink.json when it exists.
Status remove_sink_config(const std::filesystem::path& folder);

} // namespace velor::audit
