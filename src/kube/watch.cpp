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

// The server ends a quiet watch itself before the watch pool's 300 s read time-out.
constexpr const char* watch_timeout_seconds = "290";
constexpr const char* metadata_watch_accept =
    "application/json;as=PartialObjectMetadata;g=meta.k8s.io;v=v1";

ClusterFailure protocol_failure(std::string text) {
    return ClusterFailure::from_net(net::NetError(net::FailureKind::connection, std::move(text)));
}

std::string object_resource_version(const nlohmann::json& object) {
    auto metadata = object.find("metadata");
    if (metadata == object.end() || !metadata->is_object())
        return {};
    return common::string_member(*metadata, "resourceVersion");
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
    return "Error";
}

std::string WatchResource::collection_path() const {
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

    State(KubeClient c, WatchResource r, WatchConfig w)
        : client(std::move(c)), resource(std::move(r)), config(std::move(w)) {}

    KubeClient client;
    WatchResource resource;
    WatchConfig config;
    Phase phase = Phase::empty;
    std::string resource_version;
    // The list in progress.
    bool first_page = true;
    std::string continue_token;
    std::optional<ListBodyScanner> scanner;
    std::optional<PrefetchedPage> next_page;
    std::deque<nlohmann::json> listed;
    std::string list_version;
    // The watch stream (or the list page) being read.
    std::optional<KubeStream> stream;
    std::size_t watch_lines = 0;

    std::string item_api_version() const {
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
        request.query.emplace_back("resourceVersion", resource_version);
        if (config.bookmarks)
            request.query.emplace_back("allowWatchBookmarks", "true");
        request.query.emplace_back("timeoutSeconds", watch_timeout_seconds);
        if (resource.metadata_only)
            request.headers.emplace_back("Accept", metadata_watch_accept);
        return request;
    }

    // Fills in the type header that list items lack.
    void complete_item(nlohmann::json& item) const {
        if (!item.is_object())
            return;
        if (!item.contains("apiVersion"))
            item["apiVersion"] = item_api_version();
        if (!item.contains("kind"))
            item["kind"] = item_kind();
    }

    WatcherItem list_failed(ClusterFailure failure) {
        phase = Phase::empty;
        stream.reset();
        scanner.reset();
        next_page.reset();
        listed.clear();
        return WatcherFailure{WatcherFailureKind::initial_list_failed, std::move(failure)};
    }

    void start_list() {
        phase = Phase::listing;
        first_page = true;
        continue_token.clear();
        list_version.clear();
        listed.clear();
        stream.reset();
        scanner.reset();
        next_page.reset();
    }

    // Asks for the next page once the one being read has named it.
    void prefetch_next_page(const asio::any_io_executor& executor) {
        if (next_page || config.page_size == 0)
            return;
        const auto& token = scanner->page_info().continue_token;
        if (!token || token->empty())
            return;
        continue_token = *token;
        next_page.emplace(executor, client, page_request());
    }

    // The next page's answer: the one asked for ahead, or a request made now.
    asio::awaitable<KubeResult<KubeStream>> open_page() {
        if (!next_page)
            co_return co_await client.request_stream(page_request());
        auto page = co_await next_page->take();
        next_page.reset();
        if (!page)
            co_return protocol_failure("the next list page was not read");
        co_return std::move(*page);
    }

    // Items go to `listed` as soon as their text has arrived.
    void start_page(KubeStream page) {
        stream.emplace(std::move(page));
        scanner.emplace([this](nlohmann::json item) {
            listed.push_back(std::move(item));
            return true;
        });
    }

    // A page has been read whole: remember its version and continue token.
    std::optional<WatcherItem> end_page() {
        if (!scanner->complete())
            return list_failed(protocol_failure("the list answer ended before its end"));
        const auto& info = scanner->page_info();
        list_version = info.resource_version;
        continue_token = info.continue_token.value_or("");
        stream.reset();
        scanner.reset();
        return std::nullopt;
    }

    // Turns one watch line into an item; nullopt for a bookmark.
    std::optional<WatcherItem> watch_line(const std::string& line) {
        auto event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_discarded() || !event.is_object() || !event.contains("object")) {
            stream.reset();
            phase = Phase::listed;
            return WatcherFailure{WatcherFailureKind::watch_stream_failed,
                                  protocol_failure("the watch sent a line that is not an event")};
        }
        std::string type = common::string_member(event, "type");
        nlohmann::json object = std::move(event["object"]);
        if (type == "ERROR") {
            ApiStatus status;
            status.code = object.value("code", 0);
            status.reason = common::string_member(object, "reason");
            status.message = common::string_member(object, "message");
            stream.reset();
            phase = status.code == 410 ? Phase::empty : Phase::listed;
            return WatcherFailure{WatcherFailureKind::watch_error_status,
                                  ClusterFailure::from_status(std::move(status))};
        }
        if (std::string version = object_resource_version(object); !version.empty())
            resource_version = std::move(version);
        if (type == "BOOKMARK")
            return std::nullopt;
        if (type == "ADDED" || type == "MODIFIED")
            return WatcherEvent{WatchEventKind::Apply, std::move(object)};
        if (type == "DELETED")
            return WatcherEvent{WatchEventKind::Delete, std::move(object)};
        return std::nullopt; // a type this program does not know
    }
};

Watcher::Watcher(KubeClient client, WatchResource resource, WatchConfig config)
    : state_(std::make_unique<State>(std::move(client), std::move(resource), std::move(config))) {}
Watcher::Watcher(Watcher&&) noexcept = default;
Watcher& Watcher::operator=(Watcher&&) noexcept = default;
Watcher::~Watcher() = default;

const std::string& Watcher::resource_version() const { return state_->resource_version; }

asio::awaitable<WatcherItem> Watcher::next() {
    State& s = *state_;
    for (;;) {
        switch (s.phase) {
        case State::Phase::empty: s.start_list(); continue;
        case State::Phase::listing: {
            if (!s.listed.empty()) {
                nlohmann::json item = std::move(s.listed.front());
                s.listed.pop_front();
                s.complete_item(item);
                co_return WatcherEvent{WatchEventKind::InitApply, std::move(item)};
            }
            if (!s.stream) {
                if (!s.first_page && s.continue_token.empty()) {
                    if (s.list_version.empty())
                        co_return WatcherFailure{
                            WatcherFailureKind::no_resource_version,
                            protocol_failure("the list answer has no resourceVersion")};
                    s.resource_version = s.list_version;
                    s.phase = State::Phase::listed;
                    co_return WatcherEvent{WatchEventKind::InitDone, nullptr};
                }
                auto page = co_await s.open_page();
                if (!page.ok())
                    co_return s.list_failed(std::move(page).error());
                s.start_page(std::move(page).value());
                if (s.first_page) {
                    s.first_page = false;
                    co_return WatcherEvent{WatchEventKind::Init, nullptr};
                }
            }
            auto chunk = co_await s.stream->next_chunk();
            if (!chunk.ok())
                co_return s.list_failed(std::move(chunk).error());
            if (!chunk.value()) {
                if (auto failed = s.end_page())
                    co_return std::move(*failed);
                continue;
            }
            if (auto failure = s.scanner->feed(*chunk.value()))
                co_return s.list_failed(protocol_failure(std::move(*failure)));
            s.prefetch_next_page(co_await asio::this_coro::executor);
            continue;
        }
        case State::Phase::listed: {
            KubeRequest request = s.watch_request();
            auto started = co_await s.client.request_stream(std::move(request));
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
                s.stream.reset();
                s.phase = State::Phase::listed;
                co_return WatcherFailure{WatcherFailureKind::watch_stream_failed,
                                         std::move(line).error()};
            }
            if (!line.value()) {
                s.stream.reset();
                s.phase = State::Phase::listed;
                // A watch that ends without a single line is taken as broken, so that a
                // server that closes at once is not asked again and again without a pause.
                if (s.watch_lines == 0)
                    co_return WatcherFailure{
                        WatcherFailureKind::watch_stream_failed,
                        protocol_failure("the watch ended without sending anything")};
                continue;
            }
            if (line.value()->empty())
                continue;
            ++s.watch_lines;
            if (auto item = s.watch_line(*line.value()))
                co_return std::move(*item);
            continue;
        }
        }
    }
}

} // namespace velor::kube
