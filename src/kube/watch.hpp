// The list-then-watch watcher of one resource: a paged list (parsed object by object as the
// body streams in), then a watch from the list's resourceVersion with bookmarks. A watch that
// ends is started again from the last version seen; an expired version (410) lists again.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/compact_json.hpp"
#include "kube/client.hpp"
#include "kube/errors.hpp"
#include "runtime/clock.hpp"

namespace velor::kube {

// The time-out every watch asks the server for: the server then ends a quiet watch normally,
// before the watch pool's 300 s read time-out.
inline constexpr std::chrono::seconds watch_timeout{290};

// What a watch reports, per stream. `Error` only occurs in shared-watch events.
enum class WatchEventKind { Apply, Delete, Init, InitApply, InitDone, Error };

std::string_view watch_event_kind_name(WatchEventKind kind);

// The resource one watcher lists and watches.
struct WatchResource {
    std::string group; // "" for the core group
    std::string version;
    std::string kind;
    std::string plural;
    std::optional<std::string> namespace_; // absent: every namespace (or cluster-scoped)
    bool metadata_only = false;            // lists and watches of partial object metadata

    // The collection path, e.g. "/api/v1/namespaces/a/pods".
    std::string collection_path() const;
};

struct WatchConfig {
    std::optional<std::string> label_selector;
    std::optional<std::string> field_selector;
    std::uint32_t page_size = 500;
    bool bookmarks = true;
    // Set: objects are read straight into compact documents with these options (a list item
    // also gets the type header it lacks), never into a tree; events carry them in `compact`.
    std::optional<common::CompactParseOptions> compact;
};

// One event of a watcher; `object` is null for Init and InitDone, and for every event of a
// watcher of compact objects, whose object is `compact` instead.
struct WatcherEvent {
    WatchEventKind kind = WatchEventKind::Apply;
    nlohmann::json object;
    std::optional<common::CompactJson> compact;
};

enum class WatcherFailureKind {
    initial_list_failed,
    watch_start_failed,
    watch_error_status, // an ERROR line inside the watch; the status code tells which
    watch_stream_failed,
    no_resource_version,
};

struct WatcherFailure {
    WatcherFailureKind kind = WatcherFailureKind::watch_stream_failed;
    ClusterFailure failure;

    // Broken watches are resumed on the same watcher; anything else needs a fresh list.
    bool is_broken_watch() const {
        return kind == WatcherFailureKind::watch_stream_failed ||
               (kind == WatcherFailureKind::watch_error_status && failure.status_code() == 410);
    }
};

using WatcherItem = std::variant<WatcherEvent, WatcherFailure>;

class Watcher {
public:
    // `clock` tells a watch the server ended after its time-out from one that ended early.
    Watcher(KubeClient client, WatchResource resource, WatchConfig config,
            runtime::Clock& clock = runtime::system_clock());
    Watcher(Watcher&&) noexcept;
    Watcher& operator=(Watcher&&) noexcept;
    ~Watcher();

    // The next event or failure. After a failure the watcher goes on from where it stands:
    // a broken watch re-watches from the last version seen, a 410 or a failed list lists
    // again. Never ends by itself.
    boost::asio::awaitable<WatcherItem> next();

    // The last resourceVersion seen (list, event or bookmark); empty before the first list.
    const std::string& resource_version() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace velor::kube
