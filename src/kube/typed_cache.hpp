// Typed caches over shared watches: a reflector store of immutable typed records, keyed by
// namespace and name, that readers query while the watch fills it. A relist is built in a
// private buffer and swapped in whole, so readers never see a half-built list. Every change
// raises the store's generation and is journalled, so a reader that keeps its own copy asks
// for what changed since the generation it last saw instead of copying the whole store.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "error.hpp"
#include "kube/resilient.hpp"
#include "kube/shared.hpp"
#include "runtime/watch.hpp"

namespace velor::kube {

// Namespace ("" for cluster-scoped objects) and name.
struct ObjectKey {
    std::string namespace_;
    std::string name;
    ObjectKey() = default;
    ObjectKey(std::string_view namespace_name, std::string_view object_name)
        : namespace_(namespace_name), name(object_name) {}
    auto operator<=>(const ObjectKey&) const = default;
};

template <class T> using StoredMap = std::map<ObjectKey, std::shared_ptr<const T>>;

// What changed in a store since a generation: the records of the changed keys as they are
// now (nullptr for a removed one), or, when the journal no longer reaches back that far (or a
// relist came in between), every record with `whole` set. Keys ascend.
template <class T> struct StoreChanges {
    std::uint64_t generation = 0; // the store's generation these changes bring a reader to
    bool whole = false;
    std::vector<std::pair<ObjectKey, std::shared_ptr<const T>>> records;
};

namespace detail {
// Journal entries kept beyond the store's size: enough for a reader that falls a little
// behind, bounded so that an unread journal never outgrows the store.
inline constexpr std::size_t journal_slack = 1024;

template <class T> struct StoreShared {
    mutable std::shared_mutex mutex;
    StoredMap<T> objects;
    runtime::WatchSender<bool> ready{false};
    std::uint64_t generation = 0;
    std::uint64_t journal_start = 0; // changes after this generation are in the journal
    std::deque<std::pair<std::uint64_t, ObjectKey>> journal; // (generation, key), ascending

    // Under the unique lock.
    void record(const ObjectKey& key) {
        journal.emplace_back(++generation, key);
        if (journal.size() > objects.size() + journal_slack) {
            journal_start = journal.front().first;
            journal.pop_front();
        }
    }
    void restart_journal() {
        journal.clear();
        journal_start = ++generation;
    }
};
} // namespace detail

// The readers' side: lookups and listings at any time, and the one-time ready signal.
template <class T> class StoreReader {
public:
    std::shared_ptr<const T> get(const ObjectKey& key) const {
        std::shared_lock lock(shared_->mutex);
        auto it = shared_->objects.find(key);
        return it == shared_->objects.end() ? nullptr : it->second;
    }
    // Every record, ordered by namespace and name.
    std::vector<std::shared_ptr<const T>> list() const {
        std::shared_lock lock(shared_->mutex);
        std::vector<std::shared_ptr<const T>> out;
        out.reserve(shared_->objects.size());
        for (const auto& [key, value] : shared_->objects)
            out.push_back(value);
        return out;
    }
    std::size_t size() const {
        std::shared_lock lock(shared_->mutex);
        return shared_->objects.size();
    }
    // Raised by every apply, removal and relist; 0 for a store never changed.
    std::uint64_t generation() const {
        std::shared_lock lock(shared_->mutex);
        return shared_->generation;
    }
    // What changed after `generation` (0: everything, as for a reader that has seen nothing).
    StoreChanges<T> changes_since(std::uint64_t generation) const {
        std::shared_lock lock(shared_->mutex);
        StoreChanges<T> out;
        out.generation = shared_->generation;
        if (generation == shared_->generation)
            return out;
        if (generation < shared_->journal_start || generation > shared_->generation) {
            out.whole = true;
            out.records.reserve(shared_->objects.size());
            for (const auto& [key, value] : shared_->objects)
                out.records.emplace_back(key, value);
            return out;
        }
        const auto& journal = shared_->journal;
        auto first = std::upper_bound(
            journal.begin(), journal.end(), generation,
            [](std::uint64_t g, const auto& entry) { return g < entry.first; });
        std::vector<const ObjectKey*> keys;
        for (auto it = first; it != journal.end(); ++it)
            keys.push_back(&it->second);
        std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });
        keys.erase(std::unique(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a == *b; }),
                   keys.end());
        for (const ObjectKey* key : keys) {
            auto found = shared_->objects.find(*key);
            out.records.emplace_back(*key, found == shared_->objects.end() ? nullptr
                                                                           : found->second);
        }
        return out;
    }
    // True once the first complete list is in.
    bool is_ready() const { return shared_->ready.borrow(); }
    // Completes once the store is ready.
    boost::asio::awaitable<void> wait_ready() const {
        auto receiver = shared_->ready.subscribe();
        while (!receiver.borrow())
            if (!co_await receiver.changed())
                co_return;
    }

private:
    template <class> friend class StoreWriter;
    explicit StoreReader(std::shared_ptr<detail::StoreShared<T>> shared)
        : shared_(std::move(shared)) {}
    std::shared_ptr<detail::StoreShared<T>> shared_;
};

// The writer's side: applies watch events. The lock is held only for one insert, removal or
// swap; the buffer of a list in progress is the writer's own.
template <class T> class StoreWriter {
public:
    StoreWriter() : shared_(std::make_shared<detail::StoreShared<T>>()) {}

    StoreReader<T> reader() const { return StoreReader<T>(shared_); }

    void apply(ObjectKey key, std::shared_ptr<const T> record) {
        std::unique_lock lock(shared_->mutex);
        shared_->record(key);
        shared_->objects.insert_or_assign(std::move(key), std::move(record));
    }
    void remove(const ObjectKey& key) {
        std::unique_lock lock(shared_->mutex);
        if (shared_->objects.erase(key) > 0)
            shared_->record(key);
    }
    void begin_list() { buffer_.clear(); }
    void add_listed(ObjectKey key, std::shared_ptr<const T> record) {
        buffer_.insert_or_assign(std::move(key), std::move(record));
    }
    // Swaps the listed set in; the previous set is released outside the lock.
    void finish_list() {
        StoredMap<T> previous;
        {
            std::unique_lock lock(shared_->mutex);
            std::swap(shared_->objects, buffer_);
            shared_->restart_journal();
        }
        std::swap(previous, buffer_);
        if (!shared_->ready.borrow())
            shared_->ready.send(true);
    }

private:
    std::shared_ptr<detail::StoreShared<T>> shared_;
    StoredMap<T> buffer_;
};

// One item of a typed cache: the slot, and the list-completed flag or the watch's error.
struct CacheItem {
    std::uint32_t slot = 0;
    Result<bool> list_completed;
};

// Turns an object into the kind's typed record, made once and shared; nullptr for an object
// that does not fit (such objects are skipped without a report).
template <class T>
using RecordParser = std::function<std::shared_ptr<const T>(const ObjectRef& object)>;

// The typed cache stream: applies every event of its subscription to the store and yields
// one item per applied event. Never ends, as its subscription does not.
template <class T> class TypedCache {
public:
    TypedCache(SharedWatchSubscription subscription, StoreWriter<T> writer, std::uint32_t slot,
               RecordParser<T> parse)
        : subscription_(std::move(subscription)), writer_(std::move(writer)), slot_(slot),
          parse_(std::move(parse)) {}

    boost::asio::awaitable<CacheItem> next() {
        for (;;) {
            SharedWatchEvent event = co_await subscription_.next();
            if (auto item = apply(event))
                co_return std::move(*item);
        }
    }

    StoreReader<T> reader() const { return writer_.reader(); }

    // Applies one event; nullopt when it was skipped (an object that does not parse).
    std::optional<CacheItem> apply(const SharedWatchEvent& event) {
        if (event.kind == WatchEventKind::Error)
            return CacheItem{slot_, event.error ? *event.error
                                               : AppError(ErrorCode::internal,
                                                          std::string(internal_message))};
        std::shared_ptr<const T> record;
        ObjectKey key;
        if (event.object) {
            record = parse_(event.object);
            if (!record)
                return std::nullopt;
            key = ObjectKey{event.object->namespace_(), event.object->name()};
        }
        switch (event.kind) {
        case WatchEventKind::Apply: writer_.apply(std::move(key), std::move(record)); break;
        case WatchEventKind::Delete: writer_.remove(key); break;
        case WatchEventKind::Init: writer_.begin_list(); break;
        case WatchEventKind::InitApply: writer_.add_listed(std::move(key), std::move(record)); break;
        case WatchEventKind::InitDone: writer_.finish_list(); break;
        case WatchEventKind::Error: break;
        }
        return CacheItem{slot_, event.kind == WatchEventKind::InitDone};
    }

private:
    SharedWatchSubscription subscription_;
    StoreWriter<T> writer_;
    std::uint32_t slot_;
    RecordParser<T> parse_;
};

// The object's namespace and name from its metadata ("" where absent).
ObjectKey object_key_of(const nlohmann::json& object);

// The object cut down to the metadata members name, namespace, uid and resourceVersion
// (and its type header); everything else goes. For stores of many small records.
nlohmann::json reduce_to_identity(const nlohmann::json& object);

// A store kept by a resilient watch of its own (not a shared one): every event is applied
// like a typed cache's, and a failure that made the watch list again is the item's error.
template <class T> class StoreWatch {
public:
    using Convert = std::function<std::shared_ptr<const T>(nlohmann::json object)>;

    StoreWatch(ResilientWatch watch, StoreWriter<T> writer, std::uint32_t slot, Convert convert)
        : watch_(std::move(watch)), writer_(std::move(writer)), slot_(slot),
          convert_(std::move(convert)) {}

    StoreReader<T> reader() const { return writer_.reader(); }

    boost::asio::awaitable<CacheItem> next() {
        for (;;) {
            ResilientItem item = co_await watch_.next();
            if (auto* failure = std::get_if<ClusterFailure>(&item))
                co_return CacheItem{slot_, classify_cluster_error(*failure)};
            auto& event = std::get<WatcherEvent>(item);
            if (apply(event))
                co_return CacheItem{slot_, event.kind == WatchEventKind::InitDone};
        }
    }

    // False when the object could not be converted (nothing applied).
    bool apply(WatcherEvent& event) {
        switch (event.kind) {
        case WatchEventKind::Init: writer_.begin_list(); return true;
        case WatchEventKind::InitDone: writer_.finish_list(); return true;
        case WatchEventKind::Error: return false;
        default: break;
        }
        ObjectKey key = object_key_of(event.object);
        auto record = convert_(std::move(event.object));
        if (!record)
            return false;
        if (event.kind == WatchEventKind::Apply)
            writer_.apply(std::move(key), std::move(record));
        else if (event.kind == WatchEventKind::Delete)
            writer_.remove(key);
        else
            writer_.add_listed(std::move(key), std::move(record));
        return true;
    }

private:
    ResilientWatch watch_;
    StoreWriter<T> writer_;
    std::uint32_t slot_;
    Convert convert_;
};

// The kinds the diagnostics engine caches, with their slots.
struct TypedCacheKind {
    std::uint32_t slot;
    const char* kind;
    const char* group;
    const char* version;
    const char* plural;
    bool namespaced;
};
const std::vector<TypedCacheKind>& typed_cache_kinds();

// The record that is the watched object itself, checked against its kind: apiVersion and
// kind must match and metadata.name must be text. Kinds without a model of their own use it.
RecordParser<WatchedObject> kind_checked_parser(const TypedCacheKind& kind);

// The cluster-wide target of a cached kind.
WatchTarget typed_cache_target(const TypedCacheKind& kind);

} // namespace velor::kube
