// Read marks: marking items read (at most 1000 ids a call, only the item id form), dropping the
// marks whose items the cache no longer holds, and finding the link of an item to open.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "error.hpp"
#include "news/store.hpp"

namespace velor::news {

inline constexpr std::size_t max_marks_per_call = 1000;

// Adds the well-formed ids among the first 1000, drops stale marks (only while the cache is
// known, so a cache lost to a damaged file does not wipe the marks) and writes news-read.json.
boost::asio::awaitable<Status> mark_news_read(NewsStore& store, const std::vector<std::string>& ids,
                                              boost::asio::thread_pool& blocking);

// The https link of the cached item with this id; not_found "This news item has no link."
// otherwise.
boost::asio::awaitable<Result<std::string>> find_news_link(NewsStore& store, const std::string& id,
                                                           boost::asio::thread_pool& blocking);

} // namespace velor::news
