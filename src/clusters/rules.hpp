// The value rules for the members of a cluster record that the user sets (at import and in
// updates). Every refusal has code invalid_input.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clusters/record.hpp"
#include "error.hpp"

namespace velor::clusters {

inline constexpr std::size_t cluster_name_max = 64;

// The text without '.' or '-' at either end.
std::string_view trim_dots_and_dashes(std::string_view text);

// Trimmed; blank becomes none.
std::optional<std::string> normalize_optional_text(const std::optional<std::string>& text);

// The trimmed name, or its refusal (empty, control character, over 64 characters).
Result<std::string> check_cluster_name(std::string_view name);
// Refuses a name equal, after Unicode lower-casing, to another record's (the one with
// `editing` excluded; none: every record counts).
Status check_cluster_name_unique(const std::vector<ClusterRecord>& list, std::string_view name,
                                 std::optional<std::string_view> editing);
Status check_cluster_color(const std::optional<std::string>& color);
Status check_default_namespace(const std::optional<std::string>& name);
Status check_argocd_url(const std::optional<std::string>& url);
// Normalized, checked as a group name of the preferences and refused when it is an environment
// name.
Result<std::optional<std::string>> check_group_label(const std::optional<std::string>& label);

} // namespace velor::clusters
