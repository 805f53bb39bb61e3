// Shared watches: one live, complete copy of the objects of one kind on one cluster (all
// namespaces or a set of them), handed to any number of subscribers. A late subscriber first
// gets the current state replayed (Init, InitApply..., InitDone per stream), then the live
// changes. Objects are stored once, immutable, shared by every subscriber, with their
// sanitised compact text made once beside them. Secrets are never shared: every subscriber
// of core "secrets" gets a watch of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/compact_json.hpp"
#include "error.hpp"
#include "kube/client.hpp"
#include "kube/resilient.hpp"
#include "kube/watch.hpp"
#include "runtime/clock.hpp"
#include "runtime/random.hpp"

namespace velor::kube {

struct WatchTarget; // kube/target.hpp

// One object of a watch, as it may leave the backend (managed fields and the last-applied
// annotation removed; objects of a private Secret watch keep everything). Held in compact
// form, whose text is the sanitised text; never changed once made.
class WatchedObject {
public:
    // `secret`: the object belongs to a Secret watch (its text is blanked accordingly).
    WatchedObject(nlohmann::json object, bool secret);
    // An object of a watch that is not a Secret watch, read straight into its compact form
    // with stripped_parse_options().
    explicit WatchedObject(common::CompactJson object);
    // Views into its own text are handed out, so it stays where it was made.
    WatchedObject(const WatchedObject&) = delete;
    WatchedObject& operator=(const WatchedObject&) = delete;

    // The object's values, read in place.
    common::JsonView view() const { return compact_.root(); }
    // Views into the object's own text: valid while the object lives.
    std::string_view uid() const { return part(uid_); }              // "" when it has none
    std::string_view namespace_() const { return part(namespace__); } // "" when it has none
    std::string_view name() const { return part(name_); }
    bool is_secret() const { return secret_text_ != nullptr; }

    // The object as it may leave the backend: sanitised, compact JSON text, a view valid while
    // the object lives. None for an object that sanitising drops (one without a uid).
    std::optional<std::string_view> sanitized_text() const;

private:
    // A Secret watch's object keeps its values, so its sanitised text is made apart, once.
    struct SecretText {
        std::once_flag once;
        std::optional<std::string> text;
    };

    // A string of the document by its place after the start of the text (4 bytes each, where
    // a view takes 8: there are many objects).
    struct Part {
        std::uint32_t at = 0;
        std::uint32_t size = 0;
    };

    void read_identity();
    Part part_of(std::string_view value) const;
    std::string_view part(Part p) const { return {compact_.text().data() + p.at, p.size}; }

    common::CompactJson compact_;
    Part uid_;
    Part namespace__;
    Part name_;
    bool has_uid_ = false;
    std::unique_ptr<SecretText> secret_text_; // only for a Secret watch's object
};

using ObjectRef = std::shared_ptr<const WatchedObject>;

// What every subscriber receives.
struct SharedWatchEvent {
    std::size_t stream = 0; // index of the namespace in the watch's sorted list; 0 cluster-wide
    WatchEventKind kind = WatchEventKind::Apply;
    ObjectRef object;              // Apply, Delete and InitApply
    std::optional<AppError> error; // Error
};

struct SharedWatchKey {
    std::string cluster;
    std::string group;
    std::string version;
    std::string plural;
    std::vector<std::string> namespaces; // sorted, unique; empty: cluster-wide
    bool operator==(const SharedWatchKey&) const = default;
};

struct SharedWatchKeyHash {
    std::size_t operator()(const SharedWatchKey& key) const;
};

class SharedWatch;
class SharedWatchHandle;

// How the watches of a registry wait and draw their jitter; tests pass a ManualClock and a
// seeded source (and may shrink the broadcast to reach lag with few events).
struct SharedWatchSettings {
    runtime::Clock* clock = &runtime::system_clock();
    runtime::RandomSource* random = &runtime::os_random();
    std::size_t broadcast_capacity = 4096;
};

// Key -> weak handle of the running watch. Dead entries go at the next join or when the
// cluster is forgotten. Held by the cluster runtime and shared with the diagnostics engines.
class SharedWatchRegistry {
public:
    explicit SharedWatchRegistry(SharedWatchSettings settings = {}) : settings_(settings) {}
    SharedWatchRegistry(const SharedWatchRegistry&) = delete;
    SharedWatchRegistry& operator=(const SharedWatchRegistry&) = delete;

    // Drops every entry of the cluster; running watches go on for their subscribers.
    void forget_cluster(std::string_view cluster_id);
    // Entries whose watch still runs.
    std::size_t running_count() const;
    const SharedWatchSettings& settings() const { return settings_; }

private:
    friend class SharedWatchJoin;
    SharedWatchSettings settings_;
    mutable std::mutex mutex_;
    std::unordered_map<SharedWatchKey, std::weak_ptr<SharedWatchHandle>, SharedWatchKeyHash>
        entries_;
};

using SharedWatchRegistryRef = std::shared_ptr<SharedWatchRegistry>;

// The subscriber's endless stream of events. Dropping it ends this share of the watch; the
// last one stops the watch and closes its server streams at once.
class SharedWatchSubscription {
public:
    struct Impl;
    explicit SharedWatchSubscription(std::unique_ptr<Impl> impl);
    SharedWatchSubscription(SharedWatchSubscription&&) noexcept;
    SharedWatchSubscription& operator=(SharedWatchSubscription&&) noexcept;
    ~SharedWatchSubscription();

    // The next event: first the replayed state, then live changes. After a lag the state is
    // replayed again (Init ... InitDone per stream) and live changes follow. Never ends.
    boost::asio::awaitable<SharedWatchEvent> next();
    // The next event when one is already buffered (the replayed state, or changes broadcast
    // meanwhile), without waiting; none otherwise, and always none for a watch of its own.
    std::optional<SharedWatchEvent> try_next();

    // True for a watch of its own (Secrets, or a fall-back), false for a shared one.
    bool is_private() const;

private:
    std::unique_ptr<Impl> impl_;
};

// The only entry point: joins (or starts) the shared watch of (cluster, kind, namespaces).
// `client` is the caller's watch-pool client; `target` is resolved (its `namespaced` flag is
// trusted). Joining cannot fail and does not wait: failures arrive as Error events. A watch
// started here runs its task on `executor` (the caller's: co_await this_coro::executor).
SharedWatchSubscription join_shared_watch(const SharedWatchRegistryRef& registry,
                                          boost::asio::any_io_executor executor,
                                          std::string_view cluster_id, const KubeClient& client,
                                          const WatchTarget& target,
                                          const std::vector<std::string>& namespaces);

} // namespace velor::kube
