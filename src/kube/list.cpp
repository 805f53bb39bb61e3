#include "kube/list.hpp"

#include <fmt/format.h>

#include "clusters/fields.hpp"
#include "commands/args.hpp"
#include "kube/sanitize.hpp"

namespace velor::kube {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Splits a list answer into its items as the bytes arrive: each element of the top-level
// "items" array is parsed on its own once its text is complete, and the top-level
// "metadata" is kept; every other member is skipped. Only one item's text is held at a time.
class ListBodyScanner {
public:
    explicit ListBodyScanner(const ListItemSink& sink) : sink_(sink) {}

    // A failure text when the body is not a JSON list or an item does not parse.
    std::optional<std::string> feed(std::string_view chunk) {
        capture_from_ = capturing() ? 0 : std::string_view::npos;
        for (std::size_t i = 0; i < chunk.size() && !stopped_; ++i) {
            if (in_string_ && !escaped_ && !in_key_) {
                // Inside a value's text only a quote or a backslash matters.
                i = chunk.find_first_of("\"\\", i);
                if (i == std::string_view::npos)
                    break;
            }
            if (auto failure = step(chunk, i))
                return failure;
        }
        if (capturing() && !stopped_)
            capture_.append(chunk.substr(capture_from_));
        return std::nullopt;
    }

    bool stopped() const { return stopped_; }
    bool complete() const { return finished_; }
    const ListPageInfo& page_info() const { return info_; }

private:
    enum class Capture { none, item, metadata };

    bool capturing() const { return capture_kind_ != Capture::none; }

    void begin_capture(Capture kind, std::size_t at) {
        capture_kind_ = kind;
        capture_.clear();
        capture_from_ = at;
        capture_depth_ = depth_;
    }

    std::optional<std::string> end_capture(std::string_view chunk, std::size_t at) {
        capture_.append(chunk.substr(capture_from_, at + 1 - capture_from_));
        const auto kind = capture_kind_;
        capture_kind_ = Capture::none;
        auto value = json::parse(capture_, nullptr, false);
        capture_.clear();
        if (value.is_discarded())
            return std::string(kind == Capture::item ? "a list item is not valid JSON"
                                                     : "the list metadata is not valid JSON");
        if (kind == Capture::item) {
            if (!sink_(std::move(value)))
                stopped_ = true;
        } else {
            read_metadata(value);
        }
        return std::nullopt;
    }

    void read_metadata(const json& metadata) {
        if (!metadata.is_object())
            return;
        if (auto it = metadata.find("continue"); it != metadata.end() && it->is_string())
            info_.continue_token = it->get<std::string>();
        if (auto it = metadata.find("remainingItemCount");
            it != metadata.end() && it->is_number_integer())
            info_.remaining_items = it->get<std::int64_t>();
        if (auto it = metadata.find("resourceVersion"); it != metadata.end() && it->is_string())
            info_.resource_version = it->get<std::string>();
    }

    static bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

    std::optional<std::string> step(std::string_view chunk, std::size_t i) {
        const char c = chunk[i];
        if (in_string_) {
            if (escaped_)
                escaped_ = false;
            else if (c == '\\')
                escaped_ = true;
            else if (c == '"')
                in_string_ = false;
            else if (in_key_)
                key_ += c;
            if (!in_string_ && in_key_)
                in_key_ = false;
            return std::nullopt;
        }
        if (is_space(c))
            return std::nullopt;
        if (finished_)
            return std::string("the list answer has text after its end");
        if (depth_ == 0) {
            if (c != '{')
                return std::string("the list answer is not a JSON object");
            depth_ = 1;
            key_expected_ = true;
            return std::nullopt;
        }
        // A value starting: in the items array, or as a member of the top-level object.
        if (depth_ == 2 && in_items_ && !capturing() && c != ',' && c != ']') {
            if (c != '{')
                return std::string("a list item is not a JSON object");
            begin_capture(Capture::item, i);
        } else if (depth_ == 1 && value_pending_) {
            value_pending_ = false;
            if (key_ == "items" && c == '[')
                in_items_ = true;
            else if (key_ == "metadata" && c == '{')
                begin_capture(Capture::metadata, i);
        }
        switch (c) {
        case '"':
            in_string_ = true;
            if (depth_ == 1 && key_expected_) {
                in_key_ = true;
                key_expected_ = false;
                key_.clear();
            }
            break;
        case ':':
            if (depth_ == 1)
                value_pending_ = true;
            break;
        case ',':
            if (depth_ == 1)
                key_expected_ = true;
            break;
        case '{':
        case '[':
            ++depth_;
            break;
        case '}':
        case ']':
            if (depth_ == 2 && in_items_ && c == ']')
                in_items_ = false;
            --depth_;
            if (capturing() && depth_ == capture_depth_)
                return end_capture(chunk, i);
            if (depth_ == 0)
                finished_ = true;
            break;
        default:
            break;
        }
        return std::nullopt;
    }

    const ListItemSink& sink_;
    ListPageInfo info_;
    std::size_t depth_ = 0;
    bool in_string_ = false;
    bool escaped_ = false;
    bool in_key_ = false;
    bool key_expected_ = false;
    bool value_pending_ = false;
    bool in_items_ = false;
    bool finished_ = false;
    bool stopped_ = false;
    std::string key_;
    Capture capture_kind_ = Capture::none;
    std::size_t capture_depth_ = 0;
    std::size_t capture_from_ = std::string_view::npos;
    std::string capture_;
};

std::optional<std::string> element_optional_text(const json& value,
                                                 std::optional<std::string>& out) {
    if (value.is_null())
        return std::nullopt;
    if (!value.is_string())
        return commands::invalid_type(value, "a string");
    out = value.get<std::string>();
    return std::nullopt;
}

QueryParams list_params(const ListQuery& query, std::size_t limit) {
    QueryParams params{{"limit", std::to_string(limit)}};
    if (query.label_selector)
        params.emplace_back("labelSelector", *query.label_selector);
    if (query.field_selector)
        params.emplace_back("fieldSelector", *query.field_selector);
    return params;
}

} // namespace

common::Outcome<ListQuery> read_list_query(const json& value) {
    ListQuery query;
    if (value.is_array()) {
        if (value.size() != 3)
            return common::Failure{fmt::format(
                "invalid length {}, expected struct ListQuery with 3 elements", value.size())};
        for (auto [index, out] :
             {std::pair{0, &query.namespace_}, std::pair{1, &query.field_selector},
              std::pair{2, &query.label_selector}})
            if (auto failure = element_optional_text(value[static_cast<std::size_t>(index)], *out))
                return common::Failure{std::move(*failure)};
        return query;
    }
    clusters::FieldReader in(value, "ListQuery");
    in.optional_text("namespace", query.namespace_);
    in.optional_text("fieldSelector", query.field_selector);
    in.optional_text("labelSelector", query.label_selector);
    if (!in.ok())
        return common::Failure{*in.failure()};
    return query;
}

std::string list_path(const WatchTarget& target, const ListQuery& query) {
    const bool one_namespace = target.namespaced && query.namespace_;
    return resource_path(target.group, target.version, target.plural,
                         one_namespace ? std::string_view(*query.namespace_) : std::string_view());
}

asio::awaitable<KubeResult<ListPageInfo>> stream_list_page(const KubeClient& client,
                                                           const std::string& path,
                                                           const QueryParams& params,
                                                           const ListItemSink& sink) {
    KubeRequest request;
    request.path = path;
    request.query = params;
    auto stream = co_await client.request_stream(std::move(request));
    if (!stream.ok())
        co_return std::move(stream).error();
    ListBodyScanner scanner(sink);
    while (!scanner.stopped()) {
        auto chunk = co_await stream->next_chunk();
        if (!chunk.ok())
            co_return std::move(chunk).error();
        if (!chunk.value())
            break;
        if (auto failure = scanner.feed(*chunk.value()))
            co_return ClusterFailure::config_failure(std::move(*failure));
    }
    if (!scanner.stopped() && !scanner.complete())
        co_return ClusterFailure::config_failure("the list answer ended before its end");
    co_return scanner.page_info();
}

asio::awaitable<Result<std::vector<json>>>
list_objects(const KubeClient& client, const WatchTarget& target, const ListQuery& query) {
    const auto path = list_path(target, query);
    const auto params = list_params(query, list_page_size);
    const bool secrets = is_secrets_target(target);
    std::vector<json> objects;
    const ListItemSink sink = [&objects, secrets](json item) {
        if (auto sanitized = sanitize_object(std::move(item), secrets))
            objects.push_back(std::move(sanitized->object));
        return true;
    };
    auto page = co_await stream_list_page(client, path, params, sink);
    if (!page.ok())
        co_return classify_cluster_error(page.error());
    co_return objects;
}

asio::awaitable<Status> list_all_objects(const KubeClient& client, const WatchTarget& target,
                                         const ListQuery& query,
                                         const std::function<void(json object)>& sink,
                                         std::size_t page_size) {
    const auto path = list_path(target, query);
    const bool secrets = is_secrets_target(target);
    const ListItemSink item_sink = [&sink, secrets](json item) {
        if (auto sanitized = sanitize_object(std::move(item), secrets))
            sink(std::move(sanitized->object));
        return true;
    };
    std::optional<std::string> next;
    do {
        auto params = list_params(query, page_size);
        if (next)
            params.emplace_back("continue", *next);
        auto page = co_await stream_list_page(client, path, params, item_sink);
        if (!page.ok())
            co_return classify_cluster_error(page.error());
        next = page->continue_token;
        if (next && next->empty())
            next.reset();
    } while (next);
    co_return ok_status();
}

} // namespace velor::kube
