/*
 * Talks to Prometheus either through a central endpoint's send or through the Kubernetes API
 * service proxy, and converts its answers into Series and client JSON. prometheus_get builds the
 * request, applies endpoint.limit as a timeout, and lets check_answer turn a "status":"error" body
 * into invalid_input. run_instant_queries and run_range_queries add the cluster matcher to each
 * expression and use run_in_order to limit how many calls are open while keeping results in list
 * order. read_prom_ref and read_prom_query accept either an object or a positional array.
 * check_queries holds the request limits, and the query runners do not call it themselves.
 */
#include "monitoring/prometheus.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>

#include "common/form_encoding.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "monitoring/inject.hpp"
#include "runtime/gather.hpp"
#include "runtime/select.hpp"
#include "runtime/semaphore.hpp"

namespace velor::monitoring {

namespace {

using boost::asio::awaitable;
using common::Failure;
using nlohmann::json;

// Pairs are joined with "&" in the given order, with keys and values form-encoded. For example,
// {{"query","up"},{"step","15"}} gives "query=up&step=15".
std::string form_query(const QueryPairs& pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        if (!out.empty())
            out.push_back('&');
        out += common::form_encode(key) + "=" + common::form_encode(value);
    }
    return out;
}

AppError not_understood(std::string detail) {
    return AppError::make(ErrorCode::internal,
                          "Prometheus sent an answer Velor does not understand.")
        .with_detail(std::move(detail));
}

AppError too_large() {
    return AppError::make(ErrorCode::invalid_input, "The answer is too large.")
        .with_hint("Choose a shorter range or fewer lines.");
}

AppError timed_out() {
    return AppError::make(ErrorCode::timeout, "Prometheus did not answer in time.");
}

// The body of one proxied call, read up to the cap.
awaitable<Result<json>> proxied_call(kube::KubeClient client, std::string path) {
    // The client is a by-value parameter, so the coroutine holds its own copy across suspensions.
    kube::KubeRequest request;
    request.path = std::move(path);
    auto response = co_await client.send(std::move(request));
    if (!response.ok())
        co_return map_proxy_failure(response.error());
    std::string body;
    bool over = false;
    // Returning false stops the read. over is checked before the read's result, so an oversized
    // body is always reported as too large.
    auto read = co_await response->for_each_chunk([&](std::string_view chunk) {
        // The cap applies to the total body. A chunk that brings the body exactly to the cap is
        // still accepted.
        if (body.size() + chunk.size() > prometheus_answer_cap) {
            over = true;
            return false;
        }
        body.append(chunk);
        return true;
    });
    if (over)
        co_return too_large();
    if (!read.ok())
        co_return map_proxy_failure(kube::ClusterFailure::from_net(read.error()));
    auto parsed = common::read_json(body);
    if (!parsed.ok())
        co_return not_understood(parsed.reason());
    co_return std::move(parsed).value();
}

// Failures pass through unchanged. Only an object whose "status" is exactly the string "error" is
// turned into a refusal, and any other shape passes on as success.
Result<json> check_answer(Result<json> answer) {
    if (!answer.ok())
        return answer;
    const auto& value = *answer;
    if (value.is_object()) {
        auto status = value.find("status");
        if (status != value.end() && status->is_string() && *status == "error")
            return AppError::make(ErrorCode::invalid_input, "Prometheus refused the query.")
                .with_detail(common::string_member(value, "error"));
    }
    return answer;
}

// Object form is read by key, array form by position. For example, ["ns","prometheus","9090"] at
// index 2 gives "9090", while ["ns"] at index 1 fails with "invalid length 1".
common::Outcome<std::string> text_field(const json& value, std::string_view key,
                                        std::size_t index) {
    const json* field = nullptr;
    if (value.is_object()) {
        auto it = value.find(key);
        if (it == value.end())
            return Failure{"missing field `" + std::string(key) + "`"};
        field = &*it;
    } else if (value.is_array()) {
        if (index >= value.size())
            return Failure{"invalid length " + std::to_string(value.size())};
        field = &value[index];
    } else {
        return Failure{common::json_type_mismatch(value, "a struct")};
    }
    if (!field->is_string())
        return Failure{common::json_type_mismatch(*field, "a string")};
    return field->get<std::string>();
}

// For example, [1700000000.5,"3"] gives time 1700000000.5 and value 3. A missing or non-numeric
// time leaves Point's default.
Point read_point(const json& item) {
    Point point;
    if (item.is_array() && !item.empty() && item[0].is_number())
        point.time = item[0].get<double>();
    if (item.is_array() && item.size() >= 2)
        point.value = parse_sample_value(item[1]);
    return point;
}

// JSON has no NaN or infinity, so these become null.
json number_or_null(double value) {
    return std::isfinite(value) ? json(value) : json(nullptr);
}

std::string expression_for(const PromEndpoint& endpoint, const std::string& expr) {
    return inject_cluster_label(endpoint.central(), endpoint.label(), expr);
}

using Call = std::function<awaitable<QueryResult>(std::size_t)>;

// Calls in list order, at most six open; a call is open until its result is handed on in
// order, so a finished call waits for its predecessors before it frees its place.
awaitable<std::vector<QueryResult>> run_in_order(std::size_t count, Call call) {
    // There is one semaphore per call, each starting with no permits. Call i adds a permit to its
    // own semaphore only once its result is handed on.
    std::vector<std::unique_ptr<runtime::Semaphore>> handed;
    handed.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        handed.push_back(std::make_unique<runtime::Semaphore>(0));
    auto one = [&](std::size_t index) -> awaitable<QueryResult> {
        // A call waits for the call queries_in_flight places earlier to be handed on before it
        // starts, which bounds how many calls are open.
        if (index >= queries_in_flight)
            (void)co_await handed[index - queries_in_flight]->acquire();
        auto result = co_await call(index);
        // Waiting for the predecessor before adding its own permit makes the hand-offs happen
        // strictly in list order.
        if (index > 0)
            (void)co_await handed[index - 1]->acquire();
        handed[index]->add_permits(1);
        co_return result;
    };
    // The bound passed to gather_bounded equals count, so every coroutine starts at once and only
    // the semaphores limit the calls.
    co_return co_await runtime::gather_bounded<QueryResult>(count, count, one);
}

} // namespace

// The static empty value gives non-central endpoints a reference that stays valid.
const std::optional<ClusterLabel>& PromEndpoint::label() const {
    static const std::optional<ClusterLabel> none;
    if (const auto* central = std::get_if<CentralEndpoint>(&target))
        return central->label;
    return none;
}

bool is_central_ref(const PromRef& ref) {
    return ref.namespace_.empty() && ref.name == "central";
}

// The three fields are read in order, and the first failure is returned.
common::Outcome<PromRef> read_prom_ref(const json& value) {
    PromRef ref;
    std::string* fields[] = {&ref.namespace_, &ref.name, &ref.port};
    const char* keys[] = {"namespace", "name", "port"};
    for (std::size_t i = 0; i < 3; ++i) {
        auto field = text_field(value, keys[i], i);
        if (!field.ok())
            return Failure{field.reason()};
        *fields[i] = std::move(field).value();
    }
    return ref;
}

common::Outcome<PromQuery> read_prom_query(const json& value) {
    PromQuery query;
    auto id = text_field(value, "id", 0);
    if (!id.ok())
        return Failure{id.reason()};
    auto expr = text_field(value, "expr", 1);
    if (!expr.ok())
        return Failure{expr.reason()};
    query.id = std::move(id).value();
    query.expr = std::move(expr).value();
    return query;
}

AppError map_proxy_failure(const kube::ClusterFailure& failure) {
    // Failures that carry no HTTP status, such as network errors, are reported as connection
    // problems.
    if (failure.source != kube::FailureSource::status || !failure.status)
        return AppError::make(ErrorCode::connection, "Prometheus could not be reached.")
            .with_detail(failure.text());
    const auto& status = *failure.status;
    // The proxy answers 502 or 503 when the Service has no ready endpoints.
    if (status.code == 502 || status.code == 503)
        return AppError::make(ErrorCode::connection, "Prometheus is not answering.")
            .with_hint("Its pods may be starting or down (no endpoints for the service).")
            .with_detail(status.message);
    if (status.code == 403)
        return AppError::make(ErrorCode::forbidden,
                              "Velor may not reach Prometheus through the Kubernetes API.")
            .with_hint("The account needs the services/proxy permission in Prometheus' namespace.")
            .with_detail(status.message);
    // Other statuses may carry a Prometheus JSON body. Its "error" string is preferred over the
    // raw message when present.
    std::string detail = status.message;
    auto parsed = common::read_json(status.message);
    if (parsed.ok() && parsed->is_object()) {
        auto error = parsed->find("error");
        if (error != parsed->end() && error->is_string())
            detail = error->get<std::string>();
    }
    return AppError::make(ErrorCode::invalid_input, "Prometheus refused the query.")
        .with_detail(std::move(detail));
}

awaitable<Result<json>> prometheus_get(const PromEndpoint& endpoint, std::string_view path,
                                       const QueryPairs& pairs) {
    // endpoint.clock is used when set, and the system clock otherwise.
    auto& clock = endpoint.clock ? *endpoint.clock : runtime::system_clock();
    if (const auto* central = std::get_if<CentralEndpoint>(&endpoint.target)) {
        auto answer = co_await runtime::with_timeout(
            central->send("api/v1/" + std::string(path), pairs, endpoint.limit), endpoint.limit,
            clock);
        // An empty answer from with_timeout means the limit expired.
        if (!answer)
            co_return timed_out();
        co_return check_answer(std::move(*answer));
    }
    const auto& in_cluster = std::get<InClusterEndpoint>(endpoint.target);
    const auto& ref = in_cluster.ref;
    // For example, namespace monitoring, name prometheus-k8s, port web and path "query" give
    // "/api/v1/namespaces/monitoring/services/http:prometheus-k8s:web/proxy/api/v1/query?query=up".
    // The "?" is appended even when there are no pairs.
    std::string target = "/api/v1/namespaces/" + common::form_encode(ref.namespace_) +
                         "/services/http:" + common::form_encode(ref.name) + ":" +
                         common::form_encode(ref.port) + "/proxy/api/v1/" + std::string(path) +
                         "?" + form_query(pairs);
    auto answer = co_await runtime::with_timeout(proxied_call(in_cluster.client, std::move(target)),
                                                 endpoint.limit, clock);
    if (!answer)
        co_return timed_out();
    co_return check_answer(std::move(*answer));
}

awaitable<Result<std::string>> prometheus_version(const PromEndpoint& endpoint) {
    VELOR_CO_TRY(auto answer, co_await prometheus_get(endpoint, "status/buildinfo", {}));
    if (answer.is_object()) {
        auto data = answer.find("data");
        if (data != answer.end() && data->is_object()) {
            auto version = data->find("version");
            if (version != data->end() && version->is_string())
                co_return version->get<std::string>();
        }
    }
    // "?" stands for a version that is missing from the answer or not a string.
    co_return std::string("?");
}

std::optional<double> parse_sample_value(const json& value) {
    if (!value.is_string())
        return std::nullopt;
    // The whole string must parse, and the result must be finite. For example, "0.25" gives 0.25,
    // while "1e3x", "NaN" and "+Inf" give nothing.
    const auto& text = value.get_ref<const std::string&>();
    double number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(number))
        return std::nullopt;
    return number;
}

// Matrix elements ("values") produce one point per item. Vector elements ("value") produce one
// point. A non-object element produces a series with one empty point.
std::vector<Series> parse_prom_result(const json& data) {
    std::vector<Series> out;
    if (!data.is_object())
        return out;
    auto result = data.find("result");
    if (result == data.end() || !result->is_array())
        return out;
    out.reserve(result->size());
    for (const auto& element : *result) {
        Series series;
        if (element.is_object()) {
            auto metric = element.find("metric");
            if (metric != element.end() && metric->is_object())
                for (auto it = metric->begin(); it != metric->end(); ++it)
                    if (it->is_string())
                        series.labels.emplace_back(it.key(), it->get<std::string>());
            auto values = element.find("values");
            if (values != element.end() && values->is_array()) {
                series.points.reserve(values->size());
                for (const auto& item : *values)
                    series.points.push_back(read_point(item));
            } else {
                auto value = element.find("value");
                // A missing "value" is read as null, which produces a point with no value.
                series.points.push_back(read_point(value != element.end() ? *value : json()));
            }
        } else {
            series.points.push_back(read_point(json()));
        }
        // nlohmann objects iterate in key order already; sorting keeps the promise explicit.
        std::sort(series.labels.begin(), series.labels.end());
        out.push_back(std::move(series));
    }
    return out;
}

// Each series is written as {"labels":{...},"points":[[t,v],...]} and appended to out.
void write_series(std::string& out, const std::vector<Series>& series) {
    out.push_back('[');
    bool first = true;
    for (const auto& one : series) {
        if (!first)
            out.push_back(',');
        first = false;
        json labels = json::object();
        for (const auto& [name, value] : one.labels)
            labels[name] = value;
        out += "{\"labels\":";
        out += labels.dump(-1, ' ', false, json::error_handler_t::replace);
        out += ",\"points\":[";
        for (std::size_t i = 0; i < one.points.size(); ++i) {
            if (i)
                out.push_back(',');
            const auto& p = one.points[i];
            json pair = json::array(
                {number_or_null(p.time), p.value ? number_or_null(*p.value) : json(nullptr)});
            out += pair.dump();
        }
        out += "]}";
    }
    out.push_back(']');
}

std::string write_query_results(const std::vector<QueryResult>& results) {
    std::string out = "[";
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (i)
            out.push_back(',');
        const auto& r = results[i];
        out += "{\"id\":";
        // The id goes through json so it is quoted and escaped, with invalid UTF-8 replaced.
        out += json(r.id).dump(-1, ' ', false, json::error_handler_t::replace);
        out += ",\"series\":";
        write_series(out, r.series);
        out += ",\"error\":";
        // A failed query carries its error object, and a successful one carries null.
        out += r.error ? r.error->serialize_compact() : std::string("null");
        out += "}";
    }
    out += "]";
    return out;
}

Status check_queries(const std::vector<PromQuery>& queries) {
    // The limits are 1 to 40 queries, each expression 1 to 4000 bytes, and each id at most 100
    // bytes.
    if (queries.empty() || queries.size() > 40)
        return AppError::make(ErrorCode::invalid_input, "1 to 40 queries per request.");
    for (const auto& query : queries)
        if (query.expr.empty() || query.expr.size() > 4000 || query.id.size() > 100)
            return AppError::make(ErrorCode::invalid_input, "A query is empty or too long.");
    return {};
}

double effective_step(double start, double end, double step) {
    // The step is at least 1 s and at least a ten-thousandth of the range, so a query returns at
    // most about 10000 points. For example, 86400 s with no step gives max(8.64, 1), rounded up to
    // 9. A requested step of 30 gives 30.
    double chosen = std::max((end - start) / 10000.0, 1.0);
    if (!std::isnan(step))
        chosen = std::max(chosen, step);
    return std::ceil(chosen);
}

std::string decimal_text(double value) {
    // Fixed notation of a large double needs hundreds of digits, hence the wide buffer. On failure
    // the text is "0". For example, 1700000000.5 gives "1700000000.5".
    char buffer[400];
    auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (error != std::errc())
        return "0";
    return std::string(buffer, end);
}

awaitable<std::vector<QueryResult>> run_instant_queries(const PromEndpoint& endpoint,
                                                        const std::vector<PromQuery>& queries) {
    // The lambda captures endpoint and queries by reference, so the caller must keep both alive
    // until this coroutine completes.
    co_return co_await run_in_order(queries.size(), [&](std::size_t i) -> awaitable<QueryResult> {
        QueryPairs pairs{{"query", expression_for(endpoint, queries[i].expr)}};
        auto answer = co_await prometheus_get(endpoint, "query", pairs);
        QueryResult result{queries[i].id, {}, std::nullopt};
        if (!answer.ok()) {
            // A failed query records its error in its own result and does not fail the batch.
            result.error = std::move(answer).error();
        } else if (answer->is_object() && answer->contains("data")) {
            result.series = parse_prom_result((*answer)["data"]);
        }
        co_return result;
    });
}

awaitable<std::vector<QueryResult>> run_range_queries(const PromEndpoint& endpoint,
                                                      const std::vector<PromQuery>& queries,
                                                      double start, double end, double step) {
    // The texts are computed once and shared by every query in the batch.
    const std::string start_text = decimal_text(start);
    const std::string end_text = decimal_text(end);
    const std::string step_text = decimal_text(effective_step(start, end, step));
    co_return co_await run_in_order(queries.size(), [&](std::size_t i) -> awaitable<QueryResult> {
        QueryPairs pairs{{"query", expression_for(endpoint, queries[i].expr)},
                         {"start", start_text},
                         {"end", end_text},
                         {"step", step_text}};
        // Each call reads the shared start, end and step texts, which stay alive while
        // run_in_order is awaited.
        auto answer = co_await prometheus_get(endpoint, "query_range", pairs);
        QueryResult result{queries[i].id, {}, std::nullopt};
        if (!answer.ok()) {
            result.error = std::move(answer).error();
        } else if (answer->is_object() && answer->contains("data")) {
            result.series = parse_prom_result((*answer)["data"]);
        }
        co_return result;
    });
}

} // namespace velor::monitoring
