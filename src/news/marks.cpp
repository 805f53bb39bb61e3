#include "news/marks.hpp"

#include <unordered_set>

namespace velor::news {

namespace {

// Marks carry no source, so they are checked against the cache only when every source in it
// holds what it last read: after a lost cache, a source whose read failed holds no items
// (never read successfully), and the marks of its items must not go for that.
bool marks_checkable(const NewsContent& content) {
    if (!content.cache_known)
        return false;
    for (const auto& [source, entry] : content.cache)
        if (entry.fetched == 0)
            return false;
    return true;
}

} // namespace

boost::asio::awaitable<Status> mark_news_read(NewsStore& store, const std::vector<std::string>& ids,
                                              boost::asio::thread_pool& blocking) {
    auto content = co_await store.lock();
    co_await load_news_cache(store, *content, blocking);
    for (std::size_t i = 0; i < ids.size() && i < max_marks_per_call; ++i)
        if (is_news_item_id(ids[i]))
            content->read.insert(ids[i]);
    if (marks_checkable(*content)) {
        std::unordered_set<std::string> cached;
        for (const auto& [source, entry] : content->cache)
            for (const auto& item : entry.items)
                cached.insert(item.id);
        std::erase_if(content->read, [&](const std::string& id) { return !cached.contains(id); });
    }
    co_return co_await save_read_marks(store, *content, blocking);
}

boost::asio::awaitable<Result<std::string>> find_news_link(NewsStore& store, const std::string& id,
                                                           boost::asio::thread_pool& blocking) {
    auto content = co_await store.lock();
    co_await load_news_cache(store, *content, blocking);
    for (const auto& [source, entry] : content->cache)
        for (const auto& item : entry.items)
            if (item.id == id) {
                if (item.link && item.link->starts_with("https://"))
                    co_return *item.link;
                co_return AppError::make(ErrorCode::not_found, "This news item has no link.");
            }
    co_return AppError::make(ErrorCode::not_found, "This news item has no link.");
}

} // namespace velor::news
