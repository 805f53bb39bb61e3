// The news report: reads the feeds that are due (every enabled one when forced), at most four at
// once, folds the results into the cache, and answers every source with the state of its reads
// and the newest items of the general sources with their read marks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/json_write.hpp"
#include "error.hpp"
#include "net/http_client.hpp"
#include "news/sources.hpp"
#include "news/store.hpp"

namespace velor::news {

inline constexpr std::size_t max_parallel_reads = 4;
inline constexpr std::uint64_t feed_timeout_seconds = 20;
inline constexpr std::size_t max_feed_bytes = 5'242'880;
inline constexpr std::uint64_t read_on_first_fetch_days = 15;
inline constexpr std::size_t max_general_items = 150;

// What reading one source gave: its items, or the error text.
struct SourceRead {
    std::string source_id;
    std::vector<StoredItem> items;
    std::optional<std::string> error;
};

// The refresh interval in seconds: the preference's minutes, at least 60.
std::uint64_t refresh_interval_secs(const NewsPreferences& preferences);

bool source_due(bool force, const NewsCache& cache, std::uint64_t interval_secs,
                const ListedSource& listed, std::uint64_t now_secs);

// One GET of the source's feed (https only, user-agent "Velor", at most 5 MiB), parsed.
boost::asio::awaitable<SourceRead> read_source(net::HttpClient client, NewsSource source);

// Folds one read into the cache; a first successful read marks the items of 15 days or more
// (or without a time) read.
void apply_source_read(NewsContent& content, const SourceRead& read, std::uint64_t now_secs);

// The front end's item record.
common::OrderedJson news_item_json(const std::set<std::string>& read, const ListedSource& listed,
                                   const StoredItem& item);

// {sources, general} from the content as it is.
common::OrderedJson build_news_report(const std::vector<ListedSource>& sources,
                                      const NewsContent& content);

// The whole command after the gate and the preferences: the report as compact JSON text.
boost::asio::awaitable<Result<std::string>> run_news_report(NewsStore& store,
                                                            const NewsPreferences& preferences,
                                                            bool force,
                                                            boost::asio::thread_pool& blocking);

} // namespace velor::news
