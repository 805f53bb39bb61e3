// Command bodies: the log-store targets of a cluster, the store test, and the log queries of
// Loki (lines, series, labels) and of Elasticsearch and OpenSearch (lines, volume, fields).
#include <array>
#include <cctype>

#include <boost/url/parse.hpp>

#include "commands/cluster_calls.hpp"
#include "commands/context.hpp"
#include "commands/register.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/rfc3339.hpp"
#include "lib.hpp"
#include "logging.hpp"
#include "logstore/discovery.hpp"
#include "logstore/elastic.hpp"
#include "logstore/loki.hpp"
#include "logstore/mod.hpp"
#include "logstore/settings.hpp"

namespace velor::commands {

namespace {

using boost::asio::awaitable;
using nlohmann::json;
namespace ls = velor::logstore;

// Warnings from this file are logged under this target name.
constexpr std::string_view logstore_log_target = "velor_lib::logstore";

// A missing label becomes JSON null. Otherwise it becomes an object with name and value in that
// order.
common::OrderedJson cluster_label_json(const std::optional<ls::ClusterLabel>& label) {
    if (!label)
        return nullptr;
    return common::OrderedObject().add("name", label->name).add("value", label->value).value();
}

// A URL that fails to parse gives an empty host. Otherwise the host is kept in its encoded form
// without port or path, and only ASCII capital letters are lowered. For example, an encoded host
// "LOGS.Internal" becomes "logs.internal".
std::string url_host(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed)
        return {};
    std::string host(parsed->encoded_host());
    for (auto& c : host)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return host;
}

common::OrderedJson log_target_json(std::string id, ls::LogStoreKind kind, std::string label,
                                bool central, std::string place,
                                const std::optional<ls::ClusterLabel>& cluster_label) {
    // Every target object has the same six members in the same order. clusterLabel is null for
    // targets found in the cluster.
    return common::OrderedObject()
        .add("id", std::move(id))
        .add("kind", std::string(ls::log_store_kind_name(kind)))
        .add("label", std::move(label))
        .add("central", central)
        .add("place", std::move(place))
        .add("clusterLabel", cluster_label_json(cluster_label))
        .value();
}

awaitable<BodyResult> logstore_targets(CallContext& context) {
    const auto& id = context.text("id");
    // The client is taken first, so a cluster that cannot be reached fails before the stored
    // settings are read.
    VELOR_CO_TRY(auto connected, co_await standard_client(context));
    VELOR_CO_TRY(auto settings,
                 ls::read_cluster_stores(context.state<ls::StoreSettings>(), id));
    common::OrderedJson list = common::OrderedJson::array();
    // A configured central store comes first, with id "central" and a label such as "Central "
    // followed by the store's display name. Its place is the host of its URL.
    if (settings.logs) {
        // An unknown kind name in the settings ends the command with that error.
        VELOR_CO_TRY(auto kind, ls::log_store_kind(settings.logs->kind));
        list.push_back(log_target_json("central", kind,
                                   "Central " + std::string(ls::store_display_name(kind)), true,
                                   url_host(settings.logs->url), settings.logs->cluster_label));
    }
    auto found = co_await ls::discover_log_stores(context.state<ls::LogStores>(), id,
                                                  connected.client, false);
    // A failed search in the cluster ends the command only when there is no central target. With a
    // central target, the failure is logged and the reply lists the central store alone.
    if (!found.ok()) {
        if (list.empty())
            co_return std::move(found).error();
        log::warn(logstore_log_target, "log stores not looked for in the cluster",
                  {{"error", found.error().serialize_compact()}});
    } else {
        for (const auto& store : *found) {
            // A found store is keyed by "namespace/name". Its id is that key prefixed with
            // "found:", and its place is the key itself.
            auto key = store.namespace_ + "/" + store.name;
            list.push_back(log_target_json("found:" + key, store.kind, store.label, false, key,
                                       std::nullopt));
        }
    }
    co_return BodyOutput::raw(common::write_compact(list));
}

// A reply already written as compact JSON text (invalid UTF-8 replaced).
struct JsonText {
    // The indent of -1 gives compact output, and the replace handler writes invalid UTF-8 in
    // strings as replacement characters instead of throwing.
    explicit JsonText(const json& value)
        : text(value.dump(-1, ' ', false, json::error_handler_t::replace)) {}
    std::string text;
};

// What every query needs after its argument checks: the client, the settings and the endpoint.
struct Resolved {
    // The connected client is kept with the endpoint because Loki targets are built from both.
    kube::ConnectedClient connected;
    ls::LogStoreEndpoint endpoint;
};

// When a draft is given, the target is resolved against those settings instead of the stored ones.
// This lets the labels and test commands work with settings that have not been saved.
awaitable<Result<Resolved>> resolve_log_target(CallContext& context,
                                           std::optional<ls::ClusterStores> draft = std::nullopt) {
    const auto& id = context.text("id");
    VELOR_CO_TRY(auto connected, co_await standard_client(context));
    ls::ClusterStores settings;
    if (draft) {
        settings = std::move(*draft);
    } else {
        VELOR_CO_TRY(settings, ls::read_cluster_stores(context.state<ls::StoreSettings>(), id));
    }
    // The endpoint is resolved from the "target" argument, the cluster id, the client and the
    // chosen settings, using the runtime executor.
    VELOR_CO_TRY(auto endpoint,
                 co_await ls::resolve_log_store(context.state<ls::LogStores>(), id,
                                                connected.client, settings, context.text("target"),
                                                context.runtime().executor()));
    co_return Resolved{std::move(connected), std::move(endpoint)};
}

std::chrono::milliseconds query_timeout(CallContext& context) {
    return context.state<ls::LogStores>().query_timeout();
}

// Each query body passes its outcome through this helper together with the cluster id and the
// endpoint that produced it. The outcome comes back as the result, whether it succeeded or failed.
template <class T>
Result<T> release_on_failure(CallContext& context, const Resolved& resolved, Result<T> outcome) {
    return ls::forget_forward_on_failure(context.state<ls::LogStores>(), context.text("id"),
                                         resolved.endpoint, std::move(outcome));
}

awaitable<BodyResult> logstore_lines(CallContext& context) {
    const auto& query = context.record<ls::StoreQuery>("query");
    // The query is checked before the target is resolved, so an invalid query never connects.
    VELOR_CO_CHECK(ls::check_store_query(query));
    VELOR_CO_TRY(auto resolved, co_await resolve_log_target(context));
    // The immediately invoked coroutine gathers every failure after resolution into one Result.
    // That Result, including a failure to build a Loki target from the endpoint, then reaches
    // release_on_failure.
    auto outcome = co_await [&]() -> awaitable<Result<ls::LogLines>> {
        VELOR_CO_TRY(auto target, ls::loki_target(resolved.endpoint, resolved.connected.client));
        co_return co_await ls::read_loki_lines(target, query, query_timeout(context));
    }();
    VELOR_CO_TRY(auto lines, release_on_failure(context, resolved, std::move(outcome)));
    co_return BodyOutput::raw(ls::write_log_lines(lines));
}

awaitable<BodyResult> logstore_series(CallContext& context) {
    // The range is checked before resolving the target. The expression, by contrast, is checked
    // inside the query block, so its rejection also goes through release_on_failure.
    VELOR_CO_TRY(auto range, ls::check_time_range(context.text("start"), context.text("end")));
    VELOR_CO_TRY(auto resolved, co_await resolve_log_target(context));
    auto outcome = co_await [&]() -> awaitable<Result<JsonText>> {
        VELOR_CO_TRY(auto target, ls::loki_target(resolved.endpoint, resolved.connected.client));
        const auto& expr = context.text("expr");
        VELOR_CO_CHECK(ls::check_expression(expr));
        // The step is at least span/10,000 and at least the requested step, and any value below 2
        // becomes 1. For example, a one-day span of 86,400 s with a requested step of 5 gives
        // max(8, 5) = 8. A 1,000 s span with a requested step of 0 gives 0, which becomes 1.
        auto span = range.end.seconds - range.start.seconds;
        auto step = std::max<std::int64_t>(span / 10'000, context.s64("step"));
        if (step < 2)
            step = 1;
        // The expression is sent with the target's cluster label injected. The start and end are
        // sent in whole seconds.
        ls::QueryPairs pairs{{"query", ls::inject_loki_cluster_label(target, expr)},
                             {"start", std::to_string(range.start.seconds)},
                             {"end", std::to_string(range.end.seconds)},
                             {"step", std::to_string(step)}};
        VELOR_CO_TRY(auto answer,
                     co_await ls::loki_get(target, "query_range", pairs, query_timeout(context)));
        // A reply without "data" hands JSON null to the series conversion.
        co_return JsonText(ls::loki_series(answer.value("data", json())));
    }();
    VELOR_CO_TRY(auto series, release_on_failure(context, resolved, std::move(outcome)));
    co_return BodyOutput::raw(std::move(series.text));
}

// A name must have 1 to 200 characters, each a letter or digit by std::isalnum or one of the extra
// characters. For example, "app.kubernetes.io" passes with ".@_" but fails with "_" alone. The
// cast keeps negative chars out of isalnum.
bool name_fits(std::string_view name, std::string_view extra) {
    if (name.empty() || name.size() > 200)
        return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && extra.find(c) == std::string_view::npos)
            return false;
    return true;
}

awaitable<Result<JsonText>> loki_labels(CallContext& context, const Resolved& resolved,
                                    const ls::TimeRange& range) {
    VELOR_CO_TRY(auto target, ls::loki_target(resolved.endpoint, resolved.connected.client));
    auto name = context.optional_text("name");
    std::string path = "labels";
    // Without a name the request asks for label names. With a name, the request asks for that
    // label's values, and the name is built into the path only after it passes the character
    // check.
    if (name) {
        if (!name_fits(*name, "_"))
            co_return AppError::make(ErrorCode::invalid_input, "Not a label name.");
        path = "label/" + *name + "/values";
    }
    // The label calls send their range as nanosecond text. The series call, by contrast, uses
    // whole seconds.
    const ls::QueryPairs pairs{{"start", ls::nanos_text(range.start)},
                               {"end", ls::nanos_text(range.end)}};
    VELOR_CO_TRY(auto answer, co_await ls::loki_get(target, path, pairs, query_timeout(context)));
    json out = json::array();
    // Only string items of an array "data" are kept. A missing or non-array "data" gives an empty
    // list.
    if (auto data = answer.find("data"); data != answer.end() && data->is_array())
        for (const auto& item : *data)
            if (item.is_string())
                out.push_back(item);
    co_return JsonText(out);
}

// Names containing "cluster" sort before all others, and ties fall back to plain string order. For
// example, {"zone", "app", "k8s.cluster"} sorts to {"k8s.cluster", "app", "zone"}.
bool label_before(const std::string& a, const std::string& b) {
    bool ca = a.find("cluster") != std::string::npos;
    bool cb = b.find("cluster") != std::string::npos;
    if (ca != cb)
        return ca;
    return a < b;
}

awaitable<Result<JsonText>> es_labels(CallContext& context, const Resolved& resolved) {
    VELOR_CO_TRY(auto target, ls::es_target(resolved.endpoint));
    auto timeout = query_timeout(context);
    auto name = context.optional_text("name");
    // Without a name, the request lists field names from the index's field capabilities. Only
    // fields matching the given patterns are asked for, and missing indices do not fail the
    // request.
    if (!name) {
        auto url = ls::store_url(*target.client, kube::encode_path_segment(target.index) + "/_field_caps",
                                 {{"fields", "*cluster*,kubernetes.*,k8s.*,host.*,orchestrator.*,labels.*"},
                                  {"ignore_unavailable", "true"},
                                  {"allow_no_indices", "true"}});
        VELOR_CO_TRY(auto caps, co_await ls::send_store_request(url, timeout, *target.client));
        std::vector<std::string> names;
        // A field is offered only when one of its types is keyword or constant_keyword. Any other
        // shape of the answer yields an empty list.
        if (caps.is_object())
            if (auto fields = caps.find("fields"); fields != caps.end() && fields->is_object())
                for (const auto& [field, types] : fields->items())
                    if (types.is_object() && (types.contains("keyword") || types.contains("constant_keyword")))
                        names.push_back(field);
        // The sort is stable and happens before the cap of 200, so cluster fields are kept ahead
        // of the others when the list is cut.
        std::stable_sort(names.begin(), names.end(), label_before);
        if (names.size() > 200)
            names.resize(200);
        co_return JsonText(json(names));
    }
    // Field names may also contain '.' and '@', as in dotted names.
    if (!name_fits(*name, ".@_"))
        co_return AppError::make(ErrorCode::invalid_input, "Not a field name.");
    VELOR_CO_TRY(auto fields, co_await ls::read_es_field_map(target, timeout));
    // The search returns no hits, only a terms aggregation of up to 50 values. It covers the time
    // field between the start and end texts as given, which were checked on entry.
    json body{{"size", 0},
              {"query", {{"range", {{fields.time, {{"gte", context.text("start")}, {"lte", context.text("end")}}}}}}},
              {"aggs", {{"v", {{"terms", {{"field", *name}, {"size", 50}}}}}}}};
    VELOR_CO_TRY(auto answer, co_await ls::es_search(target, std::move(body), timeout));
    json out = json::array();
    // Missing aggregations give an empty array. Each bucket key goes through source_value_text,
    // and a bucket without a key passes nullptr.
    auto buckets = answer.value(json::json_pointer("/aggregations/v/buckets"), json::array());
    if (buckets.is_array())
        for (const auto& bucket : buckets)
            out.push_back(ls::source_value_text(bucket.is_object() && bucket.contains("key") ? &bucket["key"] : nullptr));
    co_return JsonText(out);
}

awaitable<BodyResult> logstore_labels(CallContext& context) {
    VELOR_CO_TRY(auto range, ls::check_time_range(context.text("start"), context.text("end")));
    std::optional<ls::ClusterStores> draft;
    // A draft, when present, is validated before anything connects.
    if (const auto* given = context.optional_record<ls::ClusterStores>("draft")) {
        draft = *given;
        VELOR_CO_CHECK(ls::validate_cluster_stores(*draft));
    }
    VELOR_CO_TRY(auto resolved, co_await resolve_log_target(context, std::move(draft)));
    // The Result needs an initial value. Both branches below replace it.
    Result<JsonText> outcome = JsonText(json());
    // Any endpoint that is not Loki is queried as Elasticsearch or OpenSearch.
    if (ls::endpoint_kind(resolved.endpoint) == ls::LogStoreKind::loki)
        outcome = co_await loki_labels(context, resolved, range);
    else
        outcome = co_await es_labels(context, resolved);
    VELOR_CO_TRY(auto labels, release_on_failure(context, resolved, std::move(outcome)));
    co_return BodyOutput::raw(std::move(labels.text));
}

awaitable<BodyResult> logstore_es_lines(CallContext& context) {
    const auto& query = context.record<ls::EsQuery>("query");
    VELOR_CO_TRY(auto resolved, co_await resolve_log_target(context));
    auto outcome = co_await [&]() -> awaitable<Result<ls::LogLines>> {
        VELOR_CO_TRY(auto target, ls::es_target(resolved.endpoint));
        VELOR_CO_CHECK(ls::check_time_range(query.start, query.end));
        // A limit outside 1 to max_lines is rejected before the field map is read.
        if (query.limit < 1 || query.limit > ls::max_lines)
            co_return AppError::make(ErrorCode::invalid_input, "Ask for 1 to 5,000 lines.");
        auto timeout = query_timeout(context);
        VELOR_CO_TRY(auto fields, co_await ls::read_es_field_map(target, timeout));
        VELOR_CO_TRY(auto bool_query, ls::es_bool_query(fields, query, target.cluster_label));
        // Newest hits come first. Counting up to limit + 1 total hits is enough to tell whether
        // more lines exist. For example, with a limit of 100, a counted total of 101 sets
        // truncated.
        json body{{"size", query.limit},
                  {"sort", json::array({{{fields.time, {{"order", "desc"}}}}})},
                  {"track_total_hits", static_cast<std::uint64_t>(query.limit) + 1},
                  {"query", std::move(bool_query)}};
        VELOR_CO_TRY(auto answer, co_await ls::es_search(target, std::move(body), timeout));
        ls::LogLines lines;
        auto hits = answer.value("hits", json::object());
        auto total = hits.is_object() ? hits.value(json::json_pointer("/total/value"), json()) : json();
        // A total that is missing, or not an unsigned number, leaves truncated false.
        lines.truncated = total.is_number_unsigned() && total.get<std::uint64_t>() > query.limit;
        lines.streams = ls::es_hits_to_streams(fields, hits.is_object() ? hits.value("hits", json()) : json());
        co_return lines;
    }();
    VELOR_CO_TRY(auto lines, release_on_failure(context, resolved, std::move(outcome)));
    co_return BodyOutput::raw(ls::write_log_lines(lines));
}

awaitable<BodyResult> logstore_es_volume(CallContext& context) {
    const auto& query = context.record<ls::EsQuery>("query");
    VELOR_CO_TRY(auto resolved, co_await resolve_log_target(context));
    auto outcome = co_await [&]() -> awaitable<Result<JsonText>> {
        VELOR_CO_TRY(auto target, ls::es_target(resolved.endpoint));
        VELOR_CO_TRY(auto range, ls::check_time_range(query.start, query.end));
        // The histogram interval is derived from the checked range and the requested step. The
        // same interval shapes both the request body and the series read from the answer.
        auto interval = ls::es_volume_interval(range, context.s64("step"));
        auto timeout = query_timeout(context);
        VELOR_CO_TRY(auto fields, co_await ls::read_es_field_map(target, timeout));
        VELOR_CO_TRY(auto bool_query, ls::es_bool_query(fields, query, target.cluster_label));
        VELOR_CO_TRY(auto answer, co_await ls::es_search(
                                      target, ls::es_volume_body(fields, std::move(bool_query), interval),
                                      timeout));
        co_return JsonText(ls::es_volume_series(answer, interval));
    }();
    VELOR_CO_TRY(auto series, release_on_failure(context, resolved, std::move(outcome)));
    co_return BodyOutput::raw(std::move(series.text));
}

// The instant in the RFC 3339 form of the store test: a fraction only when there is one.
std::string test_time_text(common::UtcTime time) {
    // The formatted text is empty if formatting fails.
    return common::format_rfc3339(time, common::FractionDigits::trimmed).value_or("");
}

// The two security endpoints are tried in order, each with a fixed 10 s timeout. A failed call or
// a non-object answer moves on to the next. The first string "username" or "user_name" wins, and
// if none is found the result is empty rather than an error.
awaitable<Result<std::optional<std::string>>> es_identity(const ls::EsTarget& target) {
    for (auto path : {"_security/_authenticate", "_plugins/_security/authinfo"}) {
        auto answer = co_await ls::send_store_request(ls::store_url(*target.client, path),
                                                      std::chrono::seconds(10), *target.client);
        if (!answer.ok() || !answer->is_object())
            continue;
        for (auto member : {"username", "user_name"})
            if (auto it = answer->find(member); it != answer->end() && it->is_string())
                co_return std::optional<std::string>(it->get<std::string>());
    }
    co_return std::optional<std::string>();
}

awaitable<BodyResult> logstore_test(CallContext& context) {
    // The draft settings are required here and are validated before the target is resolved.
    auto draft = context.record<ls::ClusterStores>("draft");
    VELOR_CO_CHECK(ls::validate_cluster_stores(draft));
    VELOR_CO_TRY(auto resolved, co_await resolve_log_target(context, std::move(draft)));
    auto now = common::UtcTime::now();
    // The test window is the last 15 minutes, 900 s before now with the same nanoseconds.
    auto start = test_time_text({now.seconds - 900, now.nanos});
    auto end = test_time_text(now);
    // Timing starts after the target is resolved, so tookMs covers only the test queries.
    auto began = std::chrono::steady_clock::now();
    auto kind = ls::endpoint_kind(resolved.endpoint);
    struct TestOutcome {
        std::optional<std::string> user;
        std::size_t lines = 0;
        bool more = false;
        std::optional<ls::EsFieldMap> fields;
    };
    auto outcome = co_await [&]() -> awaitable<Result<TestOutcome>> {
        TestOutcome out;
        auto timeout = query_timeout(context);
        if (kind == ls::LogStoreKind::loki) {
            VELOR_CO_TRY(auto target, ls::loki_target(resolved.endpoint, resolved.connected.client));
            // The Loki test reads up to 100 lines of any stream whose namespace label is
            // non-empty, over the window. The Loki branch returns before the identity lookup, so
            // user and fields stay empty for Loki.
            const ls::StoreQuery test_query{"{namespace=~\".+\"}", start, end, 100, true};
            VELOR_CO_TRY(auto lines, co_await ls::read_loki_lines(target, test_query, timeout));
            for (const auto& stream : lines.streams)
                out.lines += stream.lines.size();
            out.more = lines.truncated;
            co_return out;
        }
        VELOR_CO_TRY(auto target, ls::es_target(resolved.endpoint));
        VELOR_CO_TRY(auto fields, co_await ls::read_es_field_map(target, timeout));
        // The filter keeps the time range and, when the target has a cluster label, adds a term on
        // that label.
        json filter = json::array({{{"range", {{fields.time, {{"gte", start}, {"lte", end}}}}}}});
        if (target.cluster_label)
            filter.push_back({{"term", {{target.cluster_label->name, target.cluster_label->value}}}});
        json body{{"query", {{"bool", {{"filter", filter}}}}},
                  {"size", 100},
                  {"sort", json::array({{{fields.time, {{"order", "desc"}}}}})},
                  {"track_total_hits", 101}};
        VELOR_CO_TRY(auto answer, co_await ls::es_search(target, std::move(body), timeout));
        auto hits = answer.value("hits", json::object());
        auto total = hits.is_object() ? hits.value(json::json_pointer("/total/value"), json()) : json();
        out.more = total.is_number_unsigned() && total.get<std::uint64_t>() > 100;
        for (const auto& stream : ls::es_hits_to_streams(fields, hits.is_object() ? hits.value("hits", json()) : json()))
            out.lines += stream.lines.size();
        // A failed identity lookup leaves user empty rather than failing the test, because
        // es_identity reports no errors of its own.
        VELOR_CO_TRY(out.user, co_await es_identity(target));
        out.fields = fields;
        co_return out;
    }();
    VELOR_CO_TRY(auto tested, release_on_failure(context, resolved, std::move(outcome)));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    common::OrderedJson fields = nullptr;
    if (tested.fields)
        fields = ls::es_field_map_json(*tested.fields);
    // The field map appears only for Elasticsearch and OpenSearch targets and is null for Loki.
    co_return BodyOutput::raw(common::write_compact(common::OrderedObject()
                                                        .add("kind", std::string(ls::log_store_kind_name(kind)))
                                                        .add("user", tested.user)
                                                        .add("lines", tested.lines)
                                                        .add("more", tested.more)
                                                        .add("fields", std::move(fields))
                                                        .add("tookMs", took.count())
                                                        .value()));
}

// The StoreQuery argument: an object of the five members, or an array of them in order.
common::Outcome<ls::StoreQuery> read_store_query(const json& value) {
    // The array form must give the values in this order: expr, start, end, limit, backward.
    static constexpr std::array<std::string_view, 5> keys{"expr", "start", "end", "limit", "backward"};
    json object = value;
    if (value.is_array()) {
        // For example, a four-element array fails with "invalid length 4, expected 5 elements".
        if (value.size() != keys.size())
            return common::Failure{"invalid length " + std::to_string(value.size()) + ", expected 5 elements"};
        object = json::object();
        for (std::size_t i = 0; i < keys.size(); ++i)
            object[std::string(keys[i])] = value[i];
    }
    // Any other JSON type, such as a string or a number, is rejected here.
    if (!object.is_object())
        return common::Failure{"invalid type, expected a StoreQuery"};
    // All five members are required, and extra members are ignored.
    for (auto key : keys)
        if (!object.contains(key))
            return common::Failure{"missing field `" + std::string(key) + "`"};
    ls::StoreQuery query;
    for (auto [key, slot] : {std::pair{"expr", &query.expr}, {"start", &query.start}, {"end", &query.end}}) {
        if (!object[key].is_string())
            return common::Failure{"invalid type for `" + std::string(key) + "`, expected a string"};
        *slot = object[key].get<std::string>();
    }
    // The limit must fit in an unsigned 32-bit integer, and the reason from json_integer is passed
    // on unchanged.
    auto limit = common::json_integer<std::uint32_t>(object["limit"]);
    if (!limit.ok())
        return common::Failure{limit.reason()};
    query.limit = *limit;
    if (!object["backward"].is_boolean())
        return common::Failure{"invalid type for `backward`, expected a boolean"};
    query.backward = object["backward"].get<bool>();
    return query;
}

} // namespace

void register_logstore_query_bodies(Dispatcher& dispatcher) {
    // The StoreQuery and EsQuery readers are registered so that the line and volume commands can
    // ask for their "query" argument as records.
    dispatcher.register_record<ls::StoreQuery>("StoreQuery", read_store_query);
    dispatcher.register_record<ls::EsQuery>("EsQuery", ls::read_es_query);
    dispatcher.register_task("logstore_targets", logstore_targets);
    dispatcher.register_task("logstore_test", logstore_test);
    dispatcher.register_task("logstore_lines", logstore_lines);
    dispatcher.register_task("logstore_series", logstore_series);
    dispatcher.register_task("logstore_labels", logstore_labels);
    dispatcher.register_task("logstore_es_lines", logstore_es_lines);
    dispatcher.register_task("logstore_es_volume", logstore_es_volume);
}

} // namespace velor::commands
