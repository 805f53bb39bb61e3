// The remembered replica counts (scale-memory.json); nothing is read at start.
#pragma once

#include <filesystem>
#include <mutex>
#include <utility>

namespace velor::kube {

class ScaleMemory {
public:
    explicit ScaleMemory(std::filesystem::path file) : file_(std::move(file)) {}
    ScaleMemory(const ScaleMemory&) = delete;
    ScaleMemory& operator=(const ScaleMemory&) = delete;

    // scale-memory.json in the roaming Velor folder
    const std::filesystem::path& file() const { return file_; }
    // Held while the file is read and rewritten.
    std::mutex& lock() const { return lock_; }

private:
    std::filesystem::path file_;
    mutable std::mutex lock_;
};

} // namespace velor::kube
