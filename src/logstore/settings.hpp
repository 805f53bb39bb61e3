// The owner of the per-cluster store settings (stores.json); nothing is read at start.
#pragma once

#include <filesystem>
#include <mutex>
#include <utility>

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

} // namespace velor::logstore
