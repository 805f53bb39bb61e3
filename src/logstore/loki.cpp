/*
 * Talks to Loki's HTTP API and turns its JSON answers into log lines or metric series. loki_target
 * builds a LokiTarget from a resolved endpoint. loki_get then follows one of two routes: the
 * store's own client, or the Kubernetes API server's service proxy, whose failures are mapped to
 * user-facing errors here. Every successful answer has passed check_loki_status, so it carries
 * status success. read_loki_lines chains the steps: check the query, add the cluster matcher for
 * central stores, fetch query_range, then group the streams with loki_answer_lines.
 */
#include "logstore/loki.hpp"

#include <cmath>
#include <cstdlib>

#include "common/json_read.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "kube/errors.hpp"

namespace velor::logstore {

namespace {

using boost::asio::awaitable;
using nlohmann::json;

// Works on decoded Unicode scalars, so non-ASCII white space also counts as blank. Empty text has
// no scalars and is therefore blank.
bool blank_expression(std::string_view text) {
    for (char32_t c : common::to_scalars(text))
        if (!common::is_white_space(c))
            return false;
    return true;
}

AppError loki_refused(std::string detail) {
    return AppError::make(ErrorCode::invalid_input, "Loki refused the query.")
        .with_detail(std::move(detail));
}

// The order of tests matters. A network timeout is checked first. Next comes a failure with no
// HTTP status, reported with the failure's text. Only then is the status code read. Any code other
// than 502, 503 or 403 is reported as Loki refusing the query, with the proxy's message as detail.
AppError map_loki_proxy_failure(const kube::ClusterFailure& failure) {
    if (failure.source == kube::FailureSource::network &&
        failure.net_kind == net::FailureKind::timeout)
        return AppError::make(ErrorCode::timeout, "Loki did not answer in time.")
            .with_hint("Choose a shorter range or narrow the sources.");
    if (!failure.status)
        return AppError::make(ErrorCode::connection, "Loki could not be reached.")
            .with_detail(failure.text());
    const auto& message = failure.status->message;
    switch (failure.status->code) {
    case 502:
    case 503:
        return AppError::make(ErrorCode::connection, "Loki is not answering.")
            .with_hint("Its pods may be starting or down (no endpoints for the service).")
            .with_detail(message);
    case 403:
        return AppError::make(ErrorCode::forbidden,
                              "Velor may not reach Loki through the Kubernetes API.")
            .with_hint("The account needs the services/proxy permission in Loki's namespace.")
            .with_detail(message);
    default: return loki_refused(message);
    }
}

// Accepts only an object whose status member equals the string success. Anything else, including a
// non-object answer, becomes loki_refused. The detail is the answer's string error member, or
// empty when there is none.
Result<json> check_loki_status(json answer) {
    auto status = answer.is_object() ? answer.find("status") : answer.end();
    if (answer.is_object() && status != answer.end() && *status == "success")
        return answer;
    std::string error;
    if (answer.is_object())
        if (auto it = answer.find("error"); it != answer.end() && it->is_string())
            error = it->get<std::string>();
    return loki_refused(error);
}

// Missing keys, non-string values and a non-object stream all give the empty string, so a stream
// without labels still gets a GroupKey.
std::string label_text(const json& stream, std::string_view key) {
    if (!stream.is_object())
        return {};
    auto it = stream.find(key);
    return it != stream.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A decimal count of nanoseconds with an optional sign, fitting 128 bits.
std::optional<Nanos> parse_nanos(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // Capping the text at 38 digits keeps value*10 from overflowing. The largest case, 38 nines,
    // is below 10^38 and inside the 128-bit range. Longer text is refused, even when it is padded
    // with leading zeros. A sign alone leaves empty text and fails.
    if (text.empty() || text.size() > 38)
        return std::nullopt;
    Nanos value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

} // namespace

// A proxied endpoint always yields the in-cluster route with a copy of the given client. A direct
// endpoint must be Loki. The result then points at that endpoint's own StoreClient, so the
// endpoint must outlive the target.
Result<LokiTarget> loki_target(const LogStoreEndpoint& endpoint, const kube::KubeClient& client) {
    if (const auto* proxied = std::get_if<ProxiedEndpoint>(&endpoint))
        return LokiTarget(LokiInCluster{client, *proxied});
    const auto& direct = std::get<DirectEndpoint>(endpoint);
    if (direct.kind != LogStoreKind::loki)
        return AppError::make(ErrorCode::invalid_input, "This store is not Loki.");
    return LokiTarget(LokiThroughClient{&direct.client, direct.cluster_label});
}

Status check_expression(std::string_view expr) {
    if (expr.size() > 4000 || blank_expression(expr))
        return AppError::make(ErrorCode::invalid_input, "The query is empty or too long.");
    return ok_status();
}

Result<TimeRange> check_store_query(const StoreQuery& query) {
    VELOR_CHECK(check_expression(query.expr));
    if (query.limit < 1 || query.limit > max_lines)
        return AppError::make(ErrorCode::invalid_input, "Ask for 1 to 5,000 lines.");
    return check_time_range(query.start, query.end);
}

// Copies the query byte by byte while tracking whether it is inside a double-quoted or backtick
// string. Only an opening brace outside quotes gets the matcher right after it. The value is
// JSON-encoded, so its quotes and backslashes are escaped. With name cluster and value a,
// {app="x"} |= "{y}" becomes {cluster="a", app="x"} |= "{y}". The query {} becomes {cluster="a"},
// because the comma is left out when only white space comes before the closing brace.
std::string inject_cluster_matcher(const ClusterLabel& label, std::string_view logql) {
    const std::string matcher = label.name + "=" + json(label.value).dump();
    std::string out;
    out.reserve(logql.size() + matcher.size() * 2);
    char quote = 0;
    bool escaped = false;
    for (std::size_t i = 0; i < logql.size(); ++i) {
        char c = logql[i];
        out.push_back(c);
        if (quote) {
            // Backslash escapes only inside double quotes. A backtick string ends at the next
            // backtick, whatever precedes it.
            if (escaped)
                escaped = false;
            else if (c == '\\' && quote == '"')
                escaped = true;
            else if (c == quote)
                quote = 0;
            continue;
        }
        if (c == '"' || c == '`') {
            quote = c;
        } else if (c == '{') {
            out += matcher;
            auto rest = logql.find_first_not_of(" \t\r\n\f\v", i + 1);
            if (rest == std::string_view::npos || logql[rest] != '}')
                out += ", ";
        }
    }
    return out;
}

// Only the client route with a cluster label set gets the matcher. The in-cluster route, and
// central stores without a label, pass the query unchanged.
std::string inject_loki_cluster_label(const LokiTarget& target, std::string_view logql) {
    const auto* through = std::get_if<LokiThroughClient>(&target);
    if (!through || !through->cluster_label)
        return std::string(logql);
    return inject_cluster_matcher(*through->cluster_label, logql);
}

awaitable<Result<json>> loki_get(const LokiTarget& target, std::string_view path,
                                 const QueryPairs& query, std::chrono::milliseconds timeout) {
    if (const auto* through = std::get_if<LokiThroughClient>(&target)) {
        auto url = store_url(*through->client, "loki/api/v1/" + std::string(path), query);
        VELOR_CO_TRY(auto answer, co_await send_store_request(url, timeout, *through->client));
        co_return check_loki_status(std::move(answer));
    }
    const auto& in_cluster = std::get<LokiInCluster>(target);
    const auto& service = in_cluster.service;
    // The path follows the service proxy form
    // namespaces/<ns>/services/<scheme>:<name>:<port>/proxy/... For namespace logging, service
    // loki, port 3100 over http and path query_range it is
    // /api/v1/namespaces/logging/services/http:loki:3100/proxy/loki/api/v1/query_range.
    kube::KubeRequest request;
    request.path = "/api/v1/namespaces/" + kube::encode_path_segment(service.namespace_) +
                   "/services/" + (service.https ? "https:" : "http:") +
                   kube::encode_path_segment(service.name) + ":" + std::to_string(service.port) +
                   "/proxy/loki/api/v1/" + std::string(path);
    request.query = query;
    request.timeout = timeout;
    auto text = co_await in_cluster.client.request_text(std::move(request));
    if (!text.ok())
        co_return map_loki_proxy_failure(text.error());
    if (text->size() > max_store_answer_bytes)
        co_return AppError::make(ErrorCode::invalid_input, "The answer is too large.")
            .with_hint("Choose a shorter range or fewer lines.");
    auto parsed = common::read_json(*text);
    if (!parsed.ok())
        co_return AppError::make(ErrorCode::internal, "Loki sent an answer Velor does not understand.")
            .with_detail(parsed.reason());
    co_return check_loki_status(std::move(parsed).value());
}

// Each object in data.result becomes one group, keyed by its namespace, pod, container, node and
// unit labels. The group is opened even when it has no usable values. Malformed elements and
// entries are skipped rather than failing the whole answer.
LogLines loki_answer_lines(const json& answer, std::uint32_t limit) {
    StreamBuilder builder;
    const json* result = nullptr;
    if (auto data = answer.find("data"); data != answer.end() && data->is_object())
        if (auto it = data->find("result"); it != data->end() && it->is_array())
            result = &*it;
    if (result)
        for (const auto& element : *result) {
            if (!element.is_object())
                continue;
            auto stream = element.value("stream", json::object());
            GroupKey key{label_text(stream, "namespace"), label_text(stream, "pod"),
                         label_text(stream, "container"), label_text(stream, "node"),
                         label_text(stream, "unit")};
            builder.open(key);
            auto values = element.find("values");
            if (values == element.end() || !values->is_array())
                continue;
            for (const auto& value : *values) {
                if (!value.is_array() || value.size() < 2 || !value[0].is_string() ||
                    !value[1].is_string())
                    continue;
                auto nanos = parse_nanos(value[0].get_ref<const std::string&>());
                if (!nanos)
                    continue;
                // Entries whose whole seconds do not fit a signed 64-bit value are dropped. For
                // example, 5000000000 nanoseconds gives 5 seconds and passes.
                Nanos seconds = *nanos / 1'000'000'000;
                if (seconds > INT64_MAX || seconds < INT64_MIN)
                    continue;
                std::string_view line = value[1].get_ref<const std::string&>();
                while (!line.empty() && line.back() == '\n')
                    line.remove_suffix(1);
                builder.add(key, *nanos, log_time_text(*nanos) + " " + std::string(line));
            }
        }
    LogLines lines;
    // An answer that reaches the limit is marked truncated, since more lines may lie past it. The
    // count is taken before finish consumes the builder.
    lines.truncated = builder.line_count() >= limit;
    lines.streams = std::move(builder).finish();
    return lines;
}

json loki_series(const json& data) {
    json out = json::array();
    const json* result = nullptr;
    if (data.is_object())
        if (auto it = data.find("result"); it != data.end() && it->is_array())
            result = &*it;
    if (!result)
        return out;
    // A pair whose time is not a number is dropped. A value that is not a string read in full by
    // strtod as a finite number is kept as null. So "1.5" becomes 1.5, while "NaN", "+Inf" and
    // "1.5x" become null.
    auto point = [](const json& pair) -> json {
        if (!pair.is_array() || pair.size() < 2 || !pair[0].is_number())
            return nullptr;
        json value = nullptr;
        if (pair[1].is_string()) {
            char* end = nullptr;
            const auto& text = pair[1].get_ref<const std::string&>();
            double number = std::strtod(text.c_str(), &end);
            // end pointing at the terminator means strtod used the whole string. The empty test is
            // still needed, because strtod reads "" as 0 with end already at the terminator.
            if (end && *end == '\0' && !text.empty() && std::isfinite(number))
                value = number;
        }
        return json::array({pair[0], value});
    };
    for (const auto& element : *result) {
        if (!element.is_object())
            continue;
        json labels = json::object(); // nlohmann::json keeps keys in ascending order
        if (auto metric = element.find("metric"); metric != element.end() && metric->is_object())
            for (const auto& [name, value] : metric->items())
                if (value.is_string())
                    labels[name] = value;
        json points = json::array();
        if (auto values = element.find("values"); values != element.end() && values->is_array()) {
            for (const auto& pair : *values)
                if (auto p = point(pair); !p.is_null())
                    points.push_back(std::move(p));
        } else if (auto value = element.find("value"); value != element.end()) {
            if (auto p = point(*value); !p.is_null())
                points.push_back(std::move(p));
        }
        out.push_back({{"labels", std::move(labels)}, {"points", std::move(points)}});
    }
    return out;
}

// Validation happens before any request, so a bad query never reaches Loki. The cluster matcher
// goes only into the query that is sent.
awaitable<Result<LogLines>> read_loki_lines(const LokiTarget& target, const StoreQuery& query,
                                            std::chrono::milliseconds timeout) {
    VELOR_CO_TRY(auto range, check_store_query(query));
    QueryPairs pairs{{"query", inject_loki_cluster_label(target, query.expr)},
                     {"start", nanos_text(range.start)},
                     {"end", nanos_text(range.end)},
                     {"limit", std::to_string(query.limit)},
                     {"direction", query.backward ? "backward" : "forward"}};
    VELOR_CO_TRY(auto answer, co_await loki_get(target, "query_range", pairs, timeout));
    co_return loki_answer_lines(answer, query.limit);
}

} // namespace velor::logstore
