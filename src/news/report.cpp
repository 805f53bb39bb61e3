/*
 * Refreshes news sources and builds the JSON report. run_news_report holds the store lock
 * throughout: it loads the cache, picks the due sources, reads them over HTTPS with bounded
 * parallelism, then folds each result into the cache and read marks. Sources no longer listed are
 * pruned before the cache and marks are saved. Each read is refused at its first failed check, in
 * this order: https address, reachable, final address still https, 2xx status, body within
 * max_feed_bytes, body parses as a feed. The report lists a status for every source plus the
 * newest general items.
 */
#include "news/report.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/http_status.hpp"
#include "common/rfc3339.hpp"
#include "logging.hpp"
#include "net/shared_client.hpp"
#include "news/feed.hpp"
#include "preferences/write.hpp"
#include "runtime/semaphore.hpp"

namespace velor::news {

namespace {

namespace asio = boost::asio;
using common::OrderedJson;
using common::OrderedObject;

// 9999-12-30T22:00:00Z: the last instant the report writes as a time.
constexpr std::uint64_t last_writable_fetch = 253402207200;

// A standard code gets its reason phrase, so 404 gives "the server answered 404 Not Found".
std::string status_text(int code) {
    auto phrase = common::standard_reason_phrase(code);
    return "the server answered " + std::to_string(code) + " " +
           std::string(phrase.value_or("<unknown status code>"));
}

asio::awaitable<common::Outcome<std::string>> read_body(net::Response& response) {
    // A declared length over the limit is refused before any download. The running total is still
    // checked per chunk, because the header may be absent.
    if (auto length = response.content_length(); length && *length > max_feed_bytes)
        co_return common::Failure{"larger than 5 MB"};
    std::string body;
    for (;;) {
        auto chunk = co_await response.next_chunk();
        if (!chunk.ok())
            co_return common::Failure{"download failed: " + chunk.error().text()};
        // An empty chunk value marks the end of the body.
        if (!chunk.value())
            break;
        // The size is checked before appending, so the body never grows past max_feed_bytes.
        if (body.size() + chunk.value()->size() > max_feed_bytes)
            co_return common::Failure{"larger than 5 MB"};
        body += *chunk.value();
    }
    co_return body;
}

Result<net::HttpClient> feed_client(const NewsStore& store) {
    auto settings = store.settings();
    // A client factory in the settings takes precedence, and its error propagates to the caller.
    if (settings.client)
        return settings.client();
    return net::shared_http_client(feed_timeout_seconds);
}

asio::awaitable<SourceRead> read_with_permit(runtime::Semaphore& permits, net::HttpClient client,
                                             NewsSource source) {
    // The permit lives until read_source has finished, so at most max_parallel_reads reads are in
    // flight at once.
    auto permit = co_await permits.acquire();
    co_return co_await read_source(std::move(client), std::move(source));
}

// Reads the sources, at most four at a time, started in their order; the results in the
// order the reads finished.
asio::awaitable<std::vector<SourceRead>> read_sources(const net::HttpClient& client,
                                                      const std::vector<NewsSource>& due) {
    std::vector<SourceRead> finished;
    if (due.empty())
        co_return finished;
    // The semaphore lives in this frame. That frame outlives every spawned read, because the group
    // is awaited before the function returns.
    runtime::Semaphore permits(max_parallel_reads);
    auto executor = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(executor, read_with_permit(permits, client, due[0]),
                                       asio::deferred));
    std::vector<Op> reads;
    reads.reserve(due.size());
    for (const auto& source : due)
        reads.push_back(
            asio::co_spawn(executor, read_with_permit(permits, client, source), asio::deferred));
    auto group = asio::experimental::make_parallel_group(std::move(reads));
    auto [order, errors, results] =
        co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    // `order` holds the source indices in the order the reads completed.
    for (std::size_t index : order) {
        // An exception inside one read becomes an error for that source only; the results of the
        // other sources are kept.
        if (errors[index]) {
            SourceRead failed{due[index].id, {}, "not reachable: the read stopped"};
            finished.push_back(std::move(failed));
        } else {
            finished.push_back(std::move(results[index]));
        }
    }
    co_return finished;
}

OrderedJson source_status(const ListedSource& listed, const SourceCache* entry) {
    std::optional<std::string> fetched;
    // A fetched value of 0 means the source was never read successfully. Later instants than
    // last_writable_fetch are left out of the report.
    if (entry && entry->fetched != 0 && entry->fetched <= last_writable_fetch)
        fetched =
            common::format_rfc3339(common::UtcTime{static_cast<std::int64_t>(entry->fetched), 0},
                                   common::FractionDigits::none, common::UtcSuffix::z);
    std::uint32_t items = 0;
    if (entry)
        items = static_cast<std::uint32_t>(
            std::min<std::size_t>(entry->items.size(), std::numeric_limits<std::uint32_t>::max()));
    return OrderedObject()
        .add("source", preferences::news_source_to_json(listed.source))
        .add("builtIn", listed.built_in)
        .add("enabled", listed.enabled)
        .add("fetched", fetched)
        .add("error", entry ? entry->error : std::nullopt)
        .add("items", items)
        .value();
}

} // namespace

std::uint64_t refresh_interval_secs(const NewsPreferences& preferences) {
    // The interval is at least 60 minutes. 30 minutes gives 3600 seconds; 90 minutes gives 5400.
    return std::max<std::uint64_t>(preferences.interval_minutes, 60) * 60;
}

bool source_due(bool force, const NewsCache& cache, std::uint64_t interval_secs,
                const ListedSource& listed, std::uint64_t now_secs) {
    // A disabled source is never due, even when force is set.
    if (!listed.enabled)
        return false;
    if (force)
        return true;
    auto entry = cache.find(listed.source.id);
    if (entry == cache.end())
        return true;
    // A tried time in the future counts as 0 seconds ago. With an interval of 3600, tried at 1000
    // and now at 4000, 3000 seconds have passed, so the source is not yet due.
    std::uint64_t since = now_secs > entry->second.tried ? now_secs - entry->second.tried : 0;
    return since >= interval_secs;
}

asio::awaitable<SourceRead> read_source(net::HttpClient client, NewsSource source) {
    SourceRead result{source.id, {}, std::nullopt};
    // A non-https address is refused before any request is sent.
    if (!source.url.starts_with("https://")) {
        result.error = "only https sources are read";
        co_return result;
    }
    net::Request request;
    request.url = source.url;
    request.headers.emplace_back("user-agent", "Velor");
    auto response = co_await client.send(std::move(request));
    if (!response.ok()) {
        result.error = "not reachable: " + response.error().text();
        co_return result;
    }
    // Checks the address the response reports, so a response that ends at a non-https address is
    // refused.
    if (!response->url.starts_with("https://")) {
        result.error = "redirected away from https";
        co_return result;
    }
    if (response->status < 200 || response->status > 299) {
        result.error = status_text(response->status);
        co_return result;
    }
    auto body = co_await read_body(*response);
    if (!body.ok()) {
        result.error = body.reason();
        co_return result;
    }
    auto items = parse_feed_items(source.id, *body);
    if (!items.ok())
        result.error = items.reason();
    else
        result.items = std::move(items).value();
    co_return result;
}

void apply_source_read(NewsContent& content, const SourceRead& read, std::uint64_t now_secs) {
    // A new source gets an empty entry. read_before is true only when the entry already existed
    // and had a successful fetch.
    auto [it, added] = content.cache.try_emplace(read.source_id);
    SourceCache& entry = it->second;
    bool read_before = !added && entry.fetched != 0;
    entry.tried = now_secs;
    // On failure only tried and error change. The old items and fetched time are kept, and the
    // interval still delays the next try.
    if (read.error) {
        log::warn("velor_lib::news", "news source not read",
                  {{"source", read.source_id}, {"error", *read.error}});
        entry.error = read.error;
        return;
    }
    // On a source's first successful read, items that are undated or at least
    // read_on_first_fetch_days old are pre-marked read. Only recent items start unread.
    if (!read_before) {
        for (const auto& item : read.items) {
            auto age = age_in_days(item.published, now_secs);
            if (!age || *age >= read_on_first_fetch_days)
                content.read.insert(item.id);
        }
    }
    // The items are replaced as a whole, not merged with the earlier ones.
    entry.items = read.items;
    entry.fetched = now_secs;
    entry.error.reset();
}

OrderedJson news_item_json(const std::set<std::string>& read, const ListedSource& listed,
                           const StoredItem& item) {
    return OrderedObject()
        .add("id", item.id)
        .add("sourceId", listed.source.id)
        .add("sourceName", listed.source.name)
        .add("title", item.title)
        .add("published", item.published)
        .add("summary", item.summary)
        .add("hasLink", item.link.has_value())
        .add("read", read.contains(item.id))
        .value();
}

OrderedJson build_news_report(const std::vector<ListedSource>& sources,
                              const NewsContent& content) {
    OrderedJson statuses = OrderedJson::array();
    // `published` points into a cache item; the const content is not changed before this function
    // returns.
    struct General {
        const std::optional<std::string>* published;
        OrderedJson item;
    };
    std::vector<General> general;
    for (const auto& listed : sources) {
        auto entry = content.cache.find(listed.source.id);
        const SourceCache* cached = entry == content.cache.end() ? nullptr : &entry->second;
        statuses.push_back(source_status(listed, cached));
        // Every listed source gets a status. Items come only from enabled, general sources that
        // have a cache entry.
        if (!cached || !listed.enabled || !listed.source.general)
            continue;
        for (const auto& item : cached->items)
            general.push_back({&item.published, news_item_json(content.read, listed, item)});
    }
    // The sort is stable, so items with equal dates keep their source order and then their feed
    // order.
    sort_newest_first(general, [](const General& g) -> const std::optional<std::string>& {
        return *g.published;
    });
    OrderedJson items = OrderedJson::array();
    // The cap is applied after sorting, so the newest items are the ones kept.
    for (std::size_t i = 0; i < general.size() && i < max_general_items; ++i)
        items.push_back(std::move(general[i].item));
    return OrderedObject()
        .add("sources", std::move(statuses))
        .add("general", std::move(items))
        .value();
}

asio::awaitable<Result<std::string>> run_news_report(NewsStore& store,
                                                     const NewsPreferences& preferences, bool force,
                                                     asio::thread_pool& blocking) {
    auto sources = builtin_news_sources(preferences, store.settings().sites);
    auto interval = refresh_interval_secs(preferences);
    auto content = co_await store.lock();
    co_await load_news_cache(store, *content, blocking);
    // The time is taken after the lock is held and the cache loaded, so due checks see the current
    // cache.
    const auto now = unix_now_secs(store.clock());
    std::vector<NewsSource> due;
    for (const auto& listed : sources)
        if (source_due(force, content->cache, interval, listed, now))
            due.push_back(listed.source);
    // When nothing is due, nothing is read or saved, and the report comes from the loaded cache.
    if (!due.empty()) {
        VELOR_CO_TRY(auto client, feed_client(store));
        auto reads = co_await read_sources(client, due);
        // Read a second time, so tried and fetched record the moment after all reads completed.
        const auto applied_at = unix_now_secs(store.clock());
        for (const auto& read : reads)
            apply_source_read(*content, read, applied_at);
        std::unordered_set<std::string> listed_ids;
        for (const auto& listed : sources)
            listed_ids.insert(listed.source.id);
        // Removes only the entries of sources that are no longer listed; disabled sources stay
        // listed and keep their entries.
        std::erase_if(content->cache,
                      [&](const auto& entry) { return !listed_ids.contains(entry.first); });
        // Lets mark_news_read prune stale marks, but only once every entry has had a successful
        // fetch.
        content->cache_known = true;
        // The cache is saved first. If that save fails, the error returns at once and the read
        // marks are not written.
        VELOR_CO_CHECK(co_await save_news_cache(store, *content, blocking));
        VELOR_CO_CHECK(co_await save_read_marks(store, *content, blocking));
    }
    co_return common::write_compact(build_news_report(sources, *content));
}

} // namespace velor::news
