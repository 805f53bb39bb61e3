#include "kube/connect.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/base64.hpp"
#include "kube/auth.hpp"
#include "net/proxy.hpp"

namespace velor::kube {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view text) {
    const auto start = text.find_first_not_of(" \t\r\n\f\v");
    if (start == std::string_view::npos)
        return {};
    const auto end = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(start, end - start + 1);
}

std::optional<std::uint16_t> port_number(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    const auto value = std::stoul(std::string(text));
    if (value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

bool entry_matches(std::string_view raw, std::string_view host, std::uint16_t port) {
    const auto entry = lower(trim(raw));
    if (entry.empty())
        return false;
    if (entry == "*")
        return true;
    std::string_view host_part = entry;
    if (auto colon = entry.rfind(':'); colon != std::string::npos) {
        if (auto entry_port = port_number(std::string_view(entry).substr(colon + 1))) {
            if (*entry_port != port)
                return false;
            host_part = std::string_view(entry).substr(0, colon);
        }
    }
    while (!host_part.empty() && host_part.front() == '*')
        host_part.remove_prefix(1);
    while (!host_part.empty() && host_part.front() == '.')
        host_part.remove_prefix(1);
    if (host_part.empty())
        return false;
    if (host == host_part)
        return true;
    return host.size() > host_part.size() && host.ends_with(host_part) &&
           host[host.size() - host_part.size() - 1] == '.';
}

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

bool valid_dns_name(std::string_view name) {
    if (name.empty() || name.size() > 253)
        return false;
    std::size_t start = 0;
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
    if (cert.value().has_value() != key.value().has_value())
        return ClusterFailure::config_failure("the kubeconfig user has a client certificate "
                                              "without its key, or a key without its certificate");
    tls.client_cert_pem = std::move(cert).value();
    tls.client_key_pem = std::move(key).value();
    if (auto insecure = cluster.find("insecure-skip-tls-verify");
        insecure != cluster.end() && insecure->is_boolean())
        tls.insecure = insecure->get<bool>();
    tls.server_name = kubeconfig::body_text(cluster, "tls-server-name");
    if (tls.server_name && tls.server_name->empty())
        tls.server_name.reset();
    return tls;
}

} // namespace

std::optional<std::string> proxy_from_env(std::string_view name) {
    const std::string upper(name);
    const char* value = std::getenv(upper.c_str());
    if (!value)
        value = std::getenv(lower(name).c_str());
    if (!value || trim(value).empty())
        return std::nullopt;
    return std::string(value);
}

bool no_proxy_excludes(std::string_view no_proxy, std::string_view host, std::uint16_t port) {
    std::size_t start = 0;
    while (start <= no_proxy.size()) {
        auto end = no_proxy.find(',', start);
        if (end == std::string_view::npos)
            end = no_proxy.size();
        if (entry_matches(no_proxy.substr(start, end - start), host, port))
            return true;
        start = end + 1;
    }
    return false;
}

Result<std::optional<std::string>> choose_proxy(const std::optional<std::string>& proxy_url,
                                                std::string_view server) {
    using Choice = std::optional<std::string>;
    if (proxy_url && !proxy_url->empty())
        return Choice(*proxy_url);
    auto parts = net::parse_http_url(server);
    if (!parts.ok() || parts->host.empty())
        return Choice();
    auto candidate = proxy_from_env("HTTPS_PROXY");
    if (!candidate)
        candidate = proxy_from_env("ALL_PROXY");
    if (!candidate)
        return Choice();
    if (auto no_proxy = proxy_from_env("NO_PROXY"))
        if (no_proxy_excludes(*no_proxy, lower(parts->host), parts->port))
            return Choice();
    if (auto parsed = net::parse_proxy_url(*candidate); !parsed.ok())
        return AppError::make(ErrorCode::proxy,
                              "The HTTPS_PROXY environment variable is not a valid URL.")
            .with_detail(parsed.error().text());
    return Choice(std::move(candidate));
}

bool http1_forced() {
    const char* value = std::getenv("VELOR_HTTP1");
    return value && std::string_view(value) == "1";
}

namespace {

Result<KubeClient> build_client(const kubeconfig::SingleContextKubeconfig& kubeconfig,
                                milliseconds read_timeout, bool http2_allowed) {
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
    if (tls->server_name && !valid_dns_name(*tls->server_name) &&
        !net::is_ip_literal(*tls->server_name))
        return AppError::make(ErrorCode::tls, "The kubeconfig's tls-server-name is not valid.")
            .with_detail("not a DNS name or IP address: " + *tls->server_name);

    // The kubeconfig's own proxy-url must parse; its failure names the proxy.
    auto proxy_url = kubeconfig::body_text(cluster, "proxy-url");
    if (proxy_url && !proxy_url->empty())
        if (auto parsed = net::parse_proxy_url(*proxy_url); !parsed.ok())
            return classify_cluster_error(
                ClusterFailure::config_failure("invalid proxy-url " +
                                               net::mask_proxy_user_info(*proxy_url))
                    .with_cause(parsed.error().text()));
    VELOR_TRY(auto proxy, choose_proxy(proxy_url, *server));

    net::ClientSettings settings;
    settings.connect_timeout = connect_timeout;
    settings.io.read = read_timeout;
    settings.io.write = write_timeout;
    settings.tls = std::move(tls).value();
    settings.http2.ping_interval = net::keep_alive_interval(read_timeout);
    settings.http2.ping_timeout = std::chrono::seconds(15);
    settings.http2.ping_while_idle = true;
    settings.http2.connection_window = 16 * 1024 * 1024;
    settings.http2.stream_window = 4 * 1024 * 1024;
    if (proxy) {
        auto parsed = net::parse_proxy_url(*proxy);
        if (!parsed.ok()) // checked above; kept for safety of the value
            return classify_cluster_error(ClusterFailure::from_net(parsed.error()));
        settings.proxy = std::move(parsed).value();
    }
    const bool plain_http_proxy = !proxy || (settings.proxy->kind == net::ProxyKind::http &&
                                             lower(*proxy).starts_with("http://"));
    settings.http1_only = !http2_allowed || http1_forced() || !plain_http_proxy;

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
    if (kubeconfig.current_context() != context)
        co_return classify_cluster_error(ClusterFailure::config_failure(
            "the kubeconfig has no context named " + std::string(context)));
    try {
        co_return build_client(kubeconfig, read_timeout, http2_allowed);
    } catch (const std::exception& e) {
        co_return classify_cluster_error(ClusterFailure::config_failure(e.what()));
    }
}

} // namespace velor::kube
