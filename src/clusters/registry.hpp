// The owner of the cluster list file (clusters.json); the list is read by the commands that
// use it, not at start, so a damaged file does not stop start-up. Nothing is kept in memory:
// every operation reads the file afresh, and every change is one locked load-change-save cycle.
#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "clusters/record.hpp"
#include "common/files.hpp"
#include "error.hpp"

namespace velor::clusters {

class ClusterRegistry {
public:
    explicit ClusterRegistry(std::filesystem::path file,
                             const common::FileSystemCalls* calls = nullptr)
        : file_(std::move(file)), calls_(calls) {}
    ClusterRegistry(const ClusterRegistry&) = delete;
    ClusterRegistry& operator=(const ClusterRegistry&) = delete;

    // clusters.json in the roaming Velor folder
    const std::filesystem::path& file() const { return file_; }
    // Held while the cluster list is read and rewritten (and the stored kubeconfigs of the
    // cycle written or deleted).
    std::mutex& lock() const { return lock_; }
    // The system calls of the atomic write; null for the real ones (tests inject failures).
    const common::FileSystemCalls* file_calls() const { return calls_; }

private:
    std::filesystem::path file_;
    const common::FileSystemCalls* calls_;
    mutable std::mutex lock_;
};

// io "The cluster list file is damaged." and the newer-version error.
AppError damaged_cluster_list(const std::filesystem::path& file, std::string_view reason);
AppError newer_cluster_list();
// not_found "This cluster no longer exists." with the id as detail.
AppError cluster_not_found(std::string_view id);

// With the lock held: the list sorted by `order` (stable), empty when the file is missing.
Result<std::vector<ClusterRecord>> load_cluster_list(const ClusterRegistry& registry);
// With the lock held: sets each record's `order` to its position (in the caller's list too),
// then writes the file through clusters.json.tmp and a rename.
Status save_cluster_list(const ClusterRegistry& registry, std::vector<ClusterRecord>& list);

// Under the lock: the list in display order.
Result<std::vector<ClusterRecord>> list_clusters(const ClusterRegistry& registry);
// A copy of the first record whose id equals `id` byte for byte.
Result<ClusterRecord> get_cluster(const ClusterRegistry& registry, std::string_view id);

// The position of the record with that id, or none.
std::optional<std::size_t> find_cluster_index(const std::vector<ClusterRecord>& list,
                                              std::string_view id);

} // namespace velor::clusters
