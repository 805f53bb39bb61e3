/*
 * Lists Kubernetes objects for a watch target by streaming the list answer through a
 * ListBodyScanner, which passes each item's text to a sink as it arrives. list_path and
 * list_params build the request from a ListQuery, which read_list_query decodes from either an
 * array or an object. sanitized_text_sink parses each item, secrets as a full tree and others
 * compactly, and forwards its sanitised text. list_objects collects one page into a vector, while
 * list_all_objects follows continue tokens and feeds every item to the caller's sink.
 */
#include "kube/list.hpp"
#include "common/json_read.hpp"

#include <fmt/format.h>

#include "clusters/fields.hpp"
#include "commands/args.hpp"
#include "kube/list_body.hpp"
#include "kube/sanitize.hpp"
#include "kube/shared.hpp"

namespace velor::kube {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Null leaves `out` unchanged and a string sets it; anything else returns the type error text, and
// an empty result means success.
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
    // The limit comes first and selectors are added only when given; the continue token is the
    // caller's to add.
    QueryParams params{{"limit", std::to_string(limit)}};
    if (query.label_selector)
        params.emplace_back("labelSelector", *query.label_selector);
    if (query.field_selector)
        params.emplace_back("fieldSelector", *query.field_selector);
    return params;
}

// Reads each item into the form the shared watch keeps, whose text is the sanitised text; items
// without a uid are left out.
ListItemTextSink sanitized_text_sink(bool secrets,
                                     const std::function<void(std::string object_text)>& sink) {
    // Holds `sink` by reference, so the caller's function must outlive every use of the returned
    // sink. An item that fails to parse answers not_json, while one without sanitised text is
    // skipped and scanning goes on.
    return [secrets, &sink](std::string_view item_text) {
        std::optional<WatchedObject> object;
        if (secrets) {
            auto tree = common::read_peer_json(item_text);
            if (!tree.ok())
                return ItemAnswer::not_json;
            object.emplace(std::move(tree).value(), true);
        } else {
            auto compact = common::CompactJson::parse(item_text, stripped_parse_options());
            if (!compact)
                return ItemAnswer::not_json;
            object.emplace(std::move(*compact));
        }
        if (auto text = object->sanitized_text())
            sink(std::string(*text));
        return ItemAnswer::next;
    };
}

} // namespace

common::Outcome<ListQuery> read_list_query(const json& value) {
    ListQuery query;
    if (value.is_array()) {
        // The array form is positional, exactly [namespace, fieldSelector, labelSelector]; [null,
        // null, "app=web"] sets only the label selector.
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
    // A namespace in the query is ignored for cluster-scoped targets.
    const bool one_namespace = target.namespaced && query.namespace_;
    return resource_path(target.group, target.version, target.plural,
                         one_namespace ? std::string_view(*query.namespace_) : std::string_view());
}

asio::awaitable<KubeResult<ListPageInfo>> stream_list_page(const KubeClient& client,
                                                           const std::string& path,
                                                           const QueryParams& params,
                                                           const ListItemSink& sink) {
    // Adapts a tree sink to the text-sink overload, which does the streaming.
    const ListItemTextSink trees = tree_item_sink(sink);
    co_return co_await stream_list_page(client, path, params, trees);
}

asio::awaitable<KubeResult<ListPageInfo>> stream_list_page(const KubeClient& client,
                                                           const std::string& path,
                                                           const QueryParams& params,
                                                           const ListItemTextSink& sink) {
    KubeRequest request;
    request.path = path;
    request.query = params;
    auto stream = co_await client.request_stream(std::move(request));
    if (!stream.ok())
        co_return std::move(stream).error();
    ListBodyScanner scanner(sink);
    // Chunks are fed until the body ends, signalled by an empty chunk, or the scanner stops; a
    // scanner error becomes a config failure.
    while (!scanner.stopped()) {
        auto chunk = co_await stream->next_chunk();
        if (!chunk.ok())
            co_return std::move(chunk).error();
        if (!chunk.value())
            break;
        if (auto failure = scanner.feed(*chunk.value()))
            co_return ClusterFailure::config_failure(std::move(*failure));
    }
    // A body that ends before the scanner saw the list's end is a failure, unless the scanner had
    // already stopped.
    if (!scanner.stopped() && !scanner.complete())
        co_return ClusterFailure::config_failure("the list answer ended before its end");
    co_return scanner.page_info();
}

asio::awaitable<Result<std::vector<std::string>>>
list_objects(const KubeClient& client, const WatchTarget& target, const ListQuery& query) {
    // Reads only the first page of at most list_page_size items; a continue token in the answer is
    // not followed.
    const auto path = list_path(target, query);
    const auto params = list_params(query, list_page_size);
    std::vector<std::string> objects;
    const std::function<void(std::string)> keep = [&objects](std::string text) {
        objects.push_back(std::move(text));
    };
    const ListItemTextSink sink = sanitized_text_sink(is_secrets_target(target), keep);
    auto page = co_await stream_list_page(client, path, params, sink);
    if (!page.ok())
        co_return classify_cluster_error(page.error());
    co_return objects;
}

asio::awaitable<Status> list_all_objects(const KubeClient& client, const WatchTarget& target,
                                         const ListQuery& query,
                                         const std::function<void(std::string object_text)>& sink,
                                         std::size_t page_size) {
    const auto path = list_path(target, query);
    const ListItemTextSink item_sink = sanitized_text_sink(is_secrets_target(target), sink);
    std::optional<std::string> next;
    do {
        auto params = list_params(query, page_size);
        // Each page repeats the limit and selectors and adds the previous page's continue token.
        if (next)
            params.emplace_back("continue", *next);
        auto page = co_await stream_list_page(client, path, params, item_sink);
        if (!page.ok())
            co_return classify_cluster_error(page.error());
        next = page->continue_token;
        // An empty or missing continue token marks the last page.
        if (next && next->empty())
            next.reset();
    } while (next);
    co_return ok_status();
}

} // namespace velor::kube
