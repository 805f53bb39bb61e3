/*
 * Builds and uses the HTTP client of one Argo CD instance. build_argo_client turns an instance's
 * address, proxy choice, CA bundle and insecure flag into an ArgoClient, and argo_client_for
 * caches that client per instance and app-wide proxy. A request flows through argo_url, then
 * send_argo_request (which adds the bearer token and maps transport failures and non-2xx statuses
 * to AppError), then read_argo_body under a byte cap, then parse_argo_json; argo_json_request
 * chains all four. The body of an error answer adds a shortened message to the error's detail.
 */
#include "argocd/client.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "common/form_encoding.hpp"
#include "common/json_read.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "net/shared_client.hpp"

namespace velor::argocd {

namespace {

using nlohmann::json;

// follow_redirects fails only once more than 10 addresses have been visited, so up to 10 redirects
// are followed.
constexpr std::size_t max_redirects = 10;
// A detail taken from a non-JSON answer keeps at most 300 characters; a message taken from a JSON
// answer keeps at most 1000.
constexpr std::size_t non_json_detail_chars = 300;
constexpr std::size_t detail_chars = 1000;

bool contains(std::string_view text, std::string_view word) {
    return text.find(word) != std::string_view::npos;
}

// The first `count` characters (Unicode scalar values) of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count) {
    // Cutting at scalar boundaries never splits a multi-byte character, so the shortened text
    // stays valid UTF-8.
    auto scalars = common::to_scalars(text);
    // A text already short enough comes back byte for byte.
    if (scalars.size() <= count)
        return std::string(text);
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        common::append_utf8(out, scalars[i]);
    return out;
}

// Redirects are followed as a browser would; the HTTP client never carries the token to
// another origin or from https to http.
net::RedirectDecision follow_redirects(const std::string&,
                                       const std::vector<std::string>& visited) {
    // The target address plays no part here; only the count of visited addresses can refuse a
    // redirect.
    if (visited.size() > max_redirects)
        return {net::RedirectAction::fail, "too many redirects"};
    return {net::RedirectAction::follow, {}};
}

std::string error_text_of(std::string_view body) {
    // Lossy decoding lets a body with invalid UTF-8 still yield a detail. For an object, "message"
    // wins over "error": {"error":"x","message":"y"} gives "y". A non-object, or an object with
    // neither string member, falls back to the raw text cut to 300 characters.
    auto text = common::decode_utf8_lossy(body);
    if (auto value = common::read_json(text); value.ok() && value->is_object()) {
        if (auto it = value->find("message"); it != value->end() && it->is_string())
            return first_chars(it->get<std::string>(), detail_chars);
        if (auto it = value->find("error"); it != value->end() && it->is_string())
            return first_chars(it->get<std::string>(), detail_chars);
    }
    return first_chars(first_chars(text, non_json_detail_chars), detail_chars);
}

bool is_dns_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_dns_subdomain(std::string_view text) {
    // 253 is the longest name allowed. Labels are split on dots, and each must be non-empty, use
    // only lowercase letters, digits and hyphens, and not start or end with a hyphen.
    // "argocd.prod" passes, while "Argo", "a..b", "a." and "-a" fail.
    if (text.empty() || text.size() > 253)
        return false;
    std::size_t start = 0;
    // The loop ends through the break after the last label; a trailing dot yields an empty last
    // label and a refusal.
    while (start <= text.size()) {
        auto end = text.find('.', start);
        auto label = text.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                      : end - start);
        if (label.empty() || label.front() == '-' || label.back() == '-' ||
            !std::all_of(label.begin(), label.end(), is_dns_label_char))
            return false;
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return true;
}

} // namespace

AppError map_argo_transport_error(const net::NetError& error) {
    const std::string& text = error.text();
    // Matching the lowercased text also catches TLS and DNS failures that the client reports under
    // another kind. The checks run in order, so a timeout whose text mentions a certificate is
    // reported as a TLS error.
    auto lower = common::to_lower(text);
    if (error.kind() == net::FailureKind::tls || contains(lower, "certificate") ||
        contains(lower, "invalid peer") || contains(lower, "tls"))
        return AppError::make(ErrorCode::tls, "Argo CD's TLS certificate was not accepted.")
            .with_detail(text)
            .with_hint("Add the CA that signed the server's certificate in the instance "
                       "settings.");
    if (error.kind() == net::FailureKind::timeout)
        return AppError::make(ErrorCode::timeout, "Argo CD did not answer in time.")
            .with_detail(text);
    if (error.kind() == net::FailureKind::dns || contains(lower, "dns") ||
        contains(lower, "resolve"))
        return AppError::make(ErrorCode::dns, "The Argo CD host name could not be resolved.")
            .with_detail(text);
    // Any failure not matched above is reported as a plain connection error.
    return AppError::make(ErrorCode::connection, "Argo CD could not be reached.")
        .with_detail(text)
        .with_hint("Check the address, the VPN and, if needed, the proxy setting of the "
                   "instance.");
}

AppError check_argo_status(int status, std::string detail) {
    // The lambda moves the detail into the one error it builds; only one switch branch runs, so
    // the move happens once.
    auto make = [&](ErrorCode code, std::string_view message) {
        return AppError::make(code, message).with_detail(std::move(detail));
    };
    // 400, 412 and 422 mean refused input. Any status without its own case, 5xx included, becomes
    // a connection error.
    switch (status) {
    case 400:
    case 412:
    case 422:
        return make(ErrorCode::invalid_input, "Argo CD refused the request.");
    case 401:
        return make(ErrorCode::unauthorized, "Argo CD did not accept the sign-in.")
            .with_hint("The token expired or was revoked. Sign in again in the instance "
                       "settings.");
    case 403:
        return make(ErrorCode::forbidden, "Your Argo CD role does not allow this.");
    case 404:
        return make(ErrorCode::not_found, "Argo CD does not know this object.");
    case 409:
        return make(ErrorCode::conflict, "Argo CD refused the change.");
    default:
        return make(ErrorCode::connection, "Argo CD answered with an error.");
    }
}

AppError argo_decode_error(std::string detail) {
    return AppError::make(ErrorCode::internal, "Argo CD sent an answer Velor does not understand.")
        .with_detail(std::move(detail));
}

AppError argo_answer_too_large(std::size_t cap) {
    return AppError::make(ErrorCode::internal, "Argo CD's answer is too large.")
        .with_detail(fmt::format("more than {} bytes", cap));
}

Result<ArgoClient> build_argo_client(const ArgoInstance& instance,
                                     std::optional<std::string> token) {
    // Only an absolute address is accepted; a parse failure becomes the URL error.
    auto parsed = boost::urls::parse_absolute_uri(instance.url);
    if (!parsed)
        return from_url_error(parsed.error().message());
    net::ClientSettings settings;
    settings.connect_timeout = connect_timeout;
    settings.default_headers = {{"User-Agent", std::string(user_agent)}};
    settings.redirects = follow_redirects;
    // The proxy is used only when the instance asks for it and an app-wide proxy is set; otherwise
    // the client connects directly. A malformed proxy address refuses the whole build.
    if (instance.use_proxy) {
        if (auto proxy = net::current_proxy()) {
            auto read = net::parse_proxy_url(*proxy);
            if (!read.ok())
                return AppError::make(ErrorCode::invalid_input, "The proxy address is not valid.")
                    .with_detail(read.error().text());
            settings.proxy = std::move(read).value();
        }
    }
    // The instance's CA bundle adds to the system's roots (a private CA for this instance),
    // it does not replace them.
    if (instance.ca_pem) {
        settings.tls.ca_pem = instance.ca_pem;
        settings.tls.system_roots_too = true;
    }
    // The insecure flag is applied whether or not a CA bundle is given.
    settings.tls.insecure = instance.insecure;
    auto built = net::HttpClient::build(std::move(settings));
    if (!built.ok()) {
        // With a CA bundle present, a TLS failure while building is blamed on the bundle and
        // reported as bad input.
        if (instance.ca_pem && built.error().kind() == net::FailureKind::tls)
            return AppError::make(ErrorCode::invalid_input, "The CA bundle is not valid.")
                .with_detail(built.error().text());
        return AppError::make(ErrorCode::internal, "HTTP client not built.")
            .with_detail(built.error().text());
    }
    // The client keeps the parsed base address and the token; no connection is opened here.
    return ArgoClient{boost::urls::url(*parsed), std::move(built).value(), std::move(token)};
}

Result<ArgoClientPtr> argo_client_for(ArgoCd& argo, const std::string& id) {
    // The key includes the current proxy, so changing the app-wide proxy builds a fresh client
    // instead of reusing one made for the old proxy.
    ArgoCd::ClientKey key{id, net::current_proxy()};
    if (auto cached = argo.cached_client(key))
        return cached;
    VELOR_TRY(auto instance, find_argo_instance(argo, id));
    VELOR_TRY(auto token, read_argo_credential(argo, id));
    // Without a stored token nothing is built or cached, and the user is asked to sign in.
    if (!token)
        return AppError::make(ErrorCode::unauthorized, "Sign in to this Argo CD instance first.")
            .with_hint("Edit the instance and enter a token or user name and password.");
    VELOR_TRY(auto client, build_argo_client(instance, std::move(token)));
    auto shared = std::make_shared<const ArgoClient>(std::move(client));
    // Only a successfully built client is cached; later calls with the same key share it.
    argo.cache_client(std::move(key), shared);
    return ArgoClientPtr(shared);
}

std::string argo_url(const boost::urls::url& base, const Segments& segments,
                     const QueryPairs& query) {
    boost::urls::url url = base;
    auto path = url.segments();
    if (!path.empty() && path.back().empty())
        path.pop_back();
    for (const auto& segment : segments)
        if (segment != "." && segment != "..")
            path.push_back(segment);
    // A bare host base gets a leading slash so the appended segments form an absolute path.
    if (url.encoded_path().empty())
        url.set_path_absolute(true);
    if (!query.empty()) {
        // A query already on the base is kept, and the new pairs follow it after '&'. For example,
        // base ?a=1 with refresh=hard gives a=1&refresh=hard.
        std::string text = url.has_query() ? std::string(url.encoded_query()) : std::string();
        for (const auto& [name, value] : query) {
            if (!text.empty())
                text += '&';
            text += common::form_encode(name) + '=' + common::form_encode(value);
        }
        url.set_encoded_query(text);
    }
    return std::string(url.buffer());
}

boost::asio::awaitable<Result<std::string>> read_argo_body(net::Response& response,
                                                           std::size_t cap) {
    std::string body;
    for (;;) {
        auto chunk = co_await response.next_chunk();
        if (!chunk.ok())
            co_return map_argo_transport_error(chunk.error());
        // An empty optional chunk marks the end of the answer.
        if (!chunk.value())
            co_return body;
        // The cap is checked before appending, so the body never exceeds it; an answer of exactly
        // cap bytes passes.
        if (body.size() + chunk.value()->size() > cap)
            co_return argo_answer_too_large(cap);
        body += *chunk.value();
    }
}

boost::asio::awaitable<Result<net::Response>>
send_argo_request(const ArgoClient& client, std::string method, std::string url,
                  std::optional<std::chrono::milliseconds> limit,
                  std::optional<std::string> json_body) {
    net::Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    // A client without a token sends no Authorization header.
    if (client.token)
        request.headers.emplace_back("Authorization", "Bearer " + *client.token);
    request.total_timeout = limit;
    if (json_body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = std::move(*json_body);
    }
    auto sent = co_await client.http.send(std::move(request));
    if (!sent.ok())
        co_return map_argo_transport_error(sent.error());
    auto response = std::move(sent).value();
    // A 2xx response is returned with its body unread; the caller reads it under its own cap.
    if (response.status >= 200 && response.status <= 299)
        co_return std::move(response);
    // The error body is read under the 64 KiB cap. If that read fails, the detail holds only the
    // status, such as "HTTP 502: ".
    auto body = co_await read_argo_body(response, error_answer_cap);
    std::string text = body.ok() ? error_text_of(*body) : std::string();
    co_return check_argo_status(response.status, fmt::format("HTTP {}: {}", response.status, text));
}

// The strict reader's reason names the position and what was expected, never the text read:
// an answer may hold a session token.
Result<nlohmann::json> parse_argo_json(std::string_view text) {
    auto value = common::read_json(text);
    if (!value.ok())
        return argo_decode_error(value.reason());
    return std::move(value).value();
}

boost::asio::awaitable<Result<nlohmann::json>>
argo_json_request(const ArgoClient& client, std::string method, Segments segments, QueryPairs query,
                  std::optional<nlohmann::json> body) {
    std::optional<std::string> text;
    // The replace handler turns invalid UTF-8 in strings into replacement characters instead of
    // throwing; the output is compact.
    if (body)
        text = body->dump(-1, ' ', false, json::error_handler_t::replace);
    auto sent = co_await send_argo_request(client, std::move(method),
                                           argo_url(client.base, segments, query), json_time_limit,
                                           std::move(text));
    if (!sent.ok())
        co_return std::move(sent).error();
    auto read = co_await read_argo_body(*sent, json_answer_cap);
    if (!read.ok())
        co_return std::move(read).error();
    co_return parse_argo_json(*read);
}

const nlohmann::json& argo_items(const nlohmann::json& value) {
    // The empty array is static, so the returned reference stays valid for any input.
    static const json empty = json::array();
    if (value.is_object())
        if (auto it = value.find("items"); it != value.end() && it->is_array())
            return *it;
    return empty;
}

Status check_app_ref(std::string_view namespace_, std::string_view name) {
    // The namespace and the name must both pass the same DNS subdomain check.
    if (!is_dns_subdomain(namespace_) || !is_dns_subdomain(name))
        return AppError::make(ErrorCode::invalid_input, "Not a valid application name.");
    return ok_status();
}

} // namespace velor::argocd
