// The owner of preferences.json.
#pragma once

#include <filesystem>
#include <mutex>
#include <utility>

namespace velor {

class PreferencesStore {
public:
    explicit PreferencesStore(std::filesystem::path file) : file_(std::move(file)) {}
    PreferencesStore(const PreferencesStore&) = delete;
    PreferencesStore& operator=(const PreferencesStore&) = delete;

    // preferences.json in the roaming Velor folder
    const std::filesystem::path& file() const { return file_; }
    // Held while the file is read or written.
    std::mutex& lock() const { return lock_; }

private:
    std::filesystem::path file_;
    mutable std::mutex lock_;
};

} // namespace velor
