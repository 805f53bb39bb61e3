// The list-then-watch watcher of one resource: a paged list (parsed object by object as the
// body streams in), then a watch from the list's resourceVersion with bookmarks. A watch that
// ends is started again from the last version seen; an expired version (410) lists again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kube/client.hpp"
#include "kube/errors.hpp"

namespace velor::kube {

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
};

// One event of a watcher; `object` is null for Init and InitDone.
struct WatcherEvent {
    WatchEventKind kind = WatchEventKind::Apply;
    nlohmann::json object;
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
    Watcher(KubeClient client, WatchResource resource, WatchConfig config);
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

// Splits the text of a list answer into its items as the chunks arrive, so that a long list
// is never held whole: feed chunks, take the complete items out.
class ListBodySplitter {
public:
    // Adds a chunk; false once the text cannot be a list (the reason in error()).
    bool feed(std::string_view chunk);
    // Items completed so far, in order; taken out by the call.
    std::vector<nlohmann::json> take_items();
    // The members other than "items" (kind, apiVersion, metadata) once the body is complete.
    bool finish();
    const nlohmann::json& envelope() const { return envelope_; }
    const std::string& error() const { return error_; }

private:
    static constexpr std::size_t npos = std::string::npos;
    bool fail(std::string reason);

    std::string buffer_;  // text not yet consumed: at most the item in progress
    std::size_t pos_ = 0; // scan position in buffer_
    int depth_ = 0;       // nesting of objects and arrays outside strings
    bool in_string_ = false;
    bool escape_ = false;
    bool expect_key_ = false; // at the top level, the next string is a member name
    bool capturing_key_ = false;
    std::string key_;       // the last top-level member name
    bool in_items_ = false; // inside the top-level "items" array
    std::size_t item_start_ = npos;
    bool complete_ = false;
    bool failed_ = false;
    std::string top_text_; // the answer with an empty items array, for the envelope
    std::vector<nlohmann::json> items_;
    nlohmann::json envelope_;
    std::string error_;
};

} // namespace velor::kube
