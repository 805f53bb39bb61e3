/*
 * Turns typed requests into HTTP calls to one Kubernetes API server and turns the answers into
 * JSON, text, or a stream. Every request goes through `send`, which attaches fresh credentials,
 * joins the server address, the encoded path and the query, and converts any non-2xx answer into a
 * status failure built from the server's Status body. `request_text` and `request_json` read the
 * whole body under a size cap. `request_stream` hands the open response to `KubeStream`, which
 * returns it chunk by chunk or line by line from one shared buffer. The path and query helpers
 * percent-encode every name and value.
 */
#include "kube/client.hpp"

#include <cctype>

#include <fmt/format.h>

#include "common/json_read.hpp"
#include "kube/auth.hpp"

namespace velor::kube {

namespace asio = boost::asio;

namespace {

// Error bodies are only read to build a message, so they are capped at 1 MiB, well below the caps
// for real answers.
constexpr std::size_t max_status_body = 1u << 20;

// Leaves letters, digits and "-._~" as they are and writes every other byte as %XY in upper-case
// hex. For example, "a b/c" becomes "a%20b%2Fc" when `keep_slash` is false.
std::string percent_encode(std::string_view text, bool keep_slash) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
            (keep_slash && c == '/')) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // `c` is unsigned, so `c >> 4` and `c & 15` both stay in 0..15 and always index a
            // valid hex digit.
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// The Status of a failing answer; a body that is no Status keeps its start as the message.
ApiStatus read_status(int code, const std::string& body) {
    ApiStatus status{code, "", ""};
    auto read = common::read_peer_json(body);
    // A body that is not valid JSON is treated like a non-object, so it falls through to the
    // 512-byte excerpt below.
    const auto doc = read.ok() ? std::move(read).value() : nlohmann::json();
    if (doc.is_object()) {
        if (auto it = doc.find("reason"); it != doc.end() && it->is_string())
            status.reason = it->get<std::string>();
        if (auto it = doc.find("message"); it != doc.end() && it->is_string())
            status.message = it->get<std::string>();
        else if (!doc.contains("kind"))
            status.message = body.substr(0, 4096); // not a Status: a proxied peer's own answer
        // An object that has `kind` but no string `message` keeps an empty message; only `reason`
        // is filled in.
        return status;
    }
    status.message = body.substr(0, 512);
    return status;
}

// An empty body gives a JSON null rather than an error, so a 2xx answer without content still
// succeeds.
KubeResult<nlohmann::json> parse_json(const std::string& text) {
    if (text.empty())
        return nlohmann::json();
    auto doc = common::read_peer_json(text);
    if (!doc.ok())
        return ClusterFailure::config_failure("the API server answered with invalid JSON: " +
                                              doc.reason());
    return std::move(doc).value();
}

} // namespace

std::string encode_path_segment(std::string_view text) {
    return percent_encode(text, false);
}
std::string encode_query_value(std::string_view text) {
    return percent_encode(text, false);
}

// Both keys and values are encoded, and the order of `query` is kept. For example,
// {{"labelSelector","app=web"}} gives "?labelSelector=app%3Dweb"; an empty list gives "".
std::string build_query(const QueryParams& query) {
    std::string out;
    for (const auto& [key, value] : query) {
        out += out.empty() ? '?' : '&';
        out += encode_query_value(key);
        out += '=';
        out += encode_query_value(value);
    }
    return out;
}

// The segments are added in a fixed order. For example,
// ("apps","v1","deployments","ns","web","scale") gives
// "/apis/apps/v1/namespaces/ns/deployments/web/scale".
std::string resource_path(std::string_view group, std::string_view version, std::string_view plural,
                          std::string_view namespace_, std::string_view name,
                          std::string_view subresource) {
    std::string path =
        group.empty() ? "/api/" + encode_path_segment(version)
                      : "/apis/" + encode_path_segment(group) + "/" + encode_path_segment(version);
    if (!namespace_.empty())
        path += "/namespaces/" + encode_path_segment(namespace_);
    path += "/" + encode_path_segment(plural);
    if (!name.empty())
        path += "/" + encode_path_segment(name);
    if (!subresource.empty())
        path += "/" + encode_path_segment(subresource);
    return path;
}

void KubeStream::consume_all() {
    pending_.clear();
    start_ = 0;
    scanned_ = 0;
}

// Anything `next_line` has buffered but not handed out is returned first as one chunk, so
// switching from lines to chunks loses no bytes.
asio::awaitable<KubeResult<std::optional<std::string>>> KubeStream::next_chunk() {
    if (start_ < pending_.size()) {
        std::optional<std::string> chunk(unread());
        consume_all();
        co_return chunk;
    }
    consume_all();
    // Once the end has been seen, every later call returns nullopt without touching the response
    // again.
    if (ended_)
        co_return std::optional<std::string>();
    auto chunk = co_await response_.next_chunk();
    if (!chunk.ok())
        co_return ClusterFailure::from_net(chunk.error());
    // The nullopt that marks the end is passed on to the caller, and `ended_` is set so it is not
    // read twice.
    if (!chunk.value())
        ended_ = true;
    co_return std::move(chunk).value();
}

asio::awaitable<KubeResult<std::optional<std::string>>> KubeStream::next_line() {
    while (true) {
        // The search starts at `scanned_`, so bytes already known to hold no newline are not
        // scanned again. The line keeps any trailing '\r'.
        if (auto nl = pending_.find('\n', scanned_); nl != std::string::npos) {
            std::string line = pending_.substr(start_, nl - start_);
            start_ = scanned_ = nl + 1;
            co_return std::optional<std::string>(std::move(line));
        }
        // Checked before the next chunk is appended, so the buffer can briefly exceed
        // `max_stream_line` by up to one chunk before the check fails.
        scanned_ = pending_.size();
        if (pending_.size() - start_ > max_stream_line)
            co_return ClusterFailure::config_failure(
                fmt::format("the API server sent a line longer than {} bytes", max_stream_line));
        if (ended_) {
            if (start_ >= pending_.size()) {
                consume_all();
                co_return std::optional<std::string>();
            }
            // At the end of the body, text left without a final newline is returned as the last
            // line.
            std::optional<std::string> last(unread());
            consume_all();
            co_return last;
        }
        auto chunk = co_await response_.next_chunk();
        if (!chunk.ok())
            co_return ClusterFailure::from_net(chunk.error());
        if (!chunk.value()) {
            ended_ = true;
            // Loops back so the ended branch above can return the leftover text or nullopt.
            continue;
        }
        // Lines handed out are dropped before the buffer grows, so it never holds more than
        // the current line and one chunk.
        if (start_ > 0) {
            pending_.erase(0, start_);
            scanned_ -= start_;
            start_ = 0;
        }
        pending_ += *chunk.value();
    }
}

asio::awaitable<KubeResult<net::Response>> KubeClient::send(KubeRequest request) const {
    // One repeat after a 401, when the credential can be renewed (exec plugin, token file).
    for (int attempt = 0;; ++attempt) {
        // Credentials are fetched on every attempt, so the repeat after `invalidate()` picks up
        // the renewed ones.
        auto credentials = co_await state_->auth->credentials(state_->http);
        if (!credentials.ok())
            co_return std::move(credentials).error();
        net::Request http;
        http.method = request.method;
        http.url = state_->facts.server + request.path + build_query(request.query);
        // The credential headers come first and the caller's headers follow. A default Accept is
        // added only when the caller gave none.
        http.headers = std::move(credentials->headers);
        for (const auto& header : request.headers)
            http.headers.push_back(header);
        if (!net::find_header(http.headers, "Accept"))
            http.headers.emplace_back("Accept", "application/json");
        // Copied rather than moved, because a repeat after a 401 has to send the same body again.
        http.body = request.body;
        http.total_timeout = request.timeout;
        auto response = co_await credentials->http.send(std::move(http));
        if (!response.ok())
            co_return ClusterFailure::from_net(response.error());
        const int status = response->status;
        if (status >= 200 && status < 300)
            co_return std::move(response).value();
        // Only the first attempt can repeat, and only when the authenticator reports that it
        // dropped a credential that can be renewed.
        if (status == 401 && attempt == 0 && state_->auth->invalidate())
            continue;
        auto body = co_await response->read_all(max_status_body);
        // If reading the error body fails, the status failure is still returned, built from an
        // empty body.
        co_return ClusterFailure::from_status(read_status(status, body.ok() ? *body : ""));
    }
}

asio::awaitable<KubeResult<std::string>> KubeClient::request_text(KubeRequest request) const {
    // Read before `request` is moved into `send`. A zero here means the 64 MiB default applies.
    const std::size_t max_body = request.max_body != 0 ? request.max_body : max_json_answer;
    auto response = co_await send(std::move(request));
    if (!response.ok())
        co_return std::move(response).error();
    auto body = co_await response->read_all(max_body);
    if (!body.ok())
        co_return ClusterFailure::from_net(body.error());
    co_return std::move(body).value();
}

asio::awaitable<KubeResult<nlohmann::json>> KubeClient::request_json(KubeRequest request) const {
    auto text = co_await request_text(std::move(request));
    if (!text.ok())
        co_return std::move(text).error();
    co_return parse_json(*text);
}

// Only 2xx responses get this far; the body is left unread for the caller to pull through
// `KubeStream`.
asio::awaitable<KubeResult<KubeStream>> KubeClient::request_stream(KubeRequest request) const {
    auto response = co_await send(std::move(request));
    if (!response.ok())
        co_return std::move(response).error();
    co_return KubeStream(std::move(response).value());
}

asio::awaitable<KubeResult<nlohmann::json>> KubeClient::get(std::string path,
                                                            QueryParams query) const {
    KubeRequest request;
    request.path = std::move(path);
    request.query = std::move(query);
    co_return co_await request_json(std::move(request));
}

asio::awaitable<KubeResult<nlohmann::json>> KubeClient::apply(std::string path, std::string body,
                                                              ApplyOptions options) const {
    KubeRequest request;
    request.method = "PATCH";
    request.path = std::move(path);
    request.query.emplace_back("fieldManager", "velor");
    // `force` lets the apply take over fields owned by other managers; `dryRun=All` asks the
    // server to validate without saving.
    if (options.force)
        request.query.emplace_back("force", "true");
    if (options.dry_run)
        request.query.emplace_back("dryRun", "All");
    request.headers.emplace_back("Content-Type", "application/apply-patch+yaml");
    request.body = std::move(body);
    co_return co_await request_json(std::move(request));
}

asio::awaitable<KubeResult<nlohmann::json>> KubeClient::patch(std::string path, PatchType type,
                                                              std::string body) const {
    KubeRequest request;
    request.method = "PATCH";
    request.path = std::move(path);
    // Any type other than merge or json is sent as a strategic merge patch.
    const char* content_type = type == PatchType::merge  ? "application/merge-patch+json"
                               : type == PatchType::json ? "application/json-patch+json"
                                                         : "application/strategic-merge-patch+json";
    request.headers.emplace_back("Content-Type", content_type);
    request.body = std::move(body);
    co_return co_await request_json(std::move(request));
}

asio::awaitable<KubeResult<nlohmann::json>> KubeClient::create(std::string path,
                                                               nlohmann::json object) const {
    KubeRequest request;
    request.method = "POST";
    request.path = std::move(path);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = object.dump();
    co_return co_await request_json(std::move(request));
}

asio::awaitable<KubeResult<nlohmann::json>>
KubeClient::delete_object(std::string path, nlohmann::json options) const {
    KubeRequest request;
    request.method = "DELETE";
    request.path = std::move(path);
    // With null options, the DELETE goes out with no body and no Content-Type.
    if (!options.is_null()) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = options.dump();
    }
    co_return co_await request_json(std::move(request));
}

asio::awaitable<KubeResult<nlohmann::json>> KubeClient::evict(std::string_view namespace_,
                                                              std::string_view pod,
                                                              nlohmann::json delete_options) const {
    nlohmann::json eviction = {{"apiVersion", "policy/v1"},
                               {"kind", "Eviction"},
                               {"metadata", {{"name", pod}, {"namespace", namespace_}}}};
    if (!delete_options.is_null())
        eviction["deleteOptions"] = std::move(delete_options);
    // The Eviction is POSTed to the pod's eviction subresource in the core v1 API, e.g.
    // "/api/v1/namespaces/ns/pods/web/eviction".
    auto path = resource_path("", "v1", "pods", namespace_, pod, "eviction");
    co_return co_await create(std::move(path), std::move(eviction));
}

const ClientFacts& KubeClient::facts() const {
    return state_->facts;
}
const net::HttpClient& KubeClient::http() const {
    return state_->http;
}

} // namespace velor::kube
