// Health preferences and accepted findings (health.json) and the trend files; nothing is read
// at start. Shared with the diagnostics engines: every successful save raises the generation,
// and engines reload when it differs from the one they last saw.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/outcome.hpp"
#include "error.hpp"

namespace velor::health {

struct HealthPrefs {
    std::vector<std::string> excluded;
    std::vector<std::string> registries;
    bool operator==(const HealthPrefs&) const = default;
};

HealthPrefs default_health_prefs();

// Which findings of a rule an acceptance covers.
struct AcceptScope {
    enum class Kind { rule, namespace_, object };
    Kind kind = Kind::rule;
    std::string namespace_;                      // Namespace: required
    std::string object_kind;                     // Object
    std::optional<std::string> object_namespace; // Object: may be null or missing
    std::string name;                            // Object
    bool operator==(const AcceptScope&) const = default;
};

struct Acceptance {
    std::string id;
    std::string rule;
    std::string title;
    AcceptScope scope;
    std::string reason;
    std::optional<std::string> until; // "YYYY-MM-DD"; none: no end
    std::string created;
    bool operator==(const Acceptance&) const = default;
};

struct HealthFile {
    HealthPrefs prefs = default_health_prefs();
    std::map<std::string, std::vector<Acceptance>> accepted; // ordered by cluster id
    bool operator==(const HealthFile&) const = default;
};

// One point of a cluster's score history: whole seconds since the epoch and the score.
struct TrendPoint {
    std::int64_t time = 0;
    std::uint8_t score = 0;
    bool operator==(const TrendPoint&) const = default;
};

class HealthSettings {
public:
    HealthSettings(std::filesystem::path file, std::filesystem::path trend_folder)
        : file_(std::move(file)), trend_folder_(std::move(trend_folder)) {}
    HealthSettings(const HealthSettings&) = delete;
    HealthSettings& operator=(const HealthSettings&) = delete;

    // health.json in the roaming Velor folder
    const std::filesystem::path& file() const { return file_; }
    // the health-trend folder beside it
    const std::filesystem::path& trend_folder() const { return trend_folder_; }
    // Held while health.json is read and rewritten.
    std::mutex& lock() const { return lock_; }

    // 1 at start; raised after every successful save.
    std::uint64_t generation() const { return generation_.load(); }
    void raise_generation() { generation_.fetch_add(1); }

    // The trend cache: cluster id -> its points, under the trend lock.
    std::mutex& trend_lock() const { return trend_lock_; }
    std::map<std::string, std::vector<TrendPoint>>& trend_cache() { return trend_cache_; }

    // Set by a load that found a file it could not read; the next save moves it aside first.
    // Guarded by lock().
    bool& damaged_on_load() { return damaged_on_load_; }

private:
    std::filesystem::path file_;
    std::filesystem::path trend_folder_;
    mutable std::mutex lock_;
    std::atomic<std::uint64_t> generation_{1};
    mutable std::mutex trend_lock_;
    std::map<std::string, std::vector<TrendPoint>> trend_cache_;
    bool damaged_on_load_ = false;
};

// The file as a record; a missing or damaged file gives the defaults (a damaged one is moved
// aside before the next save writes over it). The caller holds lock().
HealthFile load_health_file(HealthSettings& settings);
// Writes health.json (pretty, two spaces) through health.json.tmp and raises the generation.
// The caller holds lock().
Status save_health_file(HealthSettings& settings, const HealthFile& file);

HealthPrefs read_health_prefs(HealthSettings& settings);
std::vector<Acceptance> read_acceptances(HealthSettings& settings, const std::string& cluster_id);
// Drops the cluster's acceptances; saves only when it had some.
Status remove_cluster_acceptances(HealthSettings& settings, const std::string& cluster_id);

// The file's text and its reader (strict: unknown members skipped, repeated ones refused).
std::string write_health_file(const HealthFile& file);
common::Outcome<HealthFile> parse_health_file(std::string_view text);

// {"excluded": [...], "registries": [...]}, compact.
std::string write_health_prefs(const HealthPrefs& prefs);
// The record as the commands give it: the scope's members beside the others.
nlohmann::ordered_json acceptance_json(const Acceptance& acceptance);
// The command argument: the scope's members beside the others, or a nested "scope" object.
common::Outcome<Acceptance> read_acceptance_argument(const nlohmann::json& value);
common::Outcome<HealthPrefs> read_prefs_argument(const nlohmann::json& value);

} // namespace velor::health
