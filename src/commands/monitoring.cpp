// Command bodies of the metrics side: the targets a cluster's metrics can be queried at,
// instant and range queries, alerts, and the test and label lists of a draft central store.
#include <algorithm>
#include <chrono>
#include <cmath>

#include <boost/asio/awaitable.hpp>

#include "commands/cluster_calls.hpp"
#include "commands/observability_central.hpp"
#include "commands/register.hpp"
#include "common/json_write.hpp"
#include "lib.hpp"
#include "logstore/records.hpp"
#include "logging.hpp"
#include "monitoring/alerts.hpp"
#include "monitoring/discovery.hpp"
#include "monitoring/prometheus.hpp"
#include "monitoring/state.hpp"
#include "runtime/gather.hpp"

namespace velor::commands {

namespace {

using boost::asio::awaitable;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace velor::monitoring;

constexpr std::string_view monitoring_log_target = "velor_lib::commands::monitoring";

// Builds an endpoint that reaches a Prometheus service through the cluster's client. It holds the
// Monitoring state's clock by pointer, so it must not outlive that state, and it carries the
// state's call limit.
PromEndpoint in_cluster(CallContext& context, const kube::ConnectedClient& connected,
                        PromRef ref) {
    auto& state = context.state<Monitoring>();
    return {InClusterEndpoint{connected.client, std::move(ref)}, &state.clock(),
            state.call_limit()};
}

// The central store, or a Prometheus service the discovery knows.
awaitable<Result<PromEndpoint>> resolve_endpoint(CallContext& context,
                                                 const kube::ConnectedClient& connected,
                                                 const PromRef& ref) {
    // A central ref skips the target check. Any other ref must pass check_prometheus_target for
    // this cluster before an in-cluster endpoint is built.
    const auto& id = context.text("id");
    if (is_central_ref(ref))
        co_return co_await central_endpoint(context, connected, id);
    VELOR_CO_CHECK(co_await check_prometheus_target(context.state<Monitoring>(), connected.client,
                                                    id, ref));
    co_return in_cluster(context, connected, ref);
}

ordered_json target_entry(std::string_view ns, std::string_view name, std::string_view port,
                          std::string_view kind, const Result<std::string>& version) {
    ordered_json entry;
    entry["namespace"] = ns;
    entry["name"] = name;
    entry["port"] = port;
    entry["kind"] = kind;
    // Exactly one of "version" and "error" is non-null in each row.
    entry["version"] = version.ok() ? ordered_json(*version) : ordered_json(nullptr);
    entry["error"] = version.ok() ? ordered_json(nullptr) : version.error().to_ordered_json();
    return entry;
}

// Lists the central store first, when the cluster has a metrics store, followed by one row per
// discovered Prometheus service.
awaitable<BodyResult> monitoring_targets(CallContext& context) {
    VELOR_CO_TRY(auto connected, co_await standard_client(context));
    const auto& id = context.text("id");
    VELOR_CO_TRY(auto stores, co_await central_stores_of(context, id));
    ordered_json out = ordered_json::array();
    if (stores.metrics) {
        auto endpoint = co_await central_endpoint(context, connected, id);
        // No co_await inside a conditional expression: GCC 12 frees it wrongly.
        Result<std::string> version = AppError::make(ErrorCode::internal, "");
        if (endpoint.ok())
            version = co_await prometheus_version(*endpoint);
        else
            version = std::move(endpoint).error();
        // A central endpoint that fails to resolve still yields a row, carrying its error in place
        // of a version.
        out.push_back(target_entry("", "central", "", "Central Prometheus", version));
    }
    auto found = co_await discover_prometheus(context.state<Monitoring>(), connected.client, id,
                                              true);
    // If discovery fails and there is no central store, the command fails. If a central store
    // exists, the failure is only logged and the answer holds just the central row.
    if (!found.ok()) {
        if (!stores.metrics)
            co_return std::move(found).error();
        log::warn(monitoring_log_target, "Prometheus not looked for in the cluster",
                  {{"error", found.error().message()}});
        found = std::vector<PrometheusService>{};
    }
    const auto& services = *found;
    // All version probes run at once, since the bound equals the service count. The bound is kept
    // at least 1 so an empty list still gives a valid limit. The lambda captures services and
    // context by reference, which holds because the gather is awaited right here.
    auto versions = co_await runtime::gather_bounded<std::optional<Result<std::string>>>(
        services.size(), std::max<std::size_t>(services.size(), 1),
        [&](std::size_t i) -> awaitable<std::optional<Result<std::string>>> {
            auto endpoint = in_cluster(context, connected,
                                       {services[i].namespace_, services[i].name, services[i].port});
            co_return co_await prometheus_version(endpoint);
        });
    // Rows keep discovery order because each version is looked up by the same index i.
    for (std::size_t i = 0; i < services.size(); ++i)
        out.push_back(target_entry(services[i].namespace_, services[i].name, services[i].port,
                                   services[i].kind, *versions[i]));
    co_return BodyOutput::raw(common::write_compact(out));
}

awaitable<BodyResult> monitoring_query(CallContext& context) {
    const auto& queries = context.records<PromQuery>("queries");
    // The queries are checked before any cluster connection is made.
    VELOR_CO_CHECK(check_queries(queries));
    VELOR_CO_TRY(auto connected, co_await standard_client(context));
    VELOR_CO_TRY(auto endpoint,
                 co_await resolve_endpoint(context, connected, context.record<PromRef>("target")));
    auto results = co_await run_instant_queries(endpoint, queries);
    co_return BodyOutput::raw(write_query_results(results));
}

awaitable<BodyResult> monitoring_query_range(CallContext& context) {
    const auto& queries = context.records<PromQuery>("queries");
    VELOR_CO_CHECK(check_queries(queries));
    const double start = context.f64("start");
    const double end = context.f64("end");
    // 2678400 is 31 × 86400 seconds. With start 0, an end of 2678400 passes and 2678401 fails;
    // start equal to end is refused by !(start < end).
    if (!std::isfinite(start) || !std::isfinite(end) || !(start < end) || end - start > 2678400.0)
        co_return AppError::make(ErrorCode::invalid_input, "Choose a time range of at most 31 days.");
    VELOR_CO_TRY(auto connected, co_await standard_client(context));
    VELOR_CO_TRY(auto endpoint,
                 co_await resolve_endpoint(context, connected, context.record<PromRef>("target")));
    auto results = co_await run_range_queries(endpoint, queries, start, end, context.f64("step"));
    co_return BodyOutput::raw(write_query_results(results));
}

awaitable<BodyResult> monitoring_alerts(CallContext& context) {
    VELOR_CO_TRY(auto connected, co_await standard_client(context));
    VELOR_CO_TRY(auto endpoint,
                 co_await resolve_endpoint(context, connected, context.record<PromRef>("target")));
    // A failed alert fetch returns its error instead of an empty list.
    VELOR_CO_TRY(auto alerts, co_await fetch_alerts(endpoint));
    co_return BodyOutput::raw(write_alerts(alerts));
}

// The draft's central metrics store, validated, before anything is sent.
Result<logstore::CentralStore> draft_metrics_store(CallContext& context) {
    // The draft is copied so its metrics store can be returned by value. The whole draft must
    // validate, not just the metrics part. A draft with no metrics store yields the
    // no_central_metrics_store error.
    auto draft = context.record<logstore::ClusterStores>("draft");
    VELOR_CHECK(logstore::validate_cluster_stores(draft));
    if (!draft.metrics)
        return no_central_metrics_store();
    return *draft.metrics;
}

awaitable<BodyResult> monitoring_central_test(CallContext& context) {
    VELOR_CO_TRY(auto store, draft_metrics_store(context));
    VELOR_CO_TRY(auto connected, co_await standard_client(context));
    // Timing starts before the endpoint is resolved, so tookMs covers resolution, the version call
    // and the up query.
    const auto started = std::chrono::steady_clock::now();
    VELOR_CO_TRY(auto endpoint, co_await central_store_endpoint(context, connected, store, true));
    VELOR_CO_TRY(auto version, co_await prometheus_version(endpoint));
    // The test sends a single up query, and the number of series it returns is reported as
    // "targets".
    const std::vector<PromQuery> up{{"up", "up"}};
    auto results = co_await run_instant_queries(endpoint, up);
    // With one query sent, results[0] is its answer. An error on that query fails the whole test
    // even though the version was read.
    if (results[0].error)
        co_return std::move(*results[0].error);
    ordered_json out;
    out["version"] = version;
    out["targets"] = results[0].series.size();
    out["tookMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
    co_return BodyOutput::raw(common::write_compact(out));
}

// Accepts 1 to 200 ASCII letters, digits or underscores: "job_name" passes, while "a-b" and ""
// fail. The name is spliced into the request path, so characters such as '/' are refused here.
bool label_name_ok(const std::string& name) {
    return !name.empty() && name.size() <= 200 && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_';
           });
}

// Names that mention "cluster" first, each group in byte order.
bool label_order(const std::string& a, const std::string& b) {
    // For example, ["job", "cluster_id", "instance", "kube_cluster"] sorts to ["cluster_id",
    // "kube_cluster", "instance", "job"].
    const bool ca = a.find("cluster") != std::string::npos;
    const bool cb = b.find("cluster") != std::string::npos;
    if (ca != cb)
        return ca;
    return a < b;
}

awaitable<BodyResult> monitoring_central_labels(CallContext& context) {
    VELOR_CO_TRY(auto store, draft_metrics_store(context));
    // With a name, the body lists that label's values; without one, it lists the label names.
    const auto name = context.optional_text("name");
    if (name && !label_name_ok(*name))
        co_return AppError::make(ErrorCode::invalid_input, "Not a label name.");
    VELOR_CO_TRY(auto connected, co_await standard_client(context));
    VELOR_CO_TRY(auto endpoint, co_await central_store_endpoint(context, connected, store, false));
    const std::string path = name ? "label/" + *name + "/values" : "labels";
    VELOR_CO_TRY(auto answer, co_await prometheus_get(endpoint, path, {}));
    std::vector<std::string> list;
    // An answer of unexpected shape gives an empty list rather than an error, and non-string items
    // are skipped.
    if (answer.is_object() && answer.contains("data") && answer["data"].is_array())
        for (const auto& item : answer["data"])
            if (item.is_string())
                list.push_back(item.get<std::string>());
    // Only label names are filtered and sorted: names starting with "__" are dropped. Values keep
    // the order the server sent.
    if (!name) {
        std::erase_if(list, [](const std::string& n) { return n.starts_with("__"); });
        std::stable_sort(list.begin(), list.end(), label_order);
    }
    // The 500-entry cap is applied after sorting, so names mentioning "cluster" survive the cut.
    if (list.size() > 500)
        list.resize(500);
    co_return BodyOutput(json(list));
}

} // namespace

void register_monitoring_bodies(Dispatcher& dispatcher) {
    // These readers let context.record and context.records decode the "target" and "queries"
    // arguments.
    dispatcher.register_record<PromRef>("PromRef", read_prom_ref);
    dispatcher.register_record<PromQuery>("PromQuery", read_prom_query);
    dispatcher.register_task("monitoring_targets", monitoring_targets);
    dispatcher.register_task("monitoring_query", monitoring_query);
    dispatcher.register_task("monitoring_query_range", monitoring_query_range);
    dispatcher.register_task("monitoring_alerts", monitoring_alerts);
    dispatcher.register_task("monitoring_central_test", monitoring_central_test);
    dispatcher.register_task("monitoring_central_labels", monitoring_central_labels);
}

} // namespace velor::commands
