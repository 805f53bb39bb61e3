// The owner of the per-cluster store settings (stores.json); nothing is read at start, nothing
// is cached: every read loads the file again under the one lock.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/outcome.hpp"
#include "error.hpp"
#include "logstore/records.hpp"

namespace velor::logstore {

class StoreSettings {
public:
    explicit StoreSettings(std::filesystem::path file) : file_(std::move(file)) {}
    StoreSettings(const StoreSettings&) = delete;
    StoreSettings& operator=(const StoreSettings&) = delete;

    // stores.json in the roaming Velor folder
    const std::filesystem::path& file() const { return file_; }
    // Held while stores.json is read and rewritten.
    std::mutex& lock() const { return lock_; }

private:
    std::filesystem::path file_;
    mutable std::mutex lock_;
};

// The whole document: settings per cluster id, in ascending byte order of the ids.
struct StoresFile {
    std::map<std::string, ClusterStores> clusters;
    bool operator==(const StoresFile&) const = default;
};

inline constexpr std::size_t max_clusters_with_stores = 500;
// stores.json is never larger than this in any real use (500 clusters of 20 stores).
inline constexpr std::size_t max_stores_file_bytes = 64u << 20;

// The document of a stores.json text; the reason when it is not one.
common::Outcome<StoresFile> parse_stores_file(std::string_view text);
// The file form (pretty, two blanks per level).
std::string write_stores_file(const StoresFile& file);

// The document at the path; empty when missing, unreadable or damaged. Takes no lock.
StoresFile load_stores_file(const std::filesystem::path& path);

// One cluster's settings (empty when none), read under the lock.
Result<ClusterStores> read_cluster_stores(const StoreSettings& settings, const std::string& id);

// Checks and saves one cluster's settings (an empty record removes the entry) and gives the
// saved record with its normalised addresses. A stores.json that exists but cannot be read is
// moved aside as stores.json.damaged before the new file is written.
Result<ClusterStores> save_cluster_stores(const StoreSettings& settings, const std::string& id,
                                          ClusterStores stores);

} // namespace velor::logstore
