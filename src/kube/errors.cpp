/*
 * Turns cluster failures into user-facing AppErrors with a message, a detail and an optional hint.
 * A ClusterFailure comes from a network error, an API status, a sign-in program or a config
 * problem, and text() joins its message with any causes. classify_cluster_error decides in a fixed
 * order: an HTTP status first, then the plugin source, then the recorded network failure kind, and
 * only then keywords in the lowered text with URLs cut out. map_change_error treats the statuses
 * of a write (404, 400, 422, 409) on their own and hands every other failure to
 * classify_cluster_error.
 */
#include "kube/errors.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace velor::kube {

namespace {

// One message and hint for an error category; make turns a row into an AppError.
struct Row {
    ErrorCode code;
    std::string_view message;
    std::string_view hint; // empty: none
};

constexpr Row unauthorized_status{ErrorCode::unauthorized,
                                  "The cluster rejected the credentials (401).",
                                  "The token may have expired or been revoked. Download a new "
                                  "kubeconfig from Rancher and re-import it."};
constexpr Row forbidden_status{ErrorCode::forbidden, "Access denied by the cluster (403).",
                               "Your account lacks permission for this operation. Ask the "
                               "cluster administrator for access."};
// Same code and message as unauthorized_status but a shorter hint; chosen when the word shows up
// in the text rather than as a status.
constexpr Row unauthorized_text{ErrorCode::unauthorized,
                                "The cluster rejected the credentials (401).",
                                "Download a new kubeconfig from Rancher and re-import it."};
constexpr Row dns_row{ErrorCode::dns, "The API server name could not be resolved (DNS).",
                      "Check the server address and that you are connected to the corporate "
                      "network or VPN."};
constexpr Row proxy_row{
    ErrorCode::proxy, "The connection through the proxy failed.",
    "Check the proxy-url in the kubeconfig or the HTTPS_PROXY / NO_PROXY settings."};
constexpr Row tls_row{ErrorCode::tls, "The server certificate is not trusted (TLS).",
                      "The kubeconfig's certificate-authority-data may be outdated, or the "
                      "certificate does not match the address. Download a fresh kubeconfig."};
constexpr Row timeout_row{
    ErrorCode::timeout, "The cluster did not answer in time.",
    "Check VPN and network access to the API server, or whether a proxy is required."};
constexpr Row refused_row{ErrorCode::connection, "The API server refused the connection.",
                          "Check the server address and port, and that the cluster is running."};
// Maps to unauthorized, so a failed sign-in program is reported as a credentials problem.
constexpr Row plugin_row{ErrorCode::unauthorized, "The sign-in program in the kubeconfig failed.",
                         "Make sure the program named in the kubeconfig's exec section is "
                         "installed."};
// Empty hint, so make adds none.
constexpr Row fallback_row{ErrorCode::connection, "Could not connect to the cluster.", ""};

// The hint is added only when the row has one; the detail is always attached.
AppError make(const Row& row, const std::string& detail) {
    auto error = AppError::make(row.code, row.message).with_detail(detail);
    if (!row.hint.empty())
        error = std::move(error).with_hint(std::string(row.hint));
    return error;
}

// The cast through unsigned char keeps bytes above 127 valid input for tolower; letters are
// lowered one byte at a time.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Addresses in a text carry host names and ports that would trip the needles ("proxy.corp",
// ":4010"), so the needles see the text with every URL cut out.
std::string without_urls(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto scheme = text.find("://", i);
        if (scheme == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        auto start = scheme;
        // start never goes below i, so text already copied or replaced is not cut again; a "://"
        // with no scheme before it still becomes <url>.
        while (start > i &&
               (std::isalnum(static_cast<unsigned char>(text[start - 1])) ||
                text[start - 1] == '+' || text[start - 1] == '-' || text[start - 1] == '.'))
            --start;
        auto end = scheme + 3;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) &&
               text[end] != '"' && text[end] != '\'' && text[end] != ')' && text[end] != ',')
            ++end;
        out.append(text.substr(i, start - i));
        out.append("<url>");
        i = end;
    }
    return out;
}

bool contains_any(const std::string& text, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view n) { return text.find(n) != std::string::npos; });
}

// Only 401 and 403 have their own rows; any other code gets a connection row with empty texts.
const Row& status_row(int status) {
    static const Row other{ErrorCode::connection, "", ""};
    if (status == 401)
        return unauthorized_status;
    if (status == 403)
        return forbidden_status;
    return other;
}

// Any status other than 401 or 403 becomes a connection error naming the code, e.g. 500 gives "The
// cluster returned an error (500).", with no hint.
AppError from_status(int status, const std::string& detail) {
    if (status == 401 || status == 403)
        return make(status_row(status), detail);
    return AppError::make(ErrorCode::connection,
                          "The cluster returned an error (" + std::to_string(status) + ").")
        .with_detail(detail);
}

// Maps the failure kinds the network layer recorded to rows; any other kind gives null so the
// caller falls back to matching the text.
const Row* row_for_kind(net::FailureKind kind) {
    switch (kind) {
    case net::FailureKind::dns:
        return &dns_row;
    case net::FailureKind::tls:
        return &tls_row;
    case net::FailureKind::timeout:
        return &timeout_row;
    case net::FailureKind::refused:
        return &refused_row;
    case net::FailureKind::proxy:
        return &proxy_row;
    default:
        return nullptr;
    }
}

// The order decides when a text holds several needles: "unauthorized" comes first, and "proxy"
// before TLS and timeout, so "proxy tls handshake timeout" gives the proxy row; the exec needles
// come last and match any word containing "exec", such as "executor".
const Row& row_for_text(const std::string& text) {
    const auto needles = lower(without_urls(text));
    if (contains_any(needles, {"unauthorized"}))
        return unauthorized_text;
    if (contains_any(needles, {"dns error", "failed to lookup address", "no such host",
                               "name or service not known"}))
        return dns_row;
    if (contains_any(needles, {"proxy"}))
        return proxy_row;
    if (contains_any(needles, {"certificate", "unknownissuer", "invalid peer", "tls handshake",
                               "badsignature", "notvalidforname"}))
        return tls_row;
    if (contains_any(needles, {"timed out", "timeout", "elapsed"}))
        return timeout_row;
    if (contains_any(needles, {"connection refused", "actively refused", "os error 10061",
                               "connection reset"}))
        return refused_row;
    if (contains_any(needles, {"exec", "auth exec", "command failed"}))
        return plugin_row;
    return fallback_row;
}

} // namespace

// A status-kind network error becomes a status failure with an empty reason, so
// classify_cluster_error takes the status path; any other kind keeps only the kind for
// row_for_kind.
ClusterFailure ClusterFailure::from_net(const net::NetError& error) {
    ClusterFailure failure;
    if (error.kind() == net::FailureKind::status) {
        failure.source = FailureSource::status;
        failure.status = ApiStatus{error.status(), "", error.text()};
    } else {
        failure.net_kind = error.kind();
    }
    failure.message = error.text();
    return failure;
}

// An empty status message is replaced, e.g. code 500 gives "the server answered status 500"; the
// message is built before status is moved into the failure.
ClusterFailure ClusterFailure::from_status(ApiStatus status) {
    ClusterFailure failure;
    failure.source = FailureSource::status;
    failure.message = status.message.empty()
                          ? "the server answered status " + std::to_string(status.code)
                          : status.message;
    failure.status = std::move(status);
    return failure;
}

ClusterFailure ClusterFailure::plugin_failure(std::string message) {
    ClusterFailure failure;
    failure.source = FailureSource::plugin;
    failure.message = std::move(message);
    return failure;
}

ClusterFailure ClusterFailure::config_failure(std::string message) {
    ClusterFailure failure;
    failure.source = FailureSource::config;
    failure.message = std::move(message);
    return failure;
}

// Rvalue-qualified so causes chain onto a temporary; text() later joins them after the message,
// e.g. "get failed" with cause "timeout" gives "get failed: timeout".
ClusterFailure ClusterFailure::with_cause(std::string cause) && {
    causes.push_back(std::move(cause));
    return std::move(*this);
}

std::string ClusterFailure::text() const {
    std::string out = message;
    for (const auto& cause : causes)
        out += ": " + cause;
    return out;
}

AppError classify_cluster_error(const ClusterFailure& failure) {
    // The detail always carries the causes, since it comes from text().
    const auto detail = failure.text();
    if (failure.status)
        return from_status(failure.status->code, detail);
    // The category our own stack recorded decides before any words of the text.
    if (failure.source == FailureSource::plugin)
        return make(plugin_row, detail);
    // A kind without a row falls through to matching the text, as does a failure with no kind.
    if (failure.net_kind)
        if (const Row* row = row_for_kind(*failure.net_kind))
            return make(*row, detail);
    return make(row_for_text(detail), detail);
}

// Only failures carrying an API status get write-specific handling; network and plugin failures
// are classified as for reads.
AppError map_change_error(const ClusterFailure& failure) {
    if (!failure.status)
        return classify_cluster_error(failure);
    const auto& status = *failure.status;
    const std::string& message = status.message;
    // 404, 400 and 422 map straight to messages with the server's message as detail; 409 is sorted
    // out below; any other code goes back to classify_cluster_error, so 401 and 403 keep their
    // usual rows.
    switch (status.code) {
    case 404:
        return AppError::make(ErrorCode::not_found, "This object no longer exists.")
            .with_detail(message);
    case 400:
    case 422:
        return AppError::make(ErrorCode::invalid_input, "The cluster rejected the change.")
            .with_detail(message);
    case 409:
        break;
    default:
        return classify_cluster_error(failure);
    }
    // A 409 Conflict saying the object "has been modified" means the loaded version is outdated
    // and is reported as stale; AlreadyExists is a name clash; any other 409 is taken as a
    // conflict over field ownership.
    if (status.reason == "Conflict" && message.find("has been modified") != std::string::npos)
        return AppError::make(ErrorCode::stale,
                              "This object changed on the cluster since you loaded it.")
            .with_detail(message)
            .with_hint("Reload to get the current version, then make your change again.");
    if (status.reason == "AlreadyExists")
        return AppError::make(ErrorCode::conflict, "An object with this name already exists.")
            .with_detail(message);
    // A message starting "Apply failed with" loses everything up to the first ": " after that
    // prefix, so "Apply failed with 1 conflict: conflict with "x": .spec" keeps "conflict with
    // "x": .spec"; with no such colon the whole message stays.
    std::string detail = message;
    constexpr std::string_view prefix = "Apply failed with";
    if (detail.rfind(prefix, 0) == 0)
        if (auto colon = detail.find(": ", prefix.size()); colon != std::string::npos)
            detail = detail.substr(colon + 2);
    return AppError::make(ErrorCode::conflict, "Another tool owns some of the fields you changed.")
        .with_detail(detail)
        .with_hint("Reload to see the current version, or apply with \u201cTake over fields\u201d "
                   "to overwrite them.");
}

} // namespace velor::kube
