/*
 * Reads Helm releases that are stored as Secrets. Release Secrets labelled owner=helm are listed
 * and grouped by namespace and release name, with revisions newest first. One revision's Secret is
 * then fetched and its payload decoded: transport base64, Helm's base64, and gzip when present,
 * capped in size. Only the JSON members a caller needs are parsed into a Raw. From that come
 * summaries, history entries, values and manifest objects. Summaries are cached process-wide under
 * a uid@resourceVersion stamp, so an unchanged Secret is decoded once; manifest text shown to the
 * user has Secret data masked and is passed through redact.
 */
#include "kube/helm.hpp"

#include <zlib.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <mutex>
#include <span>
#include <unordered_map>
#include <utility>

#include "common/base64.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/yaml.hpp"
#include "kube/target.hpp"
#include "logging.hpp"
#include "redact.hpp"
#include "runtime/gather.hpp"

namespace velor::kube {

namespace asio = boost::asio;
using asio::awaitable;
using common::OrderedJson;
using nlohmann::json;

namespace {

constexpr std::string_view log_target = "velor_lib::kube::helm";

// ---- decoding --------------------------------------------------------------------------

Result<std::string> gunzip_capped(std::string_view bytes) {
    // 16 + MAX_WBITS makes zlib expect a gzip header and trailer. Output is produced in 64 KiB
    // steps until Z_STREAM_END. Z_BUF_ERROR means no progress was possible, which here means the
    // input ran out before the stream's end. inflateEnd runs on every return path after a
    // successful init.
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return release_read_error("gzip: the decompressor could not start");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    std::string out;
    // The stored length (the last four bytes, modulo 2^32) sizes the output once; it is only a
    // hint, so it is capped and growth still works when it is wrong.
    if (bytes.size() >= 18) {
        // The gzip trailer's last four bytes are the uncompressed length, little-endian. For
        // example, tail bytes 00 10 00 00 read as 4096, so 4097 bytes are reserved; 18 is the
        // smallest gzip stream, 10 header bytes plus 8 trailer bytes.
        const auto* tail = reinterpret_cast<const unsigned char*>(bytes.data() + bytes.size() - 4);
        const std::size_t stored = std::size_t{tail[0]} | std::size_t{tail[1]} << 8 |
                                   std::size_t{tail[2]} << 16 | std::size_t{tail[3]} << 24;
        out.reserve(std::min(stored, max_release_bytes) + 1);
    }
    char buffer[64 * 1024];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        rc = inflate(&stream, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            std::string reason = stream.msg ? stream.msg : "unexpected end of the stream";
            if (rc == Z_BUF_ERROR)
                reason = "unexpected end of the stream";
            inflateEnd(&stream);
            return release_read_error("gzip: " + reason);
        }
        out.append(buffer, sizeof buffer - stream.avail_out);
        // Checked after every step, so memory stays bounded by the cap plus one step even when the
        // stored length is false.
        if (out.size() > max_release_bytes) {
            inflateEnd(&stream);
            return release_read_error("the release is larger than 64 MiB");
        }
    }
    inflateEnd(&stream);
    return out;
}

// ---- the release record family -----------------------------------------------------------

using Fields = const json&;

// For example, a number under `name` gives "invalid type: number, expected a string for `name` in
// struct Raw".
std::string type_error(std::string_view record, std::string_view key, std::string_view expected,
                       const json& value) {
    return "invalid type: " + std::string(value.type_name()) + ", expected " +
           std::string(expected) + " for `" + std::string(key) + "` in " + std::string(record);
}

// A text member: absent gives "", anything but a string is an error.
common::Outcome<std::string> text_field(Fields object, std::string_view record,
                                        std::string_view key) {
    // A present null is not a string, so it is an error here, unlike in optional_text_field.
    auto it = object.find(key);
    if (it == object.end())
        return std::string();
    if (!it->is_string())
        return common::Failure{type_error(record, key, "a string", *it)};
    return it->get<std::string>();
}

// An optional text: absent or null gives none.
common::Outcome<std::optional<std::string>>
optional_text_field(Fields object, std::string_view record, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::optional<std::string>();
    if (!it->is_string())
        return common::Failure{type_error(record, key, "a string", *it)};
    return std::optional<std::string>(it->get<std::string>());
}

// Copies any JSON value, so config and values keep whatever shape the release holds.
std::optional<json> optional_value(Fields object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    return *it;
}

// A nested record: absent gives defaults, anything but an object is an error.
common::Outcome<const json*> record_field(Fields object, std::string_view record,
                                          std::string_view key, std::string_view inner) {
    // An absent record points at one shared empty object, so the fields read from it take their
    // defaults. A present one points into `object`, which must outlive the pointer.
    static const json empty = json::object();
    auto it = object.find(key);
    if (it == object.end())
        return &empty;
    if (!it->is_object())
        return common::Failure{type_error(record, key, inner, *it)};
    return &*it;
}

// Evaluates the field once. On failure it returns that reason from the enclosing function;
// otherwise it moves the value into target.
#define HELM_FIELD(target, expr)                                                                   \
    do {                                                                                           \
        auto field_ = (expr);                                                                      \
        if (!field_.ok())                                                                          \
            return common::Failure{field_.reason()};                                               \
        target = std::move(field_).value();                                                        \
    } while (0)

common::Outcome<Raw> raw_from(const json& document) {
    if (!document.is_object())
        return common::Failure{"invalid type: " + std::string(document.type_name()) +
                               ", expected struct Raw"};
    Raw raw;
    HELM_FIELD(raw.name, text_field(document, "struct Raw", "name"));
    HELM_FIELD(raw.namespace_, text_field(document, "struct Raw", "namespace"));
    // version is checked only when present; when absent it keeps Raw's default, and a bad value
    // gets the key and record appended to its reason.
    if (auto it = document.find("version"); it != document.end()) {
        auto version = common::json_integer<std::uint32_t>(*it);
        if (!version.ok())
            return common::Failure{version.reason() + " for `version` in struct Raw"};
        raw.version = *version;
    }
    HELM_FIELD(raw.manifest, text_field(document, "struct Raw", "manifest"));
    raw.config = optional_value(document, "config");

    // info, chart and chart.metadata are each optional records, so a release lacking them still
    // reads, with empty text fields.
    const json* info = nullptr;
    HELM_FIELD(info, record_field(document, "struct Raw", "info", "struct RawInfo"));
    HELM_FIELD(raw.info.first_deployed,
               optional_text_field(*info, "struct RawInfo", "first_deployed"));
    HELM_FIELD(raw.info.last_deployed,
               optional_text_field(*info, "struct RawInfo", "last_deployed"));
    HELM_FIELD(raw.info.status, text_field(*info, "struct RawInfo", "status"));
    HELM_FIELD(raw.info.description, text_field(*info, "struct RawInfo", "description"));
    HELM_FIELD(raw.info.notes, text_field(*info, "struct RawInfo", "notes"));

    const json* chart = nullptr;
    HELM_FIELD(chart, record_field(document, "struct Raw", "chart", "struct RawChart"));
    raw.chart.values = optional_value(*chart, "values");
    const json* meta = nullptr;
    HELM_FIELD(meta, record_field(*chart, "struct RawChart", "metadata", "struct RawMeta"));
    HELM_FIELD(raw.chart.metadata.name, text_field(*meta, "struct RawMeta", "name"));
    HELM_FIELD(raw.chart.metadata.version, text_field(*meta, "struct RawMeta", "version"));
    HELM_FIELD(raw.chart.metadata.app_version, text_field(*meta, "struct RawMeta", "appVersion"));
    return raw;
}

#undef HELM_FIELD

bool one_of(std::string_view key, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), key) != names.end();
}

// The members of the release record family that `fields` needs.
common::JsonMember select_release_member(std::span<const std::string> path, ReleaseFields fields) {
    using common::JsonMember;
    // `path` lists the member's keys from the root. info and chart get plain keep so their members
    // are judged by the deeper cases below, while config and chart.values are kept whole only for
    // the full read. History reads also skip the manifest, so they never hold a manifest or
    // values; every member not named here is skipped.
    const bool values = fields == ReleaseFields::full;
    const std::string_view key = path.back();
    if (path.size() == 1) {
        if (one_of(key, {"name", "namespace", "version", "info", "chart"}))
            return JsonMember::keep;
        if (key == "manifest")
            return fields == ReleaseFields::history ? JsonMember::skip : JsonMember::keep;
        return key == "config" && values ? JsonMember::keep_all : JsonMember::skip;
    }
    if (path.size() == 2 && path[0] == "info")
        return one_of(key, {"first_deployed", "last_deployed", "status", "description", "notes"})
                   ? JsonMember::keep
                   : JsonMember::skip;
    if (path.size() == 2 && path[0] == "chart") {
        if (key == "metadata")
            return JsonMember::keep;
        return key == "values" && values ? JsonMember::keep_all : JsonMember::skip;
    }
    if (path.size() == 3 && path[0] == "chart" && path[1] == "metadata")
        return one_of(key, {"name", "version", "appVersion"}) ? JsonMember::keep : JsonMember::skip;
    return JsonMember::skip;
}

// ---- labels ------------------------------------------------------------------------------

// An unsigned 32-bit decimal with an optional leading '+'.
std::optional<std::uint32_t> read_revision_label(std::string_view text) {
    // Each digit is checked against the 32-bit bound as it is added, so the 64-bit sum cannot
    // overflow. For example, "+12" gives 12, while "", "+", "1a" and "4294967296" give nothing.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFFFFFFull)
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::string secrets_path(std::string_view namespace_, std::string_view name = {}) {
    return resource_path("", "v1", "secrets", namespace_, name);
}

// ---- the summary cache -------------------------------------------------------------------

struct SummaryCache {
    // The mutex guards `entries`. The cache is one static instance shared by every caller and
    // cluster, keyed only by stamp.
    std::mutex mutex;
    std::unordered_map<std::string, ReleaseSummary> entries;
};

SummaryCache& summary_cache() {
    static SummaryCache cache;
    return cache;
}

std::optional<ReleaseSummary> cached_summary(const std::string& stamp) {
    auto& cache = summary_cache();
    std::lock_guard lock(cache.mutex);
    auto it = cache.entries.find(stamp);
    if (it == cache.entries.end())
        return std::nullopt;
    return it->second;
}

void store_summary(const std::string& stamp, const ReleaseSummary& summary) {
    auto& cache = summary_cache();
    std::lock_guard lock(cache.mutex);
    // At capacity the whole map is emptied rather than one entry evicted, so the size never
    // exceeds release_cache_capacity; right after a clear it holds just the new entry.
    if (cache.entries.size() >= release_cache_capacity)
        cache.entries.clear();
    cache.entries.insert_or_assign(stamp, summary);
}

OrderedJson object_json(const ManifestObject& object) {
    return common::OrderedObject()
        .add("apiVersion", object.api_version)
        .add("kind", object.kind)
        .add("name", object.name)
        .add("namespace", object.namespace_)
        .value();
}

OrderedJson objects_json(const std::vector<ManifestObject>& objects) {
    auto out = OrderedJson::array();
    for (const auto& object : objects)
        out.push_back(object_json(object));
    return out;
}

OrderedJson history_json(const ReleaseRevision& entry) {
    return common::OrderedObject()
        .add("revision", entry.revision)
        .add("status", entry.status)
        .add("chart", entry.chart)
        .add("chartVersion", entry.chart_version)
        .add("appVersion", entry.app_version)
        .add("updated", entry.updated)
        .add("description", entry.description)
        .value();
}

// One manifest piece is one cluster object, which the API server keeps far below these
// bounds; a larger piece is not read (skipped, or left out when it says it is a Secret), so
// a release's manifest costs a bounded amount of memory however it is cut.
const common::yaml::ReadOptions& manifest_piece_options() {
    static const common::yaml::ReadOptions options = [] {
        common::yaml::ReadOptions o;
        // The limits apply to each piece separately, not to the whole manifest.
        o.limits.max_input_bytes = 4 * 1024 * 1024;
        o.limits.max_scalar_bytes = 4 * 1024 * 1024;
        o.limits.max_nodes = 500'000;
        o.limits.max_events = 1'000'000;
        return o;
    }();
    return options;
}

// Removes every leading repetition of "---".
std::string_view strip_leading_dashes(std::string_view piece) {
    // For example, "------x" becomes "x". A first piece that begins with a separator, such as
    // "---\na: 1", loses the dashes before parsing.
    while (piece.starts_with("---"))
        piece.remove_prefix(3);
    return piece;
}

// The pieces between the separators "\n---".
std::vector<std::string_view> manifest_pieces(std::string_view manifest) {
    // There is always at least one piece, and an empty manifest gives one empty piece. Text after
    // the dashes stays at the start of the next piece, so "a\n---\nb" gives "a" and "\nb".
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        auto at = manifest.find("\n---", start);
        if (at == std::string_view::npos) {
            pieces.push_back(manifest.substr(start));
            return pieces;
        }
        pieces.push_back(manifest.substr(start, at - start));
        start = at + 4;
    }
}

constexpr std::string_view secret_left_out = "\n# A Secret was left out (it could not be masked).";

// True when a line of the piece reads `kind: Secret` (quoted or not, a comment after it).
bool says_kind_secret(std::string_view piece) {
    // A plain text scan used only when YAML parsing fails. Leading spaces and tabs are trimmed, so
    // an indented kind line also counts. "kind: Secret # note" matches, while "kind: SecretList"
    // does not.
    auto trim = [](std::string_view text) {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
            text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
            text.remove_suffix(1);
        return text;
    };
    while (!piece.empty()) {
        auto end = piece.find('\n');
        auto line = trim(piece.substr(0, end));
        piece = end == std::string_view::npos ? std::string_view() : piece.substr(end + 1);
        if (!line.starts_with("kind:"))
            continue;
        auto value = trim(line.substr(5));
        if (auto comment = value.find(" #"); comment != std::string_view::npos)
            value = trim(value.substr(0, comment));
        if (value == "Secret" || value == "\"Secret\"" || value == "'Secret'")
            return true;
    }
    return false;
}

// Pieces that are not Secrets are returned exactly as given, dashes included.
std::string mask_manifest_secrets(std::string_view piece) {
    auto parsed = common::yaml::parse(strip_leading_dashes(piece), manifest_piece_options());
    // A Secret that does not read (a manifest cut short inside one, say) cannot be masked.
    if (!parsed.ok() && says_kind_secret(piece))
        return std::string(secret_left_out);
    if (!parsed.ok() || !parsed->is_object() || !parsed->contains("kind") ||
        (*parsed)["kind"] != "Secret")
        return std::string(piece);
    json secret = std::move(parsed).value();
    // Every value under data and stringData becomes "[REDACTED]"; the keys stay, as do the rest of
    // the Secret's fields.
    for (const char* key : {"data", "stringData"}) {
        auto it = secret.find(key);
        if (it == secret.end() || !it->is_object())
            continue;
        for (auto& [entry, value] : it->items())
            value = "[REDACTED]";
    }
    // The masked Secret is written again from the parsed value, so its original layout and
    // comments are not kept. The leading newline puts it on its own line after the "\n---" that
    // the join adds.
    auto written = common::yaml::emit(secret);
    if (!written.ok())
        return std::string(secret_left_out);
    return "\n" + *written;
}

} // namespace

// ---- public ------------------------------------------------------------------------------

Status check_release_namespace(const std::string& namespace_) {
    // Checks the one namespace with the same rules as a namespace list.
    const std::vector<std::string> one{namespace_};
    return validate_namespaces(one);
}

std::string release_secret_name(std::string_view release, std::uint32_t revision) {
    // For example, release "web" at revision 3 gives "sh.helm.release.v1.web.v3".
    return "sh.helm.release.v1." + std::string(release) + ".v" + std::to_string(revision);
}

AppError release_read_error(std::string detail) {
    return AppError::make(ErrorCode::internal, "This Helm release could not be read.")
        .with_detail(std::move(detail))
        .with_hint("The release Secret may be damaged or written by an older Helm.");
}

AppError release_gone_error() {
    return AppError::make(ErrorCode::not_found, "This Helm release no longer exists.");
}

Result<std::string> decode_release(std::string_view payload) {
    // Spaces, tabs, newlines, form feeds and carriage returns are removed before the base64
    // decode.
    std::string compact;
    compact.reserve(payload.size());
    for (char c : payload)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r')
            compact.push_back(c);
    auto decoded = common::base64_decode(compact);
    if (!decoded.ok())
        return release_read_error("base64: " + decoded.reason());
    std::string bytes = std::move(decoded).value();
    // The two bytes 1F 8B are the gzip magic number; any other payload is returned as decoded,
    // with no inflate.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F &&
        static_cast<unsigned char>(bytes[1]) == 0x8B)
        return gunzip_capped(bytes);
    return bytes;
}

Result<std::string> release_payload(const json& secret) {
    auto data = secret.find("data");
    // A missing data map, a missing `release` key or a non-string value all give the same read
    // error.
    if (data == secret.end() || !data->is_object() || !data->contains("release") ||
        !(*data)["release"].is_string())
        return release_read_error("no `release` key");
    // The API's transport base64 comes first; Helm's own encoding is inside it.
    auto transport = common::base64_decode((*data)["release"].get<std::string>());
    if (!transport.ok())
        return release_read_error("base64: " + transport.reason());
    return decode_release(*transport);
}

Result<Raw> read_raw_release(std::string_view document, ReleaseFields fields) {
    common::JsonReadOptions options;
    // The selector is applied while the document is read, so members that `fields` does not need
    // are not kept in the parsed result.
    options.select = [fields](std::span<const std::string> path) {
        return select_release_member(path, fields);
    };
    auto parsed = common::read_json(document, options);
    if (!parsed.ok())
        return release_read_error("json: " + parsed.reason());
    auto raw = raw_from(*parsed);
    if (!raw.ok())
        return release_read_error("json: " + raw.reason());
    return std::move(raw).value();
}

json merge_values(const json& defaults, const json& overrides) {
    // When either side is not an object, the override replaces the default whole; arrays are never
    // merged element by element.
    if (!defaults.is_object() || !overrides.is_object())
        return overrides;
    json result = defaults;
    for (const auto& [key, value] : overrides.items()) {
        // A null override deletes the key, at any depth. For example, defaults {a:{x:1,y:2}, b:1}
        // with overrides {a:{y:3}, b:null, c:[1]} give {a:{x:1,y:3}, c:[1]}.
        if (value.is_null()) {
            result.erase(key);
            continue;
        }
        auto it = result.find(key);
        if (it != result.end())
            *it = merge_values(*it, value);
        else
            result[key] = value;
    }
    return result;
}

Result<std::string> values_yaml(const std::optional<json>& value) {
    // No values, null, or an empty map all give "", not the YAML for an empty map.
    if (!value || value->is_null() || (value->is_object() && value->empty()))
        return std::string();
    auto written = common::yaml::emit(*value);
    if (!written.ok())
        return from_yaml_error(written.reason());
    return std::move(written).value();
}

Result<RevisionValues> revision_values(const Raw& raw) {
    std::optional<json> effective;
    // The effective values are the chart defaults overlaid with the user's config; when either is
    // missing, the other is used unchanged.
    if (!raw.config)
        effective = raw.chart.values;
    else if (!raw.chart.values)
        effective = raw.config;
    else
        effective = merge_values(*raw.chart.values, *raw.config);
    RevisionValues values;
    // userValues come from the config alone, while allValues show the merged result.
    VELOR_TRY(values.user_values, values_yaml(raw.config));
    VELOR_TRY(values.all_values, values_yaml(effective));
    values.manifest = raw.manifest;
    values.revision = raw.version;
    return values;
}

std::vector<ManifestObject> split_manifest(std::string_view manifest,
                                           std::string_view default_namespace) {
    std::vector<ManifestObject> objects;
    // Pieces beyond max_manifest_pieces are dropped before any parsing.
    auto pieces = manifest_pieces(manifest);
    // Every release is read for every listing: its pieces beyond the bound are not read, so a
    // manifest cut into a million tiny pieces costs no more than a large real one.
    if (pieces.size() > max_manifest_pieces)
        pieces.resize(max_manifest_pieces);
    for (auto piece : pieces) {
        auto parsed = common::yaml::parse(strip_leading_dashes(piece), manifest_piece_options());
        // A piece is skipped when it does not parse, is not a map, has no metadata map, or lacks a
        // name or kind. A missing apiVersion does not skip it.
        if (!parsed.ok() || !parsed->is_object())
            continue;
        const json& value = *parsed;
        ManifestObject object;
        object.api_version = common::string_member(value, "apiVersion");
        object.kind = common::string_member(value, "kind");
        auto metadata = value.find("metadata");
        if (metadata == value.end() || !metadata->is_object())
            continue;
        object.name = common::string_member(*metadata, "name");
        if (object.name.empty() || object.kind.empty())
            continue;
        auto ns = metadata->find("namespace");
        // A missing or non-string namespace falls back to default_namespace, which callers give as
        // the release's namespace.
        object.namespace_ = ns != metadata->end() && ns->is_string()
                                ? ns->get<std::string>()
                                : std::string(default_namespace);
        objects.push_back(std::move(object));
    }
    return objects;
}

std::vector<ManifestObject> release_workloads(const std::vector<ManifestObject>& objects) {
    // Keeps Deployments, StatefulSets and DaemonSets, in manifest order.
    std::vector<ManifestObject> workloads;
    for (const auto& object : objects)
        if (object.kind == "Deployment" || object.kind == "StatefulSet" ||
            object.kind == "DaemonSet")
            workloads.push_back(object);
    return workloads;
}

ReleaseSummary summarize_release(const Raw& raw) {
    ReleaseSummary summary;
    summary.name = raw.name;
    summary.namespace_ = raw.namespace_;
    summary.revision = raw.version;
    summary.status = raw.info.status;
    summary.chart = raw.chart.metadata.name;
    summary.chart_version = raw.chart.metadata.version;
    summary.app_version = raw.chart.metadata.app_version;
    summary.first_deployed = raw.info.first_deployed;
    summary.updated = raw.info.last_deployed;
    summary.description = raw.info.description;
    // Workloads come from splitting the whole manifest, so a summary read must keep the manifest
    // member.
    summary.workloads = release_workloads(split_manifest(raw.manifest, raw.namespace_));
    return summary;
}

ReleaseSummary placeholder_summary(const ReleaseGroup& group, const AppError& error) {
    ReleaseSummary summary;
    summary.name = group.name;
    summary.namespace_ = group.namespace_;
    // Revisions are sorted newest first, so front() is the revision the failed read was for. The
    // error message stands in as the description, and every other field keeps its default.
    summary.revision = group.revisions.empty() ? 0 : group.revisions.front().revision;
    summary.status = "unknown";
    summary.description = error.message();
    summary.decoded = false;
    return summary;
}

std::string join_manifest_documents(std::string_view manifest) {
    std::string joined;
    bool first = true;
    // Only "\n---" is removed by the split and the same text is put back, so a manifest with no
    // Secret comes out unchanged apart from what redact changes.
    for (auto piece : manifest_pieces(manifest)) {
        if (!first)
            joined += "\n---";
        first = false;
        joined += mask_manifest_secrets(piece);
    }
    return redact(joined);
}

awaitable<Result<std::vector<ReleaseGroup>>>
list_release_secrets(const KubeClient& client, const std::vector<std::string>& namespaces,
                     std::optional<std::string> name) {
    // For example, name "web" gives the selector "owner=helm,name=web".
    std::string selector = "owner=helm";
    if (name)
        selector += ",name=" + *name;
    std::vector<std::string> scopes = namespaces;
    // With no namespaces given, one request is made with an empty namespace passed to
    // secrets_path.
    if (scopes.empty())
        scopes.emplace_back();
    std::map<std::pair<std::string, std::string>, std::vector<StoredRevision>> groups;
    for (const auto& scope : scopes) {
        KubeRequest request;
        request.path = secrets_path(scope);
        request.query.emplace_back("labelSelector", selector);
        request.headers.emplace_back("Accept", std::string(metadata_list_type));
        auto listed = co_await client.request_json(std::move(request));
        // A failed request for any scope ends the whole listing with that error; partial results
        // are not returned.
        if (!listed.ok())
            co_return map_change_error(listed.error());
        auto items = listed->find("items");
        if (items == listed->end() || !items->is_array())
            continue;
        for (const auto& item : *items) {
            auto metadata = item.find("metadata");
            if (metadata == item.end() || !metadata->is_object())
                continue;
            auto labels = metadata->find("labels");
            if (labels == metadata->end() || !labels->is_object())
                continue;
            auto release = labels->find("name");
            auto version = labels->find("version");
            auto ns = metadata->find("namespace");
            // An item is skipped unless it has string name and version labels and a string
            // namespace. The version label must also read as a 32-bit revision.
            if (release == labels->end() || !release->is_string() || version == labels->end() ||
                !version->is_string() || ns == metadata->end() || !ns->is_string())
                continue;
            auto revision = read_revision_label(version->get_ref<const std::string&>());
            if (!revision)
                continue;
            // The stamp joins the Secret's uid and resourceVersion; since resourceVersion changes
            // whenever the Secret changes, a cached summary is never reused for changed content.
            std::string stamp = common::string_member(*metadata, "uid") + "@" +
                                common::string_member(*metadata, "resourceVersion");
            // The map key is (namespace, release name), so the groups come out sorted by
            // namespace, then name.
            groups[{ns->get<std::string>(), release->get<std::string>()}].push_back(
                {*revision, std::move(stamp)});
        }
    }
    std::vector<ReleaseGroup> result;
    result.reserve(groups.size());
    for (auto& [key, revisions] : groups) {
        // Newest first; stable_sort keeps listing order among equal revision numbers.
        std::stable_sort(revisions.begin(), revisions.end(),
                         [](const auto& a, const auto& b) { return a.revision > b.revision; });
        result.push_back({key.first, key.second, std::move(revisions)});
    }
    co_return result;
}

namespace {

awaitable<Result<json>> get_release_secret(const KubeClient& client, const std::string& namespace_,
                                           const std::string& name, std::uint32_t revision) {
    auto secret =
        co_await client.get(secrets_path(namespace_, release_secret_name(name, revision)));
    if (!secret.ok())
        co_return map_change_error(secret.error());
    co_return std::move(secret).value();
}

} // namespace

awaitable<Result<ReleaseHead>> read_helm_release(const KubeClient& client, std::string namespace_,
                                                 std::string name) {
    const std::vector<std::string> scope{namespace_};
    VELOR_CO_TRY(auto groups, co_await list_release_secrets(client, scope, name));
    // The exact name is looked up among the groups, and a listing that finds no revisions counts
    // as a release that no longer exists.
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const ReleaseGroup& g) { return g.name == name; });
    if (group == groups.end() || group->revisions.empty())
        co_return release_gone_error();
    ReleaseHead head;
    for (const auto& stored : group->revisions)
        head.revisions.push_back(stored.revision);
    // The head names the newest revision and fetches only that revision's Secret.
    head.revision = head.revisions.front();
    VELOR_CO_TRY(auto secret, co_await get_release_secret(client, namespace_, name, head.revision));
    VELOR_CO_TRY(auto document, release_payload(secret));
    common::JsonReadOptions options;
    // Only the chart member is kept, whole, so nothing else of the record is held.
    options.select = [](std::span<const std::string> path) {
        return path.size() == 1 && path[0] == "chart" ? common::JsonMember::keep_all
                                                      : common::JsonMember::skip;
    };
    auto parsed = common::read_json(document, options);
    if (!parsed.ok())
        co_return release_read_error("json: " + parsed.reason());
    // head.chart is left unset when the record has no chart member.
    if (parsed->is_object())
        if (auto chart = parsed->find("chart"); chart != parsed->end())
            head.chart = *chart;
    co_return head;
}

awaitable<Result<Raw>> parse_release(const KubeClient& client, std::string namespace_,
                                     std::string name, std::uint32_t revision,
                                     ReleaseFields fields) {
    // Any fetch or decode failure is returned as the error for this revision.
    VELOR_CO_TRY(auto secret, co_await get_release_secret(client, namespace_, name, revision));
    VELOR_CO_TRY(auto document, release_payload(secret));
    co_return read_raw_release(document, fields);
}

awaitable<Result<std::vector<ReleaseSummary>>>
list_helm_releases(const KubeClient& client, std::vector<std::string> namespaces) {
    VELOR_CO_TRY(auto groups, co_await list_release_secrets(client, namespaces));
    // One task per release group, with release_read_permits passed as the bound. The lambda
    // captures `groups` by reference, and it stays alive until gather_bounded is done.
    auto summaries = co_await runtime::gather_bounded<ReleaseSummary>(
        groups.size(), release_read_permits, [&](std::size_t index) -> awaitable<ReleaseSummary> {
            const auto& group = groups[index];
            const auto& newest = group.revisions.front();
            // A stamp seen before skips both the fetch and the decode.
            if (auto cached = cached_summary(newest.stamp))
                co_return *cached;
            auto raw = co_await parse_release(client, group.namespace_, group.name, newest.revision,
                                              ReleaseFields::summary);
            // A release that fails to read becomes a placeholder so that one bad Secret does not
            // fail the listing. Placeholders are not cached, so the next listing tries again.
            if (!raw.ok()) {
                log::warn(log_target, "helm release not decoded",
                          {{"namespace", group.namespace_},
                           {"release", group.name},
                           {"error", raw.error().message()}});
                co_return placeholder_summary(group, raw.error());
            }
            auto summary = summarize_release(*raw);
            store_summary(newest.stamp, summary);
            co_return summary;
        });
    // Sorted by namespace, then name, whatever order the tasks finish in.
    std::stable_sort(summaries.begin(), summaries.end(), [](const auto& a, const auto& b) {
        return std::tie(a.namespace_, a.name) < std::tie(b.namespace_, b.name);
    });
    co_return summaries;
}

awaitable<Result<ReleaseDetails>>
read_helm_release_history(const KubeClient& client, std::string namespace_, std::string name) {
    const std::vector<std::string> scope{namespace_};
    VELOR_CO_TRY(auto groups, co_await list_release_secrets(client, scope, name));
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const ReleaseGroup& g) { return g.name == name; });
    if (group == groups.end() || group->revisions.empty())
        co_return release_gone_error();
    // The newest revision is read with parse_release's default fields; its values, notes and
    // manifest fill the details.
    VELOR_CO_TRY(auto newest, co_await parse_release(client, namespace_, name,
                                                     group->revisions.front().revision));
    // Revisions are sorted newest first, so only the newest max_history_entries are read.
    const auto count = std::min(group->revisions.size(), max_history_entries);
    auto entries = co_await runtime::gather_bounded<std::optional<ReleaseRevision>>(
        count, release_read_permits,
        [&](std::size_t index) -> awaitable<std::optional<ReleaseRevision>> {
            const auto revision = group->revisions[index].revision;
            auto raw =
                co_await parse_release(client, namespace_, name, revision, ReleaseFields::history);
            ReleaseRevision entry;
            entry.revision = revision;
            if (!raw.ok()) {
                // A revision Secret that reads as not found is dropped from the history; any other
                // failure keeps an "unknown" entry carrying the error message.
                if (raw.error().code() == ErrorCode::not_found)
                    co_return std::nullopt;
                entry.status = "unknown";
                entry.description = raw.error().message();
                co_return entry;
            }
            // The revision number inside the record replaces the one from the label.
            entry.revision = raw->version;
            entry.status = raw->info.status;
            entry.chart = raw->chart.metadata.name;
            entry.chart_version = raw->chart.metadata.version;
            entry.app_version = raw->chart.metadata.app_version;
            entry.updated = raw->info.last_deployed;
            entry.description = raw->info.description;
            co_return entry;
        });
    ReleaseDetails details;
    for (auto& entry : entries)
        if (entry)
            details.history.push_back(std::move(*entry));
    // Sorted again because record versions can differ from the label numbers used for the first
    // order.
    std::stable_sort(details.history.begin(), details.history.end(),
                     [](const auto& a, const auto& b) { return a.revision > b.revision; });
    VELOR_CO_TRY(details.values, revision_values(newest));
    details.release = summarize_release(newest);
    details.notes = newest.info.notes;
    // Resources default to the requested namespace when a manifest object gives none.
    details.resources = split_manifest(newest.manifest, namespace_);
    co_return details;
}

awaitable<Result<RevisionValues>> read_helm_revision(const KubeClient& client,
                                                     std::string namespace_, std::string name,
                                                     std::uint32_t revision) {
    auto raw = co_await parse_release(client, namespace_, name, revision);
    if (!raw.ok()) {
        // A not-found read here is worded as a revision Helm no longer keeps, for example
        // "Revision 4 is no longer kept by Helm."; other errors pass through unchanged.
        if (raw.error().code() == ErrorCode::not_found)
            co_return AppError::make(ErrorCode::not_found, "Revision " + std::to_string(revision) +
                                                               " is no longer kept by Helm.");
        co_return std::move(raw).error();
    }
    co_return revision_values(*raw);
}

std::size_t release_cache_size() {
    auto& cache = summary_cache();
    std::lock_guard lock(cache.mutex);
    // Read under the cache mutex, since listings may store summaries at the same time.
    return cache.entries.size();
}

void clear_release_cache() {
    auto& cache = summary_cache();
    std::lock_guard lock(cache.mutex);
    cache.entries.clear();
}

OrderedJson summary_json(const ReleaseSummary& summary) {
    // Keys are written in this fixed order.
    return common::OrderedObject()
        .add("name", summary.name)
        .add("namespace", summary.namespace_)
        .add("revision", summary.revision)
        .add("status", summary.status)
        .add("chart", summary.chart)
        .add("chartVersion", summary.chart_version)
        .add("appVersion", summary.app_version)
        .add("firstDeployed", summary.first_deployed)
        .add("updated", summary.updated)
        .add("description", summary.description)
        .add("workloads", objects_json(summary.workloads))
        .value();
}

OrderedJson details_json(const ReleaseDetails& details) {
    auto history = OrderedJson::array();
    // History keeps its stored order, newest first.
    for (const auto& entry : details.history)
        history.push_back(history_json(entry));
    return common::OrderedObject()
        .add("release", summary_json(details.release))
        .add("notes", details.notes)
        .add("userValues", details.values.user_values)
        .add("allValues", details.values.all_values)
        .add("manifest", details.values.manifest)
        .add("resources", objects_json(details.resources))
        .add("history", std::move(history))
        .value();
}

OrderedJson revision_values_json(const RevisionValues& values) {
    return common::OrderedObject()
        .add("revision", values.revision)
        .add("userValues", values.user_values)
        .add("allValues", values.all_values)
        .add("manifest", values.manifest)
        .value();
}

} // namespace velor::kube
