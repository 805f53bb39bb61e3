/*
 * Builds a `KubeClient` from a kubeconfig reduced to a single context. The cluster, user and
 * context bodies are read first, with a missing body treated as an empty object. TLS material is
 * then taken from inline base64 or from files, and tls-server-name and proxy-url are checked. The
 * proxy is the kubeconfig's own or one taken from the environment. After that come the HTTP client
 * settings and the authenticator, and finally the shared `KubeClient::State` with its facts.
 * `connect_cluster` accepts only the kubeconfig's current context and turns thrown exceptions into
 * configuration failures.
 */
#include "kube/connect.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/base64.hpp"
#include "kube/auth.hpp"
#include "net/cluster_transport.hpp"
#include "net/proxy.hpp"
#include "net/proxy_env.hpp"

namespace velor::kube {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

// Reads the whole file as binary. When the file cannot be opened, the error names both what the
// file is for and its path.
KubeResult<std::string> file_text(const std::string& path, std::string_view what) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return ClusterFailure::config_failure("the " + std::string(what) + " file " + path +
                                              " cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A PEM from its *-data member (base64) or from its file member.
KubeResult<std::optional<std::string>> pem_of(const nlohmann::json& body, const char* data_key,
                                              const char* file_key, std::string_view what) {
    // An inline base64 member wins over the file member, and an empty string in either counts as
    // absent. With neither present the result is nullopt, not an error.
    if (auto data = kubeconfig::body_text(body, data_key); data && !data->empty()) {
        auto decoded = common::base64_decode(*data);
        if (!decoded)
            return ClusterFailure::config_failure(std::string(data_key) + " is not valid base64 " +
                                                  std::string(what));
        return std::optional<std::string>(std::string(decoded->begin(), decoded->end()));
    }
    if (auto file = kubeconfig::body_text(body, file_key); file && !file->empty()) {
        auto text = file_text(*file, what);
        if (!text.ok())
            return std::move(text).error();
        return std::optional<std::string>(std::move(text).value());
    }
    return std::optional<std::string>();
}

// Accepts names of 1 to 253 characters whose dot-separated labels each have 1 to 63 letters,
// digits or hyphens and do not start or end with a hyphen. An empty label fails, so "a..b" and
// "example.com." are both rejected.
bool valid_dns_name(std::string_view name) {
    if (name.empty() || name.size() > 253)
        return false;
    std::size_t start = 0;
    // The last label sets `start` to size + 1, which ends the loop; a name ending in '.' runs once
    // more on an empty label and returns false.
    while (start <= name.size()) {
        auto end = name.find('.', start);
        if (end == std::string_view::npos)
            end = name.size();
        const auto label = name.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (unsigned char c : label)
            if (!std::isalnum(c) && c != '-')
                return false;
        start = end + 1;
    }
    return true;
}

KubeResult<net::TlsSettings> tls_from(const nlohmann::json& cluster, const nlohmann::json& user) {
    net::TlsSettings tls;
    auto ca = pem_of(cluster, "certificate-authority-data", "certificate-authority",
                     "certificate authority");
    if (!ca.ok())
        return std::move(ca).error();
    tls.ca_pem = std::move(ca).value();
    auto cert = pem_of(user, "client-certificate-data", "client-certificate", "client certificate");
    if (!cert.ok())
        return std::move(cert).error();
    auto key = pem_of(user, "client-key-data", "client-key", "client key");
    if (!key.ok())
        return std::move(key).error();
    // A client certificate and key are only usable together, so having one without the other is a
    // configuration error rather than a silent fallback.
    if (cert.value().has_value() != key.value().has_value())
        return ClusterFailure::config_failure("the kubeconfig user has a client certificate "
                                              "without its key, or a key without its certificate");
    tls.client_cert_pem = std::move(cert).value();
    tls.client_key_pem = std::move(key).value();
    // A non-boolean value is ignored, which leaves verification on.
    if (auto insecure = cluster.find("insecure-skip-tls-verify");
        insecure != cluster.end() && insecure->is_boolean())
        tls.insecure = insecure->get<bool>();
    tls.server_name = kubeconfig::body_text(cluster, "tls-server-name");
    // An empty tls-server-name is treated as unset, so the default server name applies.
    if (tls.server_name && tls.server_name->empty())
        tls.server_name.reset();
    return tls;
}

} // namespace

// A non-empty proxy-url from the kubeconfig always wins. Otherwise the environment's proxy
// settings decide, based on the server address.
Result<std::optional<std::string>> choose_proxy(const std::optional<std::string>& proxy_url,
                                                std::string_view server,
                                                const net::EnvLookup& env) {
    if (proxy_url && !proxy_url->empty())
        return std::optional<std::string>(*proxy_url);
    return net::cluster_env_proxy(server, env);
}

namespace {

Result<KubeClient> build_client(const kubeconfig::SingleContextKubeconfig& kubeconfig,
                                milliseconds read_timeout, bool http2_allowed,
                                const net::EnvLookup& env) {
    // A static empty object stands in for any missing body, so the lookups below need no null
    // checks.
    static const nlohmann::json empty = nlohmann::json::object();
    const auto& cluster = kubeconfig.cluster().body ? *kubeconfig.cluster().body : empty;
    const auto& user = kubeconfig.user().body ? *kubeconfig.user().body : empty;
    const auto& context = kubeconfig.context().body ? *kubeconfig.context().body : empty;

    auto server = kubeconfig::body_text(cluster, "server");
    if (!server || server->empty())
        return classify_cluster_error(
            ClusterFailure::config_failure("the kubeconfig cluster has no server address"));
    auto tls = tls_from(cluster, user);
    if (!tls.ok())
        return classify_cluster_error(tls.error());
    // The name must be a DNS name or an IP literal; anything else is reported as a TLS error with
    // the bad value in its detail.
    if (tls->server_name && !valid_dns_name(*tls->server_name) &&
        !net::is_ip_literal(*tls->server_name))
        return AppError::make(ErrorCode::tls, "The kubeconfig's tls-server-name is not valid.")
            .with_detail("not a DNS name or IP address: " + *tls->server_name);

    // The kubeconfig's own proxy-url must parse; its failure names the proxy.
    auto proxy_url = kubeconfig::body_text(cluster, "proxy-url");
    // Parsed here so that a bad value is reported with its user info masked, before the
    // environment is consulted at all.
    if (proxy_url && !proxy_url->empty())
        if (auto parsed = net::parse_proxy_url(*proxy_url); !parsed.ok())
            return classify_cluster_error(
                ClusterFailure::config_failure("invalid proxy-url " +
                                               net::mask_proxy_user_info(*proxy_url))
                    .with_cause(parsed.error().text()));
    VELOR_TRY(auto proxy, choose_proxy(proxy_url, *server, env));

    auto settings = net::cluster_client_settings(
        read_timeout, net::cluster_http1_only(http2_allowed, proxy, env));
    settings.tls = std::move(tls).value();
    if (proxy) {
        auto parsed = net::parse_proxy_url(*proxy);
        if (!parsed.ok()) // checked above; kept for safety of the value
            return classify_cluster_error(ClusterFailure::from_net(parsed.error()));
        settings.proxy = std::move(parsed).value();
    }

    // The authenticator is built from the raw user body, which may be null, and is stored in the
    // state once the HTTP client exists.
    auto auth = Authenticator::from_user(kubeconfig.user().body);
    if (!auth.ok())
        return classify_cluster_error(auth.error());
    auto http = net::HttpClient::build(settings);
    if (!http.ok())
        return classify_cluster_error(ClusterFailure::from_net(http.error()));

    auto state = std::make_shared<KubeClient::State>(std::move(http).value());
    state->auth = std::move(auth).value();
    auto base = *server;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    state->facts.server = std::move(base);
    state->facts.namespace_ = kubeconfig::body_text(context, "namespace");
    state->facts.http1_only = settings.http1_only;
    // Only the masked form of the proxy is kept in the facts.
    if (proxy)
        state->facts.proxy = net::mask_proxy_user_info(*proxy);
    state->facts.read_timeout = read_timeout;
    state->facts.http2 = settings.http2;
    return KubeClient(std::move(state));
}

} // namespace

asio::awaitable<Result<KubeClient>>
connect_cluster(const kubeconfig::SingleContextKubeconfig& kubeconfig, milliseconds read_timeout,
                std::string_view context, bool http2_allowed) {
    // Uses the process environment for proxy and HTTP version decisions.
    return connect_cluster(kubeconfig, read_timeout, context, http2_allowed, net::process_env());
}

asio::awaitable<Result<KubeClient>>
connect_cluster(const kubeconfig::SingleContextKubeconfig& kubeconfig, milliseconds read_timeout,
                std::string_view context, bool http2_allowed, net::EnvLookup env) {
    // Only an exact match with the kubeconfig's current context is accepted; any other name fails
    // as a missing context.
    if (kubeconfig.current_context() != context)
        co_return classify_cluster_error(ClusterFailure::config_failure(
            "the kubeconfig has no context named " + std::string(context)));
    // Any exception thrown while building the client is caught and reported as a configuration
    // failure carrying its message.
    try {
        co_return build_client(kubeconfig, read_timeout, http2_allowed, env);
    } catch (const std::exception& e) {
        co_return classify_cluster_error(ClusterFailure::config_failure(e.what()));
    }
}

} // namespace velor::kube
