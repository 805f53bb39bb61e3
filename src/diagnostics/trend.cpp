/*
 * Keeps each cluster's score history in the settings' cache, guarded by its trend lock, and
 * mirrors it to one JSON file per cluster. update_health_trend reads the file only on a cluster's
 * first use. When a point is due it appends one, drops points past the retention window, rewrites
 * the file atomically and copies the list into the report. The forget functions drop the cache
 * entry and the file of a removed cluster.
 */
#include "diagnostics/trend.hpp"

#include <algorithm>
#include <cctype>

#include "common/files.hpp"
#include "common/json_read.hpp"
#include "common/sha256.hpp"
#include "logging.hpp"

namespace velor::diagnostics {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view log_target = "velor_lib::health::settings";
// Seconds: one hour between points and 30 days kept.
constexpr std::int64_t point_gap = 3600;
constexpr std::int64_t keep_for = 2'592'000;
constexpr std::size_t max_trend_bytes = 4 * 1024 * 1024;

fs::path temp_of(const fs::path& path) {
    fs::path temp = path;
    // Replaces ".json", so "x.json" becomes "x.json.tmp" beside the target.
    temp.replace_extension(".json.tmp");
    return temp;
}

} // namespace

fs::path health_trend_path(const fs::path& folder, const std::string& cluster_id) {
    std::string name;
    // Characters are Unicode scalar values: a multi-byte sequence becomes one "_".
    for (std::size_t i = 0; i < cluster_id.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(cluster_id[i]);
        // Bytes of the form 10xxxxxx add nothing, so a multi-byte sequence yields only its lead
        // byte's "_". For example, "prod.eü" becomes "prod_e_" before the hash suffix.
        if (std::isalnum(c) && c < 0x80)
            name.push_back(static_cast<char>(c));
        else if (c == '-')
            name.push_back('-');
        else if ((c & 0xC0) != 0x80)
            name.push_back('_');
    }
    name += "-" + common::sha256_hex(cluster_id).substr(0, 8) + ".json";
    return folder / name;
}

std::vector<TrendPoint> read_trend_file(const fs::path& path, bool* damaged) {
    auto text = common::read_file_if_exists(path, max_trend_bytes);
    // A missing file is an empty history but not damage; only a failed read sets damaged.
    if (!text.ok() || !*text) {
        if (damaged)
            *damaged = !text.ok();
        return {};
    }
    auto fail = [&]() {
        if (damaged)
            *damaged = true;
        return std::vector<TrendPoint>{};
    };
    auto value = common::read_json(**text);
    if (!value.ok() || !value->is_array())
        return fail();
    std::vector<TrendPoint> points;
    for (const auto& element : *value) {
        if (!element.is_array() || element.size() != 2)
            return fail();
        auto time = common::json_integer<std::int64_t>(element[0]);
        // A score that does not fit a uint8_t fails the whole file, as does any element other than
        // a two-number array.
        auto score = common::json_integer<std::uint8_t>(element[1]);
        if (!time.ok() || !score.ok())
            return fail();
        points.push_back({*time, *score});
    }
    if (damaged)
        *damaged = false;
    return points;
}

std::string write_trend_text(const std::vector<TrendPoint>& points) {
    std::string out = "[";
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (i)
            out.push_back(',');
        // Scores print as numbers because std::to_string takes the promoted int. For example,
        // {{100,80},{3700,75}} gives "[[100,80],[3700,75]]".
        out += "[" + std::to_string(points[i].time) + "," + std::to_string(points[i].score) + "]";
    }
    out.push_back(']');
    return out;
}

Status write_trend_file(const fs::path& folder, const fs::path& path,
                        const std::vector<TrendPoint>& points) {
    VELOR_CHECK(common::create_folders(folder, common::FileAccess::ordinary));
    common::AtomicWriteOptions options;
    options.temp_path = temp_of(path);
    return common::write_file_atomic(path, write_trend_text(points), options);
}

void update_health_trend(health::HealthSettings& settings, const std::string& cluster_id,
                         std::int64_t now, HealthReport& report) {
    std::lock_guard lock(settings.trend_lock());
    auto path = health_trend_path(settings.trend_folder(), cluster_id);
    auto& cache = settings.trend_cache();
    auto it = cache.find(cluster_id);
    bool damaged = false;
    if (it == cache.end())
        it = cache.emplace(cluster_id, read_trend_file(path, &damaged)).first;
    auto& points = it->second;
    // A point is due when the list is empty or an hour has passed: with the last point at 1000,
    // now 4599 adds nothing and 4600 adds one. A history read as damaged is empty, so its first
    // use always writes, and the damaged file is moved aside first rather than overwritten.
    if (points.empty() || now - points.back().time >= point_gap) {
        points.push_back({now, report.score});
        std::erase_if(points, [&](const TrendPoint& p) { return now - p.time > keep_for; });
        if (damaged) {
            auto moved = common::move_aside_damaged(path);
            if (moved.ok() && *moved)
                log::warn(log_target, "damaged health trend moved aside",
                          {{"file", (*moved)->string()}});
        }
        auto written = write_trend_file(settings.trend_folder(), path, points);
        if (!written.ok())
            log::warn(log_target, "health trend not saved",
                      {{"error", written.error().serialize_compact()}});
    }
    // Runs whether or not a point was added, so the report always carries the cached history.
    report.trend = points;
}

void forget_trend_cache(health::HealthSettings& settings, const std::string& cluster_id) {
    std::lock_guard lock(settings.trend_lock());
    settings.trend_cache().erase(cluster_id);
}

Status forget_trend_file(health::HealthSettings& settings, const std::string& cluster_id) {
    std::error_code ec;
    // A file that does not exist leaves ec clear, so forgetting a cluster that never saved a trend
    // succeeds.
    fs::remove(health_trend_path(settings.trend_folder(), cluster_id), ec);
    if (ec)
        return from_io_error(ec);
    return ok_status();
}

} // namespace velor::diagnostics
