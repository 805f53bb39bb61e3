/*
 * Builds HTTP clients for log and metric stores and sends their JSON requests, turning every
 * failure into an error worded with the store's name. build_store_client parses the address, then
 * applies the proxy, the CA bundle, the pinned address and the Authorization value, where the
 * bundle and the credential are read from cluster Secrets through read_auth_secret. The resulting
 * StoreClient owns that Authorization value and wipes it when destroyed. send_store_request adds
 * the credential and tenant headers, reads the answer in chunks under a size cap and maps non-2xx
 * statuses through store_status_error, whose detail is answer_reason with the credential scrubbed
 * out. Each plaintext copy of a Secret, whether a decoded key, a joined user and password or
 * scalar buffers, is wiped once it has been used.
 */
#include "logstore/http.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "common/base64.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/utf8.hpp"
#include "kube/errors.hpp"
#include "net/proxy.hpp"
#include "net/shared_client.hpp"

namespace velor::logstore {

namespace {

using boost::asio::awaitable;
using nlohmann::json;

AppError store_error(ErrorCode code, std::string message) {
    return AppError(code, std::move(message));
}

bool text_has(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// Header values must not carry line breaks or NUL (they would start a header of their own).
bool sendable_header_value(std::string_view value) {
    // The explicit length of 3 keeps the NUL in the set; a plain literal would end the view at it
    // and check only CR and LF.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Trim works on decoded scalars, so multi-byte space characters at either end are removed, not
// just ASCII blanks. An input made only of white space gives an empty string.
std::string trim_unicode_white_space(std::string_view text) {
    auto scalars = common::to_scalars(text);
    std::size_t begin = 0, end = scalars.size();
    auto white = [](char32_t c) {
        return c == 0x20 || (c >= 0x09 && c <= 0x0d) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
               (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
               c == 0x205f || c == 0x3000;
    };
    while (begin < end && white(scalars[begin]))
        ++begin;
    while (end > begin && white(scalars[end - 1]))
        --end;
    std::string out;
    for (std::size_t i = begin; i < end; ++i)
        common::append_utf8(out, scalars[i]);
    // The scalar copy may hold Secret text from read_auth_secret, so it is zeroed before it is
    // freed; only the trimmed result survives.
    std::fill(scalars.begin(), scalars.end(), U'\0');
    return out;
}

std::string secret_label(const SecretKeyRef& ref) {
    return ref.namespace_ + "/" + ref.name;
}

// The reason of an error answer: Elasticsearch's root cause, its reason, a text "error", else
// the start of the body.
std::string answer_reason(std::string_view body) {
    // The order of preference, traced: {"error":{"root_cause":[{"reason":"x"}],"reason":"y"}}
    // gives "x"; with no root_cause it gives "y"; {"error":"z"} gives "z".
    auto parsed = common::read_json(body);
    if (parsed.ok() && parsed->is_object()) {
        auto error = parsed->find("error");
        if (error != parsed->end()) {
            if (error->is_object()) {
                auto causes = error->find("root_cause");
                if (causes != error->end() && causes->is_array() && !causes->empty() &&
                    (*causes)[0].is_object()) {
                    auto reason = (*causes)[0].find("reason");
                    if (reason != (*causes)[0].end() && reason->is_string())
                        return reason->get<std::string>();
                }
                auto reason = error->find("reason");
                if (reason != error->end() && reason->is_string())
                    return reason->get<std::string>();
            } else if (error->is_string()) {
                return error->get<std::string>();
            }
        }
    }
    // A non-JSON or unrecognised body falls back to at most its first 500 bytes, decoded lossily
    // so that a cut through a multi-byte character cannot make the text invalid.
    auto start = common::decode_utf8_lossy(body.substr(0, std::min<std::size_t>(body.size(), 500)));
    return trim_unicode_white_space(start);
}

// The credential is whatever follows the first space of the Authorization value; for "Bearer abc"
// every "abc" in the detail is replaced. A value with no space or nothing after it leaves the
// detail unchanged, which also keeps an empty search string out of the loop.
std::string scrub_credential(std::string detail, const std::optional<std::string>& authorization) {
    if (!authorization)
        return detail;
    auto space = authorization->find(' ');
    if (space == std::string::npos)
        return detail;
    std::string_view credential = std::string_view(*authorization).substr(space + 1);
    if (credential.empty())
        return detail;
    // The next search starts 10 bytes after the hit, the length of "[redacted]", so it resumes
    // just past the inserted marker instead of rescanning it.
    for (auto at = detail.find(credential); at != std::string::npos;
         at = detail.find(credential, at + 10))
        detail.replace(at, credential.size(), "[redacted]");
    return detail;
}

awaitable<Result<std::string>> read_optional_secret(const kube::KubeClient* cluster,
                                                    const SecretKeyRef& ref) {
    // A null cluster client is reported as an internal error only at this point, so the call fails
    // just when the options actually name a Secret to read.
    if (!cluster)
        co_return AppError::make(ErrorCode::internal, internal_message)
            .with_detail("no cluster client to read Secret " + secret_label(ref));
    co_return co_await read_auth_secret(*cluster, ref);
}

awaitable<Result<std::optional<std::string>>> authorization_for(const kube::KubeClient* cluster,
                                                                const StoreAuth& auth) {
    // No auth means no Authorization header at all, so this is an empty optional, not an error.
    if (std::holds_alternative<NoStoreAuth>(auth))
        co_return std::optional<std::string>();
    if (const auto* basic = std::get_if<BasicStoreAuth>(&auth)) {
        const SecretKeyRef user_ref{basic->namespace_, basic->name, basic->user_key};
        const SecretKeyRef password_ref{basic->namespace_, basic->name, basic->password_key};
        // If the password read fails after the user was read, the user text is wiped before the
        // error is returned.
        VELOR_CO_TRY(auto user, co_await read_optional_secret(cluster, user_ref));
        auto password = co_await read_optional_secret(cluster, password_ref);
        if (!password.ok()) {
            wipe(user);
            co_return std::move(password).error();
        }
        // Basic credentials are "user:password" in base64; each of the three plaintext strings is
        // wiped once the header value exists.
        std::string joined = user + ":" + *password;
        std::string value = "Basic " + common::base64_encode(joined);
        wipe(user);
        wipe(*password);
        wipe(joined);
        co_return std::optional<std::string>(std::move(value));
    }
    // Bearer and ApiKey share one path: they use the same Secret lookup and differ only in the
    // scheme word placed before the secret.
    bool bearer = std::holds_alternative<BearerStoreAuth>(auth);
    const auto& ref = bearer ? std::get<BearerStoreAuth>(auth).namespace_
                             : std::get<ApiKeyStoreAuth>(auth).namespace_;
    SecretKeyRef key = bearer ? SecretKeyRef{ref, std::get<BearerStoreAuth>(auth).name,
                                             std::get<BearerStoreAuth>(auth).key}
                              : SecretKeyRef{ref, std::get<ApiKeyStoreAuth>(auth).name,
                                             std::get<ApiKeyStoreAuth>(auth).key};
    VELOR_CO_TRY(auto secret, co_await read_optional_secret(cluster, key));
    std::string value = (bearer ? "Bearer " : "ApiKey ") + secret;
    wipe(secret);
    co_return std::optional<std::string>(std::move(value));
}

// The trust: the CA texts of the options, each checked as PEM.
awaitable<Result<std::optional<std::string>>> trusted_bundle(const kube::KubeClient* cluster,
                                                             const StoreOptions& options) {
    // Inline PEM comes first in the bundle and the Secret's PEM second. Each text must pass
    // count_pem_certificates, and each is followed by a newline so the two blocks never run
    // together.
    std::optional<std::string> from_secret;
    if (options.ca_secret) {
        VELOR_CO_TRY(auto text, co_await read_optional_secret(cluster, *options.ca_secret));
        from_secret = std::move(text);
    }
    std::string bundle;
    const std::string* texts[] = {options.ca_pem ? &*options.ca_pem : nullptr,
                                  from_secret ? &*from_secret : nullptr};
    for (const auto* text : texts) {
        if (!text)
            continue;
        auto read = count_pem_certificates(*text);
        if (!read.ok())
            co_return AppError::make(ErrorCode::invalid_input, "The CA certificate is not valid PEM.")
                .with_detail(read.reason());
        bundle += *text;
        bundle += "\n";
    }
    if (from_secret)
        wipe(*from_secret);
    // With no certificate header anywhere in the bundle, nothing is returned and the caller leaves
    // ca_pem unset.
    if (bundle.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
        co_return std::optional<std::string>();
    co_return std::optional<std::string>(std::move(bundle));
}

} // namespace

// Authorization holds the live credential, so it is zeroed when the client is destroyed.
StoreClient::~StoreClient() {
    if (authorization)
        wipe(*authorization);
}

void wipe(std::string& text) {
    // OPENSSL_cleanse overwrites the bytes in a way the compiler may not drop as a dead store;
    // clear() then empties the string.
    if (!text.empty())
        OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

awaitable<Result<std::string>> read_auth_secret(const kube::KubeClient& cluster,
                                                const SecretKeyRef& ref) {
    auto path = kube::resource_path("", "v1", "secrets", ref.namespace_, ref.name);
    auto answer = co_await cluster.get(path);
    if (!answer.ok()) {
        const auto& failure = answer.error();
        // 404 and 403 get Secret-specific wording and hints; any other failure goes through the
        // general cluster error mapping.
        if (failure.status_code() == 404)
            co_return AppError::make(ErrorCode::not_found,
                                     fmt::format("Secret {} was not found.", secret_label(ref)))
                .with_hint("Create it in this cluster (Preferences shows the kubectl command).");
        if (failure.status_code() == 403)
            co_return AppError::make(ErrorCode::forbidden,
                                     fmt::format("Velor may not read Secret {}.", secret_label(ref)))
                .with_hint("The account needs get on that Secret.");
        co_return kube::classify_cluster_error(failure);
    }
    auto& secret = *answer;
    auto missing = [&ref] {
        return store_error(ErrorCode::not_found,
                    fmt::format("Secret {} has no key {}.", secret_label(ref), ref.key));
    };
    // Both a Secret without a data object and a data object without the key produce the same "no
    // key" not_found error.
    auto data = secret.find("data");
    if (data == secret.end() || !data->is_object())
        co_return missing();
    auto entry = data->find(ref.key);
    if (entry == data->end() || !entry->is_string())
        co_return missing();
    auto decoded = common::base64_decode(entry->get_ref<const std::string&>());
    // The base64 form of the secret inside the fetched answer is overwritten in place with NULs of
    // the same length once it has been decoded.
    entry->get_ref<std::string&>().assign(entry->get_ref<std::string&>().size(), '\0');
    // The decoded bytes must be valid UTF-8 because they become header text. Bytes that decode but
    // fail this check are wiped before the error is returned.
    if (!decoded.ok() || !common::is_valid_utf8(*decoded)) {
        if (decoded.ok())
            wipe(*decoded);
        co_return store_error(ErrorCode::invalid_input, fmt::format("Key {} of Secret {} is not text.",
                                                             ref.key, secret_label(ref)));
    }
    auto text = trim_unicode_white_space(*decoded);
    wipe(*decoded);
    co_return text;
}

awaitable<Result<StoreClient>> build_store_client(const kube::KubeClient* cluster,
                                                  std::string_view name, std::string address,
                                                  const StoreOptions& options, bool use_proxy,
                                                  std::optional<PinnedAddress> pinned) {
    auto url = net::parse_http_url(address);
    if (!url.ok())
        co_return from_url_error(url.error().text());
    net::ClientSettings settings;
    settings.connect_timeout = store_connect_timeout;
    settings.default_headers.emplace_back("User-Agent", std::string(store_user_agent));
    // Redirects are followed while the visited list holds at most 10 addresses; one more than that
    // ends the request with "too many redirects".
    settings.redirects = [](const std::string&, const std::vector<std::string>& visited) {
        return net::RedirectDecision{visited.size() <= 10 ? net::RedirectAction::follow
                                                          : net::RedirectAction::fail,
                                     "too many redirects"};
    };
    // The proxy applies only when one is configured and the caller allows it; a configured but
    // unparseable proxy fails the build instead of being skipped.
    if (auto proxy = net::current_proxy(); proxy && use_proxy) {
        auto parsed = net::parse_proxy_url(*proxy);
        if (!parsed.ok())
            co_return AppError::make(ErrorCode::invalid_input, "The proxy address is not valid.")
                .with_detail(parsed.error().text());
        settings.proxy = std::move(parsed).value();
    }
    VELOR_CO_TRY(auto bundle, co_await trusted_bundle(cluster, options));
    if (bundle) {
        settings.tls.ca_pem = std::move(bundle);
        // ca_beside_system marks the custom CAs as added to system trust rather than replacing it.
        settings.tls.ca_beside_system = true;
    }
    settings.tls.insecure = options.insecure;
    // The pinned address is applied only when the URL has a host.
    if (pinned && !url->host.empty())
        settings.pinned_address = std::pair{pinned->ip, pinned->port};
    auto http = net::HttpClient::build(std::move(settings));
    if (!http.ok())
        co_return AppError::make(ErrorCode::internal, "HTTP client not built.")
            .with_detail(http.error().text());
    VELOR_CO_TRY(auto authorization, co_await authorization_for(cluster, options.auth));
    // The credential becomes a header value, so one carrying CR, LF or NUL is rejected and wiped
    // here rather than sent.
    if (authorization && !sendable_header_value(*authorization)) {
        wipe(*authorization);
        co_return AppError::make(ErrorCode::invalid_input,
                                 "The credential in the Secret holds a line break.")
            .with_hint("Store the key or token as one line.");
    }
    co_return StoreClient{std::move(address), std::move(authorization), options.tenant,
                          std::move(http).value(), name};
}

AppError store_transport_error(std::string_view name, const net::NetError& failure) {
    const auto& text = failure.text();
    // Timeouts are classified first. TLS failures, and texts naming certificate problems, become a
    // trust error with the raw text kept as detail.
    if (failure.kind() == net::FailureKind::timeout)
        return store_error(ErrorCode::timeout, fmt::format("{} did not answer in time.", name))
            .with_hint("Choose a shorter range or narrow the sources.");
    if (failure.kind() == net::FailureKind::tls || text_has(text, "certificate") ||
        text_has(text, "UnknownIssuer") || text_has(text, "NotValidForName"))
        return store_error(ErrorCode::connection, fmt::format("Velor does not trust {}'s certificate.", name))
            .with_hint("Add its CA certificate in Preferences → Monitoring and logs.")
            .with_detail(text);
    return store_error(ErrorCode::connection, fmt::format("{} could not be reached.", name))
        .with_detail(text);
}

AppError store_status_error(std::string_view name, int status, std::string_view body,
                            const std::optional<std::string>& authorization) {
    auto error = [&]() -> AppError {
        // Example: a 400 or 422 is a refused query (invalid_input), and an unlisted status such as
        // 502 becomes "answered with an error (502)".
        switch (status) {
        case 400:
        case 422: return store_error(ErrorCode::invalid_input, fmt::format("{} refused the query.", name));
        case 401:
            return store_error(ErrorCode::forbidden, fmt::format("{} refused the credentials.", name))
                .with_hint("Check the Secret Preferences points to.");
        case 403:
            return store_error(ErrorCode::forbidden, fmt::format("The {} user may not read this.", name))
                .with_hint("Give it the read-only role Preferences shows.");
        case 404:
            return store_error(ErrorCode::not_found,
                        fmt::format("{} does not know this index or path.", name));
        default:
            return store_error(ErrorCode::connection,
                        fmt::format("{} answered with an error ({}).", name, status));
        }
    }();
    // The credential goes before the general redaction sees the text.
    error.with_detail(scrub_credential(answer_reason(body), authorization));
    return error;
}

awaitable<Result<json>> send_store_request(std::string url, std::chrono::milliseconds timeout,
                                           const StoreClient& client,
                                           const std::optional<json>& body) {
    net::Request request;
    request.url = std::move(url);
    request.total_timeout = timeout;
    if (body) {
        // A body makes the request a POST of compact JSON; with no body nothing sets the method.
        request.method = "POST";
        request.body = common::write_compact(*body);
        request.headers.emplace_back("Content-Type", "application/json");
    }
    if (client.authorization)
        request.headers.emplace_back("Authorization", *client.authorization);
    if (client.tenant) {
        // A tenant that cannot be a header value fails the request before anything is sent.
        if (!sendable_header_value(*client.tenant))
            co_return store_error(ErrorCode::connection,
                           fmt::format("{} could not be reached.", client.name))
                .with_detail("the tenant cannot be sent as a header value");
        request.headers.emplace_back("X-Scope-OrgID", *client.tenant);
    }
    auto response = co_await client.client.send(std::move(request));
    if (!response.ok())
        co_return store_transport_error(client.name, response.error());
    std::string answer;
    bool too_large = false;
    // Returning false stops the read once the total would exceed max_store_answer_bytes; the
    // appended bytes never pass the cap.
    auto read = co_await response->for_each_chunk([&](std::string_view piece) {
        if (answer.size() + piece.size() > max_store_answer_bytes) {
            too_large = true;
            return false;
        }
        answer.append(piece);
        return true;
    });
    // too_large is tested before the read result, so an answer stopped at the cap is reported as
    // too large whatever the read outcome.
    if (too_large)
        co_return store_error(ErrorCode::invalid_input, "The answer is too large.")
            .with_hint("Choose a shorter range or fewer lines.");
    if (!read.ok())
        co_return store_error(ErrorCode::connection, "The answer was cut off.")
            .with_detail(read.error().text());
    // The status is checked only after the body has been read, so a non-2xx error can quote the
    // store's own reason.
    if (response->status < 200 || response->status > 299)
        co_return store_status_error(client.name, response->status, answer, client.authorization);
    auto parsed = common::read_json(answer);
    if (!parsed.ok())
        co_return store_error(ErrorCode::internal,
                       fmt::format("{} sent an answer Velor does not understand.", client.name))
            .with_detail(parsed.reason());
    co_return std::move(parsed).value();
}

std::string store_url(std::string_view base, std::string_view path,
                      const std::vector<std::pair<std::string, std::string>>& query) {
    std::string out(base);
    while (!out.empty() && out.back() == '/')
        out.pop_back();
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    out += "/";
    out += path;
    char separator = '?';
    for (const auto& [key, value] : query) {
        out += separator;
        out += kube::encode_query_value(key);
        out += '=';
        out += kube::encode_query_value(value);
        separator = '&';
    }
    return out;
}

std::string store_url(const StoreClient& client, std::string_view path,
                      const std::vector<std::pair<std::string, std::string>>& query) {
    // Uses the client's base address unchanged, so the result is the same as passing client.url to
    // the string overload.
    return store_url(client.url, path, query);
}

} // namespace velor::logstore
