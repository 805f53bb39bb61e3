// Helm releases read straight from Helm's storage Secrets ("sh.helm.release.v1.<name>.v<rev>",
// labelled owner=helm, name, version), without the Helm executable and without writing to the
// cluster: the listing from metadata only, the decoding of one stored revision (base64, then
// Helm's own base64 and gzip, then the release JSON), the summaries with their process-wide
// cache, the history and the values and manifest of one revision.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "error.hpp"
#include "kube/client.hpp"

namespace velor::kube {

inline constexpr std::size_t max_release_bytes = 64 * 1024 * 1024;
inline constexpr std::size_t release_cache_capacity = 5000;
inline constexpr std::size_t max_history_entries = 50;
inline constexpr std::size_t release_read_permits = 8;
// The pieces of a manifest that split_manifest reads; far more objects than a chart makes.
inline constexpr std::size_t max_manifest_pieces = 10'000;

// The storage Secret of one revision: "sh.helm.release.v1." + name + ".v" + revision.
std::string release_secret_name(std::string_view release, std::uint32_t revision);

struct StoredRevision {
    std::uint32_t revision = 0;
    std::string stamp; // uid "@" resourceVersion: changes whenever the Secret does
};

struct ReleaseGroup {
    std::string namespace_;
    std::string name;
    std::vector<StoredRevision> revisions; // highest first
};

struct ReleaseHead {
    std::uint32_t revision = 0;
    std::vector<std::uint32_t> revisions; // highest first
    nlohmann::json chart;                 // the stored chart whole, or null
};

struct RawMeta {
    std::string name;
    std::string version;
    std::string app_version;
};

struct RawChart {
    RawMeta metadata;
    std::optional<nlohmann::json> values;
};

struct RawInfo {
    std::optional<std::string> first_deployed;
    std::optional<std::string> last_deployed;
    std::string status;
    std::string description;
    std::string notes;
};

// The stored release document, as far as the program reads it.
struct Raw {
    std::string name;
    std::string namespace_;
    std::uint32_t version = 0;
    RawInfo info;
    RawChart chart;
    std::optional<nlohmann::json> config;
    std::string manifest;
};

struct RevisionValues {
    std::uint32_t revision = 0;
    std::string user_values;
    std::string all_values;
    std::string manifest;
};

struct ManifestObject {
    std::string api_version;
    std::string kind;
    std::string name;
    std::optional<std::string> namespace_;
    bool operator==(const ManifestObject&) const = default;
};

struct ReleaseSummary {
    std::string name;
    std::string namespace_;
    std::uint32_t revision = 0;
    std::string status;
    std::string chart;
    std::string chart_version;
    std::string app_version;
    std::optional<std::string> first_deployed;
    std::optional<std::string> updated;
    std::string description;
    std::vector<ManifestObject> workloads;
    // False for the placeholder of a release whose newest revision does not decode (status
    // "unknown"); callers that list only readable releases skip those. Not part of the JSON.
    bool decoded = true;
};

struct ReleaseRevision {
    std::uint32_t revision = 0;
    std::string status;
    std::string chart;
    std::string chart_version;
    std::string app_version;
    std::optional<std::string> updated;
    std::string description;
};

struct ReleaseDetails {
    ReleaseSummary release;
    std::string notes;
    RevisionValues values;
    std::vector<ManifestObject> resources;
    std::vector<ReleaseRevision> history; // highest revision first
};

// The namespace of one release, as validate_namespaces checks a list.
Status check_release_namespace(const std::string& namespace_);

// internal "This Helm release could not be read." with the detail and the damaged-Secret hint.
AppError release_read_error(std::string detail);
AppError release_gone_error();

// Base64 (white space dropped first), then gzip when the bytes start with its magic, capped
// at 64 MiB.
Result<std::string> decode_release(std::string_view payload);
// The Secret's data["release"] (already without the API's own base64), decoded.
Result<std::string> release_payload(const nlohmann::json& secret);
// Which members of a release document a reader keeps; the rest is read past unstored, so a
// large document costs its own size and little more.
enum class ReleaseFields {
    history, // name, namespace, version, info and the chart's metadata
    summary, // and the manifest
    full,    // and the user values and the chart's default values
};

// The release document read strictly (no record field twice, typed fields).
Result<Raw> read_raw_release(std::string_view document, ReleaseFields fields = ReleaseFields::full);

nlohmann::json merge_values(const nlohmann::json& defaults, const nlohmann::json& overrides);
// "" for none, null or an empty object; else YAML with keys in byte order.
Result<std::string> values_yaml(const std::optional<nlohmann::json>& value);
Result<RevisionValues> revision_values(const Raw& raw);

std::vector<ManifestObject> split_manifest(std::string_view manifest,
                                           std::string_view default_namespace);
std::vector<ManifestObject> release_workloads(const std::vector<ManifestObject>& objects);
ReleaseSummary summarize_release(const Raw& raw);
// The summary of a release whose newest revision cannot be read: status "unknown".
ReleaseSummary placeholder_summary(const ReleaseGroup& group, const AppError& error);

// The manifest as saved or shown: Secret values masked in every document, then redacted.
std::string join_manifest_documents(std::string_view manifest);

// Cluster reads. The client is the cluster's; callers check names first.
boost::asio::awaitable<Result<std::vector<ReleaseGroup>>>
list_release_secrets(const KubeClient& client, const std::vector<std::string>& namespaces,
                     std::optional<std::string> name = std::nullopt);
boost::asio::awaitable<Result<ReleaseHead>>
read_helm_release(const KubeClient& client, std::string namespace_, std::string name);
boost::asio::awaitable<Result<Raw>> parse_release(const KubeClient& client, std::string namespace_,
                                                  std::string name, std::uint32_t revision,
                                                  ReleaseFields fields = ReleaseFields::full);

// The newest revision of every release in the namespaces (empty: all), sorted by namespace
// then name. A release that does not decode is listed with status "unknown" and logged; it
// never ends the list. This is what other subsystems (news, the assistant) call.
boost::asio::awaitable<Result<std::vector<ReleaseSummary>>>
list_helm_releases(const KubeClient& client, std::vector<std::string> namespaces);
boost::asio::awaitable<Result<ReleaseDetails>>
read_helm_release_history(const KubeClient& client, std::string namespace_, std::string name);
boost::asio::awaitable<Result<RevisionValues>> read_helm_revision(const KubeClient& client,
                                                                  std::string namespace_,
                                                                  std::string name,
                                                                  std::uint32_t revision);

// The summary cache shared by every listing (keyed by stamp); for tests.
std::size_t release_cache_size();
void clear_release_cache();

// JSON forms of the records, keys in the order the front end reads them.
nlohmann::ordered_json summary_json(const ReleaseSummary& summary);
nlohmann::ordered_json details_json(const ReleaseDetails& details);
nlohmann::ordered_json revision_values_json(const RevisionValues& values);

} // namespace velor::kube
