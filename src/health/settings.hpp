// Health preferences and accepted findings (health.json) and the trend files; nothing is read
// at start. Shared with the diagnostics engines.
#pragma once

#include <filesystem>
#include <mutex>
#include <utility>

namespace velor::health {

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

private:
    std::filesystem::path file_;
    std::filesystem::path trend_folder_;
    mutable std::mutex lock_;
};

} // namespace velor::health
