// The news cache and the read marks; nothing is read at start.
#pragma once

#include <filesystem>
#include <mutex>
#include <utility>

namespace velor::news {

class NewsStore {
public:
    NewsStore(std::filesystem::path cache_file, std::filesystem::path read_file)
        : cache_file_(std::move(cache_file)), read_file_(std::move(read_file)) {}
    NewsStore(const NewsStore&) = delete;
    NewsStore& operator=(const NewsStore&) = delete;

    // cache.json in the news folder of the local Velor folder
    const std::filesystem::path& cache_file() const { return cache_file_; }
    // news-read.json in the roaming Velor folder
    const std::filesystem::path& read_file() const { return read_file_; }
    // Held while the cache or the read marks change.
    std::mutex& lock() const { return lock_; }

private:
    std::filesystem::path cache_file_;
    std::filesystem::path read_file_;
    mutable std::mutex lock_;
};

} // namespace velor::news
