// The health trend: at most one score point per hour and cluster, kept for 30 days, in one
// compact file per cluster ([[time,score],...]) and in the settings' cache.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "diagnostics/records.hpp"
#include "health/settings.hpp"

namespace velor::diagnostics {

// The id with every character outside A-Z, a-z, 0-9 and "-" as "_", then "-" and eight hex
// digits of the id's SHA-256, so two ids never share a file; then ".json".
std::filesystem::path health_trend_path(const std::filesystem::path& folder,
                                        const std::string& cluster_id);

// Empty on any failure (a damaged file is remembered and moved aside before the next write).
std::vector<TrendPoint> read_trend_file(const std::filesystem::path& path, bool* damaged = nullptr);
Status write_trend_file(const std::filesystem::path& folder, const std::filesystem::path& path,
                        const std::vector<TrendPoint>& points);
std::string write_trend_text(const std::vector<TrendPoint>& points);

// Adds a point when one is due and fills the report's trend; never fails.
void update_health_trend(health::HealthSettings& settings, const std::string& cluster_id,
                         std::int64_t now, HealthReport& report);

// Removal of a cluster: its cached points, its file.
void forget_trend_cache(health::HealthSettings& settings, const std::string& cluster_id);
Status forget_trend_file(health::HealthSettings& settings, const std::string& cluster_id);

} // namespace velor::diagnostics
