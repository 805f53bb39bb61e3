/*
 * Lists a collection page by page, then keeps it current through a watch, as a state machine that
 * Watcher::next advances one item per call. Listing emits Init, one InitApply per item and
 * InitDone; watching emits Apply and Delete. Every failure comes back as an item: a stream error
 * or bad line falls back to reopening the watch from the last resourceVersion, while a list
 * failure or a 410 status relists from scratch. While a page is parsed, the next page is already
 * requested by a background task. Items are either full JSON or compact objects, chosen by the
 * config's compact options.
 */
#include "kube/watch.hpp"

#include <deque>
#include <utility>

#include "common/json_read.hpp"
#include "kube/list_body.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"

namespace velor::kube {

namespace asio = boost::asio;

namespace {

// Sent only for metadata-only watches; list pages use metadata_list_type instead.
constexpr const char* metadata_watch_accept =
    "application/json;as=PartialObjectMetadata;g=meta.k8s.io;v=v1";

// Malformed server output is reported as a connection-kind network failure, so callers handle it
// the same way as a broken connection.
ClusterFailure protocol_failure(std::string text) {
    return ClusterFailure::from_net(net::NetError(net::FailureKind::connection, std::move(text)));
}

// Returns "" when there is no usable metadata; callers treat "" as "keep the version already
// known".
std::string object_resource_version(const nlohmann::json& object) {
    auto metadata = object.find("metadata");
    if (metadata == object.end() || !metadata->is_object())
        return {};
    return common::string_member(*metadata, "resourceVersion");
}

// The kind of event a watch line's type names; none for a bookmark or a type this program
// does not know.
std::optional<WatchEventKind> event_kind(std::string_view type) {
    // ADDED and MODIFIED both become Apply. BOOKMARK and any unknown type give nullopt, which the
    // line readers turn into no item.
    if (type == "ADDED" || type == "MODIFIED")
        return WatchEventKind::Apply;
    if (type == "DELETED")
        return WatchEventKind::Delete;
    return std::nullopt;
}

ApiStatus status_of(const nlohmann::json& object) {
    ApiStatus status;
    // The code is kept only when it is an integer; otherwise it stays at ApiStatus's default.
    if (auto code = object.is_object() ? object.find("code") : object.end();
        code != object.end() && code->is_number_integer())
        status.code = code->get<int>();
    status.reason = common::string_member(object, "reason");
    status.message = common::string_member(object, "message");
    return status;
}

} // namespace

std::string_view watch_event_kind_name(WatchEventKind kind) {
    switch (kind) {
    case WatchEventKind::Apply: return "Apply";
    case WatchEventKind::Delete: return "Delete";
    case WatchEventKind::Init: return "Init";
    case WatchEventKind::InitApply: return "InitApply";
    case WatchEventKind::InitDone: return "InitDone";
    case WatchEventKind::Error: return "Error";
    }
    // Reached only for a value outside the enumerators.
    return "Error";
}

std::string WatchResource::collection_path() const {
    // A missing namespace is passed as an empty string.
    return resource_path(group, version, plural, namespace_.value_or(std::string()));
}

// ---- Watcher ----

namespace {

// The next list page, asked for as soon as the page being read has given its continue token
// (the list metadata comes before the items), so that the server prepares it while this one
// is parsed. Dropping it ends the request.
class PrefetchedPage {
public:
    PrefetchedPage(asio::any_io_executor executor, KubeClient client, KubeRequest request) {
        // The request runs in its own task and hands its single answer over a oneshot channel, so
        // it can run ahead of the reader.
        auto [sender, receiver] = runtime::oneshot<KubeResult<KubeStream>>();
        reply_.emplace(std::move(receiver));
        task_ = runtime::Task::spawn(
            std::move(executor),
            [client = std::move(client), request = std::move(request),
             sender = std::move(sender)]() mutable -> asio::awaitable<void> {
                auto page = co_await client.request_stream(std::move(request));
                sender.send(std::move(page));
            });
    }
    PrefetchedPage(const PrefetchedPage&) = delete;
    PrefetchedPage& operator=(const PrefetchedPage&) = delete;
    // Aborting drops the sender unsent, and take() then yields none.
    ~PrefetchedPage() { task_.abort(); }

    // The page's answer; none when its request ended without one.
    asio::awaitable<std::optional<KubeResult<KubeStream>>> take() { co_return co_await reply_->recv(); }

private:
    std::optional<runtime::OneshotReceiver<KubeResult<KubeStream>>> reply_;
    runtime::Task task_;
};

} // namespace

struct Watcher::State {
    enum class Phase { empty, listing, listed, watching };

    State(KubeClient c, WatchResource r, WatchConfig w, runtime::Clock& k)
        : client(std::move(c)), resource(std::move(r)), config(std::move(w)), clock(k) {
        // The compact options are given the item's type header as root defaults, because list
        // items lack it; complete_item does the same for full JSON.
        if (config.compact) {
            list_item_options = *config.compact;
            list_item_options.root_defaults = {{"apiVersion", item_api_version()},
                                               {"kind", item_kind()}};
        }
    }

    KubeClient client;
    WatchResource resource;
    WatchConfig config;
    runtime::Clock& clock;
    // Starting empty makes the first next() begin a list.
    Phase phase = Phase::empty;
    // The version the next watch starts from: set from the list when it completes, then advanced
    // by every watch line that carries one.
    std::string resource_version;
    // The list in progress.
    bool first_page = true;
    // After a page ends, an empty token means the list is complete.
    std::string continue_token;
    std::optional<ListBodyScanner> scanner;
    std::optional<PrefetchedPage> next_page;
    std::deque<nlohmann::json> listed;
    std::deque<common::CompactJson> listed_compact; // for a watcher of compact objects
    common::CompactParseOptions list_item_options;
    // The last page's version; it becomes resource_version only when the whole list is in.
    std::string list_version;
    // The watch stream (or the list page) being read.
    std::optional<KubeStream> stream;
    // Counts non-empty lines of the current watch, to tell a watch that closes at once from one
    // that ran its course.
    std::size_t watch_lines = 0;
    runtime::Instant watch_started{};

    // A watch the server ended once the time-out it was asked for had passed.
    bool ran_its_time() const { return clock.now() - watch_started >= watch_timeout; }

    std::string item_api_version() const {
        // Metadata-only items are PartialObjectMetadata in meta.k8s.io/v1; otherwise the core
        // group gives "v1" and other groups "group/version".
        if (resource.metadata_only)
            return "meta.k8s.io/v1";
        return resource.group.empty() ? resource.version : resource.group + "/" + resource.version;
    }
    std::string item_kind() const {
        return resource.metadata_only ? "PartialObjectMetadata" : resource.kind;
    }

    void add_selectors(QueryParams& query) const {
        if (config.label_selector)
            query.emplace_back("labelSelector", *config.label_selector);
        if (config.field_selector)
            query.emplace_back("fieldSelector", *config.field_selector);
    }

    KubeRequest page_request() const {
        KubeRequest request;
        request.path = resource.collection_path();
        add_selectors(request.query);
        // A page_size of 0 sends no limit, which also turns prefetching off.
        if (config.page_size > 0)
            request.query.emplace_back("limit", std::to_string(config.page_size));
        if (!continue_token.empty())
            request.query.emplace_back("continue", continue_token);
        if (resource.metadata_only)
            request.headers.emplace_back("Accept", std::string(metadata_list_type));
        return request;
    }

    KubeRequest watch_request() const {
        KubeRequest request;
        request.path = resource.collection_path();
        request.query.emplace_back("watch", "true");
        add_selectors(request.query);
        // Every watch resumes from resource_version; the timeout sent here is the same one
        // ran_its_time compares against.
        request.query.emplace_back("resourceVersion", resource_version);
        if (config.bookmarks)
            request.query.emplace_back("allowWatchBookmarks", "true");
        request.query.emplace_back("timeoutSeconds", std::to_string(watch_timeout.count()));
        if (resource.metadata_only)
            request.headers.emplace_back("Accept", metadata_watch_accept);
        return request;
    }

    // Fills in the type header that list items lack.
    void complete_item(nlohmann::json& item) const {
        // Non-objects are left alone, and type fields the item already has are kept.
        if (!item.is_object())
            return;
        if (!item.contains("apiVersion"))
            item["apiVersion"] = item_api_version();
        if (!item.contains("kind"))
            item["kind"] = item_kind();
    }

    WatcherItem list_failed(ClusterFailure failure) {
        // Phase empty makes the next call relist from scratch. Queued items, the prefetch and the
        // stream are all dropped so nothing from the failed list is delivered, even though Init
        // may already have been sent.
        phase = Phase::empty;
        stream.reset();
        scanner.reset();
        next_page.reset();
        listed.clear();
        listed_compact.clear();
        return WatcherFailure{WatcherFailureKind::initial_list_failed, std::move(failure)};
    }

    void start_list() {
        phase = Phase::listing;
        first_page = true;
        continue_token.clear();
        list_version.clear();
        listed.clear();
        listed_compact.clear();
        stream.reset();
        scanner.reset();
        next_page.reset();
    }

    // Asks for the next page once the one being read has named it.
    void prefetch_next_page(const asio::any_io_executor& executor) {
        // Requests at most one page ahead, and nothing when paging is off.
        if (next_page || config.page_size == 0)
            return;
        const auto& token = scanner->page_info().continue_token;
        // A missing or empty token means the page being read is the last one.
        if (!token || token->empty())
            return;
        // Stored before page_request so the prefetched request carries it.
        continue_token = *token;
        next_page.emplace(executor, client, page_request());
    }

    // The next page's answer: the one asked for ahead, or a request made now.
    asio::awaitable<KubeResult<KubeStream>> open_page() {
        // Without a prefetch, the request goes out now with the current continue_token.
        if (!next_page)
            co_return co_await client.request_stream(page_request());
        auto page = co_await next_page->take();
        next_page.reset();
        // None means the task ended without sending, which is treated like a broken connection.
        if (!page)
            co_return protocol_failure("the next list page was not read");
        co_return std::move(*page);
    }

    // Items go to `listed` as soon as their text has arrived.
    void start_page(KubeStream page) {
        // The sinks capture `this`. State lives behind Watcher's unique_ptr, so the pointer stays
        // valid when the Watcher is moved.
        stream.emplace(std::move(page));
        if (config.compact) {
            scanner.emplace(compact_item_sink(
                [this](common::CompactJson item) {
                    listed_compact.push_back(std::move(item));
                    return true;
                },
                list_item_options));
            return;
        }
        scanner.emplace([this](nlohmann::json item) {
            listed.push_back(std::move(item));
            return true;
        });
    }

    // The next listed item as its event, if one is waiting.
    std::optional<WatcherEvent> take_listed() {
        // For a given config only one of the two queues is ever filled.
        if (!listed_compact.empty()) {
            WatcherEvent event{WatchEventKind::InitApply, nullptr,
                               std::move(listed_compact.front())};
            listed_compact.pop_front();
            return event;
        }
        if (listed.empty())
            return std::nullopt;
        nlohmann::json item = std::move(listed.front());
        listed.pop_front();
        // Only full JSON items need completing; compact items got their header through
        // root_defaults.
        complete_item(item);
        return WatcherEvent{WatchEventKind::InitApply, std::move(item), std::nullopt};
    }

    // A page has been read whole: remember its version and continue token.
    std::optional<WatcherItem> end_page() {
        // A body that stops before its end fails the list, and the list then starts over.
        if (!scanner->complete())
            return list_failed(protocol_failure("the list answer ended before its end"));
        const auto& info = scanner->page_info();
        list_version = info.resource_version;
        // The token is reset here, so the end of the list is detected in next() by an empty token.
        continue_token = info.continue_token.value_or("");
        stream.reset();
        scanner.reset();
        return std::nullopt;
    }

    WatcherItem not_an_event() {
        // Back to listed: the watch is reopened from the same resourceVersion, without a relist.
        stream.reset();
        phase = Phase::listed;
        return WatcherFailure{WatcherFailureKind::watch_stream_failed,
                              protocol_failure("the watch sent a line that is not an event")};
    }

    WatcherItem error_line(const nlohmann::json& object) {
        ApiStatus status = status_of(object);
        stream.reset();
        // 410 (Gone) means the resourceVersion has expired, so everything is listed again; any
        // other status only reopens the watch.
        phase = status.code == 410 ? Phase::empty : Phase::listed;
        return WatcherFailure{WatcherFailureKind::watch_error_status,
                              ClusterFailure::from_status(std::move(status))};
    }

    // A line that is not an event with an object: an error status may still come so.
    WatcherItem odd_line(std::string_view line) {
        auto read = common::read_peer_json(line);
        // Unparseable text becomes null JSON and falls through to not_an_event.
        auto event = read.ok() ? std::move(read).value() : nlohmann::json();
        if (event.is_object() && common::string_member(event, "type") == "ERROR" &&
            event.contains("object"))
            return error_line(event["object"]);
        return not_an_event();
    }

    // Turns one watch line into an item; nullopt for a bookmark.
    std::optional<WatcherItem> watch_line(const std::string& line) {
        if (config.compact)
            return compact_watch_line(line);
        auto read = common::read_peer_json(line);
        if (!read.ok() || !read->is_object() || !read->contains("object"))
            return not_an_event();
        auto event = std::move(read).value();
        std::string type = common::string_member(event, "type");
        nlohmann::json object = std::move(event["object"]);
        if (type == "ERROR")
            return error_line(object);
        // Taken before the kind check, so a bookmark also advances resource_version.
        if (std::string version = object_resource_version(object); !version.empty())
            resource_version = std::move(version);
        if (auto kind = event_kind(type))
            return WatcherEvent{*kind, std::move(object), std::nullopt};
        return std::nullopt;
    }

    std::optional<WatcherItem> compact_watch_line(std::string_view line) {
        // split_watch_event separates the type from the raw object text; when it cannot, the line
        // is parsed in full in case it is an error status.
        auto event = split_watch_event(line);
        if (!event)
            return odd_line(line);
        if (event->type == "ERROR") {
            auto status = common::read_peer_json(event->object);
            // An unreadable status becomes an empty one, which error_line treats as a non-410
            // failure.
            return error_line(status.ok() ? *status : nlohmann::json());
        }
        auto object = common::CompactJson::parse(event->object, *config.compact);
        // An object that fails compact parsing ends the watch like any malformed line.
        if (!object)
            return not_an_event();
        if (auto version = object->root().find_path({"metadata", "resourceVersion"}).string_or();
            !version.empty())
            resource_version = version;
        if (auto kind = event_kind(event->type))
            return WatcherEvent{*kind, nullptr, std::move(*object)};
        return std::nullopt;
    }
};

Watcher::Watcher(KubeClient client, WatchResource resource, WatchConfig config,
                 runtime::Clock& clock)
    : state_(std::make_unique<State>(std::move(client), std::move(resource), std::move(config),
                                     clock)) {}
Watcher::Watcher(Watcher&&) noexcept = default;
Watcher& Watcher::operator=(Watcher&&) noexcept = default;
Watcher::~Watcher() = default;

const std::string& Watcher::resource_version() const { return state_->resource_version; }

// Each call yields exactly one item; `continue` moves between phases or steps past lines and
// chunks that produce nothing.
asio::awaitable<WatcherItem> Watcher::next() {
    State& s = *state_;
    for (;;) {
        switch (s.phase) {
        case State::Phase::empty: s.start_list(); continue;
        case State::Phase::listing: {
            // Queued items are drained before more text is read, so they come out in arrival
            // order.
            if (auto listed = s.take_listed())
                co_return std::move(*listed);
            if (!s.stream) {
                // The list is complete once at least one page has been read and no continue token
                // remains.
                if (!s.first_page && s.continue_token.empty()) {
                    // A list without a version gives nothing to watch from, so it is reported
                    // instead of starting a watch.
                    if (s.list_version.empty())
                        co_return WatcherFailure{
                            WatcherFailureKind::no_resource_version,
                            protocol_failure("the list answer has no resourceVersion")};
                    // The version is set before InitDone, so the first watch starts exactly at the
                    // listed state.
                    s.resource_version = s.list_version;
                    s.phase = State::Phase::listed;
                    co_return WatcherEvent{WatchEventKind::InitDone, nullptr, std::nullopt};
                }
                auto page = co_await s.open_page();
                if (!page.ok())
                    co_return s.list_failed(std::move(page).error());
                s.start_page(std::move(page).value());
                // Init is sent only after the first page has opened, so a first request that fails
                // gives a failure without an Init.
                if (s.first_page) {
                    s.first_page = false;
                    co_return WatcherEvent{WatchEventKind::Init, nullptr, std::nullopt};
                }
            }
            auto chunk = co_await s.stream->next_chunk();
            if (!chunk.ok())
                co_return s.list_failed(std::move(chunk).error());
            // A null chunk means the page body has ended.
            if (!chunk.value()) {
                if (auto failed = s.end_page())
                    co_return std::move(*failed);
                continue;
            }
            if (auto failure = s.scanner->feed(*chunk.value()))
                co_return s.list_failed(protocol_failure(std::move(*failure)));
            // Runs after every chunk; it does nothing until the scanner has seen the continue
            // token, and nothing once a prefetch exists.
            s.prefetch_next_page(co_await asio::this_coro::executor);
            continue;
        }
        case State::Phase::listed: {
            KubeRequest request = s.watch_request();
            // Taken before the request, so the time spent opening the watch counts toward its run
            // time.
            s.watch_started = s.clock.now();
            auto started = co_await s.client.request_stream(std::move(request));
            // The phase stays listed, so the next call tries to open the watch again.
            if (!started.ok())
                co_return WatcherFailure{WatcherFailureKind::watch_start_failed,
                                         std::move(started).error()};
            s.stream.emplace(std::move(started).value());
            s.watch_lines = 0;
            s.phase = State::Phase::watching;
            continue;
        }
        case State::Phase::watching: {
            auto line = co_await s.stream->next_line();
            if (!line.ok()) {
                // Back to listed: the watch reopens from the last resourceVersion it saw.
                s.stream.reset();
                s.phase = State::Phase::listed;
                co_return WatcherFailure{WatcherFailureKind::watch_stream_failed,
                                         std::move(line).error()};
            }
            if (!line.value()) {
                s.stream.reset();
                s.phase = State::Phase::listed;
                // A watch that ends early without a single line is taken as broken, so that
                // a server that closes at once is not asked again and again without a pause;
                // one that ran its time is simply started again.
                if (s.watch_lines == 0 && !s.ran_its_time())
                    co_return WatcherFailure{
                        WatcherFailureKind::watch_stream_failed,
                        protocol_failure("the watch ended without sending anything")};
                // A watch that sent lines or ran out its timeout is reopened without a failure
                // item.
                continue;
            }
            // Empty lines are skipped and do not count toward watch_lines.
            if (line.value()->empty())
                continue;
            ++s.watch_lines;
            // A bookmark or an unknown type yields nothing, and reading goes on.
            if (auto item = s.watch_line(*line.value()))
                co_return std::move(*item);
            continue;
        }
        }
    }
}

} // namespace velor::kube
