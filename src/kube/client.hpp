// The cluster client: typed requests to one Kubernetes API server over the network stack,
// with the kubeconfig's authentication and impersonation applied to every request. Copies
// share the connections and the credentials.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kube/errors.hpp"
#include "kubeconfig/inspect.hpp"
#include "net/http_client.hpp"
#include "net/websocket.hpp"

namespace velor::kube {

class Authenticator;

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// The Accept value that asks for a list of objects' metadata only (no specs, no statuses).
inline constexpr std::string_view metadata_list_type =
    "application/json;as=PartialObjectMetadataList;g=meta.k8s.io;v=v1";

struct KubeRequest {
    std::string method = "GET";
    std::string path;  // already encoded, e.g. "/api/v1/namespaces/a/pods"
    QueryParams query; // raw values; encoded when the request is sent
    net::Headers headers;
    std::string body;
    std::optional<std::chrono::milliseconds> timeout; // connect to last body byte
    // The longest answer body read whole; 0 for `max_json_answer`.
    std::size_t max_body = 0;
};

// The longest answer body read whole: an object, a change's answer or a one-off list (a tree
// of about 16 times the text's size), and a discovery document, which only lists kinds.
inline constexpr std::size_t max_json_answer = 64u << 20;
inline constexpr std::size_t max_discovery_answer = 16u << 20;
// The longest line of a watch stream or of any line-by-line answer.
inline constexpr std::size_t max_stream_line = 16u << 20;

// A response body read as it arrives: chunks as they come, or whole lines (watch streams).
class KubeStream {
public:
    explicit KubeStream(net::Response response) : response_(std::move(response)) {}

    // The next chunk; nullopt at the end of the body.
    boost::asio::awaitable<KubeResult<std::optional<std::string>>> next_chunk();
    // The next line without its newline; nullopt at the end (a last unterminated line counts).
    // A line longer than `max_stream_line` fails the stream.
    boost::asio::awaitable<KubeResult<std::optional<std::string>>> next_line();
    int status() const { return response_.status; }
    const std::string& protocol() const { return response_.protocol; }

private:
    // What has arrived and is not handed out yet: pending_ from `start_`; up to `scanned_`
    // it holds no newline, so each byte is looked at once.
    std::string unread() const { return pending_.substr(start_); }
    void consume_all();

    net::Response response_;
    std::string pending_;
    std::size_t start_ = 0;
    std::size_t scanned_ = 0;
    bool ended_ = false;
};

enum class PatchType { merge, json, strategic };

struct ApplyOptions {
    bool force = false;
    bool dry_run = false;
};

// Percent-encoding: a name as one path segment; a value (selector, continue token) in a query.
std::string encode_path_segment(std::string_view text);
std::string encode_query_value(std::string_view text);
std::string build_query(const QueryParams& query); // "" or "?a=b&c=d"

// The path of a collection or an object: group "" is the core API ("/api/v1"); an empty
// namespace gives the cluster-wide path; every segment is encoded.
std::string resource_path(std::string_view group, std::string_view version, std::string_view plural,
                          std::string_view namespace_ = {}, std::string_view name = {},
                          std::string_view subresource = {});

// What the client was built with, for tests and the probe.
struct ClientFacts {
    std::string server;                    // base address, without a trailing '/'
    std::optional<std::string> namespace_; // the context's default namespace
    bool http1_only = false;
    std::optional<std::string> proxy; // masked
    std::chrono::milliseconds read_timeout{0};
    net::Http2Settings http2;
};

class KubeClient {
public:
    struct State;
    explicit KubeClient(std::shared_ptr<const State> state) : state_(std::move(state)) {}

    // Sends the request with credentials; answers of a status outside 200..299 become a
    // failure of source status with the Status the server sent.
    boost::asio::awaitable<KubeResult<net::Response>> send(KubeRequest request) const;
    boost::asio::awaitable<KubeResult<std::string>> request_text(KubeRequest request) const;
    boost::asio::awaitable<KubeResult<nlohmann::json>> request_json(KubeRequest request) const;
    boost::asio::awaitable<KubeResult<KubeStream>> request_stream(KubeRequest request) const;

    boost::asio::awaitable<KubeResult<nlohmann::json>> get(std::string path,
                                                           QueryParams query = {}) const;
    // Server-side apply (application/apply-patch+yaml, fieldManager "velor"); the body is
    // YAML or JSON text of the object.
    boost::asio::awaitable<KubeResult<nlohmann::json>> apply(std::string path, std::string body,
                                                             ApplyOptions options = {}) const;
    boost::asio::awaitable<KubeResult<nlohmann::json>> patch(std::string path, PatchType type,
                                                             std::string body) const;
    boost::asio::awaitable<KubeResult<nlohmann::json>> create(std::string path,
                                                              nlohmann::json object) const;
    // DELETE with DeleteOptions as the body (null: none).
    boost::asio::awaitable<KubeResult<nlohmann::json>>
    delete_object(std::string path, nlohmann::json options = nullptr) const;
    // POST of a policy/v1 Eviction for the pod.
    boost::asio::awaitable<KubeResult<nlohmann::json>>
    evict(std::string_view namespace_, std::string_view pod,
          nlohmann::json delete_options = nullptr) const;

    // A WebSocket to `path` (exec, attach, port-forward) with the client's credentials, TLS
    // and proxy; after a 401 once more with renewed credentials when `retry` is set.
    boost::asio::awaitable<KubeResult<net::WebSocket>> open_socket(std::string path,
                                                                   QueryParams query,
                                                                   net::WebSocketOptions options,
                                                                   bool retry) const;

    const ClientFacts& facts() const;
    const std::optional<std::string>& default_namespace() const { return facts().namespace_; }
    const net::HttpClient& http() const;
    bool shares_state_with(const KubeClient& other) const { return state_ == other.state_; }

private:
    std::shared_ptr<const State> state_;
};

// Shared by every copy of a client.
struct KubeClient::State {
    explicit State(net::HttpClient http_client) : http(std::move(http_client)) {}
    net::HttpClient http;
    std::shared_ptr<Authenticator> auth; // never null once built
    ClientFacts facts;
};

// What every client pool returns: the client and the connection facts of its context.
struct ConnectedClient {
    KubeClient client;
    std::shared_ptr<const kubeconfig::ContextSummary> context;
};

} // namespace velor::kube
