// The chart that Helm stored in a release, written back as a chart folder, so that a release
// can be upgraded with new values without its repository.
#pragma once

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace velor::kube {

// Refuses names that would leave the folder: empty, rooted, with a drive or other prefix,
// starting with a "." part, or with a ".." part anywhere ('/' and '\' both separate).
bool is_safe_chart_file_name(std::string_view name);

// Chart.yaml from "metadata", values.yaml from "values", every file of "templates" and "files"
// (base64 "data" under its "name"), values.schema.json from "schema".
Status write_release_chart(const nlohmann::json& chart, const std::filesystem::path& folder);

} // namespace velor::kube
