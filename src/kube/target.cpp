/*
 * Reads the kind a caller names (a WatchTarget, from a JSON object or a five-element array),
 * resolves it against the cluster's discovered kinds, and checks namespace and object names.
 * Resolution looks in the discovery cache first and discovers and stores only on a miss, so most
 * calls make no request. The match keys on group, version and plural alone, so kind and scope
 * always come from discovery. The name checks return an invalid_input error that carries the
 * rejected name as its detail.
 */
#include "kube/target.hpp"

#include <regex>

#include <fmt/format.h>

#include "clusters/fields.hpp"
#include "commands/args.hpp"
#include "common/utf8.hpp"

namespace velor::kube {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Compared with name.size(), so the cap counts UTF-8 bytes, not characters.
constexpr std::size_t max_object_name_bytes = 253;

// On success the string is copied into `out` and nullopt comes back; on failure `out` is left
// untouched and the reader's reason text is returned.
std::optional<std::string> element_text(const json& value, std::string& out) {
    if (!value.is_string())
        return commands::invalid_type(value, "a string");
    out = value.get<std::string>();
    return std::nullopt;
}

// Element order is fixed: group, version, kind, plural, then the namespaced flag. The first bad
// element ends the read, e.g. ["", "v1", "Pod", "pods", "true"] fails at index 4 because "true" is
// a string, not a boolean.
common::Outcome<WatchTarget> read_target_array(const json& value) {
    if (value.size() != 5)
        return common::Failure{fmt::format(
            "invalid length {}, expected struct WatchTarget with 5 elements", value.size())};
    WatchTarget target;
    // Each pair maps an array index to the member it fills; the index is an int here, hence the
    // cast when indexing the JSON.
    for (auto [index, out] : {std::pair{0, &target.group}, std::pair{1, &target.version},
                              std::pair{2, &target.kind}, std::pair{3, &target.plural}})
        if (auto failure = element_text(value[static_cast<std::size_t>(index)], *out))
            return common::Failure{std::move(*failure)};
    if (!value[4].is_boolean())
        return common::Failure{commands::invalid_type(value[4], "a boolean")};
    target.namespaced = value[4].get<bool>();
    return target;
}

// Beyond the listed characters, rejects C0 controls (up to 0x1F), DEL and the C1 range (0x7F to
// 0x9F), and the spaces U+2000 to U+200A.
bool forbidden_in_object_name(char32_t c) {
    switch (c) {
    case U' ':
    case U'#':
    case U'%':
    case U'/':
    case U'?':
    case U'\\':
    case U'\u0085':
    case U'\u00A0':
    case U'\u1680':
    case U'\u2028':
    case U'\u2029':
    case U'\u202F':
    case U'\u205F':
    case U'\u3000':
        return true;
    default:
        break;
    }
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x2000 && c <= 0x200A);
}

// The detail joins group and version with a slash even for the core group, e.g. "apps/v1
// deployments" but "/v1 pods".
AppError not_served(const WatchTarget& target) {
    return AppError::make(ErrorCode::not_found,
                          "This resource kind is not available on the cluster.")
        .with_detail(target.group + "/" + target.version + " " + target.plural)
        .with_hint("Refresh the cluster's resource kinds (e.g. after installing a CRD).");
}

} // namespace

// Only the object form goes through FieldReader; its first failure is passed back as the reason.
common::Outcome<WatchTarget> read_watch_target(const json& value) {
    if (value.is_array())
        return read_target_array(value);
    WatchTarget target;
    clusters::FieldReader in(value, "WatchTarget");
    in.text("group", target.group);
    in.text("version", target.version);
    in.text("kind", target.kind);
    in.text("plural", target.plural);
    in.boolean("namespaced", target.namespaced);
    if (!in.ok())
        return common::Failure{*in.failure()};
    return target;
}

// A linear scan where the first match wins. The request's kind and namespaced values are ignored
// and replaced with the discovered ones.
std::optional<WatchTarget> match_target(const std::vector<DiscoveredKind>& kinds,
                                        const WatchTarget& target) {
    for (const auto& kind : kinds)
        if (kind.group == target.group && kind.version == target.version &&
            kind.plural == target.plural)
            return WatchTarget{kind.group, kind.version, kind.kind, kind.plural, kind.namespaced};
    return std::nullopt;
}

asio::awaitable<Result<WatchTarget>> resolve_target(DiscoveryCache& cache,
                                                    std::string_view cluster_id,
                                                    const KubeClient& client,
                                                    const WatchTarget& target) {
    // A cache hit is used as it stands, so a kind added to the cluster afterwards is reported not
    // served until discovery is refreshed.
    auto kinds = cached_discovery(cache, cluster_id);
    if (!kinds) {
        // The kinds that are matched are the ones store_discovery hands back, not the raw
        // discovered list.
        VELOR_CO_TRY(auto discovered, co_await discover_kinds(client));
        VELOR_CO_TRY(kinds, store_discovery(cache, cluster_id, std::move(discovered)));
    }
    if (auto resolved = match_target(*kinds, target))
        co_return std::move(*resolved);
    co_return not_served(target);
}

bool is_valid_namespace_name(std::string_view name) {
    // Built once on first use. It allows 1 to 63 characters: lowercase letters, digits and '-',
    // starting and ending with a letter or digit. "kube-system" passes; "-a", "Web" and a
    // 64-character name fail.
    static const std::regex pattern("^[a-z0-9]([-a-z0-9]{0,61}[a-z0-9])?$");
    return std::regex_match(name.begin(), name.end(), pattern);
}

Status validate_namespaces(std::span<const std::string> namespaces) {
    // The count is checked before any name, so 51 valid names still fail.
    if (namespaces.size() > max_namespaces_per_call)
        return AppError::make(
            ErrorCode::invalid_input,
            fmt::format("Choose at most {} namespaces at once.", max_namespaces_per_call));
    for (const auto& name : namespaces)
        if (!is_valid_namespace_name(name))
            return AppError::make(ErrorCode::invalid_input, "This is not a valid namespace name.")
                .with_detail(name);
    return ok_status();
}

Status validate_object_name(std::string_view name) {
    // The cheap checks run first, and the scalar scan below runs only on valid UTF-8.
    bool valid = !name.empty() && name.size() <= max_object_name_bytes && name != "." &&
                 name != ".." && common::is_valid_utf8(name);
    if (valid)
        for (char32_t c : common::to_scalars(name))
            if (forbidden_in_object_name(c)) {
                valid = false;
                break;
            }
    if (!valid)
        return AppError::make(ErrorCode::invalid_input, "This is not a valid object name.")
            .with_detail(std::string(name));
    return ok_status();
}

} // namespace velor::kube
