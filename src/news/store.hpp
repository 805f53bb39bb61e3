// The news state: the cache of every source's last reads and the read marks, behind one
// asynchronous lock, loaded from cache.json and news-read.json the first time a news command
// needs them. Also the settings the news commands read feeds and clusters with, which the
// set-up fills and tests replace (the sites of the built-in feeds, the HTTP client, the clock,
// the reader of a cluster's Helm releases).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "error.hpp"
#include "kube/client.hpp"
#include "net/http_client.hpp"
#include "news/item.hpp"
#include "news/sources.hpp"
#include "runtime/clock.hpp"
#include "runtime/semaphore.hpp"

namespace velor::news {

// The cached state of one source.
struct SourceCache {
    std::uint64_t fetched = 0; // last successful read, seconds since 1970; 0: never
    std::uint64_t tried = 0;   // last attempt
    std::optional<std::string> error;
    std::vector<StoredItem> items;
    bool operator==(const SourceCache&) const = default;
};

using NewsCache = std::map<std::string, SourceCache>;

// What lies behind the lock.
struct NewsContent {
    NewsCache cache;
    std::set<std::string> read;
    bool loaded = false;
    // The cache reflects what the sources hold: its file was read, or a report has filled it.
    // Read marks are pruned against it only then.
    bool cache_known = false;
    // A file that existed but could not be read or parsed: moved aside before it is written.
    bool cache_damaged = false;
    bool read_damaged = false;
};

// One Helm release as the cluster news report reads it.
struct ReleaseBrief {
    std::string namespace_;
    std::string name;
    std::string chart;
    std::string chart_version;
    std::string app_version;
};

// Lists the newest revision of every Helm release of the cluster (all namespaces).
using HelmReleaseLister = std::function<boost::asio::awaitable<Result<std::vector<ReleaseBrief>>>(
    const kube::ConnectedClient& client)>;

// Gives the HTTP client feeds are read with.
using FeedClientSource = std::function<Result<net::HttpClient>()>;

struct NewsSettings {
    FeedSites sites;
    FeedClientSource client;         // empty: the shared client with a 20 s time-out
    runtime::Clock* clock = nullptr; // empty: the system clock
    HelmReleaseLister helm_releases; // empty: no Helm releases are read
};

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

    // The content, held by one task at a time; the holder may await while it holds it.
    class Locked {
    public:
        NewsContent& operator*() const { return *content_; }
        NewsContent* operator->() const { return content_; }
        void unlock() { guard_.unlock(); }

    private:
        friend class NewsStore;
        Locked(runtime::AsyncMutex::Guard guard, NewsContent* content)
            : guard_(std::move(guard)), content_(content) {}
        runtime::AsyncMutex::Guard guard_;
        NewsContent* content_;
    };
    boost::asio::awaitable<Locked> lock();

    NewsSettings settings() const;
    void update_settings(const std::function<void(NewsSettings&)>& change);
    runtime::Clock& clock() const;

private:
    std::filesystem::path cache_file_;
    std::filesystem::path read_file_;
    runtime::AsyncMutex mutex_;
    NewsContent content_;
    mutable std::mutex settings_mutex_;
    NewsSettings settings_;
};

// Loads both files into the content once per process; a missing or damaged file reads as
// empty. Never fails. File work runs on `blocking`.
boost::asio::awaitable<void> load_news_cache(const NewsStore& store, NewsContent& content,
                                             boost::asio::thread_pool& blocking);
// Write the cache or the read marks through a temporary file; a damaged file found at load is
// moved aside as "<name>.damaged" first.
boost::asio::awaitable<Status> save_news_cache(const NewsStore& store, NewsContent& content,
                                               boost::asio::thread_pool& blocking);
boost::asio::awaitable<Status> save_read_marks(const NewsStore& store, NewsContent& content,
                                               boost::asio::thread_pool& blocking);

// The file forms: compact JSON, keys in their declared order, absent values as null.
std::string write_news_cache(const NewsCache& cache);
common::Outcome<NewsCache> parse_news_cache(std::string_view text);
std::string write_read_marks(const std::set<std::string>& read);
common::Outcome<std::set<std::string>> parse_read_marks(std::string_view text);

} // namespace velor::news
