/*
 * Sends audit sink traffic and turns its failures into AppError values. Each test or delivery
 * builds its own client, apply_sink_auth adds the header that matches the configured auth, and
 * send_sink_request checks the HTTP status before reading any body. test_sink checks the config,
 * chooses a secret on the thread pool, and sends one GET without reading the answer.
 */
#include "audit/sink_transport.hpp"

#include <cctype>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "common/base64.hpp"
#include "net/proxy_env.hpp"
#include "runtime/runtime.hpp"

namespace velor::audit {

namespace {

// The answers of Elasticsearch (bulk results) are small; anything far larger is not one.
constexpr std::size_t answer_cap = 64 << 20;

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The secret a test sends: the typed one, else the stored one when the stored settings have
// the same origin as the tested ones (a stored secret never goes to another server).
Result<std::optional<std::string>> test_secret(const AuditSink& sink, const SinkConfig& config,
                                               const std::optional<std::string>& typed) {
    // The stored settings are loaded before a typed secret is looked at, so an unreadable settings
    // file fails the test even when a secret was typed.
    VELOR_TRY(auto stored, load_sink_config(sink.velor_folder()));
    if (typed && !typed->empty())
        return typed;
    if (!stored)
        return std::optional<std::string>();
    auto a = sink_origin(target_url(stored->target));
    auto b = sink_origin(target_url(config.target));
    if (!a || !b || *a != *b)
        return std::optional<std::string>();
    return sink.secret().secret_get();
}

} // namespace

Result<net::HttpClient> sink_http_client(std::chrono::milliseconds total_timeout) {
    net::ClientSettings settings;
    settings.total_timeout = total_timeout;
    // The app-wide proxy setting is not used; the environment's proxies are.
    settings.env_proxies = net::EnvProxies::read(net::process_env());
    auto client = net::HttpClient::build(std::move(settings));
    if (!client.ok())
        return AppError::make(ErrorCode::internal, "HTTP client not built.")
            .with_detail(client.error().text());
    return std::move(client).value();
}

// Basic sends base64 of "username:secret". apiKey sends "Bearer <secret>" to Loki and "ApiKey
// <secret>" to Elasticsearch. NoAuth leaves the request unchanged even when a secret is supplied.
Result<net::Request> apply_sink_auth(net::Request request, const SinkConfig& config,
                                     const std::optional<std::string>& secret) {
    if (!uses_secret(config.auth))
        return request;
    if (!secret)
        return AppError::make(ErrorCode::keyring, "Enter the password or API key.");
    std::string value;
    if (const auto* basic = std::get_if<BasicAuth>(&config.auth))
        value = "Basic " + common::base64_encode(basic->username + ":" + *secret);
    else if (is_loki(config.target))
        value = "Bearer " + *secret;
    else
        value = "ApiKey " + *secret;
    request.headers.emplace_back("Authorization", std::move(value));
    return request;
}

AppError classify_sink_error(const net::NetError& failure) {
    auto text = lower(failure.text());
    // The text is lowercased, so "TLS" or "Certificate" in a failure of another kind is still
    // reported as a TLS problem. This test runs before the timeout test, so a timeout whose text
    // mentions TLS is reported as TLS.
    if (failure.kind() == net::FailureKind::tls || text.find("certificate") != std::string::npos ||
        text.find("tls") != std::string::npos)
        return AppError::make(ErrorCode::tls, "The audit sink's TLS certificate was not accepted.")
            .with_detail(failure.text())
            .with_hint("The sink's certificate must be trusted by this system: add the "
                       "certificate authority that issued it to the system's trust store.");
    if (failure.kind() == net::FailureKind::timeout)
        return AppError::make(ErrorCode::timeout, "The audit sink did not answer in time.")
            .with_detail(failure.text());
    return AppError::make(ErrorCode::connection, "The audit sink could not be reached.")
        .with_detail(failure.text());
}

std::string http_status_text(int status) {
    namespace http = boost::beast::http;
    // A negative status cast to unsigned becomes a very large value that maps to unknown. For
    // example, 404 gives "404 Not Found" and 599 gives "599 <unknown status code>".
    auto known = http::int_to_status(static_cast<unsigned>(status));
    if (status < 100 || status > 999 || known == http::status::unknown)
        return fmt::format("{} <unknown status code>", status);
    auto reason = http::obsolete_reason(known);
    return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

Status check_sink_status(int status) {
    if (status >= 200 && status <= 299)
        return ok_status();
    if (status == 401 || status == 403)
        return AppError(
            ErrorCode::unauthorized,
            fmt::format("The audit sink rejected the credential ({}).", http_status_text(status)));
    return AppError(ErrorCode::connection,
                    fmt::format("The audit sink answered {}.", http_status_text(status)));
}

// The status is checked before the body is read, so an error answer's body is never read. A body
// read is limited to answer_cap, which is 64 MiB.
boost::asio::awaitable<Result<std::string>>
send_sink_request(const net::HttpClient& client, net::Request request, bool read_body) {
    auto response = co_await client.send(std::move(request));
    if (!response.ok())
        co_return classify_sink_error(response.error());
    VELOR_CO_CHECK(check_sink_status(response->status));
    if (!read_body)
        co_return std::string();
    auto body = co_await response->read_all(answer_cap);
    if (!body.ok())
        co_return classify_sink_error(body.error());
    co_return std::move(body).value();
}

boost::asio::awaitable<Result<std::string>>
test_sink(const AuditSink& sink, const SinkConfig& config, std::optional<std::string> secret,
          boost::asio::thread_pool& pool, std::chrono::milliseconds timeout) {
    VELOR_CO_CHECK(check_sink_config(config));
    // The lambda captures by reference, which works because the coroutine frame holds sink, config
    // and secret until run_blocking finishes.
    auto chosen = co_await runtime::run_blocking(
        pool, [&sink, &config, &secret] { return test_secret(sink, config, secret); });
    if (!chosen.ok())
        co_return std::move(chosen).error();
    std::string url(trim_trailing_slashes(target_url(config.target)));
    net::Request request;
    request.method = "GET";
    request.url = is_loki(config.target) ? url + "/ready" : url;
    VELOR_CO_TRY(auto client, sink_http_client(timeout));
    VELOR_CO_TRY(auto authorized, apply_sink_auth(std::move(request), config, *chosen));
    // Passing false means only the status is checked; the response body is not read.
    VELOR_CO_CHECK(co_await send_sink_request(client, std::move(authorized), false));
    co_return std::string(is_loki(config.target) ? "Loki is ready." : "Elasticsearch answered.");
}

} // namespace velor::audit
