/*
 * Measures a connected cluster with two requests. The first, GET /version, is timed for the
 * latency and gives gitVersion and platform. The second, a one-item node list, gives the node
 * count from its page size plus remainingItemCount. A failing version request becomes the
 * classified cluster error, and so does a node list failing with anything but 403. A 403 only adds
 * the forbidden note and leaves the count empty. The context's TLS trust, Rancher and proxy facts
 * are copied in last.
 */
#include "kube/probe.hpp"

#include <limits>

#include "common/json_read.hpp"

namespace velor::kube {

namespace asio = boost::asio;

namespace {

// Clamps to 0..UINT32_MAX: a negative duration gives 0, and a duration past the 32-bit millisecond
// range gives the maximum.
std::uint32_t whole_millis(runtime::Duration elapsed) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    if (ms < 0)
        return 0;
    constexpr auto max = std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint64_t>(ms) > max ? max : static_cast<std::uint32_t>(ms);
}

// Items on the page plus what the server says remains, when it fits 32 bits.
std::optional<std::uint32_t> node_count_of(const nlohmann::json& list) {
    // With limit=1 the page holds at most one item, so 1 item plus remainingItemCount 41 gives 42.
    // A missing or non-array items member counts as 0.
    std::uint64_t count = 0;
    if (auto items = list.find("items"); items != list.end() && items->is_array())
        count = items->size();
    if (auto meta = list.find("metadata"); meta != list.end() && meta->is_object())
        if (auto rest = meta->find("remainingItemCount");
            rest != meta->end() && rest->is_number_integer()) {
            const auto remaining = rest->get<std::int64_t>();
            // A negative remainder cannot be a count, so the count is left empty instead of
            // guessed.
            if (remaining < 0)
                return std::nullopt;
            count += static_cast<std::uint64_t>(remaining);
        }
    if (count > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return static_cast<std::uint32_t>(count);
}

} // namespace

asio::awaitable<Result<ClusterHealth>> probe_cluster(const ConnectedClient& connected,
                                                     runtime::Clock& clock) {
    const auto started = clock.now();
    KubeRequest version_request;
    version_request.path = "/version";
    auto version = co_await connected.client.request_json(std::move(version_request));
    if (!version.ok())
        co_return classify_cluster_error(version.error());
    ClusterHealth health;
    // Taken before the node request, so the latency covers only the version round trip.
    health.latency_ms = whole_millis(clock.now() - started);
    health.server_version = common::string_member(*version, "gitVersion");
    health.platform = common::string_member(*version, "platform");

    KubeRequest nodes;
    nodes.path = "/api/v1/nodes";
    nodes.query = {{"limit", "1"}};
    // metadata_list_type is preferred and plain JSON is accepted as a fallback. Only items and
    // metadata.remainingItemCount are read from whichever comes back.
    nodes.headers = {{"Accept", std::string(metadata_list_type) + ",application/json"}};
    auto list = co_await connected.client.request_json(std::move(nodes));
    if (list.ok())
        health.node_count = node_count_of(*list);
    else if (list.error().status_code() == 403)
        health.notes.emplace_back(clusters::nodes_forbidden_note);
    else
        co_return classify_cluster_error(list.error());

    const auto& context = *connected.context;
    health.tls_trust =
        clusters::tls_trust_of(context.insecure_skip_tls_verify, context.has_ca_data);
    health.via_rancher = context.via_rancher;
    health.proxy_url = context.proxy_url;
    co_return health;
}

} // namespace velor::kube
