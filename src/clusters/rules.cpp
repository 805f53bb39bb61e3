/*
 * Checks and normalizes the user-set values of a cluster record. Each check returns ok or an
 * invalid_input AppError with a message, sometimes with a detail and a hint. Optional values that
 * are absent pass every check. Names are trimmed, must be free of control characters and are
 * compared case-insensitively against the other records, while namespaces, Argo CD addresses and
 * group labels each have their own character rules.
 */
#include "clusters/rules.hpp"

#include <cctype>

#include <fmt/format.h>

#include "account/rules.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "preferences/rules.hpp"

namespace velor::clusters {

namespace {

constexpr std::string_view argocd_example = "Example: https://argocd.example.com";

// This covers the C0 controls 0x00 to 0x1F, DEL at 0x7F and the C1 controls 0x80 to 0x9F.
bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

AppError invalid(std::string_view message) {
    return AppError::make(ErrorCode::invalid_input, message);
}

AppError invalid_argocd(std::string_view reason) {
    return invalid("This is not a valid Argo CD address.")
        .with_detail(std::string(reason))
        .with_hint(argocd_example);
}

bool ascii_lower_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

} // namespace

// For example, "-a.b-" gives "a.b", and an empty text or one made only of dots and dashes gives an
// empty result.
std::string_view trim_dots_and_dashes(std::string_view text) {
    auto start = text.find_first_not_of(".-");
    if (start == std::string_view::npos)
        return {};
    // This cannot be npos, because start already found a character that is neither a dot nor a
    // dash.
    auto end = text.find_last_not_of(".-");
    return text.substr(start, end - start + 1);
}

std::optional<std::string> normalize_optional_text(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    // A blank text becomes none.
    auto trimmed = account::trim_white_space(*text);
    if (trimmed.empty())
        return std::nullopt;
    return trimmed;
}

Result<std::string> check_cluster_name(std::string_view name) {
    auto trimmed = account::trim_white_space(name);
    if (trimmed.empty())
        return invalid("Enter a cluster name.");
    // The scan runs over the Unicode scalar values of the trimmed text, so a control character
    // anywhere, not only at the ends, is refused.
    for (char32_t c : common::to_scalars(trimmed)) {
        if (is_control(c))
            return invalid("The cluster name cannot contain line breaks or tabs.");
    }
    // The length counts scalar values, not bytes, so 64 two-byte characters pass.
    if (common::count_scalars(trimmed) > cluster_name_max)
        return invalid("The cluster name is too long (max 64 characters).");
    return trimmed;
}

Status check_cluster_name_unique(const std::vector<ClusterRecord>& list, std::string_view name,
                                 std::optional<std::string_view> editing) {
    // Both sides go through common::to_lower, so "Prod" and "prod" collide.
    auto wanted = common::to_lower(name);
    for (const auto& record : list) {
        // Skipping the record being edited lets a rename change only the case of its own name.
        if (editing && record.id == *editing)
            continue;
        if (common::to_lower(record.name) == wanted)
            return invalid(fmt::format("A cluster named \"{}\" already exists.", name))
                .with_hint("Choose a different name.");
    }
    return ok_status();
}

Status check_cluster_color(const std::optional<std::string>& color) {
    if (!color)
        return ok_status();
    if (!preferences::check_color(*color))
        return invalid("The colour must look like #1a2b3c.").with_detail(*color);
    return ok_status();
}

Status check_default_namespace(const std::optional<std::string>& name) {
    if (!name)
        return ok_status();
    const std::string& text = *name;
    // For example, "my-ns" passes, while "-ns", "ns-", "My", an empty name and any name of 64
    // characters or more all fail.
    bool valid = !text.empty() && text.size() <= 63 && ascii_lower_alnum(text.front()) &&
                 ascii_lower_alnum(text.back());
    // valid can only go from true to false, so one bad character spoils the whole name.
    for (char c : text)
        valid = valid && (ascii_lower_alnum(c) || c == '-');
    if (!valid)
        return invalid("This is not a valid namespace name.")
            .with_detail(text)
            .with_hint("Use lowercase letters, digits and '-' (max 63 characters).");
    return ok_status();
}

Status check_argocd_url(const std::optional<std::string>& url) {
    if (!url)
        return ok_status();
    std::string_view text = *url;
    // The length is measured in bytes.
    if (text.size() > 200)
        return invalid_argocd("longer than 200 characters");
    std::string_view rest;
    if (text.starts_with("https://"))
        rest = text.substr(8);
    else if (text.starts_with("http://"))
        rest = text.substr(7);
    else
        return invalid_argocd("must start with https:// or http://");
    if (rest.empty() || rest.find_first_of("@?# \\") != std::string_view::npos)
        return invalid_argocd("host and path only, no credentials or query");
    for (char c : rest) {
        auto byte = static_cast<unsigned char>(c);
        bool allowed =
            std::isalnum(byte) != 0 || c == '.' || c == '-' || c == '_' || c == '/' || c == ':';
        // Bytes of 0x80 and above are refused whatever isalnum says, so any non-ASCII character
        // fails.
        if (byte >= 0x80 || !allowed)
            return invalid_argocd("only letters, digits and . - _ / : are allowed");
    }
    return ok_status();
}

Result<std::optional<std::string>> check_group_label(const std::optional<std::string>& label) {
    auto normalized = normalize_optional_text(label);
    // A blank label becomes none and passes with no further check.
    if (!normalized)
        return std::optional<std::string>{};
    VELOR_CHECK(preferences::check_group_name(*normalized));
    // This check comes after the group-name rules, so a label that is both malformed and an
    // environment name gets the group-name error.
    if (preferences::is_builtin_environment_name(*normalized))
        return invalid("A group label cannot be an environment name.")
            .with_detail(*normalized)
            .with_hint("Leave it empty to use the cluster's environment group.");
    return normalized;
}

} // namespace velor::clusters
