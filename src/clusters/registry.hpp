// The owner of the cluster list file (clusters.json); the list is read by the commands that
// use it, not at start, so a damaged file does not stop start-up.
#pragma once

#include <filesystem>
#include <mutex>
#include <utility>

namespace velor::clusters {

class ClusterRegistry {
public:
    explicit ClusterRegistry(std::filesystem::path file) : file_(std::move(file)) {}
    ClusterRegistry(const ClusterRegistry&) = delete;
    ClusterRegistry& operator=(const ClusterRegistry&) = delete;

    // clusters.json in the roaming Velor folder
    const std::filesystem::path& file() const { return file_; }
    // Held while the cluster list is read and rewritten.
    std::mutex& lock() const { return lock_; }

private:
    std::filesystem::path file_;
    mutable std::mutex lock_;
};

} // namespace velor::clusters
