/*
 * Runs one cluster's diagnostics as a single coroutine loop fed by a bounded queue. Child tasks
 * push watch items, TLS secret events, ticks and volume-usage samples as Message variants. The
 * loop folds each one into the EngineView held in Loop. Stream, TLS and usage messages only mark
 * the view dirty; the rebuild tick turns a dirty view into a new state and publishes it, and the
 * usage tick starts a usage read unless one is still running. Children aborts every child task
 * when the engine ends, and each feeder returns as soon as a send on the queue reports failure.
 */
#include "diagnostics/engine.hpp"

#include <variant>

#include <boost/asio/this_coro.hpp>

#include "diagnostics/helpers.hpp"
#include "diagnostics/pvc_usage.hpp"
#include "diagnostics/rebuild.hpp"
#include "diagnostics/tls.hpp"
#include "kube/errors.hpp"
#include "kube/resilient.hpp"
#include "kube/target.hpp"
#include "kube/typed_cache.hpp"
#include "runtime/queue.hpp"
#include "runtime/task.hpp"

namespace velor::diagnostics {

namespace {

namespace asio = boost::asio;
using kube::WatchedObject;

constexpr auto rebuild_period = std::chrono::seconds(1);
constexpr auto usage_period = std::chrono::seconds(60);
// Caps how many messages can wait in the queue between the feeders and the loop.
constexpr std::size_t queue_capacity = 1024;

// What the engine's loop waits for: an item of one of its sixteen streams, a tick, or a list
// of volume usage.
struct StreamMessage {
    std::size_t stream = 0;
    Result<bool> item = false; // the initial list has just completed, or the stream's error
};
struct TlsMessage {
    kube::WatchEventKind kind = kube::WatchEventKind::Apply;
    std::string uid;
    std::optional<TlsSummary> summary;
};
struct TlsError {
    AppError error;
};
struct Tick {
    bool rebuild = true; // else the volume-usage tick
};
struct UsageMessage {
    std::vector<PvcUsage> usage;
};
using Message = std::variant<StreamMessage, TlsMessage, TlsError, Tick, UsageMessage>;
using Sender = runtime::QueueSender<Message>;

// Child tasks end with the engine.
class Children {
public:
    // Children is destroyed when run_diagnostics_engine returns, so every watch feeder and ticker
    // stops with the engine.
    ~Children() {
        for (auto& task : tasks_)
            task.abort();
    }
    void add(runtime::Task task) { tasks_.push_back(std::move(task)); }

private:
    std::vector<runtime::Task> tasks_;
};

// Used for both TypedCache and StoreWatch, which share next(); the item's slot becomes the stream
// index the loop uses.
template <class Cache> asio::awaitable<void> feed_cache(Cache cache, Sender tx) {
    for (;;) {
        kube::CacheItem item = co_await cache.next();
        // Named, not a temporary: GCC 12 mishandles temporaries in co_await expressions.
        Message message = StreamMessage{item.slot, std::move(item.list_completed)};
        if (!co_await tx.send(std::move(message)))
            co_return;
    }
}

asio::awaitable<void> feed_tls(kube::ResilientWatch watch, Sender tx) {
    for (;;) {
        kube::ResilientItem item = co_await watch.next();
        Message message;
        // A cluster failure becomes a TlsError with the classified error, and the loop keeps
        // reading the watch afterwards.
        if (auto* failure = std::get_if<kube::ClusterFailure>(&item)) {
            message = TlsError{kube::classify_cluster_error(*failure)};
        } else {
            auto& event = std::get<kube::WatcherEvent>(item);
            TlsMessage tls{event.kind, {}, std::nullopt};
            // An event without an object keeps an empty uid and no summary. An Apply then changes
            // nothing, and a Delete erases the empty key.
            if (!event.object.is_null()) {
                common::CompactJson secret(event.object);
                tls.uid = text_or_empty(secret.root(), {"metadata", "uid"});
                tls.summary = summarize_tls_secret(secret.root());
            }
            message = std::move(tls);
        }
        if (!co_await tx.send(std::move(message)))
            co_return;
    }
}

asio::awaitable<void> tick(runtime::Clock& clock, runtime::Duration period, bool rebuild,
                           Sender tx) {
    runtime::Interval interval(clock, period);
    for (;;) {
        co_await interval.tick();
        Message message = Tick{rebuild};
        if (!co_await tx.send(std::move(message)))
            co_return;
    }
}

asio::awaitable<void> sample_usage(kube::KubeClient client, std::vector<std::string> nodes,
                                   runtime::Duration limit, Sender tx) {
    // Sends a single message and ends, which leaves usage_task finished so that the next usage
    // tick can start another read.
    auto usage = co_await read_pvc_usage(std::move(client), std::move(nodes), limit);
    Message message = UsageMessage{std::move(usage)};
    co_await tx.send(std::move(message));
}

// Each watch gets its own callable that asks watch_backoff for the delay after a given attempt.
kube::WatchBackoff backoff() {
    return [](std::uint32_t attempt) -> runtime::Duration { return kube::watch_backoff(attempt); };
}

// The engine's own watch of one kind with a cache.
kube::StoreWatch<WatchedObject> own_watch(const EngineInputs& in, kube::WatchResource resource,
                                          std::optional<std::string> field_selector,
                                          std::size_t stream, bool secret) {
    kube::WatchConfig config;
    config.field_selector = std::move(field_selector);
    // The label is copied before the call because the resource is moved into the same call, and
    // argument evaluation order is unspecified.
    std::string label = resource.plural;
    kube::ResilientWatch watch(in.client, std::move(resource), std::move(config), std::move(label),
                               backoff(), *in.clock);
    return kube::StoreWatch<WatchedObject>(
        std::move(watch), kube::StoreWriter<WatchedObject>(), static_cast<std::uint32_t>(stream),
        [secret](nlohmann::json object) {
            return std::make_shared<const WatchedObject>(std::move(object), secret);
        });
}

kube::WatchResource resource(const char* group, const char* kind, const char* plural,
                             bool metadata_only = false) {
    kube::WatchResource r;
    r.group = group;
    r.version = "v1";
    r.kind = kind;
    r.plural = plural;
    r.metadata_only = metadata_only;
    return r;
}

// Opens streams 0 to 15 and starts their feeders; fills the view's cache readers.
asio::awaitable<void> open_streams(const EngineInputs& in, EngineView& view, Children& children,
                                   const Sender& tx) {
    auto executor = co_await asio::this_coro::executor;
    // view.caches is indexed by stream number (start_usage_read reads caches[node_stream]), so the
    // pushes below must follow the stream order.
    view.caches.clear();
    const auto& kinds = kube::typed_cache_kinds();
    // Finds the typed-cache kind whose slot equals the stream and joins the shared watch
    // registered for this cluster and kind, instead of opening a watch of its own.
    auto shared = [&](std::size_t stream) {
        for (const auto& kind : kinds)
            if (kind.slot == stream) {
                auto subscription =
                    kube::join_shared_watch(in.shared_watches, executor, in.cluster_id, in.client,
                                            kube::typed_cache_target(kind), {});
                kube::TypedCache<WatchedObject> cache(std::move(subscription),
                                                      kube::StoreWriter<WatchedObject>(), kind.slot,
                                                      kube::kind_checked_parser(kind));
                view.caches.push_back(cache.reader());
                children.add(
                    runtime::Task::spawn(executor, [cache = std::move(cache), tx]() mutable {
                        return feed_cache(std::move(cache), tx);
                    }));
            }
    };
    auto own = [&](kube::StoreWatch<WatchedObject> watch) {
        view.caches.push_back(watch.reader());
        children.add(runtime::Task::spawn(executor, [watch = std::move(watch), tx]() mutable {
            return feed_cache(std::move(watch), tx);
        }));
    };
    shared(pod_stream);
    shared(node_stream);
    // Only Warning events are watched.
    own(own_watch(in, resource("", "Event", "events"), "type=Warning", event_stream, false));
    for (std::size_t s = job_stream; s <= pdb_stream; ++s)
        shared(s);
    // ConfigMaps, Secrets and ServiceAccounts are watched metadata-only.
    own(own_watch(in, resource("", "ConfigMap", "configmaps", true), std::nullopt, configmap_stream,
                  false));
    own(own_watch(in, resource("", "Secret", "secrets", true), std::nullopt, secret_stream, true));
    own(own_watch(in, resource("", "ServiceAccount", "serviceaccounts", true), std::nullopt,
                  serviceaccount_stream, false));
    // A second Secret watch, with full objects and limited to type kubernetes.io/tls. Its events
    // go to feed_tls and are summarised there rather than cached.
    kube::WatchConfig tls_config;
    tls_config.field_selector = "type=kubernetes.io/tls";
    kube::ResilientWatch tls(in.client, resource("", "Secret", "secrets"), std::move(tls_config),
                             "tls secrets", backoff(), *in.clock);
    children.add(runtime::Task::spawn(
        executor, [tls = std::move(tls), tx]() mutable { return feed_tls(std::move(tls), tx); }));
}

// The engine's mutable state between messages.
struct Loop {
    EngineInputs& in;
    runtime::AbortToken token;
    EngineView view;
    Rebuilder rebuilder;
    // Set between Init and InitDone. It collects the relisted summaries, which then replace
    // tls_secrets wholesale, so secrets missing from the relist disappear.
    std::optional<std::map<std::string, TlsSummary>> tls_relist;
    std::uint64_t seen_generation = 0;
    bool dirty = true;
    runtime::Task usage_task;

    // Any successful item clears the stream's error, but only a completed initial list marks the
    // stream ready. Every stream numbered configmap_stream or higher also bumps refs_version.
    void on(StreamMessage& m) {
        if (m.item.ok()) {
            if (*m.item)
                view.stream_ready[m.stream] = true;
            view.stream_errors[m.stream].reset();
        } else {
            view.stream_errors[m.stream] = std::move(m.item).error();
        }
        if (m.stream >= configmap_stream)
            ++view.refs_version;
        dirty = true;
    }

    // A Secret without a readable certificate leaves no entry behind, whether it was deleted
    // or changed into something unreadable.
    void on(TlsMessage& m) {
        using K = kube::WatchEventKind;
        // An Apply without a summary erases the uid, and a Delete uses the summary's uid when
        // there is one. An InitApply that arrives with no relist in progress is dropped.
        switch (m.kind) {
        case K::Apply:
            if (m.summary)
                view.tls_secrets.insert_or_assign(m.summary->uid, *m.summary);
            else if (!m.uid.empty())
                view.tls_secrets.erase(m.uid);
            break;
        case K::Delete:
            view.tls_secrets.erase(m.summary ? m.summary->uid : m.uid);
            break;
        case K::Init:
            tls_relist.emplace();
            break;
        case K::InitApply:
            if (tls_relist && m.summary)
                tls_relist->insert_or_assign(m.summary->uid, *m.summary);
            break;
        case K::InitDone:
            view.tls_ready = true;
            if (tls_relist) {
                view.tls_secrets = std::move(*tls_relist);
                tls_relist.reset();
            }
            break;
        case K::Error:
            break;
        }
        // Any TLS event, including the Error kind, clears the stored TLS error.
        view.stream_errors[tls_stream].reset();
        dirty = true;
    }

    void on(TlsError& m) {
        view.stream_errors[tls_stream] = std::move(m.error);
        dirty = true;
    }

    void on(UsageMessage& m) {
        view.pvc_usage = std::move(m.usage);
        dirty = true;
    }

    // Only one read runs at a time: a usage tick that arrives while the previous read is still
    // running is skipped. Node names come from the node cache, with empty names left out, and the
    // per-node limit comes from the inputs.
    void start_usage_read(asio::any_io_executor executor, const Sender& tx) {
        if (!usage_task.is_finished())
            return;
        std::vector<std::string> nodes;
        for (const auto& node : view.caches[node_stream].list())
            if (!node->name().empty())
                nodes.emplace_back(node->name());
        usage_task = runtime::Task::spawn(
            executor, [client = in.client, nodes, limit = in.usage_request_limit, tx]() mutable {
                return sample_usage(std::move(client), std::move(nodes), limit, std::move(tx));
            });
    }

    // False when nobody listens any more, or the engine has been aborted (replaced).
    bool rebuild_if_dirty() {
        // A change of the health settings' generation re-reads prefs and acceptances and forces a
        // rebuild, even when no stream changed.
        if (in.health && in.health->generation() != seen_generation) {
            seen_generation = in.health->generation();
            view.prefs = health::read_health_prefs(*in.health);
            view.acceptances = health::read_acceptances(*in.health, in.cluster_id);
            dirty = true;
        }
        if (!dirty)
            return true;
        // The flag is cleared before rebuilding, so a rebuild that gives no state is not retried
        // until something changes again.
        dirty = false;
        auto state = rebuilder.rebuild(view, common::UtcTime::from(in.clock->wall_now()));
        if (!state)
            return true;
        // Returning false here ends the engine once the state channel has no receivers left.
        if (in.sender.receiver_count() == 0)
            return false;
        // The send happens only through the token, so an aborted engine publishes nothing once its
        // abort has returned.
        return token.send_unless_aborted([&] { in.sender.send(std::move(*state)); });
    }
};

} // namespace

asio::awaitable<void> run_diagnostics_engine(EngineInputs in, runtime::AbortToken token) {
    auto executor = co_await asio::this_coro::executor;
    auto queue = runtime::bounded_queue<Message>(queue_capacity);
    auto& tx = queue.first;
    auto& rx = queue.second;
    // Declared after the queue, so it is destroyed first and its tasks are aborted before the
    // queue goes away.
    Children children;
    // Loop keeps a reference to `in`, which lives in this coroutine's frame for the whole run.
    Loop loop{in, token, EngineView{}, Rebuilder(in.cluster_id, in.health, token)};
    loop.view.with_health = in.health != nullptr;
    // Streams open before the tickers start, so the caches already exist when a tick reads them.
    co_await open_streams(in, loop.view, children, tx);
    children.add(runtime::Task::spawn(
        executor, [clock = in.clock, tx]() { return tick(*clock, rebuild_period, true, tx); }));
    children.add(runtime::Task::spawn(
        executor, [clock = in.clock, tx]() { return tick(*clock, usage_period, false, tx); }));
    for (;;) {
        auto message = co_await rx.recv();
        if (!message)
            co_return;
        // Ticks are handled here because they need the executor and the sender; the visit below
        // skips them.
        if (auto* t = std::get_if<Tick>(&*message)) {
            if (!t->rebuild)
                loop.start_usage_read(executor, tx);
            else if (!loop.rebuild_if_dirty())
                co_return;
            continue;
        }
        std::visit(
            [&](auto& m) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(m)>, Tick>)
                    loop.on(m);
            },
            *message);
    }
}

} // namespace velor::diagnostics
