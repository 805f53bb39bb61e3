/*
 * Keeps the news state in two JSON files, the per-source cache and the set of read item ids, and
 * guards their in-memory copy. load_news_cache reads both files on the blocking pool the first
 * time it runs for a content. A file that cannot be read or parsed leaves that part empty and
 * flags it damaged. save_news_cache and save_read_marks serialize the content and write it through
 * write_file_atomic, first moving a flagged file aside and clearing its flag. NewsStore hands out
 * the content only through lock(), an asynchronous mutex that may be held across awaits, while the
 * settings sit behind a separate ordinary mutex and are handed out as copies.
 */
#include "news/store.hpp"

#include "common/files.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "logging.hpp"
#include "runtime/runtime.hpp"

namespace velor::news {

namespace {

namespace fs = std::filesystem;
using common::Failure;
using common::OrderedJson;
using common::OrderedObject;
using nlohmann::json;

// Size limit passed to every news file read; read_news_file treats any failure of that read,
// whatever its cause, as a damaged file.
constexpr std::size_t max_news_file_bytes = 64u << 20;
constexpr std::string_view log_target = "velor_lib::news";

// Keys match what read_item expects, so the cache round-trips through write_news_cache and
// parse_news_cache.
OrderedJson item_json(const StoredItem& item) {
    return OrderedObject()
        .add("id", item.id)
        .add("title", item.title)
        .add("link", item.link)
        .add("published", item.published)
        .add("summary", item.summary)
        .value();
}

// A missing key and a key of the wrong type give different messages, each naming the key.
common::Outcome<std::string> required_text(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end())
        return Failure{std::string("missing field `") + key + "`"};
    if (!it->is_string())
        return Failure{std::string("`") + key + "` is not a string"};
    return it->get<std::string>();
}

// Absent and null both give nullopt, so a link or published time written as null reads back as
// absent; only another type fails.
common::Outcome<std::optional<std::string>> optional_text(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::optional<std::string>();
    if (!it->is_string())
        return Failure{std::string("`") + key + "` is not a string"};
    return std::optional<std::string>(it->get<std::string>());
}

// The type and range checks on the number are left to json_integer.
common::Outcome<std::uint64_t> required_count(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end())
        return Failure{std::string("missing field `") + key + "`"};
    return common::json_integer<std::uint64_t>(*it);
}

// id, title and summary are required, while link and published may be absent. The first bad field
// ends the item, and its message passes up unchanged, so one bad item fails the whole cache.
common::Outcome<StoredItem> read_item(const json& value) {
    if (!value.is_object())
        return Failure{"an item is not an object"};
    StoredItem item;
    // Each pair holds a key and a pointer to the matching member of this `item`, so one loop fills
    // three fields.
    for (auto [key, field] : {std::pair{"id", &item.id}, std::pair{"title", &item.title},
                              std::pair{"summary", &item.summary}}) {
        auto text = required_text(value, key);
        if (!text.ok())
            return Failure{text.reason()};
        *field = std::move(text).value();
    }
    for (auto [key, field] :
         {std::pair{"link", &item.link}, std::pair{"published", &item.published}}) {
        auto text = optional_text(value, key);
        if (!text.ok())
            return Failure{text.reason()};
        *field = std::move(text).value();
    }
    return item;
}

common::Outcome<SourceCache> read_source_cache(const json& value) {
    if (!value.is_object())
        return Failure{"a source entry is not an object"};
    SourceCache entry;
    // Both counts are read before either is checked, so when both are missing the reported reason
    // is the one about `fetched`.
    auto fetched = required_count(value, "fetched");
    auto tried = required_count(value, "tried");
    if (!fetched.ok())
        return Failure{fetched.reason()};
    if (!tried.ok())
        return Failure{tried.reason()};
    entry.fetched = *fetched;
    entry.tried = *tried;
    auto error = optional_text(value, "error");
    if (!error.ok())
        return Failure{error.reason()};
    entry.error = std::move(error).value();
    // `items` must be present even for a source with no items; an empty array is accepted.
    auto items = value.find("items");
    if (items == value.end())
        return Failure{"missing field `items`"};
    if (!items->is_array())
        return Failure{"`items` is not an array"};
    // Items keep their file order.
    for (const auto& element : *items) {
        auto item = read_item(element);
        if (!item.ok())
            return Failure{item.reason()};
        entry.items.push_back(std::move(item).value());
    }
    return entry;
}

// Reads one file: its text, nullopt when it does not exist, or a failure.
struct FileRead {
    // Holds text only when failed is false; a missing file leaves both fields at their defaults.
    std::optional<std::string> text;
    bool failed = false;
};

// The cause of a failed read is dropped; only the fact is kept, and it becomes the damaged flag at
// load.
FileRead read_news_file(const fs::path& path) {
    auto read = common::read_file_if_exists(path, max_news_file_bytes);
    if (!read.ok())
        return {std::nullopt, true};
    return {std::move(read).value(), false};
}

// `damaged` is cleared once the move aside succeeds, so later writes do not move the new file
// away. It stays set when the move fails, so the next save tries again. A warning is logged only
// when the move reports a path. If the atomic write then fails, the flag is already clear.
Status write_news_file(const fs::path& path, const std::string& text, bool& damaged) {
    if (damaged) {
        auto moved = common::move_aside_damaged(path);
        if (!moved.ok())
            return std::move(moved).error();
        if (*moved)
            log::warn(log_target, "damaged news file moved aside",
                      {{"file", moved->value().string()}});
        damaged = false;
    }
    return common::write_file_atomic(path, text);
}

} // namespace

// Suspends until the mutex is free. The guard moves into Locked, so the content stays held until
// that Locked is destroyed or unlock() is called.
boost::asio::awaitable<NewsStore::Locked> NewsStore::lock() {
    auto guard = co_await mutex_.lock();
    co_return Locked(std::move(guard), &content_);
}

// Returns a copy so callers use the settings without holding settings_mutex_.
NewsSettings NewsStore::settings() const {
    std::lock_guard lock(settings_mutex_);
    return settings_;
}

// `change` runs with settings_mutex_ held, so it must not call settings(), update_settings() or
// clock() on this store; std::mutex is not recursive.
void NewsStore::update_settings(const std::function<void(NewsSettings&)>& change) {
    std::lock_guard lock(settings_mutex_);
    change(settings_);
}

// A null clock pointer falls back to the process-wide system clock. The reference is used after
// the lock is released.
runtime::Clock& NewsStore::clock() const {
    std::lock_guard lock(settings_mutex_);
    return settings_.clock ? *settings_.clock : runtime::system_clock();
}

// NewsCache is a std::map, so the source ids come out sorted and equal caches give identical text.
std::string write_news_cache(const NewsCache& cache) {
    OrderedJson object = OrderedJson::object();
    for (const auto& [id, entry] : cache) {
        OrderedJson items = OrderedJson::array();
        for (const auto& item : entry.items)
            items.push_back(item_json(item));
        object[id] = OrderedObject()
                         .add("fetched", entry.fetched)
                         .add("tried", entry.tried)
                         .add("error", entry.error)
                         .add("items", std::move(items))
                         .value();
    }
    return common::write_compact(object);
}

// Any bad entry fails the whole parse, and load_news_cache then treats the file as damaged and
// starts from an empty cache.
common::Outcome<NewsCache> parse_news_cache(std::string_view text) {
    common::JsonReadOptions options;
    options.root_later_member_wins = true; // a source id given twice: the later entry counts
    auto parsed = common::read_json(text, options);
    if (!parsed.ok())
        return Failure{parsed.reason()};
    if (!parsed->is_object())
        return Failure{"the cache is not an object"};
    NewsCache cache;
    for (const auto& [id, value] : parsed->items()) {
        auto entry = read_source_cache(value);
        if (!entry.ok())
            return Failure{entry.reason()};
        cache[id] = std::move(entry).value();
    }
    return cache;
}

// A std::set serializes as a sorted array of unique strings.
std::string write_read_marks(const std::set<std::string>& read) {
    return common::write_compact(json(read));
}

// Ids repeated in the file collapse into one mark. A single non-string element fails the whole
// list.
common::Outcome<std::set<std::string>> parse_read_marks(std::string_view text) {
    auto parsed = common::read_json(text);
    if (!parsed.ok())
        return Failure{parsed.reason()};
    if (!parsed->is_array())
        return Failure{"the read marks are not an array"};
    std::set<std::string> read;
    for (const auto& id : *parsed) {
        if (!id.is_string())
            return Failure{"a read mark is not a string"};
        read.insert(id.get<std::string>());
    }
    return read;
}

// `loaded` is set before the first suspension, so a second call with the same content returns at
// once even while this one is still reading, and a failed load is never retried.
boost::asio::awaitable<void> load_news_cache(const NewsStore& store, NewsContent& content,
                                             boost::asio::thread_pool& blocking) {
    if (content.loaded)
        co_return;
    content.loaded = true;
    // Named, not a temporary of the co_await expression (GCC destroys those twice).
    auto read_both = [&store] {
        return std::pair{read_news_file(store.cache_file()), read_news_file(store.read_file())};
    };
    // Both files are read in one task on the blocking pool, and the results come back as a pair.
    auto files = co_await runtime::run_blocking(blocking, read_both);
    auto& cache_read = files.first;
    auto& marks_read = files.second;
    // Each file has three outcomes. A failed read flags it damaged. A missing file leaves it empty
    // and unflagged. A successful parse replaces it. cache_known is set only when the cache file
    // parsed, so a missing cache file leaves it false.
    if (cache_read.failed) {
        content.cache_damaged = true;
    } else if (cache_read.text) {
        auto cache = parse_news_cache(*cache_read.text);
        if (cache.ok()) {
            content.cache = std::move(cache).value();
            content.cache_known = true;
        } else {
            // Leaves the cache empty and flagged, so the next save moves the unparsable file aside
            // before writing.
            content.cache.clear();
            content.cache_damaged = true;
        }
    }
    // The read marks follow the same three outcomes, with no counterpart to cache_known.
    if (marks_read.failed) {
        content.read_damaged = true;
    } else if (marks_read.text) {
        auto read = parse_read_marks(*marks_read.text);
        if (read.ok()) {
            content.read = std::move(read).value();
        } else {
            content.read.clear();
            content.read_damaged = true;
        }
    }
}

namespace {

// Writes one of the two files on the blocking pool; `damaged` is the file's flag.
boost::asio::awaitable<Status> save_news_file(const fs::path& path, std::string text, bool& damaged,
                                              boost::asio::thread_pool& blocking) {
    // The pool task works on a copy of the flag, and the result is written back only after the
    // await, so the content is changed on the awaiting side and not from a pool thread.
    bool still_damaged = damaged;
    auto write = [&path, &text, &still_damaged] {
        return write_news_file(path, text, still_damaged);
    };
    auto written = co_await runtime::run_blocking(blocking, write);
    damaged = still_damaged;
    co_return written;
}

} // namespace

// Not a coroutine itself. It builds the text at once from the current cache and returns
// save_news_file's awaitable, which holds the path and the damaged flag by reference, so the store
// and the content must outlive awaiting it.
boost::asio::awaitable<Status> save_news_cache(const NewsStore& store, NewsContent& content,
                                               boost::asio::thread_pool& blocking) {
    return save_news_file(store.cache_file(), write_news_cache(content.cache),
                          content.cache_damaged, blocking);
}

// Same as save_news_cache, for the read marks and their flag.
boost::asio::awaitable<Status> save_read_marks(const NewsStore& store, NewsContent& content,
                                               boost::asio::thread_pool& blocking) {
    return save_news_file(store.read_file(), write_read_marks(content.read), content.read_damaged,
                          blocking);
}

} // namespace velor::news
