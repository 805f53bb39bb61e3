/*
 * Builds the describe text of one object. It fetches the object, fills in a missing kind and
 * apiVersion from the target, and lists the object's events by uid. For a Secret it records key
 * sizes and strips the values. For a Node it lists the pods still running on it, and for a Service
 * it collects its EndpointSlice addresses. Every request waits for the previous one. The collected
 * DescribeInput is then written by describe_kind_sections using the current time in seconds.
 */
#include "kube/describe.hpp"

#include <algorithm>

#include "common/rfc3339.hpp"
#include "kube/describe_sections.hpp"

namespace velor::kube {

namespace {

using boost::asio::awaitable;
using nlohmann::json;

// The items of one list request; a failed request gives none.
awaitable<std::vector<json>> list_items(const KubeClient& client, std::string path,
                                        QueryParams query) {
    // The items are moved out of the parsed answer. A failed request, or an answer without an
    // "items" array, gives an empty vector, so extra lists never fail the describe.
    auto answer = co_await client.get(std::move(path), std::move(query));
    std::vector<json> items;
    if (!answer.ok())
        co_return items;
    auto found = answer->find("items");
    if (found == answer->end() || !found->is_array())
        co_return items;
    for (auto& item : *found)
        items.push_back(std::move(item));
    co_return items;
}

AppError object_gone() {
    return AppError::make(ErrorCode::not_found, "This object no longer exists.");
}

// Members are set only when absent, so values sent by the server win. Group "apps" with version
// "v1" gives "apps/v1", and the core group "" gives just "v1". This matters because
// describe_kind_sections chooses its layout from these two members.
void fill_type_members(json& object, const WatchTarget& target) {
    if (!object.is_object())
        return;
    if (!object.contains("kind"))
        object["kind"] = target.kind;
    if (!object.contains("apiVersion"))
        object["apiVersion"] =
            target.group.empty() ? target.version : target.group + "/" + target.version;
}

} // namespace

// Up to two trailing '=' are taken as padding, and the length is read in whole 4-character groups.
// An 8-character text ending in one '=' gives 8/4*3 - 1 = 5. A non-string value gives 0, and
// trailing characters beyond the last full group are dropped by the integer division.
std::uint64_t base64_decoded_size(const json& value) {
    if (!value.is_string())
        return 0;
    const auto& text = value.get_ref<const std::string&>();
    std::uint64_t padding = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '=' && padding < 2; ++it)
        ++padding;
    std::uint64_t whole = (text.size() / 4) * 3;
    // The check stops the subtraction from wrapping: a text "==" has 0 whole bytes and padding 2,
    // and yields 0.
    return whole >= padding ? whole - padding : 0;
}

// Only sizes of "data" are recorded, and stringData adds no entries. Sorting pairs orders them by
// key. Both members are then erased so the values are no longer in the object handed on for
// writing.
std::vector<std::pair<std::string, std::uint64_t>> take_secret_entries(json& object) {
    std::vector<std::pair<std::string, std::uint64_t>> entries;
    if (!object.is_object())
        return entries;
    auto data = object.find("data");
    if (data != object.end() && data->is_object())
        for (const auto& [key, value] : data->items())
            entries.emplace_back(key, base64_decoded_size(value));
    std::sort(entries.begin(), entries.end());
    object.erase("data");
    object.erase("stringData");
    return entries;
}

std::vector<std::string> endpoint_texts(const std::vector<json>& slices) {
    std::string first_port;
    for (const auto& slice : slices) {
        const auto& ports = describe::array_items(describe::at_path(slice, "ports"));
        if (!ports.empty()) {
            first_port = describe::value_text(describe::at_path(ports[0], "port"));
            break;
        }
    }
    std::vector<std::string> endpoints;
    for (const auto& slice : slices)
        for (const auto& endpoint : describe::array_items(describe::at_path(slice, "endpoints")))
            for (const auto& address :
                 describe::array_items(describe::at_path(endpoint, "addresses"))) {
                auto text = describe::value_text(&address);
                endpoints.push_back(first_port.empty() ? text : text + ":" + first_port);
            }
    return endpoints;
}

awaitable<Result<std::string>> describe_object(const KubeClient& client,
                                               const WatchTarget& target,
                                               const std::optional<std::string>& namespace_,
                                               const std::string& name) {
    // The object path carries a namespace only for a namespaced target that was given one;
    // otherwise it is the cluster-level path.
    std::string scope = target.namespaced && namespace_ ? *namespace_ : std::string();
    auto object_path = resource_path(target.group, target.version, target.plural, scope, name);
    auto got = co_await client.get(object_path);
    if (!got.ok()) {
        // Only an HTTP 404 status becomes the "no longer exists" error; every other failure goes
        // through classify_cluster_error.
        if (got.error().source == FailureSource::status && got.error().status_code() == 404)
            co_return object_gone();
        co_return classify_cluster_error(got.error());
    }
    describe::DescribeInput input;
    input.object = std::move(got).value();
    fill_type_members(input.object, target);
    // The uid text is used as is in the event field selector below.
    auto uid = describe::value_text(describe::at_path(input.object, "metadata.uid"));
    // Events are listed in the same scope as the object, or cluster-wide when the scope is empty.
    auto events_path = resource_path("", "v1", "events", scope);
    QueryParams events_query{{"fieldSelector", "involvedObject.uid=" + uid}};
    input.events = co_await list_items(client, events_path, events_query);
    // Extra data is fetched only for the core group, so same-named kinds of other groups get none.
    bool core = target.group.empty();
    if (core && target.kind == "Secret") {
        input.secret_entries = take_secret_entries(input.object);
    } else if (core && target.kind == "Node") {
        auto pods_path = resource_path("", "v1", "pods");
        // Pods of all namespaces scheduled on this node, without the two finished phases.
        QueryParams pods_query{
            {"fieldSelector",
             "spec.nodeName=" + name + ",status.phase!=Succeeded,status.phase!=Failed"}};
        input.node_pods = co_await list_items(client, pods_path, pods_query);
    } else if (core && target.kind == "Service") {
        auto slices_path = resource_path("discovery.k8s.io", "v1", "endpointslices", scope);
        // Slices in the service's own namespace, matched by the service-name label.
        QueryParams slices_query{{"labelSelector", "kubernetes.io/service-name=" + name}};
        auto slices = co_await list_items(client, slices_path, slices_query);
        input.endpoints = endpoint_texts(slices);
    }
    // Ages in the text are measured from this one timestamp.
    auto now = common::UtcTime::now().seconds;
    co_return describe::describe_kind_sections(input, now);
}

} // namespace velor::kube
