/*
 * Shares one running watch per cluster, group, version, plural and sorted namespace set among any
 * number of subscribers. MergedWatchStream runs one task per namespace scope, and each task pumps
 * a ResilientWatch into one bounded queue. run_shared_watch turns each queued item into an event,
 * and SharedWatch::apply_and_send folds it into per-stream live, pending and error state and
 * broadcasts it, all under one lock. A subscription starts from subscribe()'s replay plus a
 * broadcast receiver and, after a lag, replays again from a fresh receiver. The registry holds
 * only weak handles; subscriptions hold the strong SharedWatchHandle whose destruction aborts the
 * task, and Secret targets get a private MergedWatchStream instead.
 */
#include "kube/shared.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json_read.hpp"
#include "kube/sanitize.hpp"
#include "kube/target.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/queue.hpp"
#include "runtime/task.hpp"

namespace velor::kube {

namespace asio = boost::asio;

namespace {

// Room between the per-namespace watches and the consumer of their merged stream.
constexpr std::size_t merged_queue_capacity = 16;

} // namespace

// ---- WatchedObject ----

WatchedObject::WatchedObject(nlohmann::json object, bool secret)
    : secret_text_(secret ? std::make_unique<SecretText>() : nullptr) {
    // Only non-secret objects are stripped here; a Secret watch's object keeps its values, and its
    // sanitised text is made later, once, in sanitized_text.
    if (!secret)
        strip_object(object, false);
    compact_ = common::CompactJson(object);
    // Must follow the assignment of compact_, because each Part is an offset into compact_'s own
    // text.
    read_identity();
}

WatchedObject::WatchedObject(common::CompactJson object) {
    if (has_secret_type_header(object.root())) {
        // A Secret in a watch of another kind is blanked like any Secret-typed object, which
        // the parser's drops cannot do.
        nlohmann::json tree = object.root().to_json();
        strip_object(tree, false);
        object = common::CompactJson(tree);
    }
    compact_ = std::move(object);
    read_identity();
}

void WatchedObject::read_identity() {
    // part_of maps an empty string to the zero Part, so an object with no uid, namespace or name
    // yields an empty view for it.
    common::JsonView metadata = compact_.root().find("metadata");
    // Kept apart from uid_: a uid that is present but empty still counts here, though part_of
    // stores it as the zero Part.
    has_uid_ = metadata.find("uid").is_string();
    uid_ = part_of(metadata.find("uid").string_or());
    namespace__ = part_of(metadata.find("namespace").string_or());
    name_ = part_of(metadata.find("name").string_or());
}

// Strings of the document lie in its one block, after the text's start (an escaped one after
// the text's end).
WatchedObject::Part WatchedObject::part_of(std::string_view value) const {
    // An empty view need not point into the text, so subtracting its data pointer could give a
    // meaningless offset; the zero Part yields an empty view instead.
    if (value.empty())
        return {};
    // Offsets and sizes are narrowed to 32 bits; for example, a uid of 36 bytes starting 120 bytes
    // into the text becomes {120, 36}.
    return {static_cast<std::uint32_t>(value.data() - compact_.text().data()),
            static_cast<std::uint32_t>(value.size())};
}

std::optional<std::string_view> WatchedObject::sanitized_text() const {
    // An object without a uid has no outgoing text, as the header states.
    if (!has_uid_)
        return std::nullopt;
    // A non-secret object was stripped before compacting, so its compact text is returned as is.
    if (!secret_text_)
        return compact_.text();
    // call_once lets concurrent readers of this shared, const object build the text exactly once;
    // if sanitize_object gives nothing, text stays empty and every later call returns nullopt
    // without retrying.
    std::call_once(secret_text_->once, [this] {
        if (auto sanitized = sanitize_object(compact_.root().to_json(), true))
            secret_text_->text = sanitized->object.dump();
    });
    if (!secret_text_->text)
        return std::nullopt;
    return *secret_text_->text;
}

// ---- keys and the registry ----

std::size_t SharedWatchKeyHash::operator()(const SharedWatchKey& key) const {
    // Each string is folded into the seed in turn, so the order of the namespaces matters; join
    // sorts and deduplicates them, so equal sets hash alike.
    std::size_t seed = 0;
    auto mix = [&seed](const std::string& text) {
        seed ^= std::hash<std::string>{}(text) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    };
    mix(key.cluster);
    mix(key.group);
    mix(key.version);
    mix(key.plural);
    for (const auto& ns : key.namespaces)
        mix(ns);
    return seed;
}

void SharedWatchRegistry::forget_cluster(std::string_view cluster_id) {
    std::lock_guard lock(mutex_);
    // Only the weak entries go; a watch still held by subscriptions keeps running, and a later
    // join for the cluster starts a new one.
    std::erase_if(entries_, [&](const auto& entry) { return entry.first.cluster == cluster_id; });
}

std::size_t SharedWatchRegistry::running_count() const {
    std::lock_guard lock(mutex_);
    // Expired entries linger until the next join purges them, so they are skipped here.
    return static_cast<std::size_t>(std::count_if(
        entries_.begin(), entries_.end(), [](const auto& entry) { return !entry.second.expired(); }));
}

// ---- the merged stream of a watch's namespaces ----

struct TaggedItem {
    // Position of the scope in the watch's scope list, which follows the key's sorted namespaces.
    std::size_t stream = 0;
    ResilientItem item;
};

namespace {

// Loops until send returns false; the queue's capacity of 16 holds a watch back when the consumer
// falls behind.
asio::awaitable<void> pump_stream(std::size_t index, ResilientWatch watch,
                                  runtime::QueueSender<TaggedItem> out) {
    for (;;) {
        ResilientItem item = co_await watch.next();
        TaggedItem tagged{index, std::move(item)};
        if (!co_await out.send(std::move(tagged)))
            co_return;
    }
}

} // namespace

// One resilient watch per namespace (or one cluster-wide), each in a task of its own, their
// items merged as they arrive. Dropping it stops every watch and closes its connections.
class MergedWatchStream {
public:
    MergedWatchStream(asio::any_io_executor executor, const KubeClient& client,
                      const WatchTarget& target, const std::vector<std::string>& namespaces,
                      const SharedWatchSettings& settings)
        : receiver_(make_queue()) {
        // nullopt means cluster-wide: a cluster-scoped kind, or a namespaced one with no
        // namespaces given, gets exactly one scope, index 0.
        std::vector<std::optional<std::string>> scopes;
        if (target.namespaced && !namespaces.empty())
            scopes.assign(namespaces.begin(), namespaces.end());
        else
            scopes.emplace_back();
        // The pointer is captured, not the source, so the registry's RandomSource must outlive
        // every watch; the clock below is dereferenced likewise.
        runtime::RandomSource* random = settings.random;
        WatchBackoff backoff = [random](std::uint32_t attempt) -> runtime::Duration {
            return watch_backoff(attempt, *random);
        };
        // Objects are read straight into their compact form, except a Secret watch's, which
        // keep their values for the caller that asked.
        WatchConfig config;
        if (!is_secrets_target(target))
            config.compact = stripped_parse_options();
        for (std::size_t i = 0; i < scopes.size(); ++i) {
            WatchResource resource{target.group, target.version, target.kind, target.plural,
                                   scopes[i], false};
            ResilientWatch watch(client, std::move(resource), config, target.plural,
                                 backoff, *settings.clock);
            tasks_.push_back(runtime::Task::spawn(
                executor, [i, watch = std::move(watch), out = *sender_]() mutable {
                    return pump_stream(i, std::move(watch), std::move(out));
                }));
        }
        // Dropping the constructor's own sender leaves the tasks' copies as the only senders,
        // which is what lets next() return nullopt once every task has ended.
        sender_.reset();
    }
    MergedWatchStream(MergedWatchStream&&) = default;
    MergedWatchStream& operator=(MergedWatchStream&&) = default;
    // Aborting the pump tasks ends their watches; this runs both when a subscription drops a
    // private stream and when the shared task is aborted.
    ~MergedWatchStream() {
        for (const auto& task : tasks_)
            task.abort();
    }

    std::size_t stream_count() const { return tasks_.size(); }

    // The next item of any stream; nullopt once every stream has ended.
    asio::awaitable<std::optional<TaggedItem>> next() { co_return co_await receiver_.recv(); }

private:
    runtime::QueueReceiver<TaggedItem> make_queue() {
        auto [sender, receiver] = runtime::bounded_queue<TaggedItem>(merged_queue_capacity);
        sender_.emplace(std::move(sender));
        return std::move(receiver);
    }

    std::optional<runtime::QueueSender<TaggedItem>> sender_;
    runtime::QueueReceiver<TaggedItem> receiver_;
    std::vector<runtime::Task> tasks_;
};

namespace {

// The event of one raw item; `secret` objects (of a private watch) are kept as sent.
SharedWatchEvent event_of(TaggedItem tagged, bool secret) {
    // Init and InitDone come out with only stream and kind set.
    SharedWatchEvent event;
    event.stream = tagged.stream;
    // A failure becomes an Error event carrying the classified error and no object.
    if (auto* failure = std::get_if<ClusterFailure>(&tagged.item)) {
        event.kind = WatchEventKind::Error;
        event.error = classify_cluster_error(*failure);
        return event;
    }
    auto& raw = std::get<WatcherEvent>(tagged.item);
    event.kind = raw.kind;
    if (raw.kind != WatchEventKind::Apply && raw.kind != WatchEventKind::Delete &&
        raw.kind != WatchEventKind::InitApply)
        return event;
    // An object parsed straight into compact form takes the compact constructor, which blanks a
    // Secret-typed header on its own; otherwise the JSON tree is built with the caller's secret
    // flag.
    if (raw.compact)
        event.object = std::make_shared<const WatchedObject>(std::move(*raw.compact));
    else
        event.object = std::make_shared<const WatchedObject>(std::move(raw.object), secret);
    return event;
}

} // namespace

// ---- one shared watch ----

using EventRef = std::shared_ptr<const SharedWatchEvent>;
// Objects ordered by the uid each holds, found by a uid alone.
struct ByUid {
    using is_transparent = void;
    // The two overloads plus is_transparent let the set be searched by a bare uid without making
    // an ObjectRef; the set holds at most one object per uid.
    static std::string_view uid(const ObjectRef& object) { return object->uid(); }
    static std::string_view uid(std::string_view uid) { return uid; }
    template <class A, class B> bool operator()(const A& a, const B& b) const {
        return uid(a) < uid(b);
    }
};
using ObjectSet = std::set<ObjectRef, ByUid>;

// Inserts a new uid, or replaces the object already stored under that uid.
void put_by_uid(ObjectSet& objects, const ObjectRef& object) {
    auto it = objects.find(object->uid());
    if (it == objects.end()) {
        objects.insert(object);
        return;
    }
    auto entry = objects.extract(it); // the same place in the order, without a new node
    // Set elements are const in place; the extracted node is mutable, and the new object has the
    // same uid, so reinserting keeps the order.
    entry.value() = object;
    objects.insert(std::move(entry));
}

void erase_by_uid(ObjectSet& objects, std::string_view uid) {
    if (auto it = objects.find(uid); it != objects.end())
        objects.erase(it);
}

class SharedWatch {
public:
    SharedWatch(std::size_t expected, std::size_t capacity)
        : expected_streams(expected), sender(capacity) {}

    const std::size_t expected_streams;
    runtime::BroadcastSender<EventRef> sender;

    std::mutex mutex; // the state lock
    // live holds each stream's objects once seen, made by its first Apply or InitDone; pending
    // holds a list being gathered between Init and InitDone; errors holds each stream's last
    // error.
    std::map<std::size_t, ObjectSet> live;
    std::map<std::size_t, ObjectSet> pending;
    std::map<std::size_t, AppError> errors;

    // Complete and error-free: may serve namespace-filtered subscribers.
    bool serves_subsets() {
        std::lock_guard lock(mutex);
        // live.size() counts streams that have an entry in live; for example, a cluster-wide watch
        // expects 1 stream and serves subsets after its first Apply or InitDone, provided no error
        // is recorded.
        return errors.empty() && live.size() == expected_streams;
    }

    // Applies the event to the state and sends it, under the state lock, so that a snapshot
    // plus its receiver see every event exactly once.
    void apply_and_send(EventRef event, const runtime::AbortToken& token) {
        std::lock_guard lock(mutex);
        const std::size_t i = event->stream;
        if (event->kind == WatchEventKind::Error) {
            // An error keeps the stream's objects and replaces any earlier error; the next
            // non-error event on that stream clears it.
            errors.insert_or_assign(i, *event->error);
        } else {
            errors.erase(i);
            switch (event->kind) {
            case WatchEventKind::Apply:
                put_by_uid(live[i], event->object);
                break;
            case WatchEventKind::Delete:
                if (auto it = live.find(i); it != live.end())
                    erase_by_uid(it->second, event->object->uid());
                break;
            // A new list discards what an interrupted one gathered.
            case WatchEventKind::Init: pending[i].clear(); break;
            case WatchEventKind::InitApply:
                put_by_uid(pending[i], event->object);
                break;
            case WatchEventKind::InitDone: {
                ObjectSet listed;
                if (auto it = pending.find(i); it != pending.end()) {
                    listed.swap(it->second);
                    pending.erase(it);
                }
                // The finished list replaces the stream's live set wholesale, so objects missing
                // from the new list vanish without Delete events.
                live[i].swap(listed);
                break; // `listed` (the previous list) is released after the lock
            }
            case WatchEventKind::Error: break;
            }
        }
        // Sending while still holding the lock splits the event stream exactly at the snapshot
        // taken by subscribe, which holds the same lock.
        token.send_unless_aborted([&] { sender.send(std::move(event)); });
    }

    // The consistent start of a subscription: the replayed state and a receiver of what
    // follows.
    std::pair<std::deque<SharedWatchEvent>, runtime::BroadcastReceiver<EventRef>> subscribe() {
        std::lock_guard lock(mutex);
        // The receiver is made under the lock before the replay is built, so it gets every event
        // after the snapshot and none before it.
        auto receiver = sender.subscribe();
        std::deque<SharedWatchEvent> replay;
        // A pending list is replayed without InitDone, so the live InitApply and InitDone events
        // that follow complete it for the subscriber.
        auto replay_list = [&replay](std::size_t stream, const ObjectSet& objects, bool done) {
            replay.push_back(SharedWatchEvent{stream, WatchEventKind::Init, nullptr, std::nullopt});
            for (const auto& object : objects)
                replay.push_back(
                    SharedWatchEvent{stream, WatchEventKind::InitApply, object, std::nullopt});
            if (done)
                replay.push_back(
                    SharedWatchEvent{stream, WatchEventKind::InitDone, nullptr, std::nullopt});
        };
        // Order is every live stream by index, then every pending list, then errors; for example,
        // live {0: a, b}, pending {1: c} and an error on 1 give Init0, a, b, InitDone0, Init1, c,
        // Error1.
        for (const auto& [stream, objects] : live)
            replay_list(stream, objects, true);
        for (const auto& [stream, objects] : pending)
            replay_list(stream, objects, false);
        for (const auto& [stream, error] : errors)
            replay.push_back(SharedWatchEvent{stream, WatchEventKind::Error, nullptr, error});
        return {std::move(replay), std::move(receiver)};
    }
};

namespace {

// The task owns merged, so aborting it destroys the stream and aborts every pump task; the watch
// is never secret here because join sends Secret targets to a private stream.
asio::awaitable<void> run_shared_watch(MergedWatchStream merged, std::shared_ptr<SharedWatch> watch,
                                       runtime::AbortToken token) {
    for (;;) {
        auto item = co_await merged.next();
        // Reached only once every pump task has ended.
        if (!item)
            co_return;
        auto event = std::make_shared<const SharedWatchEvent>(event_of(std::move(*item), false));
        watch->apply_and_send(std::move(event), token);
    }
}

} // namespace

// The strong holder of a running watch; the last one aborts its task at once.
class SharedWatchHandle {
public:
    SharedWatchHandle(std::shared_ptr<SharedWatch> watch, runtime::Task task)
        : watch_(std::move(watch)), task_(std::move(task)) {}
    // The registry holds only weak pointers, and run_shared_watch holds the SharedWatch rather
    // than the handle, so the last subscription's drop reaches this destructor and aborts the
    // task.
    ~SharedWatchHandle() { task_.abort(); }

    const std::shared_ptr<SharedWatch>& watch() const { return watch_; }

private:
    std::shared_ptr<SharedWatch> watch_;
    runtime::Task task_;
};

// ---- subscriptions ----

struct SharedWatchSubscription::Impl {
    struct Shared {
        std::shared_ptr<SharedWatchHandle> handle;
        // Set only when a namespace-filtered join reuses a cluster-wide watch; join passes its
        // sorted, unique namespaces, as binary_search needs.
        std::optional<std::vector<std::string>> filter; // sorted
        std::deque<SharedWatchEvent> queue;
        runtime::BroadcastReceiver<EventRef> receiver;
    };
    struct Private {
        MergedWatchStream merged;
    };
    std::variant<Shared, Private> source;

    bool passes(const Shared& shared, const SharedWatchEvent& event) const {
        // Events without an object (Init, InitDone, Error) always pass, so a filtered subscriber
        // still sees stream 0's list boundaries and errors.
        if (!shared.filter || !event.object)
            return true;
        const auto& ns = event.object->namespace_();
        // An object with no namespace never matches a filter.
        return !ns.empty() && std::binary_search(shared.filter->begin(), shared.filter->end(), ns);
    }

    // The first queued event this subscription passes, dropping those it does not.
    std::optional<SharedWatchEvent> take_queued(Shared& shared) const {
        while (!shared.queue.empty()) {
            SharedWatchEvent event = std::move(shared.queue.front());
            shared.queue.pop_front();
            if (passes(shared, event))
                return event;
        }
        return std::nullopt;
    }

    // Queues a broadcast event; after a lag, the state is replayed from a new receiver.
    // Closed cannot happen: the handle keeps the sender alive.
    static void take_item(Shared& shared, runtime::BroadcastItem<EventRef> item) {
        if (auto* event = std::get_if<EventRef>(&item)) {
            // The event is copied out of the shared broadcast value; its object stays shared.
            shared.queue.push_back(**event);
        } else if (std::holds_alternative<runtime::Lagged>(item)) {
            // After a lag the queue is replaced wholesale, dropping events not yet taken, because
            // the new replay already holds the current state.
            auto [replay, receiver] = shared.handle->watch()->subscribe();
            shared.queue = std::move(replay);
            shared.receiver = std::move(receiver);
        }
    }
};

SharedWatchSubscription::SharedWatchSubscription(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}
SharedWatchSubscription::SharedWatchSubscription(SharedWatchSubscription&&) noexcept = default;
SharedWatchSubscription&
SharedWatchSubscription::operator=(SharedWatchSubscription&&) noexcept = default;
SharedWatchSubscription::~SharedWatchSubscription() = default;

bool SharedWatchSubscription::is_private() const {
    return std::holds_alternative<Impl::Private>(impl_->source);
}

asio::awaitable<SharedWatchEvent> SharedWatchSubscription::next() {
    // A private stream never buffers events for try_next, and its events keep Secret values
    // because event_of is called with true.
    if (auto* own = std::get_if<Impl::Private>(&impl_->source)) {
        for (;;) {
            auto item = co_await own->merged.next();
            if (item)
                co_return event_of(std::move(*item), true);
            // Every stream ended (they do not by themselves): nothing will come any more.
            asio::steady_timer never(co_await asio::this_coro::executor,
                                     asio::steady_timer::time_point::max());
            co_await never.async_wait(asio::use_awaitable);
        }
    }
    auto& shared = std::get<Impl::Shared>(impl_->source);
    // Queued events, replayed or received, are drained before waiting on the receiver again.
    for (;;) {
        if (auto event = impl_->take_queued(shared))
            co_return std::move(*event);
        impl_->take_item(shared, co_await shared.receiver.recv());
    }
}

std::optional<SharedWatchEvent> SharedWatchSubscription::try_next() {
    auto* shared = std::get_if<Impl::Shared>(&impl_->source);
    // A private subscription never has a buffered event.
    if (!shared)
        return std::nullopt;
    for (;;) {
        if (auto event = impl_->take_queued(*shared))
            return event;
        auto item = shared->receiver.try_recv();
        // Nothing buffered, or a closed channel, ends the attempt; a Lagged item falls through to
        // take_item, and the replay it queues is returned by the next turn of the loop.
        if (!item || std::holds_alternative<runtime::Closed>(*item))
            return std::nullopt;
        impl_->take_item(*shared, std::move(*item));
    }
}

// ---- joining ----

class SharedWatchJoin {
public:
    static SharedWatchSubscription open(const std::shared_ptr<SharedWatchHandle>& handle,
                                        std::optional<std::vector<std::string>> filter) {
        // The snapshot and receiver are taken before the subscription exists, so its first events
        // are the replay.
        auto [replay, receiver] = handle->watch()->subscribe();
        auto impl = std::make_unique<SharedWatchSubscription::Impl>(SharedWatchSubscription::Impl{
            SharedWatchSubscription::Impl::Shared{handle, std::move(filter), std::move(replay),
                                                  std::move(receiver)}});
        return SharedWatchSubscription(std::move(impl));
    }

    static SharedWatchSubscription open_private(asio::any_io_executor executor,
                                                const KubeClient& client,
                                                const WatchTarget& target,
                                                const std::vector<std::string>& namespaces,
                                                const SharedWatchSettings& settings) {
        auto impl = std::make_unique<SharedWatchSubscription::Impl>(
            SharedWatchSubscription::Impl{SharedWatchSubscription::Impl::Private{
                MergedWatchStream(std::move(executor), client, target, namespaces, settings)}});
        return SharedWatchSubscription(std::move(impl));
    }

    static SharedWatchSubscription join(SharedWatchRegistry& registry,
                                        asio::any_io_executor executor,
                                        std::string_view cluster_id, const KubeClient& client,
                                        const WatchTarget& target,
                                        const std::vector<std::string>& namespaces) {
        const auto& settings = registry.settings_;
        // Secrets are never registered or shared: each joiner gets its own watch.
        if (is_secrets_target(target))
            return open_private(std::move(executor), client, target, namespaces, settings);

        // A cluster-scoped kind ignores the requested namespaces, so all its joins share the
        // cluster-wide key.
        SharedWatchKey key{std::string(cluster_id), target.group, target.version, target.plural,
                           {}};
        if (target.namespaced) {
            key.namespaces = namespaces;
            // Sorting and deduplicating make equal sets share one key; for example, b, a, b
            // becomes a, b, giving stream 0 to a and stream 1 to b.
            std::sort(key.namespaces.begin(), key.namespaces.end());
            key.namespaces.erase(std::unique(key.namespaces.begin(), key.namespaces.end()),
                                 key.namespaces.end());
        }

        // The whole lookup and start happen under the registry lock, so two concurrent joins of
        // one key cannot both start a watch.
        std::lock_guard lock(registry.mutex_);
        std::erase_if(registry.entries_, [](const auto& entry) { return entry.second.expired(); });
        // A namespace-filtered join first reuses a complete, error-free cluster-wide watch and
        // filters its objects; its events then carry stream 0, not an index into the requested
        // namespaces.
        if (!key.namespaces.empty()) {
            SharedWatchKey wide = key;
            wide.namespaces.clear();
            if (auto it = registry.entries_.find(wide); it != registry.entries_.end())
                if (auto handle = it->second.lock(); handle && handle->watch()->serves_subsets())
                    return open(handle, key.namespaces);
        }
        if (auto it = registry.entries_.find(key); it != registry.entries_.end())
            if (auto handle = it->second.lock())
                return open(handle, std::nullopt);

        // Must match the scope count MergedWatchStream makes: one cluster-wide scope when there
        // are no namespaces.
        std::size_t expected = key.namespaces.empty() ? 1 : key.namespaces.size();
        auto watch = std::make_shared<SharedWatch>(expected, settings.broadcast_capacity);
        MergedWatchStream merged(executor, client, target, key.namespaces, settings);
        runtime::Task task = runtime::Task::spawn(
            executor, [merged = std::move(merged), watch](runtime::AbortToken token) mutable {
                return run_shared_watch(std::move(merged), watch, std::move(token));
            });
        auto handle = std::make_shared<SharedWatchHandle>(watch, std::move(task));
        // Stored weakly: the registry alone does not keep the watch running.
        registry.entries_.insert_or_assign(key, handle);
        return open(handle, std::nullopt);
    }
};

SharedWatchSubscription join_shared_watch(const SharedWatchRegistryRef& registry,
                                          asio::any_io_executor executor,
                                          std::string_view cluster_id, const KubeClient& client,
                                          const WatchTarget& target,
                                          const std::vector<std::string>& namespaces) {
    return SharedWatchJoin::join(*registry, std::move(executor), cluster_id, client, target,
                                 namespaces);
}

} // namespace velor::kube
